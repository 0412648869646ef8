/*
 * Checks how the planner classifies one contraction of two operands, which physical candidates it
 * keeps and which it selects, and then how a whole equation is described and limited. The pair
 * tests build operands by hand and call planPair directly, reading the result through selected();
 * the driver tests start from equation text and input shapes. A pair plan carries a logical kind
 * and a list of candidates with costs, and the two may disagree when no GEMM fits. The refusal
 * tables pin the exact message for each broken precondition.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

namespace EinsumTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;

// Keeps the order and any repeats of the letters, which the refusal tests use to build "aa". An
// empty string gives no labels, as for a scalar.
std::vector<int32_t> idsEinsumPairPlanner(const std::string &letters) {
    std::vector<int32_t> labels;
    for (const char c : letters)
        labels.push_back(EinsumParser::labelId(c));
    return labels;
}

/// A dense operand with the given letters and extents, made from equation operand `source`.
EinsumLogicalOperandPlan operand(const std::string &letters, std::vector<uint64_t> dims, uint32_t source,
                                 std::optional<DataType> dtype = DataType::FP32) {
    EinsumLogicalOperandPlan plan;
    plan.labels = idsEinsumPairPlanner(letters);
    // Must run before the next line, which moves dims away.
    plan.strides = denseStrides(dims);
    plan.dims = std::move(dims);
    // The pair planner demands disjoint sources, so two operands of one pair need different
    // numbers here.
    plan.sources = {source};
    plan.storageDType = dtype;
    return plan;
}

// Returns a reference into the plan, so the plan has to outlive it; the tests keep it in a local.
// An index outside the candidate list throws instead of reading past the end.
const EinsumPairPhysicalCandidate &selected(const EinsumPairContractionPlan &plan) {
    return plan.candidates.at(plan.selectedCandidate);
}

TEST(EinsumPairPlanner, MatrixProductsChooseTheirOrientation) {
    const EinsumPairContractionPlan natural =
        EinsumPlanner::planPair(operand("ij", {2, 3}, 0), operand("jk", {3, 4}, 1), idsEinsumPairPlanner("ik"));
    EXPECT_EQ(natural.kind, EinsumContractionKind::GEMM);
    ASSERT_TRUE(natural.matrixMultiply.has_value());
    const EinsumMatrixMultiplyPlan &mm = *natural.matrixMultiply;
    EXPECT_TRUE(mm.batchLabels.empty());
    EXPECT_EQ(mm.lhsRowLabels, idsEinsumPairPlanner("i"));
    EXPECT_EQ(mm.rhsColumnLabels, idsEinsumPairPlanner("k"));
    EXPECT_EQ(mm.contractedLabels, idsEinsumPairPlanner("j"));
    // Without batch labels the batch count is 1, not 0, so products over it still work. The rest
    // are the extents of i, k and j.
    EXPECT_EQ((std::vector<uint64_t>{mm.batchCount, mm.m, mm.n, mm.k}), (std::vector<uint64_t>{1, 2, 4, 3}));
    EXPECT_FALSE(mm.outputNeedsPermutation);
    EXPECT_TRUE(mm.direct);
    EXPECT_FALSE(selected(natural).swapped);
    EXPECT_FALSE(selected(natural).materializeOutput);
    // One multiply-add per combination of i, k and j: 2 * 4 * 3 = 24.
    EXPECT_EQ(selected(natural).cost.matmulFmaCount, 24u);
    // The result has 2 * 4 = 8 elements of 4 bytes.
    EXPECT_EQ(selected(natural).cost.resultBytes, 32u);
    EXPECT_TRUE(natural.result.dense);

    // The transposed output is what the swapped product writes: no copy.
    const EinsumPairContractionPlan swapped =
        EinsumPlanner::planPair(operand("ij", {2, 3}, 0), operand("jk", {3, 4}, 1), idsEinsumPairPlanner("ki"));
    EXPECT_EQ(swapped.matrixMultiply->outputPermutation, (std::vector<uint32_t>{1, 0}));
    // This flag describes the natural [i, k] product, which would need reordering to reach "ki".
    // The candidate selected below avoids that by swapping the operands, so a set flag does not
    // mean that a copy takes place.
    EXPECT_TRUE(swapped.matrixMultiply->outputNeedsPermutation);
    EXPECT_TRUE(selected(swapped).swapped);
    EXPECT_FALSE(selected(swapped).materializeOutput);
    EXPECT_EQ(selected(swapped).cost.materializationOperationCount, 0u);
    EXPECT_TRUE(selected(swapped).result.dense);

    // A transposed left operand is read as it stands.
    const EinsumPairContractionPlan transposedLhs =
        EinsumPlanner::planPair(operand("ji", {3, 2}, 0), operand("jk", {3, 4}, 1), idsEinsumPairPlanner("ik"));
    // The contracted label j comes first in the lhs, so the matrix is marked as transposed and its
    // storage is used unchanged.
    EXPECT_TRUE(transposedLhs.matrixMultiply->lhs.transposed);
    EXPECT_FALSE(selected(transposedLhs).materializeLhs);
}

TEST(EinsumPairPlanner, BatchLabelsAndBroadcasting) {
    const EinsumPairContractionPlan batched = EinsumPlanner::planPair(
        operand("bij", {5, 2, 3}, 0), operand("bjk", {5, 3, 4}, 1), idsEinsumPairPlanner("bik"));
    EXPECT_EQ(batched.kind, EinsumContractionKind::BATCHED_GEMM);
    EXPECT_EQ(batched.matrixMultiply->batchLabels, idsEinsumPairPlanner("b"));
    // The five matrices of the batch count as one group, not as five separate products.
    EXPECT_EQ(selected(batched).cost.matmulGroupCount, 1u);

    // An ellipsis axis only the left carries is a batch label the right lacks and broadcasts.
    EinsumLogicalOperandPlan lhs = operand("ij", {2, 3}, 0);
    // 52 is the first id after the 52 letter labels, so it cannot collide with a label taken from
    // text.
    lhs.labels.insert(lhs.labels.begin(), 52);
    lhs.dims.insert(lhs.dims.begin(), 6);
    // The strides have to be rebuilt after the new leading axis is added: {2, 3} had {3, 1}, and
    // {6, 2, 3} needs {6, 3, 1}. Left alone, the lists would differ in length and the planner
    // would refuse the operand.
    lhs.strides = denseStrides(lhs.dims);
    const EinsumPairContractionPlan ellipsis = EinsumPlanner::planPair(
        lhs, operand("jk", {3, 4}, 1), {52, idsEinsumPairPlanner("i")[0], idsEinsumPairPlanner("k")[0]});
    EXPECT_EQ(ellipsis.kind, EinsumContractionKind::BATCHED_GEMM);
    // The missing axis is reported as a broadcast axis too. Both lists hold positions, and the
    // batch label comes first, hence 0.
    EXPECT_EQ(ellipsis.matrixMultiply->rhs.missingAxes, (std::vector<uint32_t>{0}));
    EXPECT_EQ(ellipsis.matrixMultiply->rhs.broadcastAxes, (std::vector<uint32_t>{0}));

    // An eliminated label of extent 1 on both sides is still a contraction.
    const EinsumPairContractionPlan unitK =
        EinsumPlanner::planPair(operand("ij", {2, 1}, 0), operand("jk", {1, 4}, 1), idsEinsumPairPlanner("ik"));
    // A sum over one term could be treated as a plain product, but the label is absent from the
    // output and present on both sides, which keeps the pair a GEMM with k = 1.
    EXPECT_EQ(unitK.kind, EinsumContractionKind::GEMM);
    EXPECT_EQ(unitK.matrixMultiply->k, 1u);
}

TEST(EinsumPairPlanner, ProductsAndGenericFallback) {
    const EinsumPairContractionPlan elementwise =
        EinsumPlanner::planPair(operand("ab", {2, 3}, 0), operand("ab", {2, 3}, 1), idsEinsumPairPlanner("ab"));
    // Both labels survive, so nothing is summed; the 2 * 3 = 6 elements are multiplied and written
    // by one kernel.
    EXPECT_EQ(elementwise.kind, EinsumContractionKind::ELEMENTWISE);
    ASSERT_TRUE(elementwise.pairProduct.has_value());
    ASSERT_EQ(elementwise.candidates.size(), 1u);
    EXPECT_EQ(elementwise.candidates[0].cost.fusedElementwiseCount, 6u);
    EXPECT_EQ(elementwise.candidates[0].cost.resultWriteCount, 6u);
    EXPECT_EQ(elementwise.candidates[0].cost.fusedKernelCount, 1u);

    // b broadcasts from the right: the left pre-reduces it and the right drops its unit axis.
    const EinsumPairContractionPlan product =
        EinsumPlanner::planPair(operand("ab", {2, 3}, 0), operand("b", {1}, 1), idsEinsumPairPlanner("a"));
    // Label b is summed, yet the right side has extent 1 there, so the sum can be taken on the
    // left alone before multiplying. That leaves no matrix product to plan.
    EXPECT_EQ(product.kind, EinsumContractionKind::PAIR_PRODUCT);
    EXPECT_FALSE(product.matrixMultiply.has_value());
    EXPECT_EQ(product.pairProduct->lhsReducedLabels, idsEinsumPairPlanner("b"));
    EXPECT_EQ(product.pairProduct->rhsElidedLabels, idsEinsumPairPlanner("b"));
    // The reduction reads the 2 * 3 = 6 elements of the left operand. Its result has one element
    // per a, which gives the 2 temporary elements checked below.
    EXPECT_EQ(product.candidates[0].cost.reductionWork, 6u);
    EXPECT_EQ(product.candidates[0].cost.reductionOperationCount, 1u);
    EXPECT_EQ(product.candidates[0].cost.peakTemporaryElements, 2u);

    // With no labels the element count is the empty product, 1, so a scalar result still costs one
    // write.
    const EinsumPairContractionPlan scalars = EinsumPlanner::planPair(operand("", {}, 0), operand("", {}, 1), {});
    EXPECT_TRUE(scalars.labelExtents.empty());
    EXPECT_EQ(scalars.kind, EinsumContractionKind::ELEMENTWISE);
    EXPECT_EQ(scalars.candidates.at(0).cost.resultWriteCount, 1u);

    // Extents past the GEMM limit keep the kind but leave only the generic realization.
    const uint64_t big = uint64_t{1} << 31;
    const EinsumPairContractionPlan huge = EinsumPlanner::planPair(
        operand("ij", {big, 2}, 0, std::nullopt), operand("jk", {2, 3}, 1, std::nullopt), idsEinsumPairPlanner("ik"));
    EXPECT_EQ(huge.kind, EinsumContractionKind::GEMM);
    ASSERT_EQ(huge.candidates.size(), 1u);
    // The plan's kind still says what the contraction is; the candidate's kind says how it can
    // run. Code that picks a kernel has to look at the candidate.
    EXPECT_EQ(huge.candidates[0].kind, EinsumContractionKind::GENERAL);
    EXPECT_EQ(huge.selectedCandidate, 0u);
    EXPECT_FALSE(huge.candidates[0].cost.resultBytes.has_value());

    // Size 1 merges with the other side's extent.
    EXPECT_EQ(EinsumPlanner::planPair(operand("a", {1}, 0), operand("a", {3}, 1), idsEinsumPairPlanner("a"))
                  .labelExtents.back(),
              3u);
}

TEST(EinsumPairPlanner, CandidatesArePrunedPerPhysicalResult) {
    // "ij,jk->ik" yields natural (in order) and swapped (stored "ki", and "ik" re-laid out); the
    // re-laid swapped result equals the natural one at a higher cost, so it is pruned.
    const EinsumPairContractionPlan plan =
        EinsumPlanner::planPair(operand("ij", {2, 3}, 0), operand("jk", {3, 4}, 1), idsEinsumPairPlanner("ik"));
    // Compares each candidate with each other one, skipping itself since it would match trivially.
    // Two entries may share a physical result only if their copy counts differ; otherwise the list
    // holds a duplicate.
    for (size_t a = 0; a < plan.candidates.size(); ++a)
        for (size_t b = 0; b < plan.candidates.size(); ++b)
            if (a != b)
                EXPECT_FALSE(samePlannerPhysicalResult(plan.candidates[a].result, plan.candidates[b].result) &&
                             plan.candidates[a].cost.materializationOperationCount ==
                                 plan.candidates[b].cost.materializationOperationCount);
    // The swapped product writes its 4x2 result as [k, i]. Seen in the requested order [i, k] its
    // steps are 1 and 2, so it is not dense, and this different layout is why it survives beside
    // the natural result.
    bool sawStoredTransposed = false;
    for (const EinsumPairPhysicalCandidate &c : plan.candidates)
        sawStoredTransposed = sawStoredTransposed || (c.swapped && !c.materializeOutput && !c.result.dense);
    EXPECT_TRUE(sawStoredTransposed);
    EXPECT_EQ(plan.candidates.size(), 2u);
}

TEST(EinsumPairPlanner, RefusesInconsistentOperands) {
    EinsumLogicalOperandPlan zeroStride = operand("ab", {2, 3}, 0);
    zeroStride.strides[1] = 0;
    EinsumLogicalOperandPlan repeated = operand("aa", {2, 2}, 0);
    EinsumLogicalOperandPlan unsorted = operand("a", {2}, 0);
    // These sources also share index 1 with operand b below. The expected message is the one about
    // sorting, so that check has to run before the overlap check.
    unsorted.sources = {3, 1};
    // Removing one stride makes the lists unequal in length, which must be caught before the
    // planner walks them together.
    EinsumLogicalOperandPlan ragged = operand("ab", {2, 3}, 0);
    ragged.strides.pop_back();
    const EinsumLogicalOperandPlan b = operand("a", {2}, 1);
    // Returns a callable that holds its own copies of the operands, so nothing is planned until
    // expectRefusals invokes it and no reference to a temporary is kept.
    const auto pair = [](EinsumLogicalOperandPlan l, EinsumLogicalOperandPlan r, std::vector<int32_t> s) {
        return [=] { EinsumPlanner::planPair(l, r, s); };
    };
    // The operands are otherwise well formed, so the message identifies the failed check. The
    // stride row puts the faulty operand on the right to show that the side is named correctly. In
    // the extents row 3 meets 2; neither is 1, so no broadcast can reconcile them.
    expectRefusals({
        {"rank", pair(ragged, b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner lhs logical operand metadata has inconsistent rank."},
        {"stride", pair(b, zeroStride, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner rhs logical operand contains invalid label/dimension/stride metadata."},
        {"repeat", pair(repeated, b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner lhs logical operand repeats a label; diagonals must already be collapsed."},
        {"sources", pair(unsorted, b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner lhs provenance must be sorted and contain unique source operand indices."},
        {"overlap", pair(operand("a", {2}, 1), b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner operands must have disjoint source provenance."},
        {"extents", pair(operand("a", {3}, 0), b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner received mutually incompatible logical operand dimensions."},
        {"absent", pair(operand("a", {2}, 0), b, idsEinsumPairPlanner("z")), Thrown::InvalidArgument,
         "Einsum pair planner surviving label is absent from both operands."},
        {"unique", pair(operand("a", {2}, 0), b, idsEinsumPairPlanner("aa")), Thrown::InvalidArgument,
         "Einsum pair planner surviving labels must be unique."},
        {"dtype", pair(operand("a", {2}, 0, DataType::FP16), b, idsEinsumPairPlanner("a")), Thrown::InvalidArgument,
         "Einsum pair planner requires identical operand storage dtypes."},
    });
}

TEST(EinsumPlannerDriver, DescribesOperandsAgainstTheIterationOrder) {
    const int32_t i = idsEinsumPairPlanner("i")[0], j = idsEinsumPairPlanner("j")[0], k = idsEinsumPairPlanner("k")[0];
    const EinsumPlan transpose = EinsumPlanner::parseAndPlan("ij->ji", {{2, 3}});
    EXPECT_EQ(transpose.kind, EinsumContractionKind::UNARY);
    // The iteration order lists the output labels first, in output order, followed by the summed
    // labels. The axis numbers checked in this test are positions in that order.
    EXPECT_EQ(transpose.iterationLabels, (std::vector<int32_t>{j, i}));
    EXPECT_TRUE(transpose.reductionAxes.empty());
    EXPECT_EQ(transpose.operands[0].permutation, (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(transpose.operands[0].requiresPermutation());
    const EinsumPlan rowSum = EinsumPlanner::parseAndPlan("ij->i", {{2, 3}});
    EXPECT_EQ(rowSum.kind, EinsumContractionKind::REDUCTION);
    // The iteration order is [i, j], so the summed label j is at position 1.
    EXPECT_EQ(rowSum.reductionAxes, (std::vector<uint32_t>{1}));

    const EinsumPlan diagonal = EinsumPlanner::parseAndPlan("ii->i", {{3, 3}});
    ASSERT_EQ(diagonal.operands[0].diagonals.size(), 1u);
    EXPECT_EQ(diagonal.operands[0].diagonals[0].axes, (std::vector<uint32_t>{0, 1}));
    // Strides 3 and 1 of the repeated label add up to 4. With extent 3 that steps over elements,
    // so the operand is flagged as not dense.
    EXPECT_EQ(diagonal.logicalOperands[0].strides, (std::vector<uint64_t>{4}));
    EXPECT_FALSE(diagonal.logicalOperands[0].dense);
    EXPECT_TRUE(diagonal.logicalOperands[0].diagonal);

    const EinsumPlan gemm = EinsumPlanner::parseAndPlan("ij,jk->ik", {{2, 3}, {3, 4}});
    EXPECT_EQ(gemm.iterationLabels, (std::vector<int32_t>{i, k, j}));
    EXPECT_EQ(gemm.operands[0].missingAxes, (std::vector<uint32_t>{1}));
    // The lhs has no k, so its position in [i, k, j] is filled with extent 1 and listed as both
    // missing and broadcast.
    EXPECT_EQ(gemm.operands[0].iterationDims, (std::vector<uint64_t>{2, 1, 3}));
    EXPECT_EQ(gemm.operands[0].broadcastAxes, (std::vector<uint32_t>{1}));
    EXPECT_EQ(gemm.kind, EinsumContractionKind::GEMM);
    EXPECT_TRUE(gemm.matrixMultiply.has_value());

    const EinsumPlan broadcast = EinsumPlanner::parseAndPlan("i,i->i", {{1}, {5}});
    // The left operand does carry label i, but with extent 1 against 5. A broadcast axis therefore
    // need not be a missing one.
    EXPECT_EQ(broadcast.operands[0].broadcastAxes, (std::vector<uint32_t>{0}));
}

TEST(EinsumPlannerDriver, OperandLimitsAndShapeChecks) {
    std::string equation;
    std::vector<std::vector<uint64_t>> shapes;
    // Builds "a,a,...,a" with 64 operands and a matching shape for each, so the operand limit is
    // the condition under test and not a count mismatch.
    for (int n = 0; n < 64; ++n) {
        equation += std::string(n == 0 ? "" : ",") + "a";
        shapes.push_back({2});
    }
    const std::string sixtyFour = equation;
    // Cuts the last two characters, a comma and its letter, leaving 63 operands; the shapes are
    // shortened by one to match.
    const std::string sixtyThree = equation.substr(0, equation.size() - 2);
    const std::vector<std::vector<uint64_t>> shapes63(shapes.begin(), shapes.end() - 1);
    // A narrow beam keeps the 63-operand search short; the search itself is the one every width runs.
    const EinsumPlan planned = EinsumPlanner::parseAndPlanWithBeamWidthForDiagnostics(sixtyThree + "->a", shapes63, 1);
    EXPECT_EQ(planned.operands.size(), 63u);
    ASSERT_TRUE(planned.beamContraction.has_value());
    // Each step merges two operands into one, so going from 63 to a single result takes 62 steps.
    EXPECT_EQ(planned.beamContraction->steps.size(), 62u);
    // The equation is resolved once with extents 2 and 4. The rows below then plan it against
    // other shapes, which plan() must notice because the resolved extents no longer fit.
    const ResolvedEinsumEquation ij = EinsumParser::parseAndResolve("ij", {{2, 4}});
    // A zero extent and a wrong rank each have their own message, and the expected texts show that
    // neither is reported as the general shape mismatch used for {2, 3}.
    expectRefusals({
        {"64 operands", [&] { EinsumPlanner::parseAndPlan(sixtyFour, shapes); }, Thrown::InvalidArgument,
         "Einsum supports at most 63 operands; received 64."},
        {"beam width", [] { EinsumPlanner::parseAndPlanWithBeamWidthForDiagnostics("ij,jk", {{2, 3}, {3, 4}}, 0); },
         Thrown::InvalidArgument, "Einsum beam width must be greater than zero."},
        {"shape count", [&] { EinsumPlanner::plan(ij, {}); }, Thrown::InvalidArgument,
         "Einsum planner operand count does not match the supplied input shapes."},
        {"other shapes", [&] { EinsumPlanner::plan(ij, {{2, 3}}); }, Thrown::InvalidArgument,
         "Einsum planner input shapes do not match the dimensions used to resolve the equation."},
        {"zero extent", [&] { EinsumPlanner::plan(ij, {{2, 0}}); }, Thrown::InvalidArgument,
         "Einsum planner received dimensions inconsistent with the resolved equation."},
        {"rank", [&] { EinsumPlanner::plan(ij, {{2}}); }, Thrown::InvalidArgument,
         "Einsum planner input rank does not match the resolved operand rank."},
    });
}

}  // namespace
}  // namespace EinsumTest
