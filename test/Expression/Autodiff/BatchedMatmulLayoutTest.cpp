// Batched matmul layout plans: shapes, plane orders, the folded strided batch and its groups.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using Dims = std::vector<uint64_t>;

// Takes strides as given, counted in elements, where the dense helper derives them from the
// dimensions. It does not compare the two ranks, which lets a later test pass a mismatched pair.
MatmulTensorLayout strided(Dims dims, Dims strides, uint64_t offset = 0) { return {std::move(dims), std::move(strides), offset}; }

TEST(BatchedMatmulLayout, ShapesBroadcastBatchAxes) {
    // The left matrices are 3x4 and the right one 4x5, so m = 3, k = 4 and n = 5. The leading 2 is
    // a batch axis that the right operand lacks.
    const BatchedMatmulShapePlan plan = planBatchedMatmulShape({2, 3, 4}, {4, 5}, false, false);
    EXPECT_EQ(plan.m, 3u);
    EXPECT_EQ(plan.k, 4u);
    EXPECT_EQ(plan.n, 5u);
    EXPECT_EQ(plan.outputDimensions, (Dims{2, 3, 5}));
    EXPECT_EQ(plan.batchCount, 2u);
    // The missing batch axis is filled in as extent 1, so both operands have the same batch rank.
    EXPECT_EQ(plan.rhsBatchDimensions, (Dims{1}));
    // Batch axes align from the right: {2, 1} against {5} becomes {2, 1} against {1, 5}, giving
    // {2, 5}.
    EXPECT_EQ(planBatchedMatmulShape({2, 1, 3, 4}, {5, 4, 6}, false, false).outputDimensions, (Dims{2, 5, 3, 6}));

    // Transposing the 3x4 left operand makes it 4x3, so m and k swap and k now matches the 3 rows
    // on the right.
    const BatchedMatmulShapePlan transposed = planBatchedMatmulShape({3, 4}, {3, 5}, true, false);
    EXPECT_EQ(transposed.m, 4u);
    EXPECT_EQ(transposed.k, 3u);
    EXPECT_EQ(failureText([] { planBatchedMatmulShape({3, 4}, {4, 5}, true, false); }),
              "Batched matmul found incompatible matrix dimensions.");
    // The matrix parts 3x4 and 4x5 agree, so only the batch extents 2 and 3 can fail; neither is
    // 1, so neither broadcasts.
    EXPECT_EQ(failureText([] { planBatchedMatmulShape({2, 3, 4}, {3, 4, 5}, false, false); }),
              "Batched matmul found incompatible batch dimensions.");
    EXPECT_EQ(failureText([] { planBatchedMatmulShape({4}, {4, 5}, false, false); }),
              "LHS matmul operand must have rank at least two.");
    EXPECT_EQ(failureText([] { planBatchedMatmulShape({3, 4}, {4, 0}, false, false); }),
              "RHS matmul dimensions must be non-zero.");
}

TEST(BatchedMatmulLayout, ContiguousBatchesFoldIntoOneStridedBatch) {
    // Two batch axes fold when, in all three tensors, the outer stride equals the inner extent
    // times the inner stride. Here that is 60 = 3 * 20 on the left, 72 = 3 * 24 on the right and
    // 90 = 3 * 30 in the output.
    const BatchedMatmulLayoutPlan plan =
        planBatchedMatmulLayout(denseMatmulTensorLayout({2, 3, 5, 4}, 0), denseMatmulTensorLayout({2, 3, 4, 6}, 0),
                                denseMatmulTensorLayout({2, 3, 5, 6}, 0), false, false);
    EXPECT_EQ(plan.stridedBatchAxes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(plan.stridedBatchCount, 6u);
    EXPECT_EQ(plan.groupCount, 1u);
    // The folded batch steps by the innermost batch stride, which for dense data is the size of
    // one matrix: 5 * 6 = 30.
    EXPECT_EQ(plan.outputBatchStride, 30u);
    EXPECT_EQ(plan.lhsBatchStride, 20u);
    EXPECT_EQ(plan.rhsBatchStride, 24u);
    EXPECT_EQ(plan.outputPlane.layoutKind, MatmulMatrixPlane::ROW_MAJOR);
    EXPECT_EQ(plan.outputPlane.leadingDimension, 6u);
}

TEST(BatchedMatmulLayout, SwappedOutputBatchAxesLeaveGroups) {
    // The output strides 30 and 60 chain only with axis 1 outside axis 0, while both operands
    // chain only the other way round. No order suits all three, so one axis is folded, the longer
    // one with extent 3, and axis 0 is left to form two groups.
    const BatchedMatmulLayoutPlan plan =
        planBatchedMatmulLayout(denseMatmulTensorLayout({2, 3, 5, 4}, 0), denseMatmulTensorLayout({2, 3, 4, 6}, 0),
                                strided({2, 3, 5, 6}, {30, 60, 6, 1}), false, false);
    EXPECT_EQ(plan.stridedBatchAxes, (std::vector<uint32_t>{1}));
    EXPECT_EQ(plan.stridedBatchCount, 3u);
    EXPECT_EQ(plan.groupCount, 2u);
    EXPECT_EQ(plan.outputBatchStride, 60u);
    // The limit is inclusive: two groups fit a limit of 2, and the same plan fails below with a
    // limit of 1.
    const std::vector<MatmulBatchGroup> groups = materializeBatchedMatmulGroups(plan, 2);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].lhsOffset + groups[0].rhsOffset + groups[0].outputOffset, 0u);
    // Group 1 is one step along axis 0, so each offset equals that tensor's axis 0 stride: 60, 72
    // and 30.
    EXPECT_EQ(groups[1].lhsOffset, 60u);
    EXPECT_EQ(groups[1].rhsOffset, 72u);
    EXPECT_EQ(groups[1].outputOffset, 30u);
    EXPECT_EQ(failureText([&] { materializeBatchedMatmulGroups(plan, 1); }),
              "Batched matmul grouping exceeds the requested materialization limit.");
}

TEST(BatchedMatmulLayout, EqualUnlinkedAxesFoldTheEarlierOne) {
    // Output batch axes of extent 2 and 2 whose strides do not chain.
    const BatchedMatmulLayoutPlan plan =
        planBatchedMatmulLayout(denseMatmulTensorLayout({2, 2, 3, 4}, 0), denseMatmulTensorLayout({2, 2, 4, 5}, 0),
                                strided({2, 2, 3, 5}, {15, 30, 5, 1}), false, false);
    // Length cannot decide between two axes of extent 2, so the tie goes to axis 0. The output
    // strides 15 and 30 chain only in the reverse order, which the operands' strides 24 and 12 do
    // not allow.
    EXPECT_EQ(plan.stridedBatchAxes, (std::vector<uint32_t>{0}));
    EXPECT_EQ(plan.groupCount, 2u);
}

TEST(BatchedMatmulLayout, BroadcastOperandsHaveZeroBatchStride) {
    const BatchedMatmulLayoutPlan plan = planBatchedMatmulLayout(
        denseMatmulTensorLayout({2, 3, 4}, 0), denseMatmulTensorLayout({4, 5}, 7), denseMatmulTensorLayout({2, 3, 5}, 0),
        false, false);
    ASSERT_EQ(plan.batchAxes.size(), 1u);
    // A zero stride makes each batch step read the same right-hand matrix, so the broadcast axis
    // can still be folded into a strided batch of 2.
    EXPECT_EQ(plan.batchAxes[0].rhsStride, 0u);
    EXPECT_TRUE(plan.batchAxes[0].rhsBroadcast);
    EXPECT_FALSE(plan.batchAxes[0].lhsBroadcast);
    EXPECT_EQ(plan.stridedBatchCount, 2u);
    EXPECT_EQ(plan.rhsBatchStride, 0u);
    // The output has the right element count, 30, but its last two extents are swapped against the
    // inferred {2, 3, 5}. Shapes are compared axis by axis, not by size.
    EXPECT_EQ(failureText([] {
                  planBatchedMatmulLayout(denseMatmulTensorLayout({2, 3, 4}, 0), denseMatmulTensorLayout({4, 5}, 0),
                                          denseMatmulTensorLayout({2, 5, 3}, 0), false, false);
              }),
              "Batched matmul output layout dimensions do not match the inferred output shape.");
}

TEST(BatchedMatmulLayout, PlaneOrders) {
    // Row stride 1 and column stride equal to the row count: the memory holds the transpose.
    const BatchedMatmulLayoutPlan columnMajor =
        planBatchedMatmulLayout(strided({3, 4}, {1, 3}), denseMatmulTensorLayout({4, 5}, 0), denseMatmulTensorLayout({3, 5}, 0),
                                false, false);
    // Element (r, c) sits at r + 3c, so memory reads as 4 stored rows of 3. effectiveTranspose
    // becomes true although the caller asked for no transpose, because it also accounts for the
    // storage order.
    EXPECT_EQ(columnMajor.lhsPlane.layoutKind, MatmulMatrixPlane::COLUMN_MAJOR);
    EXPECT_EQ(columnMajor.lhsPlane.storedRows, 4u);
    EXPECT_EQ(columnMajor.lhsPlane.storedColumns, 3u);
    EXPECT_EQ(columnMajor.lhsPlane.leadingDimension, 3u);
    EXPECT_TRUE(columnMajor.lhsPlane.effectiveTranspose);
    // Every other column: neither order.
    const BatchedMatmulLayoutPlan everyOther =
        planBatchedMatmulLayout(strided({3, 4}, {8, 2}), denseMatmulTensorLayout({4, 5}, 0), denseMatmulTensorLayout({3, 5}, 0),
                                false, false);
    // With strides 8 and 2 neither axis is contiguous, so no leading dimension can describe the
    // plane and it is reported as 0.
    EXPECT_EQ(everyOther.lhsPlane.layoutKind, MatmulMatrixPlane::STRIDED);
    EXPECT_EQ(everyOther.lhsPlane.leadingDimension, 0u);
    // A single row with a larger column stride is column-major; a single column is row-major.
    EXPECT_EQ(planBatchedMatmulLayout(strided({1, 4}, {4, 2}), denseMatmulTensorLayout({4, 5}, 0),
                                      denseMatmulTensorLayout({1, 5}, 0), false, false)
                  .lhsPlane.layoutKind,
              MatmulMatrixPlane::COLUMN_MAJOR);
    // The mirrored case: the column stride is 1 and the rows lie 5 apart, which row-major order
    // can express.
    EXPECT_EQ(planBatchedMatmulLayout(strided({3, 1}, {5, 1}), denseMatmulTensorLayout({1, 5}, 0),
                                      denseMatmulTensorLayout({3, 5}, 0), false, false)
                  .lhsPlane.layoutKind,
              MatmulMatrixPlane::ROW_MAJOR);
}

TEST(BatchedMatmulLayout, OverflowsAndLayoutChecks) {
    // The product is 2^64, one more than a uint64_t can hold.
    EXPECT_EQ(failureText([] { denseMatmulTensorLayout({1ull << 32, 1ull << 32}, 0); }),
              "Dense matmul layout dimension product overflowed.");
    EXPECT_EQ(failureText([] {
                  planBatchedMatmulLayout(strided({3, 4}, {4}), denseMatmulTensorLayout({4, 5}, 0),
                                          denseMatmulTensorLayout({3, 5}, 0), false, false);
              }),
              "LHS matmul layout dimensions and strides must have equal rank.");
    // The shapes and strides are valid. Only the base offset is extreme: adding any non-zero
    // element position, such as 11 for the last element of the 3x4 matrix, would wrap around.
    EXPECT_EQ(failureText([] {
                  planBatchedMatmulLayout(denseMatmulTensorLayout({3, 4}, UINT64_MAX), denseMatmulTensorLayout({4, 5}, 0),
                                          denseMatmulTensorLayout({3, 5}, 0), false, false);
              }),
              "LHS element offset overflowed.");
}

}  // namespace
