// Reshapes of values that broadcast: the inputs below a reshape are re-expressed in the reshape's
// axes (or refused when only part of a merged run broadcasts), stamped and run against a host
// reference of the un-reshaped sum; beside a gather the kernel walks the reshape by its own index
// arithmetic.
#include "BroadcastKernelTestSupport.h"

#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;

// With a non-zero scale all elements differ, so a read from a wrong position shows. The sum tests
// pair scales 1 and 100 or 1 and 10, which keeps each pair of a and b elements distinguishable in
// the sum.
std::vector<float> rampReshapeAliasBroadcast(uint64_t count, float scale) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = scale * static_cast<float>(i) + 0.5f;
    return values;
}

uint64_t countOf(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t d : dims)
        count *= d;
    return count;
}

// The element of `dims` (right-aligned, broadcast) read at linear position `linear` of `full`.
uint64_t broadcastIndexReshapeAliasBroadcast(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &full,
                                             uint64_t linear) {
    uint64_t index = 0, stride = 1;
    for (size_t axis = full.size(); axis-- > 0;) {
        const uint64_t coordinate = linear % full[axis];
        linear /= full[axis];
        // dims must not have more axes than full, or this unsigned subtraction wraps. Axes before
        // lead are missing from dims and count as broadcast.
        const size_t lead = full.size() - dims.size();
        // Broadcast axes add neither offset nor stride. At linear 6 of full {3, 4} the coordinates
        // are (1, 2): dims {3, 1} read element 1, dims {4} read element 2.
        if (axis >= lead && dims[axis - lead] != 1) {
            index += coordinate * stride;
            stride *= dims[axis - lead];
        }
    }
    return index;
}

// sumDims must be the broadcast of aDims and bDims, and reshapedDims must hold the same number of
// elements; the test does not derive one from the other.
struct ReshapedSumCase {
    std::string name;
    std::vector<uint64_t> aDims, bDims, sumDims, reshapedDims;
};

class ReshapedBroadcastSum : public ::testing::TestWithParam<ReshapedSumCase> {};

// y = reshape(a + b) * 2 keeps the linear order of the broadcast sum.
TEST_P(ReshapedBroadcastSum, MatchesTheSumInItsLinearOrder) {
    const ReshapedSumCase &c = GetParam();
    const std::vector<float> av = rampReshapeAliasBroadcast(countOf(c.aDims), 1.0f),
                             bv = rampReshapeAliasBroadcast(countOf(c.bDims), 100.0f);
    const Expression y = (Expression::input("a") + Expression::input("b")).reshape(c.reshapedDims) * 2.0;
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y}}), 0);
    Stream stream(0);
    // Input shapes first appear here; compile saw only names, so the mapping through the reshape
    // depends on the tensors bound at this step.
    StampedExecutionPlan plan = equation.stamp({{"a", VexaTest::uploaded(DataType::FP32, c.aDims, av)},
                                                {"b", VexaTest::uploaded(DataType::FP32, c.bDims, bv)}},
                                               stream);
    plan.run({});
    const Tensor out = plan.output();
    ASSERT_EQ(out.getDimensions(), c.reshapedDims);
    const std::vector<float> got = VexaTest::readTensor<float>(out);
    ASSERT_EQ(got.size(), countOf(c.sumDims));
    // For column_split_rows, i = 6 is output (1, 1, 0): a gives 1.5, b gives 600.5 and the
    // expected value is 1204.
    for (uint64_t i = 0; i < got.size(); ++i)
        ASSERT_FLOAT_EQ(got[i], 2.0f * (av[broadcastIndexReshapeAliasBroadcast(c.aDims, c.sumDims, i)] +
                                        bv[broadcastIndexReshapeAliasBroadcast(c.bDims, c.sumDims, i)]))
            << i;
}

// The cases split an axis along which a is broadcast, split one that a covers while its rows are
// broadcast, merge a run that a covers fully, and add size-one axes around a split. None merges a
// broadcast axis with a covered one, which the mapping test expects to be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReshapedBroadcastSum,
    ::testing::Values(ReshapedSumCase{"column_split_rows", {3, 1}, {3, 4}, {3, 4}, {3, 2, 2}},
                      ReshapedSumCase{"row_split_rows", {4}, {3, 4}, {3, 4}, {3, 2, 2}},
                      ReshapedSumCase{"merged_inner_run", {1, 4, 3}, {2, 4, 3}, {2, 4, 3}, {2, 12}},
                      ReshapedSumCase{"singleton_axes_between_runs", {5, 1}, {5, 6}, {5, 6}, {1, 5, 1, 3, 2}}),
    [](const ::testing::TestParamInfo<ReshapedSumCase> &info) { return info.param.name; });

TEST(ReshapedBroadcast, StackedAliasesCarryTheMappingThroughEachOther) {
    // a [3, 1] + b [3, 4] -> [3, 2, 2] -> [3, 4, 1] -> unsqueezed to [1, 3, 4, 1]: a covers rows only.
    const std::vector<float> av = rampReshapeAliasBroadcast(3, 1.0f), bv = rampReshapeAliasBroadcast(12, 10.0f);
    const Expression sum = Expression::input("a") + Expression::input("b");
    const Expression y = sum.reshape({3, 2, 2}).reshape({3, 4, 1}).unsqueeze({0}) + Expression::input("c");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y}}), 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"a", VexaTest::uploaded(DataType::FP32, {3, 1}, av)},
                                                {"b", VexaTest::uploaded(DataType::FP32, {3, 4}, bv)},
                                                {"c", VexaTest::uploaded(DataType::FP32, {1}, {0.25f})}},
                                               stream);
    plan.run({});
    ASSERT_EQ(plan.output().getDimensions(), (std::vector<uint64_t>{1, 3, 4, 1}));
    const std::vector<float> got = VexaTest::readTensor<float>(plan.output());
    // Element 7 lies in row 1 of the [3, 4] sum: 1.5 + 70.5 + 0.25 = 72.25.
    for (uint64_t i = 0; i < 12; ++i)
        ASSERT_FLOAT_EQ(got[i], av[i / 4] + bv[i] + 0.25f) << i;
}

TEST(ReshapedBroadcast, MappingOfConsumedShapesAndItsRefusals) {
    // y = reshape(a + b, target): the shapes under which a and b are read in the target's axes.
    struct Case {
        std::vector<uint64_t> aDims, bDims, target;
        std::vector<uint64_t> aMapped;  // empty: refused with `message`
        std::string message;
    };
    // Splitting the 4 columns into 2 x 2 leaves a at size 1 on both new axes. Merging rows and
    // columns into 12 fails, since a varies along one part of the merged axis and repeats along
    // the other, which neither size 1 nor size 12 can express.
    const Case cases[] = {
        {{3, 1}, {3, 4}, {3, 2, 2}, {3, 1, 1}, ""},
        {{4}, {3, 4}, {12, 1}, {}, "Cannot represent partial broadcast through dense reshape alias. source_dims=[3, 4], "
                                   "effective_dims=[1, 4], target_dims=[12, 1]"},
        {{3, 1}, {3, 4}, {12}, {}, "Cannot represent partial broadcast through dense reshape alias. source_dims=[3, 4], "
                                   "effective_dims=[3, 1], target_dims=[12]"},
    };
    for (const Case &c : cases) {
        VexaTest::StageBuilder builder;
        const uint32_t a = builder.input("a"), b = builder.input("b");
        ExprNode reshape;
        reshape.op = ExprOp::RESHAPE;
        reshape.lhs = builder.op(ExprOp::ADD, a, b);
        reshape.reshape_dims = c.target;
        reshape.output_dtype = DataType::FP32;
        reshape.compute_dtype = DataType::FP32;
        const uint32_t root = builder.add(reshape);
        builder.output("y", root);
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const std::vector<std::vector<uint64_t>> inputDims = {c.aDims, c.bDims};
        std::unordered_set<uint32_t> reachable;
        // The mapping needs a shape per node, and these are inferred for the nodes reachable from
        // the root, so the set has to be filled first.
        collectReachableLocalNodes(stage.expr, root, reachable);
        const std::vector<std::vector<uint64_t>> nodeDims = inferFusedStageNodeDimsForReachable(stage.expr, inputDims, reachable);
        // Shape inference has already succeeded at this point, so the refusal can come only from
        // the mapping call.
        if (c.aMapped.empty()) {
            EXPECT_EQ(VexaTest::thrownText([&] { collectEffectiveInputDimsForNode(stage.expr, nodeDims, root); }),
                      c.message);
            continue;
        }
        const EffectiveInputDims found = collectEffectiveInputDimsForNode(stage.expr, nodeDims, root);
        // Results are keyed by input position. Comparing whole sets also rejects a further shape
        // recorded for the same input; b is not broadcast and so takes the target shape itself.
        EXPECT_EQ(found.at(0), (std::set<std::vector<uint64_t>>{c.aMapped}));
        EXPECT_EQ(found.at(1), (std::set<std::vector<uint64_t>>{c.target}));
    }
}

TEST(ReshapedBroadcast, AGatherBesideTheReshapeReadsThroughIndexArithmetic) {
    // y = reshape(a [3, 1] + b [3, 4], [12]) + take_along_axis(c [12], i [12], 0): the gather makes
    // the stage index-mapped, the reshape is then walked by the kernel's own index arithmetic.
    const std::vector<float> av = rampReshapeAliasBroadcast(3, 1.0f), bv = rampReshapeAliasBroadcast(12, 10.0f),
                             cv = rampReshapeAliasBroadcast(12, -0.5f);
    std::vector<float> iv(12);
    // 5 and 12 share no factor, so the indices 0, 5, 10, 3, ... visit each element of c once, in a
    // shuffled order.
    for (uint32_t k = 0; k < 12; ++k)
        iv[k] = static_cast<float>((k * 5) % 12);
    // This is the merge into [12] that the mapping test refuses for the same input shapes; here it
    // has to compile and give the right sums.
    const Expression y = (Expression::input("a") + Expression::input("b")).reshape({12}) +
                         Expression::input("c").takeAlongAxis(Expression::input("i"), 0);
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y}}), 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"a", VexaTest::uploaded(DataType::FP32, {3, 1}, av)},
                                                {"b", VexaTest::uploaded(DataType::FP32, {3, 4}, bv)},
                                                {"c", VexaTest::uploaded(DataType::FP32, {12}, cv)},
                                                {"i", VexaTest::uploaded(DataType::UINT32, {12}, iv)}},
                                               stream);
    plan.run({});
    const std::vector<float> got = VexaTest::readTensor<float>(plan.output());
    ASSERT_EQ(got.size(), 12u);
    // For k = 7 the index is 35 % 12 = 11, so the expected value is 1.5 + 70.5 - 5 = 67.
    for (uint64_t k = 0; k < 12; ++k)
        ASSERT_FLOAT_EQ(got[k], av[k / 4] + bv[k] + cv[(k * 5) % 12]) << k;
}

}  // namespace
