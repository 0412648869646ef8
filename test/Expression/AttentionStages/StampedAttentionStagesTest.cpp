// Attention stages stamped from fused equations and run on the emulated GPU: forward against a float64
// reference in both layouts and types, the backward reading its forward's retained output and
// statistics (in the same plan and linked across plans), and the refusals of stamping and running.
#include "AttentionStageSupport.h"

#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

using namespace VexaImplementation;
using namespace AttentionStageTest;
using VexaTest::thrownText;
using Layout = AttentionTensorLayout;

// Logical sizes of one dense call, independent of how it is stored. One d serves q, k and v, so
// the output and its upstream gradient have the dimensions of q().
struct Shape {
    // hq may be a multiple of hkv, in which case several query heads share one key/value head.
    uint64_t b, hq, hkv, sq, skv, d;
    bool tokenMajor;
    // Only the order of the head and token dimensions depends on the layout; {1, 3, 3, 6, 6, 16}
    // is [1, 6, 3, 16] token-major and [1, 3, 6, 16] otherwise.
    std::vector<uint64_t> q() const { return tokenMajor ? std::vector<uint64_t>{b, sq, hq, d} : std::vector<uint64_t>{b, hq, sq, d}; }
    std::vector<uint64_t> kv() const {
        return tokenMajor ? std::vector<uint64_t>{b, skv, hkv, d} : std::vector<uint64_t>{b, hkv, skv, d};
    }
};

// Of the shape only tokenMajor is read, so callers with packed tensors may pass any sizes. One
// layout is set for all four tensors, which lets the output be compared in the same order as q.
AttentionOptions optionsFor(const Shape &shape, bool causal) {
    AttentionOptions options;
    const Layout layout = shape.tokenMajor ? Layout::BSHD : Layout::BHSD;
    options.q_layout = options.k_layout = options.v_layout = options.o_layout = layout;
    if (causal) options.mask_kind = AttentionMaskKind::Causal;
    return options;
}

/// q, k, v of a shape with their host values and the reference views over them.
struct Operands {
    Shape shape;
    DataType dtype;
    // The host copies feed the float64 reference, so it works from the values that the tensors
    // were filled with and not from a second draw.
    std::vector<double> qs, ks, vs;
    Tensor q, k, v;
    // q, k and v are drawn in this order from one generator. The same seed and shape therefore
    // give the same operands, and another seed gives other values in new tensors.
    Operands(const Shape &s, DataType type, uint32_t seed) : shape(s), dtype(type) {
        std::mt19937 random(seed);
        q = randomTensor(type, s.q(), random, qs);
        k = randomTensor(type, s.kv(), random, ks);
        v = randomTensor(type, s.kv(), random, vs);
    }
    // An empty dO is enough when only the output is compared; the gradients dq, dk and dv need the
    // upstream gradient in the layout of q. The views point into this object's vectors and are
    // used only during the call.
    Reference reference(const std::vector<double> &dO, bool causal) const {
        const View qv{&qs, shape.b, shape.hq, shape.sq, shape.d, shape.tokenMajor};
        const View kv{&ks, shape.b, shape.hkv, shape.skv, shape.d, shape.tokenMajor};
        const View vv{&vs, shape.b, shape.hkv, shape.skv, shape.d, shape.tokenMajor};
        // The scale is the usual 1 / sqrt(d), about 0.354 for d = 8 and 0.25 for d = 16, and must
        // agree with the default scale of the stamped attention.
        return referenceAttention(qv, kv, vv, dO, 1.0 / std::sqrt(static_cast<double>(shape.d)), causal);
    }
    // The names must match those in forwardOutputs and dimsOf.
    FusedEquation::TensorMap inputs() const { return {{"q", q}, {"k", k}, {"v", v}}; }
};

// Builds the graph with the single output y. The tests either compile it as it is or derive the
// backward graph from it.
PhysicalOutputs forwardOutputs(const Shape &shape, bool causal) {
    const Expression q = Expression::input("q"), k = Expression::input("k"), v = Expression::input("v");
    return Expression::outputs({{"y", Expression::scaledDotProductAttention(q, k, v, optionsFor(shape, causal))}}).physicalOutputs();
}

// The backward construction works on the graph alone, without tensors, so it is told the input
// dimensions by name.
InputDimsMap dimsOf(const Shape &shape) { return {{"q", shape.q()}, {"k", shape.kv()}, {"v", shape.kv()}}; }

struct ForwardCase {
    const char *what;
    Shape shape;
    DataType dtype;
    bool causal;
};

TEST(StampedAttentionStages, ForwardMatchesTheReference) {
    // The cases cover both layouts, both types, with and without a causal mask. In the last one 4
    // query heads read 2 key/value heads, so each key/value head serves two query heads.
    const ForwardCase cases[] = {
        {"dense BHSD fp16", {2, 2, 2, 5, 7, 8, false}, DataType::FP16, false},
        {"causal BSHD bf16", {1, 3, 3, 6, 6, 16, true}, DataType::BF16, true},
        {"grouped heads BSHD fp16", {2, 4, 2, 3, 9, 8, true}, DataType::FP16, false},
    };
    for (const ForwardCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Operands operands(c.shape, c.dtype, 7);
        // The order is compile, stamp with the actual tensors, then run. Stage kinds and the
        // output's type and dimensions are already fixed by stamping, so they are checked before
        // anything runs.
        const FusedEquation equation = FusedEquation::compile(forwardOutputs(c.shape, c.causal), 0);
        Stream stream(0);
        StampedExecutionPlan plan = equation.stamp(operands.inputs(), stream);
        ASSERT_EQ(plan.getStages().size(), 1u);
        EXPECT_EQ(plan.getStages()[0].kind, StampedExecutionStageKind::Attention);
        const Tensor y = plan.getOutputs().at("y");
        // v has the same head dimension as q in these shapes and o the same layout, so y has
        // exactly the dimensions of q.
        EXPECT_EQ(y.getDimensions(), c.shape.q());
        EXPECT_EQ(y.getDataType(), c.dtype);
        plan.run();
        EXPECT_LT(worstError(hostValues(y), operands.reference({}, c.causal).o), tolerance(c.dtype));
    }
}

TEST(StampedAttentionStages, PreallocatedOutputIsWrittenInPlaceAndCheckedFirst) {
    const Shape shape{1, 2, 2, 4, 4, 8, false};
    const Operands operands(shape, DataType::FP16, 3);
    const FusedEquation equation = FusedEquation::compile(forwardOutputs(shape, false), 0);
    Stream stream(0);
    const Tensor given(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, shape.q()));
    // The last argument maps an output name to the tensor that is to receive it. The plan must
    // hand back this very tensor and not one of its own.
    StampedExecutionPlan plan = equation.stamp(operands.inputs(), stream, {}, {{"y", given}});
    EXPECT_TRUE(plan.getOutputs().at("y") == given);
    plan.run();
    // Reading through the caller's handle proves that the result arrived in the given memory.
    EXPECT_LT(worstError(hostValues(given), operands.reference({}, false).o), tolerance(DataType::FP16));

    // FP16 and BF16 both take two bytes, so the size of this tensor fits and only the type check
    // can catch the mismatch. It is caught while stamping, before any run could write the wrong
    // encoding.
    const Tensor wrongType(VexaTest::gpu0(), TensorDescriptor(DataType::BF16, shape.q()));
    EXPECT_EQ(thrownText([&] { (void)equation.stamp(operands.inputs(), stream, {}, {{"y", wrongType}}); }),
              "Preallocated attention output tensor dtype does not match the compiled output dtype.");
}

/// The backward of `forward` with its upstream gradient input replaced by the forward attention
/// itself (dO = o): one equation holding an attention stage and the backward stage that reads it.
PhysicalOutputs backwardSeededByItsForward(const PhysicalOutputs &forward, const PhysicalOutputs &backward) {
    // The backward graph is the base of the merged one, because it already holds the operands;
    // only the attention node has to come over from the forward graph.
    const PhysicalExpression &source = *backward.expression;
    uint32_t upstream = kNoExprNode;
    // The copied node still refers to its operands by their indices in the forward graph. They
    // mean nothing in the backward graph and are replaced in the loop below.
    ExprNode attention = forward.expression->nodes.at(forward.outputs.at(0).node);
    for (uint32_t index = 0; index < source.nodes.size(); ++index) {
        const ExprNode &node = source.nodes[index];
        // The input node of dy is found by its name through the input slot, and its index becomes
        // the place that the attention takes over.
        if (node.op == ExprOp::IN && source.inputs.at(node.input_slot).name == "dy") upstream = index;
        // The backward node for the q gradient names the operands of the attention it
        // differentiates, so its lhs, rhs and aux give the operand indices within this graph. The
        // gradient for q must therefore be among the requested outputs.
        if (node.op == ExprOp::ATTN_BW_Q) {
            attention.lhs = node.lhs;
            attention.rhs = node.rhs;
            attention.aux = node.aux;
        }
    }
    // Nodes refer to earlier nodes, so the attention may be placed only once the last of its three
    // operands exists.
    const uint32_t lastOperand = std::max({attention.lhs, attention.rhs, attention.aux});
    // The nodes in order without dy, the attention right after its last operand; dy's users read it.
    std::vector<uint32_t> renumbered(source.nodes.size(), kNoExprNode);
    // Copying the whole expression keeps its inputs and other data; just the node list is rebuilt.
    // The source stays unchanged, since `backward` still shares it.
    auto merged = std::make_shared<PhysicalExpression>(source);
    merged->nodes.clear();
    // kNoExprNode marks an unused reference and must stay as it is, because looking it up would
    // run past the end of the table.
    auto remap = [&](uint32_t &reference) {
        if (reference != kNoExprNode) reference = renumbered.at(reference);
    };
    // The node is taken by value, so the source keeps its old indices. Its references are
    // translated first, which works because all nodes it reads were appended before it, and then
    // its old index is mapped to the position it is about to take.
    auto append = [&](ExprNode node, uint32_t oldIndex) {
        for (uint32_t *reference : {&node.lhs, &node.rhs, &node.aux, &node.alpha_node, &node.beta_node}) remap(*reference);
        renumbered[oldIndex] = static_cast<uint32_t>(merged->nodes.size());
        merged->nodes.push_back(node);
    };
    for (uint32_t index = 0; index < source.nodes.size(); ++index) {
        // dy gets no node of its own; its old index is filled in when the attention is appended.
        if (index == upstream) continue;
        append(source.nodes[index], index);
        // Passing dy's old index maps every reference to dy onto the attention. With dy at 0 and
        // the operands at 1, 2 and 3, the operands move to 0, 1 and 2, the attention becomes node
        // 3, and a node that read 0 now reads 3.
        if (index == lastOperand) append(attention, upstream);
    }
    PhysicalOutputs result = backward;
    // The outputs refer to nodes by index as well, so they need the same translation as the nodes.
    for (NamedOutput &output : result.outputs) remap(output.node);
    remap(merged->output_node);
    // Removing the last input leaves the slot numbers of the remaining inputs valid. An input from
    // the middle would shift those after it.
    if (merged->inputs.back().name == "dy") merged->inputs.pop_back();
    result.expression = merged;
    return result;
}

TEST(StampedAttentionStages, BackwardInThePlanReadsTheForwardItDependsOn) {
    // Different lengths for queries and keys, 6 and 5, keep a swapped sequence dimension from
    // passing unnoticed.
    const Shape shape{1, 2, 2, 6, 5, 8, true};
    const Operands operands(shape, DataType::FP16, 11);
    const PhysicalOutputs forward = forwardOutputs(shape, false);
    // With the empty list of wanted inputs the gradients of q, k and v all come out, named q_grad,
    // k_grad and v_grad.
    const PhysicalOutputs backward = buildBackwardOutputs(forward, {}, std::string("dy"), dimsOf(shape), false);
    const FusedEquation equation = FusedEquation::compile(backwardSeededByItsForward(forward, backward), 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp(operands.inputs(), stream);
    // These point into the plan's own stage list and are used only while the plan lives.
    const StampedExecutionStage *forwardStage = nullptr, *backwardStage = nullptr;
    for (const StampedExecutionStage &stage : plan.getStages()) {
        if (stage.kind == StampedExecutionStageKind::Attention) forwardStage = &stage;
        if (stage.kind == StampedExecutionStageKind::AttentionBackward) backwardStage = &stage;
    }
    ASSERT_NE(forwardStage, nullptr);
    ASSERT_NE(backwardStage, nullptr);
    // The backward shares the forward's state, which now generates statistics.
    EXPECT_EQ(backwardStage->attention_backward->forwardState(), forwardStage->attention->forwardState());
    EXPECT_TRUE(forwardStage->attention->forwardState()->retained);
    // Statistics are part of what the backward reads, so the prepared forward has to produce them
    // as soon as a backward depends on it.
    EXPECT_TRUE(forwardStage->attention->preparedPlan()->descriptor.generateStats);

    plan.run();
    // The upstream gradient is the output that the GPU really computed, rounding included. Feeding
    // that to the reference keeps the forward's rounding error out of the gradient comparison.
    const std::vector<double> dO = hostValues(forwardStage->attention->getOutputTensor());
    const Reference expected = operands.reference(dO, false);
    EXPECT_LT(worstError(dO, expected.o), tolerance(DataType::FP16));
    EXPECT_LT(worstError(hostValues(plan.getOutputs().at("q_grad")), expected.dq), tolerance(DataType::FP16));
    EXPECT_LT(worstError(hostValues(plan.getOutputs().at("k_grad")), expected.dk), tolerance(DataType::FP16));
    EXPECT_LT(worstError(hostValues(plan.getOutputs().at("v_grad")), expected.dv), tolerance(DataType::FP16));
}

TEST(StampedAttentionStages, BackwardPlanLinksToItsForwardPlan) {
    // The shapes differ in layout and in head grouping; in the second, two query heads contribute
    // to the gradient of each key/value head.
    for (const Shape shape : {Shape{2, 2, 2, 5, 7, 8, false}, Shape{1, 4, 2, 6, 6, 16, true}}) {
        SCOPED_TRACE(shape.tokenMajor ? "BSHD, grouped heads" : "BHSD");
        const Operands operands(shape, DataType::BF16, 5);
        const PhysicalOutputs forward = forwardOutputs(shape, true);
        const FusedEquation forwardEquation = FusedEquation::compile(forward, 0);
        const FusedEquation backwardEquation =
            FusedEquation::compile(buildBackwardOutputs(forward, {}, std::string("dy"), dimsOf(shape), false), 0);
        std::mt19937 random(9);
        std::vector<double> dys;
        // dy has the dimensions of the output, which are those of q.
        const Tensor dy = randomTensor(DataType::BF16, shape.q(), random, dys);
        FusedEquation::TensorMap backwardInputs = operands.inputs();
        backwardInputs.emplace("dy", dy);
        Stream stream(0);

        // Ordinary stamping refuses a backward whose forward is not in the same plan, since
        // nothing would supply the retained output and statistics.
        EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { (void)backwardEquation.stamp(backwardInputs, stream); }),
                                         "Standalone Attention backward stamping is unsupported."));
        StampedExecutionPlan forwardPlan = forwardEquation.stamp(operands.inputs(), stream);
        // This way of stamping postpones the search for the forward state. The plan must be linked
        // before it runs, and the next check shows that an unlinked run throws instead of
        // recomputing the forward.
        StampedExecutionPlan backwardPlan = backwardEquation.stampForImmediateCrossPlanBackwardLinking(backwardInputs, stream);
        EXPECT_TRUE(VexaTest::contains(thrownText([&] { backwardPlan.run(); }), "forward replay is not a supported correctness path"));

        // A forward plan over other q tensors of the same shape computes another attention.
        const Operands others(shape, DataType::BF16, 6);
        // It comes from the same equation and the same shapes, so matching by graph or dimensions
        // would accept it; the operand tensors themselves decide.
        StampedExecutionPlan otherForward = forwardEquation.stamp(others.inputs(), stream);
        EXPECT_EQ(thrownText([&] { backwardPlan.linkAttentionBackwardStatesFrom(otherForward); }),
                  "Attention backward stage could not find the matching retained real-forward state provider.");

        // The failed attempt above leaves the plan linkable. Linking is allowed before the forward
        // has run, but the state becomes valid only through that run, so a backward run in between
        // is refused.
        backwardPlan.linkAttentionBackwardStatesFrom(forwardPlan);
        EXPECT_TRUE(VexaTest::contains(thrownText([&] { backwardPlan.run(); }), "but that forward state is invalid."));
        // The forward must run first, because the backward reads the output and statistics that
        // this run leaves in the shared state.
        forwardPlan.run();
        backwardPlan.run();
        // The expected gradients use the drawn dy and the causal mask, matching the graph built
        // with causal set above.
        const Reference expected = operands.reference(dys, true);
        EXPECT_LT(worstError(hostValues(forwardPlan.getOutputs().at("y")), expected.o), tolerance(DataType::BF16));
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("q_grad")), expected.dq), tolerance(DataType::BF16));
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("k_grad")), expected.dk), tolerance(DataType::BF16));
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("v_grad")), expected.dv), tolerance(DataType::BF16));
    }
}

/// q, k and v are column blocks of one packed [B * S, 3 * H * D] tensor x; the backward writes dQ,
/// dK and dV straight into the packed gradient, and the packing stage is skipped.
TEST(StampedAttentionStages, PackedGradientsAreWrittenStraightIntoThePackedTensor) {
    // One row of x is one token and holds the q, k and v blocks side by side: 3 * 2 * 8 = 48
    // columns, 16 for each block.
    const uint64_t b = 2, s = 4, h = 2, d = 8, width = 3 * h * d;
    const Shape shape{b, h, h, s, s, d, true};
    std::mt19937 random(13);
    std::vector<double> xs, dys;
    const Tensor x = randomTensor(DataType::FP16, {b * s, width}, random, xs);
    const Tensor dy = randomTensor(DataType::FP16, shape.q(), random, dys);
    const Expression packed = Expression::input("x");
    // The strides are 4 * 48 = 192 per batch entry, 48 per token, 8 per head and 1 per element,
    // and the block number moves the start by 16. For k, entry 1, token 2, head 1, element 3 lies
    // at 16 + 192 + 96 + 8 + 3 = 315, which is row 6, column 27 of x.
    auto block = [&](uint64_t which) { return packed.stridedView({b, s, h, d}, {s * width, width, d, 1}, which * h * d); };
    const PhysicalOutputs forward =
        Expression::outputs({{"y", Expression::scaledDotProductAttention(block(0), block(1), block(2), optionsFor(shape, false))}})
            .physicalOutputs();
    // x is the only graph input besides dy, so one gradient, x_grad, is requested and it must
    // gather the contributions of all three views.
    const FusedEquation backwardEquation =
        FusedEquation::compile(buildBackwardOutputs(forward, {"x"}, std::string("dy"), InputDimsMap{{"x", {b * s, width}}}, false), 0);
    Stream stream(0);
    StampedExecutionPlan forwardPlan = FusedEquation::compile(forward, 0).stamp({{"x", x}}, stream);
    StampedExecutionPlan backwardPlan = backwardEquation.stampForImmediateCrossPlanBackwardLinking({{"x", x}, {"dy", dy}}, stream);
    // A second stage would mean that the gradients were first written to tensors of their own and
    // then copied into the packed one.
    ASSERT_EQ(backwardPlan.getStages().size(), 1u) << "the packing stage is skipped";
    EXPECT_EQ(backwardPlan.getStages()[0].kind, StampedExecutionStageKind::AttentionBackward);
    // q, k and v are views here and not inputs of their own, and the two plans still match because
    // they are built over the same x.
    backwardPlan.linkAttentionBackwardStatesFrom(forwardPlan);
    forwardPlan.run();
    backwardPlan.run();

    // The reference over the three column blocks of x, each read as token-major [B, S, H, D].
    std::vector<double> blocks[3];
    // Rows run over the batch entries and their tokens in order, and the 16 columns of a block
    // over heads and elements, so appending them yields [B, S, H, D] without any reordering.
    for (uint64_t which = 0; which < 3; ++which)
        for (uint64_t row = 0; row < b * s; ++row)
            for (uint64_t column = 0; column < h * d; ++column) blocks[which].push_back(xs[row * width + which * h * d + column]);
    const View qv{&blocks[0], b, h, s, d, true}, kv{&blocks[1], b, h, s, d, true}, vv{&blocks[2], b, h, s, d, true};
    const Reference expected = referenceAttention(qv, kv, vv, dys, 1.0 / std::sqrt(static_cast<double>(d)), false);
    const std::vector<double> gradient = hostValues(backwardPlan.getOutputs().at("x_grad"));
    // The size is asserted first because the loops below index the gradient by the positions in x.
    ASSERT_EQ(gradient.size(), xs.size());
    // The order follows the block numbers 0, 1 and 2 given to q, k and v.
    const std::vector<double> *parts[3] = {&expected.dq, &expected.dk, &expected.dv};
    for (uint64_t which = 0; which < 3; ++which) {
        std::vector<double> actual;
        // The gradient is cut up exactly as x was above, so a block written to the wrong columns
        // fails its comparison.
        for (uint64_t row = 0; row < b * s; ++row)
            for (uint64_t column = 0; column < h * d; ++column) actual.push_back(gradient[row * width + which * h * d + column]);
        EXPECT_LT(worstError(actual, *parts[which]), tolerance(DataType::FP16)) << which;
    }
}

/// Canonical [B + 1] UINT64 row offsets on the GPU, also published as this batch's host offsets.
Tensor rowOffsets(const std::vector<uint64_t> &offsets) {
    // The last offset is the total number of tokens, so {0, 5, 9} describes 2 rows and a capacity
    // of 9 with no spare room.
    const RowPartitionDescriptor descriptor(offsets.size() - 1, offsets.back(), offsets.back(), DataType::UINT64);
    Tensor tensor = VexaTest::deviceTensor(DataType::UINT64, {offsets.size()}, offsets);
    // Device tensor and host state come from the same vector. They have to agree, as the work
    // counts rely on the published offsets.
    RowPartitionRuntime(tensor, descriptor).setHostOffsets(offsets);
    return tensor;
}

/// Packed [T, H, D] queries of rows of 3 and 4 tokens over keys and values of rows of 5 and 4: each
/// row attends only to its own keys, and the plan counts the row pairs' work.
TEST(StampedAttentionStages, RaggedPackedRowsAttendWithinTheirRow) {
    const uint64_t heads = 2, dim = 8;
    // The rows have different lengths in both domains, and the differences of neighbouring offsets
    // give them: 3 and 4 queries, 5 and 4 keys.
    const std::vector<uint64_t> queryOffsets{0, 3, 7}, keyOffsets{0, 5, 9};
    for (const DataType dtype : {DataType::FP16, DataType::BF16}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(dtype));
        std::mt19937 random(17);
        std::vector<double> qs, ks, vs;
        const Tensor q = randomTensor(dtype, {7, heads, dim}, random, qs);
        const Tensor k = randomTensor(dtype, {9, heads, dim}, random, ks);
        const Tensor v = randomTensor(dtype, {9, heads, dim}, random, vs);
        // The sizes of the Shape passed for the options have no effect, as only its token-major
        // flag is read; packed ragged tensors require that layout.
        const Expression y = Expression::scaledDotProductAttentionRagged(
            Expression::input("q"), Expression::input("k"), Expression::input("v"), Expression::input("q_offsets"),
            Expression::input("kv_offsets"), optionsFor(Shape{1, heads, heads, 1, 1, dim, true}, false));
        const PhysicalOutputs forward = Expression::outputs({{"y", y}}).physicalOutputs();
        const FusedEquation equation = FusedEquation::compile(forward, 0);
        Stream stream(0);
        // The backward inputs below are a copy of this map, so both plans are stamped over the
        // same operand and offset tensors and can be matched when linking.
        const FusedEquation::TensorMap inputs{
            {"q", q}, {"k", k}, {"v", v}, {"q_offsets", rowOffsets(queryOffsets)}, {"kv_offsets", rowOffsets(keyOffsets)}};
        StampedExecutionPlan plan = equation.stamp(inputs, stream);
        const Tensor out = plan.getOutputs().at("y");
        // The output follows the queries: 7 packed tokens with no padding up to the longest row.
        ASSERT_EQ(out.getDimensions(), (std::vector<uint64_t>{7, heads, dim}));
        std::vector<double> dys;
        const Tensor dy = randomTensor(dtype, {7, heads, dim}, random, dys);
        // The offsets count as inputs with their own dimensions, 3 entries for 2 rows.
        const InputDimsMap dims{{"q", {7, heads, dim}}, {"k", {9, heads, dim}}, {"v", {9, heads, dim}}, {"q_offsets", {3}}, {"kv_offsets", {3}}};
        // The gradients are requested by name here, leaving out the offsets, which are integers
        // and have none.
        const FusedEquation backwardEquation =
            FusedEquation::compile(buildBackwardOutputs(forward, {"q", "k", "v"}, std::string("dy"), dims, false), 0);
        FusedEquation::TensorMap backwardInputs = inputs;
        backwardInputs.emplace("dy", dy);
        StampedExecutionPlan backwardPlan = backwardEquation.stampForImmediateCrossPlanBackwardLinking(backwardInputs, stream);
        // Linking comes before either run, and the forward runs before the backward that reads its
        // state.
        backwardPlan.linkAttentionBackwardStatesFrom(plan);
        plan.run();
        backwardPlan.run();

        // Row by row, the reference of a one-entry token-major call over that row's tokens.
        const std::vector<double> result = hostValues(out);
        for (size_t row = 0; row < 2; ++row) {
            // Offsets count tokens, and each token has 2 * 8 = 16 elements. Row 1 of the queries
            // covers tokens 3 to 7, end excluded, which are elements 48 to 112.
            auto slice = [&](const std::vector<double> &all, const std::vector<uint64_t> &offsets) {
                return std::vector<double>(all.begin() + offsets[row] * heads * dim, all.begin() + offsets[row + 1] * heads * dim);
            };
            const std::vector<double> rq = slice(qs, queryOffsets), rk = slice(ks, keyOffsets), rv = slice(vs, keyOffsets);
            const uint64_t sq = queryOffsets[row + 1] - queryOffsets[row], skv = keyOffsets[row + 1] - keyOffsets[row];
            const std::vector<double> rdy = slice(dys, queryOffsets);
            // The reference sees one row's keys alone. Attention reaching into the other row would
            // change the softmax and make this comparison fail.
            const Reference expected = referenceAttention({&rq, 1, heads, sq, dim, true}, {&rk, 1, heads, skv, dim, true},
                                                          {&rv, 1, heads, skv, dim, true}, rdy, 1.0 / std::sqrt(double(dim)), false);
            EXPECT_LT(worstError(slice(result, queryOffsets), expected.o), tolerance(dtype)) << "row " << row;
            // The gradient of q is packed like the queries, those of k and v like the keys, so
            // each is sliced with the offsets of its own domain.
            EXPECT_LT(worstError(slice(hostValues(backwardPlan.getOutputs().at("q_grad")), queryOffsets), expected.dq), tolerance(dtype));
            EXPECT_LT(worstError(slice(hostValues(backwardPlan.getOutputs().at("k_grad")), keyOffsets), expected.dk), tolerance(dtype));
            EXPECT_LT(worstError(slice(hostValues(backwardPlan.getOutputs().at("v_grad")), keyOffsets), expected.dv), tolerance(dtype));
        }
        // 3 x 5 + 4 x 4 = 31 pairs, 62 scores: 2 x 62 x 8 twice and 5 x 62; the first row alone 15 pairs.
        EXPECT_EQ(plan.logicalFlopCount(0), 2u * 62 * 8 * 2 + 5 * 62);
        // With one valid example the count drops to the first row: 15 pairs on 2 heads are 30
        // scores, so 960 + 150 = 1110 instead of 1984 + 310 = 2294 for both rows.
        EXPECT_EQ(plan.logicalFlopCount(1), 2u * 30 * 8 * 2 + 5 * 30);
        // The backward's three products and the score gradient.
        EXPECT_EQ(backwardPlan.logicalFlopCount(0), (2u * 62 * 8 + 5 * 62) + 3 * (2u * 62 * 8));
    }
}

}  // namespace

namespace {

// A forward plan hands what its attention keeps to the backward of another plan: the operands, the
// output the plan publishes and the shared state, which from then on also receives the statistics.
TEST(StampedAttentionStages, ForwardPlanRetainsItsAttentionStateForAnotherPlan) {
    const Shape shape{1, 2, 2, 4, 6, 8, false};
    const Operands operands(shape, DataType::FP16, 21);
    Stream stream(0);
    StampedExecutionPlan plan = FusedEquation::compile(forwardOutputs(shape, false), 0).stamp(operands.inputs(), stream);
    // The shared pointer keeps the operation at hand, so its prepared plan can be compared before
    // and after the retention below.
    std::shared_ptr<StampedAttention> attention;
    for (const StampedExecutionStage &stage : plan.getStages())
        if (stage.kind == StampedExecutionStageKind::Attention) attention = stage.attention;
    ASSERT_NE(attention, nullptr);
    // A forward that nobody differentiates does not produce statistics. This is the baseline for
    // the same check after retaining.
    EXPECT_FALSE(attention->preparedPlan()->descriptor.generateStats);

    // Retaining has to happen before the run: it changes the prepared plan so that the following
    // run also fills the statistics.
    const std::vector<RetainedAttentionForwardValues> retained = plan.retainAttentionForwardValuesForBackward();
    ASSERT_EQ(retained.size(), 1u);
    const RetainedAttentionForwardValues &values = retained.front();
    // The retained operands are compared as tensors with those stamped, so a later plan can
    // recognise the attention it belongs to.
    EXPECT_EQ(values.q, operands.q);
    EXPECT_EQ(values.k, operands.k);
    EXPECT_EQ(values.v, operands.v);
    EXPECT_EQ(values.output, plan.getOutputs().at("y"));
    // This is asserted rather than expected because the next lines dereference the state.
    ASSERT_EQ(values.forward_state, attention->forwardState());
    EXPECT_EQ(values.forward_state->output, values.output);
    // There is one statistic for each query token and head: [B, H, Sq, 1] with B = 1, 2 heads and
    // 4 queries.
    EXPECT_EQ(values.forward_state->stats.getDimensions(), (std::vector<uint64_t>{1, 2, 4, 1}));
    EXPECT_TRUE(attention->preparedPlan()->descriptor.generateStats);
    plan.run();
    stream.synchronize();
    // The state becomes valid through the run, not through retaining. A backward that finds it
    // invalid refuses to run.
    EXPECT_TRUE(values.forward_state->valid);

    // A plan without attention keeps nothing; an attention stage without its operation is refused.
    const Expression x = Expression::input("x");
    // q merely serves as some tensor for x; the graph has no attention, so the result is an empty
    // list and not an error.
    StampedExecutionPlan plain = FusedEquation::compile(Expression::outputs({{"y", x + 1.0}}).physicalOutputs(), 0)
                                     .stamp({{"x", operands.q}}, stream);
    EXPECT_TRUE(plain.retainAttentionForwardValuesForBackward().empty());
    // A stage built by hand can claim the attention kind without carrying an operation, which
    // stamping an equation does not produce here. Retaining must report this instead of
    // dereferencing a null pointer.
    StampedExecutionStage missing;
    missing.kind = StampedExecutionStageKind::Attention;
    StampedExecutionPlan broken({missing}, {}, stream);
    EXPECT_EQ(thrownText([&] { broken.retainAttentionForwardValuesForBackward(); }),
              "Attention execution stage is missing its stamped Attention forward operation.");
}

/// Keys and values in a paged cache of 4-token blocks, read through each entry's page table, with
/// padding masks from the sequence lengths: each entry attends to its own first kv_len tokens.
TEST(StampedAttentionStages, PagedKeysAndValuesAreReadThroughThePageTables) {
    // The cache holds 5 blocks shared by both entries. Its tensors are [blocks, heads, tokens in
    // the block, D], so their first dimension is not the batch.
    const uint64_t batch = 2, heads = 2, sq = 3, dim = 8, blocks = 5, blockSize = 4;
    // Ten tokens in blocks of 4 need three pages, which is the width of each entry's page table.
    const int64_t maxLength = 10;
    // Entry 0 reads blocks 3, 0 and 4 for its 10 keys (4 + 4 + 2). Entry 1 reads block 1 and three
    // tokens of block 2 for its 7 keys, and its third page, block 0, is never reached. The blocks
    // are out of order, so reading the cache in sequence would give wrong keys.
    const std::vector<int32_t> pagesOf{3, 0, 4, 1, 2, 0}, queryLengths{3, 2}, keyLengths{10, 7};
    std::mt19937 random(23);
    std::vector<double> qs, ks, vs;
    const Tensor q = randomTensor(DataType::FP16, {batch, heads, sq, dim}, random, qs);
    const Tensor k = randomTensor(DataType::FP16, {blocks, heads, blockSize, dim}, random, ks);
    const Tensor v = randomTensor(DataType::FP16, {blocks, heads, blockSize, dim}, random, vs);
    const Tensor table = VexaTest::deviceTensor(DataType::INT32, {batch, 1, 3, 1}, pagesOf);
    AttentionOptions options;
    // Paging and padding are used together: the tables say where the tokens lie, the lengths how
    // many of them count.
    options.use_paged_kv_cache = true;
    options.paged_kv_max_sequence_length = maxLength;
    options.use_padding_mask = true;
    const Expression qe = Expression::input("q"), ke = Expression::input("k"), ve = Expression::input("v");
    const Expression qLen = Expression::input("q_len"), kvLen = Expression::input("kv_len");
    const Expression pageK = Expression::input("page_k"), pageV = Expression::input("page_v");
    // A null pointer leaves out that optional input. The others point at the local expressions
    // above, which must outlive this call.
    const Expression y = Expression::attentionWithOptionalMetadata(qe, ke, ve, nullptr, &qLen, &kvLen, nullptr, nullptr, &pageK, &pageV,
                                                                   nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr);
    const FusedEquation equation = FusedEquation::compile(Expression::outputs({{"y", y}}).physicalOutputs(), 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"q", q},
                                                {"k", k},
                                                {"v", v},
                                                {"q_len", VexaTest::deviceTensor(DataType::INT32, {batch}, queryLengths)},
                                                {"kv_len", VexaTest::deviceTensor(DataType::INT32, {batch}, keyLengths)},
                                                {"page_k", table},
                                                {"page_v", table}},
                                               stream);
    plan.run();
    const std::vector<double> result = hostValues(plan.getOutputs().at("y"));
    // The output keeps all 3 query positions of both entries, including the padded one. The size
    // is asserted since the loops below index into it.
    ASSERT_EQ(result.size(), batch * heads * sq * dim);

    // The reference of each entry over its gathered keys and values, masked to its lengths.
    for (uint64_t b = 0; b < batch; ++b) {
        std::vector<double> rq, rk, rv;
        // Queries past the entry's length are left out, so the reference needs no mask and is a
        // plain dense attention of smaller size.
        for (uint64_t h = 0; h < heads; ++h)
            for (uint64_t i = 0; i < static_cast<uint64_t>(queryLengths[b]); ++i)
                for (uint64_t e = 0; e < dim; ++e) rq.push_back(qs[((b * heads + h) * sq + i) * dim + e]);
        const uint64_t skv = static_cast<uint64_t>(keyLengths[b]);
        for (uint64_t h = 0; h < heads; ++h)
            for (uint64_t s = 0; s < skv; ++s) {
                // The page is the key position divided by the block size, the slot the remainder.
                // For entry 0 and key 9 this is page 2, which is block 4, and slot 1.
                const uint64_t block = static_cast<uint64_t>(pagesOf[b * 3 + s / blockSize]);
                for (uint64_t e = 0; e < dim; ++e) {
                    // Keys and values use the same block because one table is bound to both page_k
                    // and page_v.
                    rk.push_back(ks[((block * heads + h) * blockSize + s % blockSize) * dim + e]);
                    rv.push_back(vs[((block * heads + h) * blockSize + s % blockSize) * dim + e]);
                }
            }
        const uint64_t rows = static_cast<uint64_t>(queryLengths[b]);
        // The softmax here covers just the valid keys, so any weight given to padded keys shows up
        // as a difference.
        const Reference expected = referenceAttention({&rq, 1, heads, rows, dim, false}, {&rk, 1, heads, skv, dim, false},
                                                      {&rv, 1, heads, skv, dim, false}, {}, 1.0 / std::sqrt(double(dim)), false);
        std::vector<double> actual, padded;
        // The output is split by query position. Entry 0 uses all 3 positions and has nothing
        // padded; entry 1 uses 2, which leaves one position on each of 2 heads, 16 elements that
        // must be exactly zero.
        for (uint64_t h = 0; h < heads; ++h)
            for (uint64_t i = 0; i < sq; ++i)
                for (uint64_t e = 0; e < dim; ++e)
                    (i < rows ? actual : padded).push_back(result[((b * heads + h) * sq + i) * dim + e]);
        EXPECT_LT(worstError(actual, expected.o), tolerance(DataType::FP16)) << "entry " << b;
        EXPECT_EQ(padded, std::vector<double>(padded.size(), 0.0)) << "rows past the query length are zero";
    }
}

/// Dropout keeps or drops each probability by its seed, offset and position: the same seed repeats
/// the output, another seed changes it, and since o is linear in v for one mask, sum(dy * o) equals
/// sum(dV * v) only when the backward drops exactly what the forward dropped.
TEST(StampedAttentionStages, DropoutIsRepeatableAndTheBackwardDropsWhatTheForwardDid) {
    const Shape shape{1, 2, 2, 6, 7, 8, false};
    const Operands operands(shape, DataType::FP16, 29);
    AttentionOptions options = optionsFor(shape, false);
    // At 0.3 and 2 * 6 * 7 = 84 probabilities, a run that drops nothing is practically impossible,
    // so the comparison with the undropped output is meaningful.
    options.dropout_probability = 0.3f;
    const PhysicalOutputs forward =
        Expression::outputs({{"y", Expression::scaledDotProductAttentionWithDropout(Expression::input("q"), Expression::input("k"),
                                                                                     Expression::input("v"), Expression::input("seed"),
                                                                                     Expression::input("offset"), options)}})
            .physicalOutputs();
    std::mt19937 random(31);
    std::vector<double> dys;
    const Tensor dy = randomTensor(DataType::FP16, shape.q(), random, dys);
    // Seed and offset are tensors and not options, so their values can change between runs of one
    // stamped plan.
    const Tensor seed = VexaTest::deviceTensor(DataType::INT64, {1}, std::vector<int64_t>{1234});
    const Tensor offset = VexaTest::deviceTensor(DataType::INT64, {1}, std::vector<int64_t>{0});
    FusedEquation::TensorMap inputs = operands.inputs();
    inputs.emplace("seed", seed);
    inputs.emplace("offset", offset);
    Stream stream(0);
    StampedExecutionPlan forwardPlan = FusedEquation::compile(forward, 0).stamp(inputs, stream);
    // Seed and offset are inputs of the forward graph, so the backward construction needs their
    // dimensions as well.
    InputDimsMap dims = dimsOf(shape);
    dims.emplace("seed", std::vector<uint64_t>{1});
    dims.emplace("offset", std::vector<uint64_t>{1});
    // The copy hands the backward the same seed and offset tensors as the forward, which the drop
    // decisions depend on.
    FusedEquation::TensorMap backwardInputs = inputs;
    backwardInputs.emplace("dy", dy);
    // Only the gradient of v is requested, since the check rests on the output being linear in v.
    // The output is not linear in q or k, so the same sum would not balance for them.
    StampedExecutionPlan backwardPlan =
        FusedEquation::compile(buildBackwardOutputs(forward, {"v"}, std::string("dy"), dims, false), 0)
            .stampForImmediateCrossPlanBackwardLinking(backwardInputs, stream);
    backwardPlan.linkAttentionBackwardStatesFrom(forwardPlan);

    forwardPlan.run();
    backwardPlan.run();
    const std::vector<double> first = hostValues(forwardPlan.getOutputs().at("y"));
    const std::vector<double> dv = hostValues(backwardPlan.getOutputs().at("v_grad"));
    double forwardSum = 0.0, backwardSum = 0.0, magnitude = 0.0;
    // The sum of absolute products gives the scale for the tolerance. The signed terms largely
    // cancel, and a bound relative to their sum could become far too tight.
    for (size_t i = 0; i < first.size(); ++i) forwardSum += dys[i] * first[i], magnitude += std::fabs(dys[i] * first[i]);
    // dV and the host values of v share one layout, so elements pair up by index.
    for (size_t i = 0; i < dv.size(); ++i) backwardSum += dv[i] * operands.vs[i];
    // The dropped output serves as its own reference here: the test does not need to know which
    // probabilities were dropped. A different mask in the backward would give a different dV and
    // break the balance.
    EXPECT_NEAR(forwardSum, backwardSum, 1e-2 * magnitude);
    // Some probabilities were dropped: the output is not the undropped attention's.
    EXPECT_GT(worstError(first, operands.reference({}, false).o), 0.05);

    // The same plan runs again with unchanged seed and offset, so the output is compared for exact
    // equality and no tolerance is needed.
    forwardPlan.run();
    EXPECT_EQ(hostValues(forwardPlan.getOutputs().at("y")), first);
    const std::vector<int64_t> otherSeed{99};
    // The seed is overwritten in place on the device; 8 bytes are its single INT64 element. The
    // plan is not stamped again, so the next run can differ only if the seed is read from the
    // tensor at run time.
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(seed).getMemPtr<void>(), otherSeed.data(), 8, cudaMemcpyHostToDevice), cudaSuccess);
    forwardPlan.run();
    EXPECT_NE(hostValues(forwardPlan.getOutputs().at("y")), first);
}

/// ALiBi adds slope_h x (j - i) to the causal scores: with 4 heads the slopes are 2^-2, 2^-4, 2^-6 and
/// 2^-8; with 3, 2^-4 and 2^-8 for the first two and 2^-2 for the third.
TEST(StampedAttentionStages, AlibiBiasesTheScoresByDistanceForwardAndBackward) {
    // The slopes are listed in head order. Three heads, not being a power of two, show that the
    // extra head takes its slope from a separate sequence and not from the continued first one.
    const struct {
        uint64_t heads;
        std::vector<double> slopes;
    } cases[] = {{4, {0.25, 0.0625, 0.015625, 0.00390625}}, {3, {0.0625, 0.00390625, 0.25}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.heads);
        // Equal lengths of 7 for queries and keys fit the causal mask and give distances from 0 to
        // 6.
        const Shape shape{1, c.heads, c.heads, 7, 7, 8, false};
        const Operands operands(shape, DataType::FP16, 37);
        // The causal mask is requested together with ALiBi, and the reference below likewise gets
        // both the mask and the bias.
        AttentionOptions options = optionsFor(shape, true);
        options.use_alibi_mask = true;
        const PhysicalOutputs forward =
            Expression::outputs({{"y", Expression::scaledDotProductAttention(Expression::input("q"), Expression::input("k"),
                                                                              Expression::input("v"), options)}})
                .physicalOutputs();
        std::mt19937 random(41);
        std::vector<double> dys;
        const Tensor dy = randomTensor(DataType::FP16, shape.q(), random, dys);
        FusedEquation::TensorMap backwardInputs = operands.inputs();
        backwardInputs.emplace("dy", dy);
        Stream stream(0);
        StampedExecutionPlan forwardPlan = FusedEquation::compile(forward, 0).stamp(operands.inputs(), stream);
        // The bias has no tensor of its own, so the backward needs no input beyond q, k, v and dy;
        // the options carried by the graph make it account for the bias.
        StampedExecutionPlan backwardPlan =
            FusedEquation::compile(buildBackwardOutputs(forward, {}, std::string("dy"), dimsOf(shape), false), 0)
                .stampForImmediateCrossPlanBackwardLinking(backwardInputs, stream);
        backwardPlan.linkAttentionBackwardStatesFrom(forwardPlan);
        forwardPlan.run();
        backwardPlan.run();

        // The views are spelled out because Operands::reference takes no score bias.
        const View qv{&operands.qs, 1, c.heads, 7, 8, false}, kv{&operands.ks, 1, c.heads, 7, 8, false},
            vv{&operands.vs, 1, c.heads, 7, 8, false};
        // Under the causal mask j is at most i, so the bias is zero on the diagonal and negative
        // before it. For the first of 4 heads, query 5 and key 2 it is 0.25 * (2 - 5) = -0.75.
        // Both indices are converted to double first, as their unsigned difference would wrap.
        const Reference expected = referenceAttention(qv, kv, vv, dys, 1.0 / std::sqrt(8.0), true, [&](uint64_t h, uint64_t i, uint64_t j) {
            return c.slopes[h] * (static_cast<double>(j) - static_cast<double>(i));
        });
        EXPECT_LT(worstError(hostValues(forwardPlan.getOutputs().at("y")), expected.o), tolerance(DataType::FP16));
        // The bias changes the probabilities and through them all three gradients, so a backward
        // that ignored it would fail here even with a correct forward output.
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("q_grad")), expected.dq), tolerance(DataType::FP16));
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("k_grad")), expected.dk), tolerance(DataType::FP16));
        EXPECT_LT(worstError(hostValues(backwardPlan.getOutputs().at("v_grad")), expected.dv), tolerance(DataType::FP16));
        // The bias matters: without it the output differs.
        EXPECT_GT(worstError(hostValues(forwardPlan.getOutputs().at("y")), operands.reference({}, true).o), 0.01);
    }
}

}  // namespace
