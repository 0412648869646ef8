// Offset-segmented value reductions (sum, mean, minimum, maximum): values [rows, D...] and offsets
// [num_segments + 1]; segment s covers rows offsets[s] .. offsets[s+1]-1 and reduces to one vector
// of D... values. Rows past the last offset belong to no segment; empty segments are allowed.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace VexaImplementation {

class StampedCubSegmentedReduction;

class CubSegmentedReduction {
   public:
    /// std::invalid_argument for an operation other than Sum, Min, Max, Mean or an output type that
    /// is not a storage type.
    CubSegmentedReduction(CubReductionOp op, std::optional<DataType> outputDataType);

    CubReductionOp getOp() const { return op; }
    std::optional<DataType> getOutputDataType() const { return outputDataType; }

    DataType resolveOutputDataType(DataType inputDataType) const;
    static bool isInputDataTypeSupported(DataType dataType);
    static bool isOffsetDataTypeSupported(DataType dataType);

    /// Checks the offsets' contents now (blocking on `stream` until it has run all earlier work) and
    /// allocates an output [num_segments, D...].
    std::shared_ptr<StampedCubSegmentedReduction> stamp(const Tensor &values, const Tensor &segmentOffsets,
                                                        const Stream &stream) const;
    /// The same into the caller's output.
    std::shared_ptr<StampedCubSegmentedReduction> stamp(const Tensor &values, const Tensor &output,
                                                        const Tensor &segmentOffsets, const Stream &stream) const;
    /// For offsets produced on the GPU later: their contents are not read, nothing blocks.
    std::shared_ptr<StampedCubSegmentedReduction> stampRuntimeOffsets(const Tensor &values, const Tensor &output,
                                                                      const Tensor &segmentOffsets,
                                                                      const Stream &stream) const;
    std::shared_ptr<StampedCubSegmentedReduction> stampValidated(const Tensor &values, const Tensor &output,
                                                                 const Tensor &segmentOffsets, uint64_t numSegments,
                                                                 const Stream &stream) const;

   private:
    uint64_t checkInputs(const Tensor &values, const Tensor &segmentOffsets, const Stream &stream,
                         bool readOffsets) const;

    CubReductionOp op;
    std::optional<DataType> outputDataType;
};

class StampedCubSegmentedReduction {
   public:
    StampedCubSegmentedReduction(CubReductionOp op, const Tensor &input, const Tensor &output,
                                 const Tensor &segmentOffsets, uint64_t numItems, uint64_t numSegments,
                                 uint64_t workspaceBytes, const Tensor &workspace, const Stream &stream);

    /// Enqueues the reduction on `stream` (of the values' GPU); allocates nothing.
    void runOn(Stream &stream) const;
    void run() const;

    const Tensor &getInputTensor() const { return input; }
    const Tensor &getOutputTensor() const { return output; }
    uint64_t getNumSegments() const { return numSegments; }
    int32_t gpuNum() const { return input.getPlacement().getDeviceNum(); }

   private:
    CubReductionOp op;
    Tensor input;
    Tensor output;
    Tensor segmentOffsets;
    uint64_t numItems;
    uint64_t numSegments;
    uint64_t workspaceBytes;
    Tensor workspace;
    Stream stream;
};

}  // namespace VexaImplementation
