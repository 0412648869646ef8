// Value aliases, alias layout kinds, forwarding nodes, compute types, outside values of regions and
// the accessors of runtime inputs.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;

// The tests look at shapes, strides and shared storage, never at element values, so a tensor in
// host memory without contents is enough.
Tensor hostTensor(std::vector<uint64_t> dims) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, dims));
}

TEST(ValueAliases, AliasesOfAliasesResolveInAnyOrder) {
    std::unordered_map<uint32_t, RuntimeInput> values;
    values.emplace(0, hostTensor({2, 6}));
    // 2 views 1, which reshapes input 0: listed before its source.
    const std::vector<CompiledValueAlias> aliases = {
        {2, 1, {6, 2}, {1, 6}, 0},
        {1, 0, {3, ~uint64_t{0}}, {}, 0},
    };
    std::unordered_map<uint32_t, uint32_t> sources;
    // Value 2 cannot be built until value 1 exists, so one pass in list order would not resolve
    // it. The map passed last receives the source of each alias.
    applyAvailableValueAliases(aliases, values, &sources);
    ASSERT_EQ(values.size(), 3u);
    // The second dimension is inferred from the source: 12 elements divided by 3 gives 4.
    EXPECT_EQ(runtimeInputTensor(values.at(1)).getDimensions(), (std::vector<uint64_t>{3, 4}));
    const Tensor &view = runtimeInputTensor(values.at(2));
    EXPECT_EQ(view.getDimensions(), (std::vector<uint64_t>{6, 2}));
    // With these strides element (i, j) lies at i + 6 * j, so the last one, (5, 1), is at 11 and
    // stays inside the 12 elements.
    EXPECT_EQ(view.getStridesElements(), (std::vector<uint64_t>{1, 6}));
    EXPECT_EQ(view, runtimeInputTensor(values.at(0))) << "the same storage";
    // Each entry names the direct source, so 2 points to 1 and not to the input at the end of the
    // chain.
    EXPECT_EQ(sources, (std::unordered_map<uint32_t, uint32_t>{{1, 0}, {2, 1}}));
}

TEST(ValueAliases, DenseReshapeNeedsADenseSourceAndStridedAliasesTheirRank) {
    std::unordered_map<uint32_t, RuntimeInput> values;
    // Neighbours in the last dimension lie 3 elements apart, whereas a dense 3 by 4 tensor has
    // strides {4, 1}.
    values.emplace(0, hostTensor({4, 3}).aliasView({3, 4}, {1, 3}, 0));  // a transposed view
    // The element count of 12 fits, so the layout alone causes the refusal.
    EXPECT_EQ(thrownText([&] { applyAvailableValueAliases({{1, 0, {12}, {}, 0}}, values); }),
              "Runtime dense reshape alias cannot be applied to a non-dense tensor view; materialize the view or use "
              "an explicit strided/unsqueeze/squeeze alias.");
    // The same source is accepted once the alias states its strides, because nothing has to be
    // assumed about the order of the elements.
    applyAvailableValueAliases({{2, 0, {4, 3}, {3, 1}, 0}}, values);
    EXPECT_EQ(runtimeInputTensor(values.at(2)).getDimensions(), (std::vector<uint64_t>{4, 3}));
    EXPECT_EQ(thrownText([&] { applyAvailableValueAliases({{3, 0, {4, 3}, {1}, 0}}, values); }),
              "Runtime strided alias dimensions and strides must have the same rank.");
    values.emplace(5, 2.5f);
    EXPECT_EQ(thrownText([&] { applyAvailableValueAliases({{6, 5, {1}, {}, 0}}, values); }),
              "Expected tensor runtime input.");
}

TEST(ValueAliases, DynamicDimensionsResolveAgainstTheSource) {
    // A 0 copies the source dimension at the same position, here 2, and the all-ones value is
    // inferred from what remains: 24 / 2 = 12.
    EXPECT_EQ(resolveDynamicAliasDims({2, 3, 4}, {0, ~uint64_t{0}}, true, "A"), (std::vector<uint64_t>{2, 12}));
    EXPECT_EQ(thrownText([] { resolveDynamicAliasDims({2}, {}, true, "A"); }), "A requires non-empty dimensions.");
    // The copy marker stands at position 1, but a source of rank 1 has just position 0.
    EXPECT_EQ(thrownText([] { resolveDynamicAliasDims({2}, {1, 0}, true, "A"); }),
              "A copy-dimension marker is out of range for source rank.");
    EXPECT_EQ(thrownText([] { resolveDynamicAliasDims({2}, {~uint64_t{0}, ~uint64_t{0}}, true, "A"); }),
              "A supports at most one infer-dimension marker.");
    // The third argument decides whether inference is allowed; the same marker is accepted in the
    // first check of this test.
    EXPECT_EQ(thrownText([] { resolveDynamicAliasDims({2}, {~uint64_t{0}}, false, "A"); }),
              "A does not support infer-dimension markers.");
}

TEST(ValueAliases, LayoutKindsFollowTheChainToItsInputOrView) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t reshape = builder.op(ExprOp::RESHAPE, builder.op(ExprOp::UNSQ, x));
    ExprNode view;
    view.op = ExprOp::VIEW;
    view.lhs = x;
    view.view_dims = {2, 3};
    view.view_strides = {3, 1};
    view.view_element_offset = 5;
    // For dimensions {2, 3}, strides {3, 1} are plain row-major order, so this view is contiguous
    // despite starting at element 5.
    const uint32_t contiguous = builder.add(view);
    view.view_strides = {1, 2};
    const uint32_t strided = builder.add(view);
    const uint32_t sum = builder.op(ExprOp::ADD, x, s);
    const PhysicalExpression &expr = builder.stage.expr;
    const std::vector<std::vector<uint64_t>> dims(expr.nodes.size(), std::vector<uint64_t>{6});

    // The list is indexed by input slot: x is slot 0 and the scalar s is slot 1.
    const std::vector<RuntimeInput> dense = {hostTensor({6}), 1.0f};
    const std::vector<RuntimeInput> transposed = {hostTensor({3, 2}).aliasView({2, 3}, {1, 2}, 0), 1.0f};
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, reshape, dense), 1u);
    // The same node gives 1 for a dense input and 2 for a transposed one. The result depends on
    // the tensor supplied at run time, not on the graph alone, and 0 means the node is no alias
    // chain.
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, reshape, transposed), 2u);
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, s, dense), 0u) << "a RIN leaf is no alias chain";
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, contiguous, dense), 1u) << "offsets do not count";
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, strided, dense), 2u);
    // An addition computes new values, so the walk does not continue through it to x.
    EXPECT_EQ(runtimeAliasLayoutKindForNode(expr, dims, sum, dense), 0u);
    EXPECT_EQ(thrownText([&] { runtimeAliasLayoutKindForNode(expr, dims, 99, dense); }),
              "Runtime alias-layout node index out of range.");
    // The chain ends at input slot 0, which an empty list does not have.
    EXPECT_EQ(thrownText([&] { runtimeAliasLayoutKindForNode(expr, dims, reshape, {}); }),
              "Runtime alias-layout input slot out of range.");
}

TEST(ValueAliases, EmitterForwardsOperandsOfNeutralConstants) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t zero = builder.scalar(0.0);
    const uint32_t one = builder.scalar(1.0);
    // NaN compares unequal to every number, so it must not be taken for a neutral constant.
    const uint32_t nan = builder.scalar(std::nan(""));
    struct Case {
        ExprOp op;
        uint32_t lhs, rhs;
        bool forwards;
    };
    // Order matters for SUB and DIV: x - 0 and x / 1 give x, but 0 - x negates and 1 / x is a
    // reciprocal, so these two are not forwarded.
    const std::vector<Case> cases = {
        {ExprOp::ADD, x, zero, true},  {ExprOp::ADD, zero, x, true},  {ExprOp::SUB, x, zero, true},
        {ExprOp::SUB, zero, x, false}, {ExprOp::MUL, one, x, true},   {ExprOp::MUL, x, one, true},
        {ExprOp::DIV, x, one, true},   {ExprOp::DIV, one, x, false},  {ExprOp::MUL, x, nan, false},
        {ExprOp::ADD, x, one, false},  {ExprOp::RESHAPE, x, kNoExprNode, true}, {ExprOp::EXP, x, kNoExprNode, false},
    };
    for (const Case &c : cases) {
        const uint32_t node = builder.op(c.op, c.lhs, c.rhs);
        uint32_t source = kNoExprNode;
        EXPECT_EQ(tryGetEmitterAliasSource(builder.stage.expr, node, source), c.forwards) << opName(c.op);
        // The source is compared just for forwarded nodes; the test makes no claim about its value
        // otherwise.
        if (c.forwards)
            EXPECT_EQ(source, x) << opName(c.op);
    }
    uint32_t source = 0;
    EXPECT_EQ(thrownText([&] { tryGetEmitterAliasSource(builder.stage.expr, 999, source); }),
              "Node index out of range in emitter alias query.");
}

TEST(ValueAliases, ComputeTypesOfMaterializedOutputsPromote) {
    // One entry per parent node, both empty at first, so the first call for node 0 has nothing to
    // promote against.
    std::vector<std::optional<DataType>> recorded(2);
    EXPECT_EQ(propagateMaterializedOutputComputeDType(0, DataType::FP16, recorded), DataType::FP16);
    // FP16 has more precision and BF16 more range, so neither can hold the other's values, and the
    // recorded FP16 is promoted to FP32.
    EXPECT_EQ(propagateMaterializedOutputComputeDType(0, DataType::BF16, recorded), DataType::FP32);
    EXPECT_EQ(propagateMaterializedOutputComputeDType(1, DataType::INT32, recorded), DataType::INT32);
    // The integer type is returned unchanged but not recorded, so it leaves nothing behind to
    // promote a later type against.
    EXPECT_FALSE(recorded[1].has_value());
    EXPECT_EQ(thrownText([&] { propagateMaterializedOutputComputeDType(2, DataType::FP32, recorded); }),
              "Parent node index out of range in propagateMaterializedOutputComputeDTypes.");
}

TEST(ValueAliases, ExternalValueIdsOfARegion) {
    StageBuilder planned;
    const uint32_t x = planned.input("x");
    const uint32_t y = planned.input("y");
    const uint32_t product = planned.op(ExprOp::MATMUL, x, y);
    const uint32_t negated = planned.op(ExprOp::NEG, x);
    const uint32_t sum = planned.op(ExprOp::ADD, product, negated);
    std::unordered_set<uint32_t> ids;
    // The region is {sum, negated}. The sum reads the product outside it, which maps to 8, and the
    // negation reads x, whose input id is 0. Input y is absent because just the product uses it.
    collectExternalValueIds(planned.stage.expr, {sum, negated}, {{product, 8}}, ids);
    EXPECT_EQ(ids, (std::unordered_set<uint32_t>{0, 8}));
    EXPECT_EQ(thrownText([&] { collectExternalValueIds(planned.stage.expr, {sum, negated}, {}, ids); }),
              "Missing value id for boundary dependency.");
    // Here the negation is outside the region as well. Unlike the MATMUL above, it is not treated
    // as a boundary whose value can be passed in, so a different error is raised.
    EXPECT_EQ(thrownText([&] { collectExternalValueIds(planned.stage.expr, {sum}, {{product, 8}}, ids); }),
              "Found non-boundary dependency outside fusable region.");
}

TEST(ValueAliases, RuntimeInputAccessors) {
    const RuntimeInput scalar = 1.5f;
    // A byte offset of 4 selects the second FP32 element of the tensor.
    const RuntimeInput binding = TensorScalarBinding{hostTensor({2}), 4, DataType::FP32};
    EXPECT_EQ(runtimeInputTensorScalarBinding(binding).byteOffset, 4u);
    EXPECT_EQ(thrownText([&] { runtimeInputTensor(scalar); }), "Expected tensor runtime input.");
    // A plain number is not converted: each accessor accepts its own alternative and throws for
    // the scalar.
    EXPECT_EQ(thrownText([&] { runtimeInputTensorScalarBinding(scalar); }), "Expected tensor scalar runtime input.");
}

}  // namespace
