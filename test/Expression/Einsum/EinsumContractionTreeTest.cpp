/*
 * Checks how einsums of three or more operands are split into a tree of pairwise contractions. The
 * operand count selects the route: three to five go to the exact planner, six to a bridge that
 * fixes a first pair, and seven to a beam search that hands its last five operands to the exact
 * planner. Plans describe operands by source bit masks, where bit k stands for operand k, and
 * candidate trees are ranked by a weighted cost. The tests look at the steps, the cost rules, the
 * refusals and the printed descriptions.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Einsum/EinsumBeamPlanner.h"
#include "Utilities/Expression/Einsum/EinsumExactPlanner.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include <bitset>
#include <limits>

namespace EinsumTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;

std::vector<int32_t> idsEinsumContractionTree(const std::string &letters) {
    std::vector<int32_t> labels;
    for (const char c : letters)
        labels.push_back(EinsumParser::labelId(c));
    return labels;
}

/// A chain "ab,bc,cd,...->a<last>" over `count` operands with extents 2, 3, 4, ...
std::pair<std::string, std::vector<std::vector<uint64_t>>> chain(size_t count) {
    std::string equation;
    std::vector<std::vector<uint64_t>> shapes;
    for (size_t i = 0; i < count; ++i) {
        // Operand i gets the letters i and i + 1, so a count of 3 builds "ab,bc,cd".
        equation += std::string(i == 0 ? "" : ",") + static_cast<char>('a' + i) + static_cast<char>('a' + i + 1);
        // Neighbours agree on their shared label: operand 0 is {2, 3} and operand 1 is {3, 4},
        // both giving b the extent 3.
        shapes.push_back({i + 2, i + 3});
    }
    // The last letter is 'a' + count, which for 3 operands gives "->ad".
    equation += std::string("->a") + static_cast<char>('a' + count);
    return {equation, shapes};
}

// Counts newlines plus one, which suits the descriptions because they end without a newline. An
// empty text would also count as one line.
size_t lineCount(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

TEST(EinsumExactPlanner, PlansThreeToFiveOperandsAsPostOrderTrees) {
    for (size_t count = 3; count <= 5; ++count) {
        SCOPED_TRACE(count);
        const auto [equation, shapes] = chain(count);
        const EinsumPlan plan = EinsumPlanner::parseAndPlan(equation, shapes);
        ASSERT_TRUE(plan.exactContraction.has_value());
        const EinsumExactContractionPlan &exact = *plan.exactContraction;
        EXPECT_EQ(exact.mode, EinsumExactContractionMode::EXACT);
        // Each step merges two operands into one, so n operands take n - 1 steps.
        ASSERT_EQ(exact.steps.size(), count - 1);
        EXPECT_EQ(exact.result.labels, plan.equation.output_labels);
        EXPECT_TRUE(exact.result.dense);
        EXPECT_EQ(exact.steps.back().survivingLabels, plan.equation.output_labels);
        // The last step must cover every source operand; for three operands the mask is binary
        // 111, or 7.
        EXPECT_EQ(exact.steps.back().resultMask, (uint64_t{1} << count) - 1);
        // The plan's total is the running total of its last step, not a separately computed
        // figure.
        EXPECT_EQ(exact.cost.estimatedExecutionUnits, exact.steps.back().cumulativeCost.estimatedExecutionUnits);
        // Post-order: every input of a step is a source operand or an earlier step's result.
        for (size_t s = 0; s < exact.steps.size(); ++s)
            for (const uint64_t input : {exact.steps[s].lhsMask, exact.steps[s].rhsMask}) {
                // A mask with a single bit set is a source operand, which needs no earlier step.
                bool produced = std::bitset<64>(input).count() == 1;
                // Only steps before s are searched, so a step that used a later result would fail.
                for (size_t e = 0; e < s; ++e)
                    produced = produced || exact.steps[e].resultMask == input;
                EXPECT_TRUE(produced) << "step " << s;
            }
        EXPECT_EQ(plan.kind, EinsumContractionKind::GENERAL);
        // One header line plus count - 1 step lines.
        EXPECT_EQ(lineCount(EinsumPlanner::describeExactContraction(plan)), count);
    }
    // A label only one operand uses is summed away by the first step that holds it.
    const EinsumPlan plan = EinsumPlanner::parseAndPlan("xab,bc,cd->ad", {{5, 2, 3}, {3, 4}, {4, 6}});
    // The label x belongs to the first operand alone and is not in the output, so it must not
    // survive any step.
    for (const EinsumExactContractionStep &step : plan.exactContraction->steps)
        EXPECT_EQ(
            std::count(step.survivingLabels.begin(), step.survivingLabels.end(), idsEinsumContractionTree("x")[0]), 0);
}

TEST(EinsumExactPlanner, ChoosesTheCheaperOrder) {
    // (ab,bc) first makes a 1000x1000 intermediate; (bc,cd) first a 2x2 one.
    const EinsumPlan plan =
        EinsumPlanner::parseAndPlan("ab,bc,cd->ad", {{1000, 2}, {2, 1000}, {1000, 2}});
    const EinsumExactContractionPlan &exact = *plan.exactContraction;
    // Mask 6 is bits 1 and 2, the operands bc and cd. That order costs 2 * 1000 * 2 + 1000 * 2 * 2
    // = 8000 multiply-adds, while starting with ab and bc takes 2,000,000 for its first step
    // alone.
    EXPECT_EQ(exact.steps[0].resultMask, 6u);
    // The final 1000x2 result counts towards the peak, hence 2000. The other order would peak at
    // 1,000,000.
    EXPECT_LE(exact.cost.peakIntermediateElements, 2000u);
}

TEST(EinsumExactPlanner, CostModelAndRefusals) {
    EinsumExactContractionCost a;
    a.estimatedExecutionUnits = 5;
    EinsumExactContractionCost b;
    b.estimatedExecutionUnits = 6;
    // The cheaper estimate is given worse secondary figures on purpose: the estimated units decide
    // first, so 5 still beats 6.
    a.peakIntermediateElements = 100;
    a.materializationElementCount = 100;
    // The comparison is strict, so a cost is not preferred over an equal one.
    EXPECT_FALSE(exactCostPreferred(a, a));
    EXPECT_TRUE(exactCostPreferred(a, b));
    EXPECT_FALSE(exactCostPreferred(b, a));
    EinsumExactContractionCost weighted;
    weighted.matmulFmaCount = 1;
    weighted.fusedElementwiseCount = 1;
    weighted.reductionWork = 1;
    weighted.materializationElementCount = 1;
    weighted.resultWriteCount = 1;
    // With each count at 1 the sum shows the weights directly: 1 for a multiply-add, 128 for fused
    // and materialized elements, 64 for reductions and writes.
    EXPECT_EQ(estimatedExactExecutionUnits(weighted), 1u + 128 + 64 + 128 + 64);
    // This is 2^58 - 1, and the weight of 128 takes it beyond 64 bits. It must be set after the
    // sum above is checked, and the refusal list below uses it.
    weighted.fusedElementwiseCount = std::numeric_limits<uint64_t>::max() / 64;

    const ResolvedEinsumEquation three = EinsumParser::parseAndResolve("ab,bc,cd->ad", {{2, 3}, {3, 4}, {4, 5}});
    // Only the sources are filled in, since the provenance checks below depend on nothing else.
    const auto input = [](std::vector<uint32_t> sources) {
        ExactPlannerRealization r;
        r.plan.labels = {};
        r.plan.sources = std::move(sources);
        return r;
    };
    const std::vector<int32_t> order = idsEinsumContractionTree("adbc");
    // One operand leaves nothing to contract. It does not cover sources 1 and 2 either, yet the
    // answer is an empty optional and not the coverage error, so the count is judged first.
    EXPECT_FALSE(planExactActiveContraction(three, {input({0})}, order).has_value());
    // Six is one more than the exact planner takes. The copies all claim source 0, but again the
    // count decides before the overlap is noticed.
    std::vector<ExactPlannerRealization> six(6, input({0}));
    EXPECT_FALSE(planExactActiveContraction(three, six, order).has_value());
    std::string many;
    for (int i = 0; i < 64; ++i)
        many += i == 0 ? "a" : ",a";
    // The limit of 63 fits the 64-bit masks: the full mask (1 << n) - 1 would need a shift by 64,
    // which C++ leaves undefined.
    ResolvedEinsumEquation sixtyFour = three;
    sixtyFour.inputs.resize(64);
    // The active operands must split the sources 0 to 2 exactly. {0,1} with {1,2} uses source 1
    // twice, {0} with {2} leaves out source 1, an empty list names no source, and index 3 does not
    // exist.
    expectRefusals({
        {"weighted overflow", [&] { estimatedExactExecutionUnits(weighted); }, Thrown::Overflow,
         "Einsum exact fused-elementwise weighted cost exceeds uint64_t range."},
        {"operand count", [&] { planExactActiveContraction(sixtyFour, {input({0}), input({1})}, order); },
         Thrown::InvalidArgument, "Einsum exact planner supports at most 63 source operands."},
        {"overlap", [&] { planExactActiveContraction(three, {input({0, 1}), input({1, 2})}, order); }, Thrown::Logic,
         "active operands have overlapping provenance."},
        {"cover", [&] { planExactActiveContraction(three, {input({0}), input({2})}, order); }, Thrown::Logic,
         "active operands do not cover all source operands."},
        {"empty", [&] { planExactActiveContraction(three, {input({}), input({0, 1, 2})}, order); }, Thrown::Logic,
         "logical operand has empty provenance."},
        {"index", [&] { planExactActiveContraction(three, {input({0, 1}), input({3})}, order); }, Thrown::Logic,
         "invalid logical-operand provenance."},
    });
}

TEST(EinsumBeamPlanner, SixOperandBridgeAndBeamSearch) {
    const auto [sixEquation, sixShapes] = chain(6);
    const EinsumPlan bridge = EinsumPlanner::parseAndPlan(sixEquation, sixShapes);
    ASSERT_TRUE(bridge.exactContraction.has_value());
    EXPECT_EQ(bridge.exactContraction->mode, EinsumExactContractionMode::SIX_OPERAND_BRIDGE);
    // The seed is one pair, so its mask has two bits; being below 64, they lie among the six
    // operands.
    EXPECT_EQ(std::bitset<64>(bridge.exactContraction->bridgeSeedPairMask).count(), 2u);
    EXPECT_LT(bridge.exactContraction->bridgeSeedPairMask, 64u);
    EXPECT_EQ(bridge.exactContraction->steps.size(), 5u);
    EXPECT_FALSE(bridge.beamContraction.has_value());

    const auto [sevenEquation, sevenShapes] = chain(7);
    const EinsumPlan narrow = EinsumPlanner::parseAndPlanWithBeamWidthForDiagnostics(sevenEquation, sevenShapes, 1);
    ASSERT_TRUE(narrow.beamContraction.has_value());
    const EinsumBeamContractionPlan &beam = *narrow.beamContraction;
    // Each level contracts one pair: 7 operands become 6 and then 5, where the exact planner takes
    // over.
    EXPECT_EQ(beam.beamLevels, 2u);
    // At width 1 a single state is kept and expanded on each of the two levels.
    EXPECT_EQ(beam.expandedStates, 2u);
    EXPECT_EQ(beam.exactTailActiveOperands, 5u);
    EXPECT_EQ(beam.exactTails, 1u);
    EXPECT_EQ(beam.retainedStates, 2u);
    // Two beam steps and four from the exact tail.
    EXPECT_EQ(beam.steps.size(), 6u);
    EXPECT_EQ(beam.result.labels, narrow.equation.output_labels);
    // A beam plan has no exact contraction to describe, so the text is empty.
    EXPECT_EQ(EinsumPlanner::describeExactContraction(narrow), "");
    EXPECT_EQ(lineCount(EinsumPlanner::describeBeamContraction(narrow)), 7u);

    // A wider beam never ends with a costlier tree than the narrow one.
    const EinsumPlan wide = EinsumPlanner::parseAndPlan(sevenEquation, sevenShapes);
    EXPECT_FALSE(exactCostPreferred(narrow.beamContraction->cost, wide.beamContraction->cost));

    // The planners turn down what is outside their range with an empty optional, not an exception:
    // width 0, six operands for the beam, and seven for the bridge.
    EXPECT_FALSE(planBeamContraction(narrow.equation, narrow.logicalOperands, narrow.iterationLabels, 0).has_value());
    EXPECT_FALSE(planBeamContraction(bridge.equation, bridge.logicalOperands, bridge.iterationLabels, 4).has_value());
    EXPECT_FALSE(planSixOperandBridge(narrow.equation, narrow.logicalOperands, narrow.iterationLabels).has_value());
}

TEST(EinsumBeamPlanner, DefersDisconnectedPairs) {
    // "ab" and "cd" share nothing, each is tied to "bc", and each brings a large surviving label the
    // other lacks: pairing them first is deferred.
    const std::vector<std::vector<uint64_t>> shapes = {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}};
    // These are the equation and shapes that chain(7) would build, written out so that the pairs
    // can be seen.
    const EinsumPlan plan = EinsumPlanner::parseAndPlan("ab,bc,cd,de,ef,fg,gh->ah", shapes);
    EXPECT_GT(plan.beamContraction->deferredDisconnectedPairs, 0u);
    // A state key names every active operand once, by ascending source mask.
    std::vector<ExactPlannerRealization> active;
    for (const EinsumLogicalOperandPlan &operand : plan.logicalOperands)
        active.push_back({operand, {}, {}});
    // Reversing the operands shows that the key sorts by mask itself and does not keep the order
    // it is given.
    std::reverse(active.begin(), active.end());
    const BeamPlannerState state = makeBeamState(active, 7);
    // The first entry is still mask 1, operand "ab": label ids 26 and 27, extents 2 and 3, strides
    // 3 and 1.
    EXPECT_EQ(state.key.substr(0, state.key.find(';') + 1), "1:[26,27][2,3][3,1][0]:-:1:0;");
    EXPECT_EQ(std::count(state.key.begin(), state.key.end(), ';'), 7);
}

// The whole text is compared, so a change to a weight, a field name or the spacing shows up here.
// Work adds up over the steps, as in 536 + 680 = 1216, while the peaks take the larger value, 10
// from 8 and 10.
TEST(EinsumContractionDiagnostics, GoldenTexts) {
    const EinsumPlan three = EinsumPlanner::parseAndPlan("ab,bc,cd->ad", {{2, 3}, {3, 4}, {4, 5}});
    // Two plain GEMMs: 24 + 64 * 8 and 40 + 64 * 10 estimated units.
    EXPECT_EQ(EinsumPlanner::describeExactContraction(three),
              "exact_contraction operands=3 steps=2 mode=exact weights={fma:1,fused:128,reduction:64,materialization:128,writes:64} total{estimated:1216 fma:64 fused:0 reduction:0 materialization:0 writes:18 ops={gemm_groups:2,fused:0,reduction:0,materialization:0} peak_temp:10 peak_intermediate:10}\n"
        "step 0 lhs_mask=1 rhs_mask=2 result_mask=3 lhs{sources=[0] labels=[a,b] dims=[2,3] strides=[3,1] dense=1 diagonal=0} rhs{sources=[1] labels=[b,c] dims=[3,4] strides=[4,1] dense=1 diagonal=0} surviving=[a,c] eliminated=[b] kind=GEMM physical_labels=[a,c] result{sources=[0,1] labels=[a,c] dims=[2,4] strides=[4,1] dense=1 diagonal=0} orientation=natural materialize={lhs:0,rhs:0,output:0} gemm={batch:1,m:2,n:4,k:3} pair_cost={estimated:536,fma:24,fused:0,reduction:0,lhs_materialization:0,rhs_materialization:0,output_materialization:0,writes:8,ops={gemm_groups:1,fused:0,reduction:0,materialization:0},peak_temp:8} cumulative={estimated:536 fma:24 fused:0 reduction:0 materialization:0 writes:8 ops={gemm_groups:1,fused:0,reduction:0,materialization:0} peak_temp:8 peak_intermediate:8}\n"
        "step 1 lhs_mask=3 rhs_mask=4 result_mask=7 lhs{sources=[0,1] labels=[a,c] dims=[2,4] strides=[4,1] dense=1 diagonal=0} rhs{sources=[2] labels=[c,d] dims=[4,5] strides=[5,1] dense=1 diagonal=0} surviving=[a,d] eliminated=[c] kind=GEMM physical_labels=[a,d] result{sources=[0,1,2] labels=[a,d] dims=[2,5] strides=[5,1] dense=1 diagonal=0} orientation=natural materialize={lhs:0,rhs:0,output:0} gemm={batch:1,m:2,n:5,k:4} pair_cost={estimated:680,fma:40,fused:0,reduction:0,lhs_materialization:0,rhs_materialization:0,output_materialization:0,writes:10,ops={gemm_groups:1,fused:0,reduction:0,materialization:0},peak_temp:10} cumulative={estimated:1216 fma:64 fused:0 reduction:0 materialization:0 writes:18 ops={gemm_groups:2,fused:0,reduction:0,materialization:0} peak_temp:10 peak_intermediate:10}");
    const auto [sixEquation, sixShapes] = chain(6);
    const std::string bridge = EinsumPlanner::describeExactContraction(EinsumPlanner::parseAndPlan(sixEquation, sixShapes));
    // Contracting from left to right gives 24 + 40 + 60 + 84 + 112 = 320 multiply-adds and 8 + 10
    // + 12 + 14 + 16 = 60 writes, so the estimate is 320 + 64 * 60 = 4160. Seed mask 3 is the pair
    // of operands 0 and 1.
    EXPECT_EQ(bridge.substr(0, bridge.find('\n')), 
              "exact_contraction operands=6 steps=5 mode=six_operand_bridge bridge_seed_pair_mask=3 weights={fma:1,fused:128,reduction:64,materialization:128,writes:64} total{estimated:4160 fma:320 fused:0 reduction:0 materialization:0 writes:60 ops={gemm_groups:5,fused:0,reduction:0,materialization:0} peak_temp:16 peak_intermediate:16}");
    // Two operands need no ordering, so there is no exact plan and the description is empty.
    EXPECT_EQ(EinsumPlanner::describeExactContraction(EinsumPlanner::parseAndPlan("ab,bc->ac", {{2, 3}, {3, 4}})), "");
}

}  // namespace
}  // namespace EinsumTest
