// Value reductions of GPU tensors over a list of axes: sum, minimum, maximum, product, mean, L1 and
// L2 norms and sum of squares. A CubReduction is an immutable configuration; stamping binds it to
// tensors on one GPU (analysing the geometry, checking every tensor, allocating the workspace and,
// for dense reductions over separate axis runs, the chain of stages); a stamped reduction runs
// on a stream as often as asked without allocating.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionDenseComposition.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

class Stream;
class StampedCubReduction;
class Tensor;
class TensorDescriptor;

class CubReduction {
   public:
    /// std::invalid_argument for an operation above 7, no axes, axes not strictly increasing, an
    /// output type that is not a storage type (fp16, fp32, fp8, bf16) or a scale that is not finite.
    /// Axes are checked against the input's rank at stamping.
    CubReduction(CubReductionOp op, std::vector<uint32_t> axes, std::optional<DataType> outputDataType,
                 float outputScale);
    CubReduction(CubReductionOp op, uint32_t axis, std::optional<DataType> outputDataType, float outputScale);

    CubReductionOp getOp() const { return op; }
    const std::vector<uint32_t> &getAxes() const { return axes; }
    std::optional<DataType> getOutputDataType() const { return outputDataType; }
    float getOutputScale() const { return outputScale; }

    /// The output type for an input of `inputDataType`: the configured one, else the input's.
    DataType resolveOutputDataType(DataType inputDataType) const;
    /// The combine's identity in fp32 (0, +inf, -inf or 1), what an empty group reduces to.
    static float getFp32EmptyReductionValue(CubReductionOp op);
    /// The workspace bytes (intermediates included) stamping a dense input of `input` will take.
    /// Switches the calling thread's device to the stream's GPU and back.
    uint64_t queryWorkspaceSizeInBytes(const TensorDescriptor &input, const Stream &stream) const;

    /// Binds the reduction to `input` (a GPU tensor or view) on the stream's GPU, allocating a dense
    /// output of the input's shape with every reduced axis set to 1, the workspace and, for a
    /// composed reduction, its stages and fp32 intermediates. Nothing runs yet. Host call; no
    /// stream work.
    std::shared_ptr<StampedCubReduction> stamp(const Tensor &input, const Stream &stream) const;
    /// The same writing into `output`: dense, on the input's GPU, of the resolved type, of the
    /// reduction's element count and non-singleton layout, sharing no byte with the input.
    std::shared_ptr<StampedCubReduction> stamp(const Tensor &input, const Tensor &output, const Stream &stream) const;
    /// The common back end over an analysed geometry.
    std::shared_ptr<StampedCubReduction> stampValidated(const Tensor &input, const Tensor &output,
                                                        const CubReductionGeometry &geometry,
                                                        const Stream &stream) const;

    // Geometry analysis: pure host code; std::invalid_argument for bad shapes, axes and overflowing
    // counts, std::logic_error for internal inconsistencies, NotImplementedException for a view
    // layout no kernel family walks directly.

    /// Dimensions and strides (in elements) of the input, and the strictly increasing axes.
    static CubReductionGeometry analyzeGeometry(const std::vector<uint64_t> &dimensions,
                                                const std::vector<uint64_t> &strides,
                                                const std::vector<uint32_t> &axes);
    /// The same over the dense row-major strides of `dimensions`.
    static CubReductionGeometry analyzeGeometry(const std::vector<uint64_t> &dimensions,
                                                const std::vector<uint32_t> &axes);
    static CubReductionGeometry analyzeGeometry(const std::vector<uint64_t> &dimensions, uint32_t axis);
    /// The analysis for an operation: the code is checked first, the fixed-segment size rule after.
    static CubReductionGeometry analyzeValueGeometry(CubReductionOp op, const std::vector<uint64_t> &dimensions,
                                                     const std::vector<uint32_t> &axes);
    static CubReductionGeometry analyzeValueGeometry(CubReductionOp op, const std::vector<uint64_t> &dimensions,
                                                     const std::vector<uint64_t> &strides,
                                                     const std::vector<uint32_t> &axes);
    /// Refuses a FixedSegment geometry whose segments exceed 2^31 - 1 elements.
    static void requireExecutableFixedSegmentSize(const CubReductionGeometry &geometry);
    /// The dimensions without their 1s, or [1] when nothing is left.
    static std::vector<uint64_t> stripSingletonDimensions(const std::vector<uint64_t> &dimensions);
    /// Refuses an uninitialized stream and a stream of another GPU than the tensor's.
    static void requireCompatibleStream(const Tensor &tensor, const Stream &stream);
    /// The analysis over dense strides, then the structural composition plan (empty when the
    /// geometry has no dense runs or cannot be composed).
    static std::optional<CubReductionDenseCompositionPlan> analyzeDenseCompositionPlan(
        const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes);

   private:
    /// Steps shared by both stamp forms: the input, stream, operation and geometry checks.
    CubReductionGeometry analyzeForStamp(const Tensor &input, const Stream &stream) const;

    CubReductionOp op;
    std::vector<uint32_t> axes;
    std::optional<DataType> outputDataType;
    float outputScale;
};

}  // namespace VexaImplementation
