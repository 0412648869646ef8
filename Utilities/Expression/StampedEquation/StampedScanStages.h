// The stamped stages of scans (running sums, products, minima, maxima and the running arg-min and
// arg-max along the last axis or along the rows of a ragged value) and of the min/max scan backward.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace VexaImplementation {

struct CompiledScan;
struct CompiledScanMinMaxBackward;
struct BuiltFlatScatterAdd;
enum class ScanOp : uint8_t;

/// arg_min -> Min, arg_max -> Max; std::runtime_error "Unsupported Expression arg scan op." otherwise.
CubArgScanOp toCubArgScanOp(ScanOp op);

/// One scan bound to its tensors: the CUB plan (plain, uniform rows or offset segments; value or arg
/// scan) and its temporary storage are fixed at construction.
class StampedScan {
   public:
    /// std::runtime_error with the stage's sentences for every mismatch of the compiled description
    /// and the tensors (types, placements, shapes, offsets, axis, mode, op).
    StampedScan(std::shared_ptr<CompiledScan> compiled, const Tensor &input, const Tensor &output, const Stream &stream,
                std::optional<Tensor> offsets = std::nullopt, std::optional<Tensor> valueOutput = std::nullopt);

    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    /// The published active values of a segmented scan; absent for a dense scan or when unknown.
    std::optional<uint64_t> runtimeLogicalElementCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const {
        return runtimeLogicalElementCount(numValidExamples);
    }
    /// Those elements of input, output and a paired value output, in bytes; absent on any failure.
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    bool runsUniformRows() const { return uniformRows; }
    const Tensor &getOutput() const { return output; }
    const std::optional<Tensor> &getValueOutput() const { return valueOutput; }
    uint64_t elementCount() const { return input.getTotalNumElements(); }

   private:
    bool isArgScan() const;

    std::shared_ptr<CompiledScan> compiled;
    Tensor input;
    Tensor output;
    std::optional<Tensor> valueOutput;
    std::optional<Tensor> offsets;
    Stream stream;
    bool uniformRows = false;
    std::variant<CubDeviceScanPlan, CubDeviceArgScanPlan, CubDeviceSegmentedUniformScanPlan,
                 CubDeviceSegmentedUniformArgScanPlan, CubDeviceSegmentedScanPlan, CubDeviceSegmentedArgScanPlan>
        plan;
    Tensor tempStorage;
};

/// The backward of a running minimum or maximum: re-runs the arg scan of the forward input, then
/// adds each upstream gradient element into the input gradient at the position its running extreme
/// came from.
class StampedScanMinMaxBackward {
   public:
    StampedScanMinMaxBackward(std::shared_ptr<CompiledScanMinMaxBackward> compiled, std::shared_ptr<StampedScan> argScan,
                              std::shared_ptr<BuiltFlatScatterAdd> scatterAdd, const Tensor &input, const Tensor &grad,
                              const Tensor &output, const Tensor &indices, const Stream &stream);

    void runOn(Stream &stream);
    void run();
    uint32_t gpuNum() const;

    /// 4 per scanned element of a segmented stage; absent for a dense one.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    const Tensor &getOutput() const { return output; }

   private:
    std::shared_ptr<CompiledScanMinMaxBackward> compiled;
    std::shared_ptr<StampedScan> argScan;
    std::shared_ptr<BuiltFlatScatterAdd> scatterAdd;
    Tensor input;
    Tensor grad;
    Tensor output;
    Tensor indices;
    Stream stream;
};

}  // namespace VexaImplementation
