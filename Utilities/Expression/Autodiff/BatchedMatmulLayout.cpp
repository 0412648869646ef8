/*
 * Works out how a broadcast, batched matrix product over strided memory splits into
 * strided-batched products, without touching element data. Shape planning infers m, k, n and the
 * broadcast batch extents; layout planning builds on it, classifies the last two axes of the
 * operands and the output, and folds batch axes that one stride per tensor can step over. The axes
 * left unfolded become groups, which materializeBatchedMatmulGroups turns into offsets from a
 * finished plan. Offset arithmetic is overflow-checked in 64 bits, and failures are thrown as
 * std::runtime_error.
 */
#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Throws rather than wraps, because a wrapped product could look like a small, plausible stride or
// offset to the comparisons that follow.
uint64_t checkedMultiply(uint64_t a, uint64_t b, const std::string &context) {
    uint64_t product = 0;
    if (a != 0 && __builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(context + " dimension product overflowed.");
    return a * b;
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const std::string &context) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::runtime_error(context + " element offset overflowed.");
    return sum;
}

// Checks that the offset of the layout's last element fits in 64 bits; it does not compare that
// offset with the size of the storage. For dimensions {2, 3, 4} and strides {12, 4, 1} the last
// element lies at 1*12 + 2*4 + 3*1 = 23, plus the element offset.
void validateTensorLayout(const MatmulTensorLayout &layout, const std::string &name) {
    validateDimensions(layout.dimensions, name);
    if (layout.strides.size() != layout.dimensions.size())
        throw std::runtime_error(name + " matmul layout dimensions and strides must have equal rank.");
    uint64_t last = 0;
    // An axis of extent 1 is skipped: its index stays 0, so a large stride recorded there cannot
    // cause a refusal.
    for (size_t i = 0; i < layout.dimensions.size(); ++i)
        if (layout.dimensions[i] != 1)
            last = checkedAdd(last, checkedMultiply(layout.dimensions[i] - 1, layout.strides[i], name), name);
    (void)checkedAdd(last, layout.elementOffset, name);
}

// Classifies the last two axes by which of them is contiguous; the rank must be at least 2. A {3,
// 4} plane with strides {4, 1} is row-major with leading dimension 4. The same extents with
// strides {1, 3} are column-major, stored as 4 rows of 3 with leading dimension 3. Strides {8, 2}
// pass neither test and give a strided plane.
MatmulMatrixPlane planMatrixPlane(const MatmulTensorLayout &layout, bool transpose) {
    const size_t rank = layout.dimensions.size();
    MatmulMatrixPlane plane;
    plane.rows = layout.dimensions[rank - 2];
    plane.columns = layout.dimensions[rank - 1];
    plane.rowStride = layout.strides[rank - 2];
    plane.columnStride = layout.strides[rank - 1];
    plane.requestedTranspose = transpose;
    // Row-major is tested first, so degenerate planes (1 x 1, one column, one unit-stride row) are
    // row-major.
    if ((plane.columnStride == 1 || plane.columns == 1) && (plane.rowStride >= plane.columns || plane.rows == 1)) {
        plane.layoutKind = MatmulMatrixPlane::ROW_MAJOR;
        plane.storedRows = plane.rows;
        plane.storedColumns = plane.columns;
        // With one row the row stride is not needed to reach data and may be smaller than the
        // column count, so the column count stands in.
        plane.leadingDimension = plane.rows == 1 ? plane.columns : plane.rowStride;
        plane.effectiveTranspose = transpose;
    } else if ((plane.rowStride == 1 || plane.rows == 1) && (plane.columnStride >= plane.rows || plane.columns == 1)) {
        plane.layoutKind = MatmulMatrixPlane::COLUMN_MAJOR;
        plane.storedRows = plane.columns;
        plane.storedColumns = plane.rows;
        plane.leadingDimension = plane.columns == 1 ? plane.rows : plane.columnStride;
        // Reading column-major memory row by row yields the transposed matrix, so the flag is
        // inverted to keep describing the same operand.
        plane.effectiveTranspose = !transpose;
    } else {
        plane.layoutKind = MatmulMatrixPlane::STRIDED;
        plane.storedRows = plane.rows;
        plane.storedColumns = plane.columns;
        plane.leadingDimension = 0;
        plane.effectiveTranspose = transpose;
    }
    const std::string context = "Matmul matrix plane";
    // Distance to the last element plus one: for {3, 4} with strides {8, 1}, 2*8 + 3*1 + 1 = 20.
    // Padding between rows counts, padding after the last row does not. axisEligible compares
    // batch strides with this value.
    plane.spanElements =
        checkedAdd(checkedAdd(checkedMultiply(plane.rows - 1, plane.rowStride, context),
                              checkedMultiply(plane.columns - 1, plane.columnStride, context), context),
                   1, context);
    return plane;
}

/// Strides of an operand over the output batch axes: 0 where the operand has extent 1 or no axis.
std::vector<uint64_t> operandBatchStrides(const MatmulTensorLayout &layout, size_t batchRank) {
    std::vector<uint64_t> strides(batchRank, 0);
    const size_t operandBatchRank = layout.dimensions.size() - 2;
    // Operand axes are right-aligned with the output axes: with batchRank 3 and an operand batch
    // of {5}, the stride lands at index 0 + 3 - 1 = 2. The stride of an extent-1 axis is dropped,
    // since a nonzero value there would move the operand while it is being broadcast.
    for (size_t i = 0; i < operandBatchRank; ++i)
        if (layout.dimensions[i] != 1)
            strides[i + batchRank - operandBatchRank] = layout.strides[i];
    return strides;
}

// An operand stride of 0 rereads one matrix across the batch, which is allowed; a nonzero stride
// must clear the whole plane. The output has no such exemption, because stride 0 would make
// several products write to the same place. Extent 1 is left out as it adds nothing to a fold.
bool axisEligible(const BatchedMatmulAxis &axis, const BatchedMatmulLayoutPlan &plan) {
    return axis.extent > 1 && (axis.lhsStride == 0 || axis.lhsStride >= plan.lhsPlane.spanElements) &&
           (axis.rhsStride == 0 || axis.rhsStride >= plan.rhsPlane.spanElements) && axis.outputStride != 0 &&
           axis.outputStride >= plan.outputPlane.spanElements;
}

/// Whether folded index steps over `outer` then `inner` address one uniform stride in every tensor.
bool axesLink(const BatchedMatmulAxis &outer, const BatchedMatmulAxis &inner) {
    // With inner extent 3 and inner stride 20, the outer stride must be 60. An operand broadcast
    // over both axes links as 0 == 0 * 3. If the product overflows, no 64-bit outer stride can
    // equal it, so the axes simply do not link.
    const auto links = [&](uint64_t outerStride, uint64_t innerStride) {
        uint64_t product = 0;
        if (__builtin_mul_overflow(innerStride, inner.extent, &product))
            return false;
        return outerStride == product;
    };
    return links(outer.lhsStride, inner.lhsStride) && links(outer.rhsStride, inner.rhsStride) &&
           links(outer.outputStride, inner.outputStride);
}

// Dynamic programming over the batch axes: bestProduct[j] is the largest extent product of a
// linked chain ending at axis j, and equal products prefer the longer chain. If no axis is
// eligible, the plan keeps the caller's values.
void planStridedBatchFold(BatchedMatmulLayoutPlan &plan, uint64_t totalBatch) {
    const size_t rank = plan.batchAxes.size();
    std::vector<uint64_t> bestProduct(rank, 0);
    std::vector<size_t> chainLength(rank, 0);
    // The value rank means "no predecessor" and ends the walk back from the chosen axis.
    std::vector<size_t> predecessor(rank, rank);
    std::vector<bool> eligible(rank, false);
    uint64_t overallProduct = 1;
    size_t overallLength = 0;
    size_t chosen = rank;
    for (size_t j = 0; j < rank; ++j) {
        eligible[j] = axisEligible(plan.batchAxes[j], plan);
        if (!eligible[j])
            continue;
        bestProduct[j] = plan.batchAxes[j].extent;
        chainLength[j] = 1;
        // Looks at all earlier axes, not just the neighbour, so an extent-1 axis between two
        // linked ones does not break the chain.
        for (size_t i = 0; i < j; ++i) {
            if (!eligible[i] || !axesLink(plan.batchAxes[i], plan.batchAxes[j]))
                continue;
            const uint64_t candidate = checkedMultiply(bestProduct[i], plan.batchAxes[j].extent, "Matmul grouped batch");
            if (candidate > bestProduct[j] || (candidate == bestProduct[j] && chainLength[i] + 1 > chainLength[j])) {
                bestProduct[j] = candidate;
                chainLength[j] = chainLength[i] + 1;
                predecessor[j] = i;
            }
        }
        if (bestProduct[j] > overallProduct || (bestProduct[j] == overallProduct && chainLength[j] > overallLength)) {
            overallProduct = bestProduct[j];
            overallLength = chainLength[j];
            chosen = j;
        }
    }
    if (chosen == rank)
        return;
    for (size_t axis = chosen; axis != rank; axis = predecessor[axis])
        plan.stridedBatchAxes.push_back(static_cast<uint32_t>(axis));
    // The walk collects axes from the innermost outwards, so they are sorted into the ascending
    // order the plan documents.
    std::sort(plan.stridedBatchAxes.begin(), plan.stridedBatchAxes.end());
    plan.stridedBatchCount = overallProduct;
    // The division is exact, because overallProduct multiplies extents of distinct axes that are
    // also factors of totalBatch.
    plan.groupCount = totalBatch / overallProduct;
    // The chain ends at its innermost axis, whose stride is one step of the folded index. With
    // extents {2, 3} and strides {60, 20}, folded index 4 lands at 80, the same place as 1*60 +
    // 1*20.
    plan.lhsBatchStride = plan.batchAxes[chosen].lhsStride;
    plan.rhsBatchStride = plan.batchAxes[chosen].rhsStride;
    plan.outputBatchStride = plan.batchAxes[chosen].outputStride;
}

}  // namespace

MatmulTensorLayout denseMatmulTensorLayout(const std::vector<uint64_t> &dimensions, uint64_t elementOffset) {
    validateDimensions(dimensions, "Dense");
    MatmulTensorLayout layout;
    layout.dimensions = dimensions;
    layout.strides.assign(dimensions.size(), 1);
    uint64_t running = 1;
    // Runs from the last axis outwards, so {2, 3, 4} gives strides {12, 4, 1}. The final
    // multiplication yields the total element count, which is how an oversized shape gets refused.
    for (size_t i = dimensions.size(); i-- > 0;) {
        layout.strides[i] = running;
        running = checkedMultiply(running, dimensions[i], "Dense matmul layout");
    }
    layout.elementOffset = elementOffset;
    return layout;
}

MatmulTensorLayout matmulTensorLayout(const Tensor &tensor) {
    MatmulTensorLayout layout;
    layout.dimensions = tensor.getDimensions();
    layout.strides = tensor.getStridesElements();
    layout.elementOffset = tensor.getStorageElementOffset();
    return layout;
}

// For lhs {7, 1, 2, 3} and rhs {5, 3, 4} without transposes, m = 2, k = 3 and n = 4; the rhs batch
// is padded to {1, 5}, the output is {7, 5, 2, 4} and batchCount is 35.
BatchedMatmulShapePlan planBatchedMatmulShape(const std::vector<uint64_t> &lhsDimensions,
                                              const std::vector<uint64_t> &rhsDimensions, bool transposeLhs,
                                              bool transposeRhs) {
    validateDimensions(lhsDimensions, "LHS");
    validateDimensions(rhsDimensions, "RHS");
    BatchedMatmulShapePlan plan;
    plan.transposeLhs = transposeLhs;
    plan.transposeRhs = transposeRhs;
    plan.lhsDimensions = lhsDimensions;
    plan.rhsDimensions = rhsDimensions;
    const size_t lhsRank = lhsDimensions.size(), rhsRank = rhsDimensions.size();
    // A transpose flag swaps which of the last two extents is read; the stored dimensions
    // themselves stay as given.
    plan.m = transposeLhs ? lhsDimensions[lhsRank - 1] : lhsDimensions[lhsRank - 2];
    plan.k = transposeLhs ? lhsDimensions[lhsRank - 2] : lhsDimensions[lhsRank - 1];
    plan.n = transposeRhs ? rhsDimensions[rhsRank - 2] : rhsDimensions[rhsRank - 1];
    const uint64_t rhsInner = transposeRhs ? rhsDimensions[rhsRank - 1] : rhsDimensions[rhsRank - 2];
    if (rhsInner != plan.k)
        throw std::runtime_error("Batched matmul found incompatible matrix dimensions.");

    const size_t batchRank = std::max(lhsRank, rhsRank) - 2;
    plan.lhsBatchDimensions.assign(batchRank - (lhsRank - 2), 1);
    plan.lhsBatchDimensions.insert(plan.lhsBatchDimensions.end(), lhsDimensions.begin(), lhsDimensions.end() - 2);
    plan.rhsBatchDimensions.assign(batchRank - (rhsRank - 2), 1);
    plan.rhsBatchDimensions.insert(plan.rhsBatchDimensions.end(), rhsDimensions.begin(), rhsDimensions.end() - 2);
    for (size_t i = 0; i < batchRank; ++i) {
        const uint64_t a = plan.lhsBatchDimensions[i], b = plan.rhsBatchDimensions[i];
        if (a != b && a != 1 && b != 1)
            throw std::runtime_error("Batched matmul found incompatible batch dimensions.");
        const uint64_t extent = std::max(a, b);
        plan.outputBatchDimensions.push_back(extent);
        plan.batchCount = checkedMultiply(plan.batchCount, extent, "Batched matmul");
    }
    plan.outputDimensions = plan.outputBatchDimensions;
    plan.outputDimensions.push_back(plan.m);
    plan.outputDimensions.push_back(plan.n);
    return plan;
}

// Takes lhs {2, 1, 4, 5} and rhs {2, 3, 5, 6}, both dense, as an example: the lhs batch strides
// are {20, 0}, so the two axes do not link (20 is not 0 * 3). The extent-3 axis wins as the larger
// fold, giving stridedBatchCount 3 and groupCount 2.
BatchedMatmulLayoutPlan planBatchedMatmulLayout(const MatmulTensorLayout &lhs, const MatmulTensorLayout &rhs,
                                                const MatmulTensorLayout &output, bool transposeLhs, bool transposeRhs) {
    validateTensorLayout(lhs, "LHS");
    validateTensorLayout(rhs, "RHS");
    validateTensorLayout(output, "Output");
    BatchedMatmulLayoutPlan plan;
    static_cast<BatchedMatmulShapePlan &>(plan) =
        planBatchedMatmulShape(lhs.dimensions, rhs.dimensions, transposeLhs, transposeRhs);
    // Broadcasting applies to the operands alone, so the output must hold the full batch extents.
    // The equality also guarantees that output.strides[i] below belongs to batch axis i.
    if (output.dimensions != plan.outputDimensions)
        throw std::runtime_error("Batched matmul output layout dimensions do not match the inferred output shape.");
    plan.lhsLayout = lhs;
    plan.rhsLayout = rhs;
    plan.outputLayout = output;
    plan.lhsPlane = planMatrixPlane(lhs, transposeLhs);
    plan.rhsPlane = planMatrixPlane(rhs, transposeRhs);
    plan.outputPlane = planMatrixPlane(output, false);

    const size_t batchRank = plan.outputBatchDimensions.size();
    const std::vector<uint64_t> lhsStrides = operandBatchStrides(lhs, batchRank);
    const std::vector<uint64_t> rhsStrides = operandBatchStrides(rhs, batchRank);
    uint64_t totalBatch = 1;
    for (size_t i = 0; i < batchRank; ++i) {
        BatchedMatmulAxis axis;
        axis.extent = plan.outputBatchDimensions[i];
        axis.lhsStride = lhsStrides[i];
        axis.rhsStride = rhsStrides[i];
        axis.outputStride = output.strides[i];
        axis.lhsBroadcast = plan.lhsBatchDimensions[i] == 1 && axis.extent > 1;
        axis.rhsBroadcast = plan.rhsBatchDimensions[i] == 1 && axis.extent > 1;
        plan.batchAxes.push_back(axis);
        totalBatch = checkedMultiply(totalBatch, axis.extent, "Matmul batch count");
    }
    // These are the values for an unfolded plan, one group per batch element; planStridedBatchFold
    // replaces them when an axis qualifies.
    plan.stridedBatchCount = 1;
    plan.groupCount = totalBatch;
    if (totalBatch != 1)
        planStridedBatchFold(plan, totalBatch);
    return plan;
}

BatchedMatmulLayoutPlan planBatchedMatmulLayout(const Tensor &lhs, const Tensor &rhs, const Tensor &output,
                                                bool transposeLhs, bool transposeRhs) {
    return planBatchedMatmulLayout(matmulTensorLayout(lhs), matmulTensorLayout(rhs), matmulTensorLayout(output),
                                   transposeLhs, transposeRhs);
}

// Decodes each group number as mixed-radix digits over the unfolded axes, the last of them varying
// fastest. With unfolded extents {2, 3}, group 4 gives digit 4 % 3 = 1 on the inner axis and then
// 1 on the outer one.
std::vector<MatmulBatchGroup> materializeBatchedMatmulGroups(const BatchedMatmulLayoutPlan &plan, uint64_t limit) {
    // Checked before reserving, so an excessive group count fails without allocating the list.
    if (limit < plan.groupCount)
        throw std::runtime_error("Batched matmul grouping exceeds the requested materialization limit.");
    std::vector<bool> folded(plan.batchAxes.size(), false);
    for (const uint32_t axis : plan.stridedBatchAxes)
        folded[axis] = true;
    const std::string context = "Matmul batch group";
    std::vector<MatmulBatchGroup> groups;
    groups.reserve(plan.groupCount);
    for (uint64_t group = 0; group < plan.groupCount; ++group) {
        MatmulBatchGroup entry;
        entry.stridedBatchCount = plan.stridedBatchCount;
        entry.lhsBatchStride = plan.lhsBatchStride;
        entry.rhsBatchStride = plan.rhsBatchStride;
        entry.outputBatchStride = plan.outputBatchStride;
        uint64_t remaining = group;
        for (size_t axis = plan.batchAxes.size(); axis-- > 0;) {
            // A folded axis adds no offset, because the group's batch strides already step over
            // it.
            if (folded[axis])
                continue;
            const BatchedMatmulAxis &batchAxis = plan.batchAxes[axis];
            const uint64_t digit = remaining % batchAxis.extent;
            remaining /= batchAxis.extent;
            entry.lhsOffset = checkedAdd(entry.lhsOffset, checkedMultiply(digit, batchAxis.lhsStride, context), context);
            entry.rhsOffset = checkedAdd(entry.rhsOffset, checkedMultiply(digit, batchAxis.rhsStride, context), context);
            entry.outputOffset =
                checkedAdd(entry.outputOffset, checkedMultiply(digit, batchAxis.outputStride, context), context);
        }
        groups.push_back(entry);
    }
    return groups;
}

}  // namespace VexaImplementation
