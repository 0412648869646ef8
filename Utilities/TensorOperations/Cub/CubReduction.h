// Value reductions of GPU tensors over a list of axes: sum, minimum, maximum, product, mean, L1 and
// L2 norms and sum of squares. A CubReduction is an immutable configuration; stamping binds it to
// tensors on one GPU (analysing the geometry, checking every tensor, allocating the workspace and,
// for dense reductions over separate axis runs, the chain of stages); a stamped reduction runs
// on a stream as often as asked without allocating.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionDenseComposition.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

class Stream;
class Tensor;

class CubReduction {
   public:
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
};

}  // namespace VexaImplementation
