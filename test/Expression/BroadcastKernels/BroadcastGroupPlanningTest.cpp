// Broadcast groups of fused stages: how outputs split into groups, the strides and load kinds of
// their inputs, the axes kept, and the launch answers the compiler takes from them.
#include "BroadcastKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// Adds a two-operand node whose result and computation share one type, whatever the operands'
// types are. An fp16 node may thus read an fp32 operand, as one of the gate cases does.
uint32_t node(VexaTest::StageBuilder &builder, ExprOp op, uint32_t lhs, uint32_t rhs, DataType dtype) {
    ExprNode n;
    n.op = op;
    n.lhs = lhs;
    n.rhs = rhs;
    n.output_dtype = dtype;
    n.compute_dtype = dtype;
    return builder.add(n);
}

// Fills the tensor with ones, since these tests look at shapes, strides and types and not at
// results. Empty dims would give a count of 1, the single element of a rank-zero tensor.
Tensor tensorOf(DataType dtype, std::vector<uint64_t> dims) {
    uint64_t count = 1;
    for (const uint64_t d : dims)
        count *= d;
    return VexaTest::uploaded(dtype, std::move(dims), std::vector<float>(count, 1.0f));
}

TEST(BroadcastGroupPlanning, OutputsOfOneShapeSplitByTheShapesTheirInputsAreConsumedUnder) {
    // p = a + b, q = reshape(a, [3, 2]) + c and r = a * b, all [3, 2]: p and r read a and b alike
    // and share a group; q reads a and c, so it gets a group of its own.
    VexaTest::StageBuilder builder;
    const uint32_t a = builder.input("a"), b = builder.input("b"), c = builder.input("c");
    ExprNode reshape;
    reshape.op = ExprOp::RESHAPE;
    reshape.lhs = a;
    // The target is a's own shape, so the reshape changes no stride and a is still read as [3, 2]
    // in q.
    reshape.reshape_dims = {3, 2};
    reshape.output_dtype = DataType::FP32;
    reshape.compute_dtype = DataType::FP32;
    const uint32_t reshaped = builder.add(reshape);
    builder.output("p", builder.op(ExprOp::ADD, a, b));
    builder.output("q", builder.op(ExprOp::ADD, reshaped, c));
    builder.output("r", builder.op(ExprOp::MUL, a, b));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    // The inputs go by slot: a [3, 2], b [2] and c [3, 1]. Both b and c broadcast to [3, 2], which
    // is why all three outputs have one shape.
    const std::vector<RuntimeInput> inputs = {tensorOf(DataType::FP32, {3, 2}), tensorOf(DataType::FP32, {2}),
                                              tensorOf(DataType::FP32, {3, 1})};
    const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].outputDims, groups[1].outputDims);
    // Both groups have 6 elements, so their size does not settle which comes first. The index
    // lists are sorted before the comparison, and the loop below finds q's group by its content.
    std::vector<std::vector<uint32_t>> outputs = {groups[0].outputIndices, groups[1].outputIndices};
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::vector<uint32_t>>{{0, 2}, {1}}));
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.outputIndices == std::vector<uint32_t>{1}) {
            // These are stage slots, a and c. The strides and load kinds below are listed by
            // position in this vector, so entry 1 describes slot 2.
            EXPECT_EQ(group.usedInputs, (std::vector<uint32_t>{0, 2}));
            ASSERT_EQ(group.axes.size(), 2u);
            // A step down a row moves 2 elements in a [3, 2] and 1 in c [3, 1]; a step along a row
            // moves 1 in a and 0 in c. The axes cannot be folded into one, because for c the outer
            // stride 1 is not the inner stride 0 times the extent 2.
            EXPECT_EQ(group.axes[0].inputStrides, (std::vector<uint64_t>{2, 1}));
            EXPECT_EQ(group.axes[1].inputStrides, (std::vector<uint64_t>{1, 0}));
            // Neighbouring elements of a lie side by side along an innermost extent of 2, so they
            // load as pairs. c repeats one element along that axis and is read singly.
            EXPECT_EQ(group.inputLoadKinds,
                      (std::vector<SpecializedInputLoadKind>{SpecializedInputLoadKind::Vector2,
                                                             SpecializedInputLoadKind::Scalar}));
        }
    }
}

TEST(BroadcastGroupPlanning, GroupsComeInAscendingElementCounts) {
    VexaTest::StageBuilder builder;
    const uint32_t a = builder.input("a"), b = builder.input("b"), c = builder.input("c");
    // Each output adds an input to itself, so its shape is that input's alone and the three
    // outputs cannot share a group.
    builder.output("p", node(builder, ExprOp::ADD, a, a, DataType::FP32));
    builder.output("q", node(builder, ExprOp::ADD, b, b, DataType::FP32));
    builder.output("r", node(builder, ExprOp::ADD, c, c, DataType::FP32));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const std::vector<RuntimeInput> inputs = {tensorOf(DataType::FP32, {64}), tensorOf(DataType::FP32, {8}),
                                              tensorOf(DataType::FP32, {512})};
    const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
    ASSERT_EQ(groups.size(), 3u);
    // The outputs were declared with 64, 8 and 512 elements, so this order comes from sorting and
    // not from declaration.
    EXPECT_EQ(groups[0].numel, 8u);
    EXPECT_EQ(groups[1].numel, 64u);
    EXPECT_EQ(groups[2].numel, 512u);
    // Sorting moves the groups but leaves the output indices alone: the smallest group holds q,
    // the second output declared.
    EXPECT_EQ(groups[0].outputIndices, (std::vector<uint32_t>{1}));
}

TEST(BroadcastGroupPlanning, ScalarsOffsetsAndOddExtentsGetTheirRecords) {
    // y = extent(v) * s + w over [4, 3] (odd innermost): the offsets slot is no used input, the float
    // constant has {1} dims and no strides, every input loads lane by lane.
    VexaTest::StageBuilder builder;
    const uint32_t v = builder.input("v"), offsets = builder.input("o", DataType::UINT32);
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR), w = builder.input("w");
    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = v;
    extent.rhs = offsets;
    extent.ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    // One batch entry needs two offsets, its start and its end, which is the [2] given for the
    // offsets tensor below.
    extent.ragged_runtime_batch_size = 1;
    extent.ragged_runtime_max_active_values = 4;
    extent.ragged_runtime_elements_per_value = 3;
    extent.output_dtype = DataType::FP32;
    extent.compute_dtype = DataType::FP32;
    builder.output("y", builder.op(ExprOp::ADD, builder.op(ExprOp::MUL, builder.add(extent), s), w));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const std::vector<RuntimeInput> inputs = {tensorOf(DataType::FP32, {4, 3}), tensorOf(DataType::UINT32, {2}), 2.0f,
                                              tensorOf(DataType::FP32, {3})};
    const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
    ASSERT_EQ(groups.size(), 1u);
    const SpecializedBroadcastGroup &group = groups[0];
    // Slot 1, the offsets, is left out, so from here on position 1 means s and position 2 means w.
    EXPECT_EQ(group.usedInputs, (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(group.inputDims[1], (std::vector<uint64_t>{1}));
    EXPECT_TRUE(group.inputStrides[1].empty());
    // An innermost extent of 3 does not divide into pairs, so even v, which is contiguous, stays
    // with scalar loads.
    for (const SpecializedInputLoadKind kind : group.inputLoadKinds)
        EXPECT_EQ(kind, SpecializedInputLoadKind::Scalar);
    ASSERT_EQ(group.axes.size(), 2u);
    // For the positions v, s and w, one row down moves 3 elements in v [4, 3] and none in the
    // scalar or in w [3]. Along a row v and w both move by 1. w repeats per row, which keeps the
    // two axes apart.
    EXPECT_EQ(group.axes[0].inputStrides, (std::vector<uint64_t>{3, 0, 0}));
    EXPECT_EQ(group.axes[1].inputStrides, (std::vector<uint64_t>{1, 0, 1}));
}

TEST(BroadcastGroupPlanning, ARankZeroOutputHasOneElementAndNoAxes) {
    VexaTest::StageBuilder builder;
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t a = builder.input("a");
    builder.output("y", builder.op(ExprOp::MUL, a, s));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    // The inputs follow the slots, s first and then a. Both axes of a [1, 1] have extent 1, so no
    // index ever moves along them and they are dropped; the element count is still 1.
    const std::vector<SpecializedBroadcastGroup> groups =
        buildResolvedBroadcastGroups(stage, {1.5f, tensorOf(DataType::FP32, {1, 1})});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].numel, 1u);
    EXPECT_TRUE(groups[0].axes.empty());
    // The stage has two slots and gets one value, so the call is refused on the count.
    EXPECT_EQ(VexaTest::thrownText([&] { buildResolvedBroadcastGroups(stage, {1.5f}); }),
              "buildResolvedBroadcastGroups stage input count mismatch.");
}

TEST(BroadcastGroupPlanning, OneInputUnderTwoShapesInOneGroupIsRefused) {
    // y = reshape(a, [3, 1]) + a over [3, 3], with a [3] read both as [3, 1] and as [3] in one output.
    VexaTest::StageBuilder builder;
    const uint32_t a = builder.input("a");
    ExprNode reshape;
    reshape.op = ExprOp::RESHAPE;
    reshape.lhs = a;
    // Read as [3, 1], a moves 1 per row and 0 per column of the [3, 3] output; read as [3], it
    // moves 0 per row and 1 per column. One slot has one set of strides in a group and cannot hold
    // both.
    reshape.reshape_dims = {3, 1};
    reshape.output_dtype = DataType::FP32;
    reshape.compute_dtype = DataType::FP32;
    const uint32_t reshaped = builder.add(reshape);
    builder.output("y", builder.op(ExprOp::ADD, reshaped, a));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const std::string thrown = VexaTest::thrownText([&] { buildResolvedBroadcastGroups(stage, {tensorOf(DataType::FP32, {3})}); });
    // Comparing rfind from position 0 with 0 tests only that the message starts with this text, so
    // the list of shapes after it can be worded freely. The full message is printed when the check
    // fails.
    EXPECT_EQ(thrown.rfind("Broadcast group input slot 0 is used with multiple logical shapes in one fused stage. "
                           "shapes=",
                           0),
              0u)
        << thrown;
}

TEST(BroadcastGroupPlanning, TheFastPathGateFollowsTheStageTypes) {
    // One row per type pairing. `required` is the number of elements per thread the gate demands,
    // and an empty value means the gate has no demand to report.
    struct GateCase {
        std::string name;
        DataType a, b;
        bool ragged;
        std::optional<uint32_t> required;
    };
    // In the ragged rows the demand is 8 when both operands are fp16 and falls to 4 when b is
    // fp32. Without an extent the fp16 pair needs only 2, and mixing the two 16-bit formats gives
    // no demand.
    for (const GateCase &c : std::vector<GateCase>{{"fp16 pairs", DataType::FP16, DataType::FP16, false, 2},
                                                   {"fp16 with bf16", DataType::FP16, DataType::BF16, false, std::nullopt},
                                                   {"ragged fp16", DataType::FP16, DataType::FP16, true, 8},
                                                   {"ragged fp32 with fp16", DataType::FP16, DataType::FP32, true, 4}}) {
        VexaTest::StageBuilder builder;
        // Not const, because a ragged case replaces the plain input with its extent, and the ADD
        // below must read a through that marker.
        uint32_t a = builder.input("a", c.a);
        const uint32_t b = builder.input("b", c.b);
        if (c.ragged) {
            const uint32_t offsets = builder.input("o", DataType::UINT32);
            ExprNode extent;
            extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
            extent.lhs = a;
            extent.rhs = offsets;
            extent.ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
            extent.ragged_runtime_batch_size = 1;
            extent.ragged_runtime_max_active_values = 4;
            // Matches the innermost extent of a [4, 8], just as the max active values of 4 match
            // its rows.
            extent.ragged_runtime_elements_per_value = 8;
            extent.output_dtype = c.a;
            extent.compute_dtype = c.a;
            a = builder.add(extent);
        }
        builder.output("y", node(builder, ExprOp::ADD, a, b, c.a));
        std::vector<RuntimeInput> inputs = {tensorOf(c.a, {4, 8}), tensorOf(c.b, {8})};
        // The offsets were declared after a and b, so their tensor has to come third as well.
        if (c.ragged)
            inputs.push_back(tensorOf(DataType::UINT32, {2}));
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        // The gate takes the uncompiled stage together with the groups, so the answer rests on the
        // stage's types and extents as well as on the resolved shapes.
        EXPECT_EQ(CudaSourceEmitter::fusedGateRequiredSpecializedBroadcastElementsPerThread(builder.stage, groups),
                  c.required)
            << c.name;
        // The emitter may choose more elements per thread than the gate demands, but not fewer.
        // The test on `required` comes first because an empty optional must not be dereferenced.
        if (c.required.has_value())
            EXPECT_GE(CudaSourceEmitter::specializedBroadcastElementsPerThread(builder.stage, groups), *c.required)
                << c.name;
    }
}

TEST(BroadcastGroupPlanning, TwoRuntimeExtentSourcesAreRefusedBeforeAnySource) {
    VexaTest::StageBuilder builder;
    const uint32_t v = builder.input("v"), offsets = builder.input("o", DataType::UINT32);
    // Both markers read the same v and offsets with the same sizes and differ only in `source`, so
    // nothing else can cause the refusal.
    const auto extentOf = [&](RaggedRuntimeExtentSource source) {
        ExprNode extent;
        extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
        extent.lhs = v;
        extent.rhs = offsets;
        extent.ragged_runtime_extent_source = source;
        extent.ragged_runtime_batch_size = 1;
        extent.ragged_runtime_max_active_values = 4;
        extent.ragged_runtime_elements_per_value = 2;
        extent.output_dtype = DataType::FP32;
        extent.compute_dtype = DataType::FP32;
        return builder.add(extent);
    };
    // The two calls may run in either order, so either extent can be added first. The expected
    // message names neither source and holds both ways.
    builder.output("y", builder.op(ExprOp::ADD, extentOf(RaggedRuntimeExtentSource::DEVICE_OFFSETS),
                                   extentOf(RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT)));
    // The group is written by hand instead of being resolved from tensors: 4 * 2 = 8 elements for
    // output 0. Its inputs and axes stay empty, as the refusal does not depend on them.
    SpecializedBroadcastGroup group;
    group.numel = 8;
    group.outputDims = {4, 2};
    group.outputIndices = {0};
    EXPECT_EQ(VexaTest::thrownText([&] {
                  EquationCompiler::compileSpecializedBroadcastStage(VexaTest::compiledFormOf(builder.stage),
                                                                     VexaTest::signatureOf(0, 2), {group});
              }),
              "one fused kernel cannot combine different ragged runtime-extent physical sources.");
}

}  // namespace
