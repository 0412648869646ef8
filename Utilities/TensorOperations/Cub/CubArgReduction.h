// Arg-reductions of GPU tensors over a list of axes: for every output position the minimum or
// maximum of its group, its index in the flattened reduced axes, or both. Dense reductions over
// separate axis runs are composed of direct stages that carry fp32 values and original indices.
// A NaN beats any number and equal values go to the smaller index, so composed and direct
// reductions agree.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"
#include "Utilities/TensorOperations/Cub/CubReductionDenseComposition.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

class StampedCubArgReduction;

struct CubArgReductionOutputOptions {
    /// Write the extreme value.
    bool produce_value = false;
    /// Write its index.
    bool produce_index = true;
    /// The value output type; empty means the input's.
    std::optional<DataType> value_dtype;
    /// uint32 or uint64.
    DataType index_dtype = DataType::UINT32;
};

class CubArgReduction {
   public:
    /// std::invalid_argument for an operation above 1, no axes, axes not strictly increasing, or
    /// options that produce nothing, configure a value type without a value, or name another index
    /// type than uint32 or uint64.
    CubArgReduction(CubArgReductionOp op, std::vector<uint32_t> axes, CubArgReductionOutputOptions options);
    CubArgReduction(CubArgReductionOp op, uint32_t axis, CubArgReductionOutputOptions options);

    CubArgReductionOp getOp() const { return op; }
    const std::vector<uint32_t> &getAxes() const { return axes; }
    const CubArgReductionOutputOptions &getOptions() const { return options; }

    DataType resolveValueOutputDataType(DataType inputDataType) const;
    /// +infinity for ArgMin, -infinity for ArgMax.
    static float getFp32EmptyReductionValue(CubArgReductionOp op);
    /// carried + local * stride (carried when stride is 0); std::overflow_error on a 64-bit overflow.
    static uint64_t composeOriginalArgIndex(uint64_t carried, uint64_t local, uint64_t stride);

    /// The bytes (workspaces and intermediates) stamping a dense input of `input` will take.
    uint64_t queryWorkspaceSizeInBytes(const TensorDescriptor &input, const Stream &stream) const;

    /// Binds the reduction to a dense GPU input on the stream's GPU, checking given outputs and
    /// allocating missing ones (shape: the input's with the reduced axes set to 1). Host call.
    std::shared_ptr<StampedCubArgReduction> stamp(const Tensor &input, const std::optional<Tensor> &valueOutput,
                                                  const std::optional<Tensor> &indexOutput,
                                                  const Stream &stream) const;
    std::shared_ptr<StampedCubArgReduction> stamp(const Tensor &input, const Stream &stream) const;
    std::shared_ptr<StampedCubArgReduction> stampValidated(const Tensor &input, const std::optional<Tensor> &valueOutput,
                                                           const std::optional<Tensor> &indexOutput,
                                                           const CubReductionGeometry &geometry,
                                                           const Stream &stream) const;
    /// Composed execution for any dense geometry the planner can compose, even a direct one.
    std::shared_ptr<StampedCubArgReduction> stampComposedDense(const Tensor &input,
                                                               const std::optional<Tensor> &valueOutput,
                                                               const std::optional<Tensor> &indexOutput,
                                                               const Stream &stream) const;
    std::shared_ptr<StampedCubArgReduction> stampComposedDense(const Tensor &input, const Stream &stream) const;
    /// Composed execution with the caller's plan; the outputs are always made new.
    std::shared_ptr<StampedCubArgReduction> stampComposedDenseWithPlan(const Tensor &input,
                                                                       const CubArgReductionDenseCompositionPlan &plan,
                                                                       const Stream &stream) const;
    std::shared_ptr<StampedCubArgReduction> stampComposedDenseValidated(
        const Tensor &input, const std::optional<Tensor> &valueOutput, const std::optional<Tensor> &indexOutput,
        const CubReductionGeometry &geometry, const CubArgReductionDenseCompositionPlan &plan,
        const Stream &stream) const;

    // Planning entry points.

    /// The analysis over dense strides, the fixed-segment size rule and the dense path gate.
    static CubReductionGeometry analyzeDenseGeometry(const std::vector<uint64_t> &dimensions,
                                                     const std::vector<uint32_t> &axes);
    /// The structural arg plan (empty without dense runs or when no plan exists).
    static std::optional<CubArgReductionDenseCompositionPlan> analyzeDenseCompositionPlan(
        const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes);
    /// The costed arg plan for running with `options` (reads the GPU's L2 size; std::runtime_error
    /// when the runtime fails).
    static std::optional<CubArgReductionDenseCompositionPlan> analyzeDenseCompositionPlanForExecution(
        const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes, DataType inputType,
        const CubArgReductionOutputOptions &options, const Stream &stream);
    /// The plan of an explicit order of span indices, each taken from the current left or right end
    /// of the remaining spans; empty for any order that is not such a sequence.
    static std::optional<CubArgReductionDenseCompositionPlan> analyzeDenseCompositionPlanForRunOrder(
        const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes,
        const std::vector<uint32_t> &runOrder);

   private:
    struct Outputs {
        std::optional<Tensor> value;
        std::optional<Tensor> index;
    };
    void checkInput(const Tensor &input, const Stream &stream) const;
    Outputs prepareOutputs(const Tensor &input, const std::optional<Tensor> &valueOutput,
                           const std::optional<Tensor> &indexOutput, const CubReductionGeometry &geometry) const;

    CubArgReductionOp op;
    std::vector<uint32_t> axes;
    CubArgReductionOutputOptions options;
};

class StampedCubArgReduction {
   public:
    /// A direct reduction.
    StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry, const Tensor &input,
                           std::optional<Tensor> valueOutput, std::optional<Tensor> indexOutput,
                           uint64_t workspaceBytes, const Tensor &workspace, const Stream &stream);
    /// One stage of a composed reduction.
    StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry, const Tensor &input,
                           std::optional<Tensor> carriedIndexInput, std::optional<Tensor> valueOutput,
                           std::optional<Tensor> indexOutput, uint64_t workspaceBytes, const Tensor &workspace,
                           uint64_t originalIndexStride, DataType carriedIndexDataType, const Stream &stream);
    /// A composed reduction over its stages.
    StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry, const Tensor &input,
                           std::optional<Tensor> valueOutput, std::optional<Tensor> indexOutput,
                           uint64_t workspaceBytes, std::vector<std::shared_ptr<StampedCubArgReduction>> stages,
                           const Stream &stream);

    /// Enqueues the reduction (every stage) on `stream` of the input's GPU; allocates nothing.
    void runOn(Stream &stream) const;
    void run() const;
    /// The stage axes in execution order of a composed reduction; empty otherwise.
    std::vector<std::vector<uint32_t>> getComposedStageAxes() const;

    CubArgReductionOp getOp() const { return op; }
    const CubReductionGeometry &getGeometry() const { return geometry; }
    const Tensor &getInputTensor() const { return input; }
    const std::optional<Tensor> &getValueOutputTensor() const { return valueOutput; }
    const std::optional<Tensor> &getIndexOutputTensor() const { return indexOutput; }
    uint64_t getWorkspaceBytes() const { return workspaceBytes; }
    const std::vector<std::shared_ptr<StampedCubArgReduction>> &getComposedStages() const { return composedStages; }
    std::optional<DataType> getComposedCarriedIndexDataType() const { return composedCarriedIndexDataType; }
    int32_t gpuNum() const { return input.getPlacement().getDeviceNum(); }

   private:
    CubArgReductionOp op;
    CubReductionGeometry geometry;
    Tensor input;
    std::optional<Tensor> valueOutput;
    std::optional<Tensor> indexOutput;
    uint64_t workspaceBytes;
    Tensor workspace;
    std::optional<Tensor> carriedIndexInput;
    std::optional<DataType> composedCarriedIndexDataType;
    uint64_t originalIndexStride = 1;
    std::vector<std::shared_ptr<StampedCubArgReduction>> composedStages;
    Stream stream;
};

}  // namespace VexaImplementation
