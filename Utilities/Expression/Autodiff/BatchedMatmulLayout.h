// Plans of batched matrix products over strided operands: the broadcast shape, each matrix plane's
// storage order, the batch axes folded into one uniformly strided batch, and the remaining groups.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation {

class Tensor;

/// One operand or the result, in elements.
struct MatmulTensorLayout {
    std::vector<uint64_t> dimensions;
    std::vector<uint64_t> strides;
    uint64_t elementOffset = 0;
};

struct BatchedMatmulShapePlan {
    bool transposeLhs = false;
    bool transposeRhs = false;
    std::vector<uint64_t> lhsDimensions;
    std::vector<uint64_t> rhsDimensions;
    /// Each operand's batch dims, padded on the left with 1 to the output batch rank.
    std::vector<uint64_t> lhsBatchDimensions;
    std::vector<uint64_t> rhsBatchDimensions;
    std::vector<uint64_t> outputBatchDimensions;
    /// The output batch dims followed by m and n.
    std::vector<uint64_t> outputDimensions;
    uint64_t m = 0;
    uint64_t k = 0;
    uint64_t n = 0;
    uint64_t batchCount = 1;
};

/// The last two axes of one layout.
struct MatmulMatrixPlane {
    enum LayoutKind : uint8_t { ROW_MAJOR = 0, COLUMN_MAJOR = 1, STRIDED = 2 };

    uint8_t layoutKind = STRIDED;
    uint64_t rows = 0;
    uint64_t columns = 0;
    uint64_t rowStride = 0;
    uint64_t columnStride = 0;
    /// The matrix as memory holds it read row by row: swapped for a column-major plane.
    uint64_t storedRows = 0;
    uint64_t storedColumns = 0;
    /// 0 for a strided plane.
    uint64_t leadingDimension = 0;
    /// Elements from the first to the last element of the plane, inclusive.
    uint64_t spanElements = 0;
    bool requestedTranspose = false;
    /// The request, inverted for a column-major plane.
    bool effectiveTranspose = false;
};

/// One output batch axis; an operand axis of extent 1, or one the operand lacks, has stride 0.
struct BatchedMatmulAxis {
    uint64_t extent = 1;
    uint64_t lhsStride = 0;
    uint64_t rhsStride = 0;
    uint64_t outputStride = 0;
    bool lhsBroadcast = false;
    bool rhsBroadcast = false;
};

struct BatchedMatmulLayoutPlan : BatchedMatmulShapePlan {
    MatmulTensorLayout lhsLayout;
    MatmulTensorLayout rhsLayout;
    MatmulTensorLayout outputLayout;
    MatmulMatrixPlane lhsPlane;
    MatmulMatrixPlane rhsPlane;
    MatmulMatrixPlane outputPlane;
    std::vector<BatchedMatmulAxis> batchAxes;
    /// Ascending indices of the batch axes folded into one uniformly strided batch.
    std::vector<uint32_t> stridedBatchAxes;
    uint64_t stridedBatchCount = 1;
    /// batchCount / stridedBatchCount: how many strided-batched products are needed.
    uint64_t groupCount = 1;
    /// The strides of the folded batch index (its innermost axis); 0 when nothing is folded.
    uint64_t lhsBatchStride = 0;
    uint64_t rhsBatchStride = 0;
    uint64_t outputBatchStride = 0;
};

/// One strided-batched product; offsets are relative to each layout's element offset.
struct MatmulBatchGroup {
    uint64_t stridedBatchCount = 1;
    uint64_t lhsOffset = 0;
    uint64_t rhsOffset = 0;
    uint64_t outputOffset = 0;
    uint64_t lhsBatchStride = 0;
    uint64_t rhsBatchStride = 0;
    uint64_t outputBatchStride = 0;
};

/// Contiguous row-major strides over `dimensions`; the total element count must fit 64 bits.
MatmulTensorLayout denseMatmulTensorLayout(const std::vector<uint64_t> &dimensions, uint64_t elementOffset);
/// A tensor's dimensions, element strides and element offset.
MatmulTensorLayout matmulTensorLayout(const Tensor &tensor);

/// The broadcast output shape and m, k, n of lhs x rhs; std::runtime_error for ranks below 2, zero
/// extents, mismatched inner extents or batch extents that do not broadcast.
BatchedMatmulShapePlan planBatchedMatmulShape(const std::vector<uint64_t> &lhsDimensions,
                                              const std::vector<uint64_t> &rhsDimensions, bool transposeLhs,
                                              bool transposeRhs);

/// The full plan; the output layout must have the inferred output dims. A layout one GEMM cannot
/// run is reported (strided plane, several groups), not refused.
BatchedMatmulLayoutPlan planBatchedMatmulLayout(const MatmulTensorLayout &lhs, const MatmulTensorLayout &rhs,
                                                const MatmulTensorLayout &output, bool transposeLhs, bool transposeRhs);
BatchedMatmulLayoutPlan planBatchedMatmulLayout(const Tensor &lhs, const Tensor &rhs, const Tensor &output,
                                                bool transposeLhs, bool transposeRhs);

/// One group per strided-batched product, in group order; refuses more than `limit` groups.
std::vector<MatmulBatchGroup> materializeBatchedMatmulGroups(const BatchedMatmulLayoutPlan &plan, uint64_t limit);

}  // namespace VexaImplementation
