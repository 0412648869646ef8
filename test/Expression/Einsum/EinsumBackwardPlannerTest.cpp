/*
 * Checks the plans that give each einsum operand its gradient as another einsum over the output
 * gradient and the other operands. parseAndPlan takes an equation with shapes, and the tests read
 * the label lists of each operand plan and the corrections needed where that einsum alone would
 * not yield the operand's shape. Labels carry an implicit batch label in front, written '#' in
 * these tests, and the last test covers that batch rule by itself.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Einsum/EinsumBackwardPlanner.h"

namespace EinsumTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;

/// -1 for '#', the label id of every letter otherwise.
std::vector<int32_t> ids(const std::string &letters) {
    std::vector<int32_t> labels;
    for (const char c : letters)
        labels.push_back(c == '#' ? EinsumLayerBatchContract::kImplicitBatchLabel : EinsumParser::labelId(c));
    return labels;
}

// For C = A * B the gradient of A comes from contracting the output gradient "ik" with B "jk" to
// "ij", and that of B from "ik" with A "ij" to "jk".
TEST(EinsumBackwardPlanner, MatrixProductGradientsContractTheOtherOperand) {
    const EinsumLayerBackwardPlan plan = EinsumBackwardPlanner::parseAndPlan("ij,jk->ik", {{2, 3}, {3, 4}});
    ASSERT_EQ(plan.operandPlans.size(), 2u);
    EXPECT_EQ(plan.batchedOutputLabels, ids("#ik"));
    const EinsumOperandBackwardPlan &lhs = plan.operandPlans[0];
    EXPECT_EQ(lhs.labels, ids("ij"));
    EXPECT_EQ(lhs.otherOperands, (std::vector<uint32_t>{1}));
    // The output gradient comes first and the other operand second, each with the batch label in
    // front.
    EXPECT_EQ(lhs.batchedInputLabels, (std::vector<std::vector<int32_t>>{ids("#ik"), ids("#jk")}));
    EXPECT_EQ(lhs.targetLabels, ids("ij"));
    EXPECT_EQ(lhs.targetDims, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(lhs.batchedTargetLabels, ids("#ij"));
    // Both i and j occur among the backward inputs at full extent, so no correction is needed.
    EXPECT_TRUE(lhs.broadcastReductions.empty() && lhs.broadcastExpansions.empty() && lhs.absentLabels.empty() &&
                lhs.diagonalLabels.empty());
    const EinsumOperandBackwardPlan &rhs = plan.operandPlans[1];
    EXPECT_EQ(rhs.batchedInputLabels, (std::vector<std::vector<int32_t>>{ids("#ik"), ids("#ij")}));
    EXPECT_EQ(rhs.targetLabels, ids("jk"));
}

TEST(EinsumBackwardPlanner, CorrectionsFitTheOperandShape) {
    const int32_t i = ids("i")[0], j = ids("j")[0];
    // Broadcasting: the size-1 operand sums the gradient down, the other broadcasts it up.
    const EinsumLayerBackwardPlan broadcast = EinsumBackwardPlanner::parseAndPlan("ij,j->i", {{2, 3}, {1}});
    // Operand 1 has extent 1 for j while the equation resolves j to 3. Its backward einsum yields
    // three values, which must be summed into one.
    ASSERT_EQ(broadcast.operandPlans[1].broadcastReductions.size(), 1u);
    const EinsumBackwardBroadcastReduction &r = broadcast.operandPlans[1].broadcastReductions[0];
    // The fields are packed into one vector so that a single comparison covers them: label j,
    // target axis 0, extent 3 reduced to 1.
    EXPECT_EQ((std::vector<uint64_t>{static_cast<uint64_t>(r.label), r.targetAxis, r.einsumExtent, r.operandExtent}),
              (std::vector<uint64_t>{static_cast<uint64_t>(j), 0, 3, 1}));
    // The reverse case: j reaches operand 0's backward einsum only through the other operand, at
    // extent 1, and has to be widened to 3.
    ASSERT_EQ(broadcast.operandPlans[0].broadcastExpansions.size(), 1u);
    const EinsumBackwardBroadcastExpansion &x = broadcast.operandPlans[0].broadcastExpansions[0];
    EXPECT_EQ((std::vector<uint64_t>{static_cast<uint64_t>(x.label), x.targetAxis, x.labelIndex, x.einsumExtent,
                                     x.operandExtent}),
              (std::vector<uint64_t>{static_cast<uint64_t>(j), 1, 1, 1, 3}));

    // A summed-away label of a single operand is absent from every backward input.
    const EinsumOperandBackwardPlan rowSum = EinsumBackwardPlanner::parseAndPlan("ij->i", {{2, 3}}).operandPlans[0];
    // The only backward input is "#i", so j cannot be a target label; it is recorded as absent
    // with extent 3, enough to restore the 2x3 shape.
    EXPECT_EQ(rowSum.targetLabels, ids("i"));
    ASSERT_EQ(rowSum.absentLabels.size(), 1u);
    EXPECT_EQ(rowSum.absentLabels[0].label, j);
    EXPECT_EQ(rowSum.absentLabels[0].labelIndex, 1u);
    EXPECT_EQ(rowSum.absentLabels[0].operandExtent, 3u);
    EXPECT_TRUE(rowSum.otherOperands.empty());
    EXPECT_EQ(rowSum.batchedInputLabels, (std::vector<std::vector<int32_t>>{ids("#i")}));

    // The operand plan is copied out here. A reference would dangle, because the full plan is a
    // temporary that dies at the end of the statement.
    const EinsumOperandBackwardPlan diagonal = EinsumBackwardPlanner::parseAndPlan("ii->i", {{3, 3}}).operandPlans[0];
    // The repeated label is collapsed to one i of extent 3, and the two original axes are kept in
    // diagonalLabels.
    EXPECT_EQ(diagonal.labels, ids("i"));
    EXPECT_EQ(diagonal.dims, (std::vector<uint64_t>{3}));
    ASSERT_EQ(diagonal.diagonalLabels.size(), 1u);
    EXPECT_EQ(diagonal.diagonalLabels[0].label, i);
    EXPECT_EQ(diagonal.diagonalLabels[0].axes, (std::vector<uint32_t>{0, 1}));
}

TEST(EinsumBackwardPlanner, BatchContract) {
    // Even an operand without labels gets the batch label.
    EXPECT_EQ(EinsumLayerBatchContract::prependImplicitBatchLabel({}), (std::vector<int32_t>{-1}));
    EXPECT_EQ(EinsumLayerBatchContract::prependBatchDimension(4, {2, 3}), (std::vector<uint64_t>{4, 2, 3}));
    // The backward planner adds no wording of its own to a shape error: j is 3 in one operand and
    // 4 in the other, reported as the parser reports it.
    expectRefusals({
        {"zero batch", [] { EinsumLayerBatchContract::prependBatchDimension(0, {2}); }, Thrown::InvalidArgument,
         "Einsum layer runtime batch dimension must be non-zero."},
        {"resolve errors pass through", [] { EinsumBackwardPlanner::parseAndPlan("ij,jk->ik", {{2, 3}, {4, 4}}); },
         Thrown::InvalidArgument, "Einsum dimension mismatch for label 'j': 3 vs 4."},
    });
}

}  // namespace
}  // namespace EinsumTest
