// The emitter's questions about a stage: element types, kernel widths and two-lane storage, the
// ragged extent, 32-bit index math, and the offset arithmetic and node queries of broadcast kernels.
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;

// out = x + y with the given input and output types (compute in the output's type).
PhysicalExecutionStage sumStage(DataType x, DataType y, DataType out,
                                NamedInput::Kind yKind = NamedInput::Kind::TENSOR) {
    StageBuilder builder;
    // The inputs become nodes 0 and 1 and the sum becomes node 2. Tests below rely on that order
    // when they index the nodes directly.
    const uint32_t a = builder.input("x", x), b = builder.input("y", y, yKind);
    const uint32_t sum = builder.op(ExprOp::ADD, a, b, out);
    builder.stage.expr.nodes[sum].compute_dtype = out;
    builder.output("z", sum);
    return builder.stage;
}

TEST(StageAnalysis, InputSlotTypesNameTheSlotNoNodeReads) {
    PhysicalExecutionStage stage = sumStage(DataType::FP32, DataType::FP16, DataType::FP32);
    EXPECT_EQ(collectInputSlotDTypes(stage.expr), (std::vector<DataType>{DataType::FP32, DataType::FP16}));
    // The stage gains a declared input at slot 2 while its three nodes still read only slots 0 and
    // 1, so no node can supply the slot's type.
    stage.expr.inputs.push_back({"scale", 2, NamedInput::Kind::RUNTIME_SCALAR});
    EXPECT_EQ(thrownText([&] { collectInputSlotDTypes(stage.expr); }),
              "Unused or unresolved input slot encountered in fused stage: slot=2, name='scale', kind=RuntimeScalar. "
              "This usually means the fused stage declared an input in expr.inputs that no "
              "INPUT/RUNTIME_SCALAR/TENSOR_RUNTIME_SCALAR node actually referenced.");
    // Node 9 lies past the end of the three-node expression.
    stage.outputs[0].node = 9;
    EXPECT_EQ(thrownText([&] { collectOutputDTypes(stage); }), "Stage output local_node_idx out of range.");
}

TEST(StageAnalysis, KernelWidthsFollowTheWidestTypeAndTheTwoLaneStorage) {
    struct Case {
        DataType x, y, out;
        NamedInput::Kind yKind;
        // The expected widths are 16 bytes divided by the widest storage type in the row: 16 / 4 =
        // 4 for FP32, 16 / 2 = 8 for FP16 and 16 / 8 = 2 for INT64. One FP32 input therefore
        // lowers an otherwise FP16 stage from 8 to 4.
        uint32_t flat;
        // Where a row has a gate, it equals the flat width. It is empty for the rows with an
        // integer or boolean type and for the row that mixes FP16 with BF16.
        std::optional<uint32_t> gate;
        // Two-lane storage needs one common type across both inputs and the output, so FP16 beside
        // BF16 or FP32 has none, although the FP32 row still has a gate.
        std::optional<DataType> vectorStorage;
    };
    const auto T = NamedInput::Kind::TENSOR;
    const std::vector<Case> cases = {
        {DataType::FP32, DataType::FP32, DataType::FP32, T, 4, 4, std::nullopt},
        {DataType::FP32, DataType::UINT8, DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR, 4, std::nullopt, std::nullopt},
        {DataType::UINT8, DataType::BOOLEAN, DataType::UINT8, T, 16, std::nullopt, std::nullopt},
        {DataType::FP16, DataType::FP16, DataType::FP16, T, 8, 8, DataType::FP16},
        {DataType::BF16, DataType::BF16, DataType::BF16, T, 8, 8, DataType::BF16},
        {DataType::FP16, DataType::BF16, DataType::FP16, T, 8, std::nullopt, std::nullopt},
        {DataType::FP16, DataType::FP32, DataType::FP16, T, 4, 4, std::nullopt},
        {DataType::INT64, DataType::INT64, DataType::INT64, T, 2, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const PhysicalExecutionStage stage = sumStage(c.x, c.y, c.out, c.yKind);
        EXPECT_EQ(StageAnalysis::flatElementsPerThread(stage), c.flat);
        EXPECT_EQ(StageAnalysis::fusedGateRequiredFlatElementsPerThread(stage), c.gate);
        EXPECT_EQ(StageAnalysis::getVectorizedStageStorageDType(stage), c.vectorStorage);
    }
    // FP64 has no storage size in the width calculation, so the query throws instead of returning
    // a width of 2.
    EXPECT_EQ(thrownText([] { StageAnalysis::flatElementsPerThread(sumStage(DataType::FP64, DataType::FP64, DataType::FP64)); }),
              "Unsupported dtype in dataTypeStorageBytes: fp64");
    // An empty list counts as no match, not as trivially uniform.
    EXPECT_FALSE(fusedGateAllSameDType({}, DataType::FP16));

    // fp8 storage computes in one common type of fp16 and bf16; mixing them has no two-lane form.
    PhysicalExecutionStage fp8 = sumStage(DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP8_E4M3);
    // Node 2 is the sum. Its storage stays FP8 while the arithmetic moves to FP16, and the width
    // still follows the one-byte storage: 16 / 1 = 16.
    fp8.expr.nodes[2].compute_dtype = DataType::FP16;
    EXPECT_EQ(StageAnalysis::getVectorizedStageStorageDType(fp8), DataType::FP8_E4M3);
    EXPECT_EQ(StageAnalysis::flatElementsPerThread(fp8), 16u);
    // The copy reads the sum and is not registered as an output. Its BF16 compute type next to the
    // sum's FP16 is already enough to lose the two-lane form.
    ExprNode neg = fp8.expr.nodes[2];
    neg.op = ExprOp::NEG;
    neg.lhs = 2;
    neg.compute_dtype = DataType::BF16;
    fp8.expr.nodes.push_back(neg);
    EXPECT_EQ(StageAnalysis::getVectorizedStageStorageDType(fp8), std::nullopt);
}

TEST(StageAnalysis, TiledTransposePackScalars) {
    struct Case {
        DataType x, y, out;
        // Where the pack is above 1, it is the number of output elements that fill 4 bytes: 2 for
        // a 2-byte output and 4 for a 1-byte one. The output size alone does not decide it, as
        // FP16 inputs with an FP8_E4M3 output and FP32 inputs with an FP16 output both stay at 1.
        uint32_t pack;
    };
    const std::vector<Case> cases = {
        {DataType::FP16, DataType::FP16, DataType::BF16, 2},     {DataType::FP16, DataType::FP16, DataType::FP8_E4M3, 1},
        {DataType::FP16, DataType::BF16, DataType::FP8_E5M2, 4}, {DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::FP16, 2},
        {DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP8_E5M2, 4}, {DataType::FP32, DataType::FP32, DataType::FP16, 1},
    };
    for (const Case &c : cases) {
        PhysicalExecutionStage stage = sumStage(c.x, c.y, c.out);
        EXPECT_EQ(StageAnalysis::tiledTransposePackScalars(stage), 1u) << "not transposed";
        // The same stage is asked again with only the output's layout changed, so the difference
        // in the answer comes from the transpose alone.
        stage.outputs[0].layout = 1;
        EXPECT_EQ(StageAnalysis::tiledTransposePackScalars(stage), c.pack);
    }
    PhysicalExecutionStage two = sumStage(DataType::FP16, DataType::FP16, DataType::FP16);
    two.outputs[0].layout = 1;
    // Both outputs name the same node with the same layout. The limit counts output records, not
    // distinct values.
    two.outputs.push_back(two.outputs[0]);
    EXPECT_EQ(thrownText([&] { requireSingleTransposedMaterializedOutput(two); }),
              "Transposed fused materialization currently supports exactly one output.");
    EXPECT_TRUE(shouldUseDecoupledLineVectorizedTranspose(DataType::FP16, DataType::FP8_E4M3));
    EXPECT_FALSE(shouldUseDecoupledLineVectorizedTranspose(DataType::TF32, DataType::FP32));
    // With no common input type there is nothing to match against the output, so the answer is
    // false and not an error.
    EXPECT_FALSE(shouldUseDecoupledLineVectorizedTranspose(std::nullopt, DataType::FP16));
}

// Values of input slot 0 behind an extent over the offsets in slot 1, widened per value by `width`.
struct RaggedStage {
    StageBuilder builder;
    // This is a node index, not an input slot. It has no initial value, so assign it before
    // calling extent(), which uses it as the right operand.
    uint32_t offsets;
    uint32_t extent(uint32_t values, uint64_t width) {
        ExprNode node;
        node.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
        node.lhs = values;
        node.rhs = offsets;
        // Batch size and value limit are the same for every node built here, so two extents differ
        // only in their operands and their width unless a test edits them afterwards.
        node.ragged_runtime_batch_size = 2;
        node.ragged_runtime_max_active_values = 8;
        node.ragged_runtime_elements_per_value = width;
        node.output_dtype = DataType::FP32;
        node.compute_dtype = DataType::FP32;
        return builder.add(node);
    }
};

TEST(StageAnalysis, RaggedExtentsShareOnePartitionAndNarrowOnesMustWidenBeforeEverySink) {
    // The nodes form one chain: values (0), offsets (1), narrow extent (2), backward view (3),
    // wide extent (4) and negation (5). The narrow width of 4 reaches the output only through the
    // wide extent, so a single kernel width of 8 can serve both.
    RaggedStage ragged;
    const uint32_t values = ragged.builder.input("v");
    ragged.offsets = ragged.builder.input("o", DataType::UINT32);
    const uint32_t narrow = ragged.extent(values, 4);
    ExprNode backward;
    backward.op = ExprOp::VIEW_BWD;
    backward.lhs = narrow;
    backward.output_dtype = DataType::FP32;
    backward.compute_dtype = DataType::FP32;
    const uint32_t widened = ragged.builder.add(backward);
    const uint32_t wide = ragged.extent(widened, 8);
    ragged.builder.output("y", ragged.builder.op(ExprOp::NEG, wide));
    const PhysicalExpression &expr = ragged.builder.stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(expr);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->partitionInputSlot, 1u);
    EXPECT_EQ(spec->elementsPerValue, 8u);
    EXPECT_EQ(spec->partitionDType, DataType::UINT32);
    EXPECT_EQ(raggedValuewiseExtentPartitionInputSlots(expr), (std::unordered_set<uint32_t>{1}));
    // The memo has one entry per node and is shared by both queries, so it must be sized to this
    // expression and used with no other one.
    std::vector<int8_t> memo(expr.nodes.size(), -1);
    // The last node is the negation, which reaches an extent through its operand. The values input
    // lies upstream of both extents and so does not depend on them.
    EXPECT_TRUE(nodeDependsOnRaggedExtent(expr, static_cast<uint32_t>(expr.nodes.size() - 1), memo));
    EXPECT_FALSE(nodeDependsOnRaggedExtent(expr, values, memo));

    // The narrow extent also reaching a sink directly is refused.
    PhysicalExpression unrelated = expr;
    // expr refers to this same expression, so the edits below are visible through it too. The copy
    // named unrelated was taken before them and keeps the valid graph for the later cases.
    PhysicalExecutionStage &stage = ragged.builder.stage;
    // The negation is duplicated and its copy pointed at the narrow extent. No node reads the
    // copy, so width 4 now ends in a sink of its own beside width 8, and one kernel cannot run
    // over both.
    stage.expr.nodes.push_back(stage.expr.nodes.back());
    stage.expr.nodes.back().lhs = narrow;
    EXPECT_EQ(thrownText([&] { findRaggedValuewiseExtentSpec(stage.expr); }),
              "one fused kernel cannot combine unrelated ragged runtime widths.");
    // A second offsets node of the same slot is the same partition; another batch size is not.
    ExprNode sameSlot = unrelated.nodes[ragged.offsets];
    // The wide extent gets its own offsets node while the narrow one keeps the first. The
    // comparison goes by input slot, so different node indices are still accepted.
    unrelated.nodes.push_back(sameSlot);
    unrelated.nodes[wide].rhs = static_cast<uint32_t>(unrelated.nodes.size() - 1);
    EXPECT_TRUE(findRaggedValuewiseExtentSpec(unrelated).has_value());
    // The narrow extent still has a batch size of 2, so the two extents now describe different row
    // partitions.
    unrelated.nodes[wide].ragged_runtime_batch_size = 3;
    EXPECT_EQ(thrownText([&] { findRaggedValuewiseExtentSpec(unrelated); }),
              "one fused kernel cannot combine different ragged row partitions.");
    // The batch sizes still disagree at this point, yet the dtype message is the one expected: the
    // type of the offsets is checked before the partitions are compared.
    unrelated.nodes[ragged.offsets].input_tensor_dtype = DataType::INT32;
    EXPECT_EQ(thrownText([&] { findRaggedValuewiseExtentSpec(unrelated); }),
              "device ragged valuewise extent source must use the canonical UINT32 or UINT64 row-partition dtype.");
}

SpecializedBroadcastGroup group(std::vector<SpecializedBroadcastAxis> axes, std::vector<uint32_t> used) {
    SpecializedBroadcastGroup g;
    // Each axis holds its extent, its output stride and one input stride per entry of usedInputs,
    // in that order. A stride of 0 means the input is broadcast along the axis.
    g.axes = std::move(axes);
    g.usedInputs = std::move(used);
    // The product starts at 1, so a group without axes has one element, as a scalar does.
    g.numel = 1;
    for (const SpecializedBroadcastAxis &axis : g.axes)
        g.numel *= axis.extent;
    return g;
}

TEST(BroadcastOffsetMath, CoordinatesAndOffsetsUseShiftsAndMasksForPowersOfTwo) {
    // A [8, 12, 4, 1] output; input 0 is [8, 1, 4] (broadcast over the middle axis); input 3 is a
    // strided view (strides 384, 24, 3, 1).
    const SpecializedBroadcastGroup g = group({{8, 48, {4, 16 * 24}}, {12, 4, {0, 24}}, {4, 1, {1, 3}}, {1, 1, {0, 1}}},
                                              {0, 3});
    std::ostringstream out;
    // The list {0, 1} holds positions in usedInputs, while the emitted names use the slots 0 and
    // 3. Index 100 splits into 100 / 48 = 2, (100 >> 2) % 12 = 1 and 100 & 3 = 0, so in0_offset
    // grows by 2 << 2 = 8 and in3_offset by 2 * 384 + 24 = 792. A zero stride emits no addition,
    // and an axis of extent 1 gets the constant coordinate 0.
    emitSpecializedBroadcastOffsetMath(out, g, {0, 1}, "idx", "", "  ", true);
    EXPECT_EQ(out.str(),
              "  const unsigned int c_0 = ((idx / 48U) & 7U);\n"
              "  in0_offset += (c_0 << 2);\n"
              "  in3_offset += c_0 * 384U;\n"
              "  const unsigned int c_1 = ((idx >> 2) % 12U);\n"
              "  in3_offset += c_1 * 24U;\n"
              "  const unsigned int c_2 = (idx & 3U);\n"
              "  in0_offset += c_2;\n"
              "  in3_offset += c_2 * 3U;\n"
              "  const unsigned int c_3 = 0U;\n"
              "  in3_offset += c_3;\n");
    std::ostringstream wide, nothing;
    // Position 0 is slot 2 here. The suffix goes before the axis number in the coordinate name but
    // at the end of the offset name, and the 64-bit form changes the literals as well as the type.
    emitSpecializedBroadcastOffsetMath(wide, group({{8, 3, {16}}}, {2}), {0}, "i", "_p", "", false);
    EXPECT_EQ(wide.str(), "const unsigned long long c_p_0 = ((i / 3ULL) & 7ULL);\nin2_offset_p += (c_p_0 << 4);\n");
    // With no inputs selected, even the coordinates are left out, since nothing would read them.
    emitSpecializedBroadcastOffsetMath(nothing, g, {}, "idx", "", "", true);
    EXPECT_EQ(nothing.str(), "");

    EXPECT_TRUE(groupsSupportUInt32IndexMath({}));
    // The largest offset is (2 - 1) * 4294967295, the last value that fits in 32 bits. One more in
    // the stride below overflows it.
    EXPECT_TRUE(groupSupportsUInt32IndexMath(group({{2, 1, {4294967295ULL}}}, {0})));
    EXPECT_FALSE(groupSupportsUInt32IndexMath(group({{2, 1, {4294967296ULL}}}, {0})));
    EXPECT_EQ(specializedBroadcastInnermostInputStride(g, 1), 3u) << "the first record of output stride 1";
    EXPECT_EQ(thrownText([&] { specializedBroadcastInnermostInputStride(g, 2); }),
              "specialized broadcast used-input index out of range.");
    SpecializedBroadcastGroup incomplete = g;
    // Only the stride of position 1 is removed, on the axis of output stride 1 that the query
    // reads.
    incomplete.axes[2].inputStrides.pop_back();
    EXPECT_EQ(thrownText([&] { specializedBroadcastInnermostInputStride(incomplete, 1); }),
              "specialized broadcast input stride metadata is incomplete.");
}

TEST(BroadcastOffsetMath, NodeQueries) {
    EXPECT_EQ(packedStrides({2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
    EXPECT_EQ(packedStrides({}), std::vector<uint64_t>{});
    ExprNode view;
    view.op = ExprOp::VIEW_BWD;
    view.view_dims = {4, 1, 3};
    view.view_strides = {1, 4, 4};
    // Axes are listed from the largest stride to the smallest. Axes 1 and 2 tie at stride 4, and
    // axis 2 with extent 3 comes before axis 1 with extent 1.
    EXPECT_EQ(stridedViewBackwardStorageAxisOrder(view), (std::vector<uint64_t>{2, 1, 0}));
    view.view_strides.pop_back();
    EXPECT_EQ(thrownText([&] { stridedViewBackwardStorageAxisOrder(view); }),
              "strided_view_backward requires view dimensions and strides with the same non-zero rank.");

    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t zero = builder.scalar(0.0), two = builder.scalar(2.0);
    // Folding follows floating-point division, so 2 / 0 is positive infinity and not a failure.
    // The reshape passes the value on and the negation turns it into -INFINITY.
    const uint32_t quotient = builder.op(ExprOp::DIV, two, zero);
    const uint32_t negated = builder.op(ExprOp::NEG, builder.op(ExprOp::RESHAPE, quotient));
    // One operand is a runtime input, so the sum has no constant value even though its other
    // operand folds.
    const uint32_t sum = builder.op(ExprOp::ADD, x, negated);
    double value = 0;
    EXPECT_TRUE(tryGetEmitterConstantValue(builder.stage.expr, negated, value));
    EXPECT_EQ(value, -INFINITY);
    EXPECT_FALSE(tryGetEmitterConstantValue(builder.stage.expr, sum, value));
    EXPECT_EQ(thrownText([&] { tryGetEmitterConstantValue(builder.stage.expr, 99, value); }),
              "Node index out of range in constant emitter query.");

    // The offsets operand of a ragged extent is no required node.
    RaggedStage ragged;
    const uint32_t values = ragged.builder.input("v");
    ragged.offsets = ragged.builder.input("o", DataType::UINT32);
    const uint32_t extent = ragged.extent(values, 1);
    // The negation is appended straight after the extent, so its index is extent + 1, which the
    // expectations below use.
    ragged.builder.output("y", ragged.builder.op(ExprOp::NEG, extent));
    std::unordered_set<uint32_t> required;
    collectRequiredNodes(ragged.builder.stage.expr, extent + 1, required);
    EXPECT_EQ(required, (std::unordered_set<uint32_t>{values, extent, extent + 1}));
    // The group lists output indices, not nodes. The result is in ascending node order, which
    // places each operand before its user, and the single output makes index 1 out of range.
    EXPECT_EQ(orderedRequiredNodesForGroup(ragged.builder.stage, {0}), (std::vector<uint32_t>{values, extent, extent + 1}));
    EXPECT_EQ(thrownText([&] { orderedRequiredNodesForGroup(ragged.builder.stage, {1}); }),
              "orderedRequiredNodesForGroup output index out of range.");
}

}  // namespace
