// Embedding lookup stages stamp, run and match a host gather (with and without a padding index and
// with a fused epilogue); the in-place rotary stage handler reshapes its inputs to the compiled dims,
// publishes the rotated inputs themselves and refuses what it cannot rotate; queries and keys rotated
// in place over their matmuls end to end.
#include "Expression/DedicatedStageStamping/DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/FusedEquation/EmbeddingStageStamping.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedEmbeddingLookup.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedInPlaceRope.h"

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

// The copy length comes from `values`, not from `dims`, so the product of `dims` must equal
// `values.size()`: dims {2, 3} with six ids copies 24 bytes. Fewer values would leave the tail of
// the tensor unset, and more would write past its end.
Tensor indexTensor(std::vector<uint64_t> dims, const std::vector<uint32_t> &values) {
    Tensor tensor(VexaTest::gpu0(), TensorDescriptor(DataType::UINT32, std::move(dims)));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed copy is
    // recorded and the tensor is still returned.
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), 4 * values.size(), cudaMemcpyHostToDevice),
              cudaSuccess);
    return tensor;
}

size_t countKind(const StampedExecutionPlan &plan, StampedExecutionStageKind kind) {
    size_t count = 0;
    for (const auto &stage : plan.getStages()) count += stage.kind == kind;
    return count;
}

TEST(EmbeddingLookupStages, GatherRowsWithAndWithoutPaddingIndex) {
    constexpr uint64_t vocabulary = 10, width = 24;
    // Covers the first and last rows (0 and 9) of the ten-row table and repeats id 3, which is
    // also the padding index of the second round.
    const std::vector<uint32_t> ids{3, 0, 9, 3, 7, 1};
    for (const std::optional<unsigned long> padding : {std::optional<unsigned long>(), std::optional<unsigned long>(3)}) {
        for (const DataType dtype : {DataType::FP32, DataType::BF16}) {
            SCOPED_TRACE(padding.has_value() ? "padding 3" : "no padding");
            const FusedEquation equation = FusedEquation::compile(
                VexaTest::outputsOf({{"y", Expression::embeddingLookup(Expression::input("i"), Expression::input("w"),
                                                                       padding)}}),
                0);
            // The results are compared exactly, so the values are generated for `dtype`; entries
            // that BF16 had to round would no longer equal the host table.
            const std::vector<double> table = randomValues(vocabulary * width, 5, dtype);
            Stream stream(0);
            StampedExecutionPlan plan = equation.stamp(
                {{"i", indexTensor({2, 3}, ids)}, {"w", deviceValues(dtype, {vocabulary, width}, table)}}, stream);
            ASSERT_EQ(countKind(plan, StampedExecutionStageKind::EmbeddingLookup), 1u);
            plan.run();
            const Tensor &y = plan.getOutputs().at("y");
            // The index shape is kept and the row width is appended: {2, 3} becomes {2, 3, 24}.
            EXPECT_EQ(y.getDimensions(), (std::vector<uint64_t>{2, 3, width}));
            const std::vector<double> values = hostValues(y);
            // Tokens are walked in flattened order. Token 4 has id 7, so its element 2 is
            // values[98] and must equal table[170]. An empty `padding` compares unequal to every
            // id, so the zero branch applies only in the padding round, to tokens 0 and 3.
            for (size_t token = 0; token < ids.size(); ++token)
                for (uint64_t d = 0; d < width; ++d)
                    ASSERT_EQ(values[token * width + d],
                              padding == ids[token] ? 0.0 : table[ids[token] * width + d])
                        << token << "," << d;
        }
    }
}

// An element-wise consumer of the lookup becomes its epilogue when the compiler fuses it; either
// way the plan computes y = lookup * s + 1.
TEST(EmbeddingLookupStages, EpilogueOverAFurtherTensor) {
    constexpr uint64_t vocabulary = 6, width = 8, tokens = 5;
    const Expression lookup = Expression::embeddingLookup(Expression::input("i"), Expression::input("w"));
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", lookup * Expression::input("s") + 1.0}}), 0);
    // Tokens 1 and 2 read the same table row but have different rows in `scale`, so an epilogue
    // that indexed `s` by id instead of by token position would give wrong values.
    const std::vector<uint32_t> ids{5, 2, 2, 0, 4};
    const std::vector<double> table = randomValues(vocabulary * width, 8), scale = randomValues(tokens * width, 9);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"i", indexTensor({tokens}, ids)},
                                                {"w", deviceValues(DataType::FP32, {vocabulary, width}, table)},
                                                {"s", deviceValues(DataType::FP32, {tokens, width}, scale)}},
                                               stream);
    EXPECT_EQ(countKind(plan, StampedExecutionStageKind::EmbeddingLookup), 1u);
    // Together with the count above, this proves that the multiply and the add run inside the
    // lookup stage, as no other stage exists to hold them.
    EXPECT_EQ(plan.getStages().size(), 1u);
    plan.run();
    const std::vector<double> values = hostValues(plan.getOutputs().at("y"));
    // The host reference is computed in double from FP32 operands, hence a tolerance instead of
    // the exact match used for the plain gather.
    for (uint64_t t = 0; t < tokens; ++t)
        for (uint64_t d = 0; d < width; ++d)
            ASSERT_NEAR(values[t * width + d], table[ids[t] * width + d] * scale[t * width + d] + 1.0, 1e-6);
}

TEST(EmbeddingLookupStages, Refusals) {
    // The index, table and output shapes agree with each other, which leaves the null payload as
    // the reason for the refusal.
    EXPECT_EQ(thrownText([] {
                  StampedEmbeddingLookup(nullptr, indexTensor({1}, {0}), VexaTest::gpuTensor(DataType::FP32, {2, 4}),
                                         VexaTest::gpuTensor(DataType::FP32, {1, 4}), Stream(0), {});
              }),
              "StampedEmbeddingLookup constructed with null compiled payload.");
}

/// A stamping context over an empty compiled equation, for driving one handler.
struct HandlerFixture {
    // Members are initialised in declaration order, so `equation` and `compiled` must stay above
    // `context`, whose initialiser uses both. The equation itself has nothing to do with rotation.
    FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + 1.0}}), 0);
    CompiledOutputs compiled;
    StampingContext context{equation, compiled, Stream(0)};
};

// Builds a compiled in-place rotation stage with one target per entry of `dims`, each rotating its
// whole last dimension along sequence axis 1. Every entry must be non-empty because `back()` is
// read. `outputs` is independent of the number of targets, and neither is checked here against the
// arguments a test later passes.
CompiledExecutionStage ropeStage(std::vector<std::vector<uint64_t>> dims, DataType dtype, size_t outputs) {
    auto plan = std::make_shared<CompiledInPlaceRope>();
    for (auto &d : dims) {
        CompiledInPlaceRopeTarget target;
        // Read before the push, so targets take input slots 0, 1, ... in the order of `dims`.
        target.inputSlot = static_cast<uint32_t>(plan->targets.size());
        target.reshapeDims = d;
        target.options.sequence_axis = 1;
        target.options.rotary_dim = d.back();
        target.outputDType = dtype;
        plan->targets.push_back(target);
    }
    CompiledExecutionStage stage(plan, {}, {}, {});
    // Outputs get the ids 100, 101, ..., which are the keys the tests use to find the published
    // tensors in `context.values` and their stages in `context.producers`.
    for (size_t j = 0; j < outputs; ++j)
        stage.outputs.push_back({"", kNoExprNode, static_cast<uint32_t>(100 + j), 0});
    return stage;
}

TEST(InPlaceRopeStageStamping, ReshapesPublishesTheInputsAndRotatesLikeTheStage) {
    HandlerFixture fixture;
    const std::vector<uint64_t> dims{1, 2, 3, 8};
    const CompiledExecutionStage stage = ropeStage({dims, dims}, DataType::FP32, 2);
    // 48 elements fit both {1, 2, 3, 8} and the flat {6, 8}, so reshaping q needs no change of
    // data.
    const std::vector<double> qs = randomValues(48, 1), ks = randomValues(48, 2);
    // q arrives flat as [6, 8]: it is reshaped to the compiled dims.
    std::vector<RuntimeInput> arguments{deviceValues(DataType::FP32, {6, 8}, qs), deviceValues(DataType::FP32, dims, ks)};
    // The first work count, 7, is expected back as the record's logical flop count.
    stampInPlaceRopeStage(fixture.context, stage, arguments, {}, StageWorkCounts{7, std::nullopt, 9});
    ASSERT_EQ(fixture.context.stages.size(), 1u);
    const StampedExecutionStage &record = fixture.context.stages[0];
    EXPECT_EQ(record.kind, StampedExecutionStageKind::InPlaceRope);
    EXPECT_EQ(record.logical_flop_count, 7u);
    const Tensor q = std::get<Tensor>(fixture.context.values.at(100));
    EXPECT_EQ(q.getDimensions(), dims);
    // The same address shows that the output is the caller's own memory under new dims, not a
    // copy, so running the stage overwrites the argument.
    EXPECT_EQ(q.getMemPtr<void>(), std::get<Tensor>(arguments[0]).getMemPtr<void>());
    // Output 101 is the keys tensor; it names stage 0 as its producer because one stage rotates
    // both tensors.
    EXPECT_EQ(fixture.context.producers.at(101), 0u);

    // The same rotation by the stage itself over copies.
    const Tensor qCopy = deviceValues(DataType::FP32, dims, qs), kCopy = deviceValues(DataType::FP32, dims, ks);
    Stream stream(0);
    // Takes its options from the compiled targets so both sides rotate alike. It needs separate
    // buffers: over the same memory, the second run would rotate values that were already rotated.
    StampedInPlaceRope reference({stage.inPlaceRope->targets[0].options, stage.inPlaceRope->targets[1].options},
                                 {qCopy, kCopy}, stream);
    record.in_place_rope->run();
    reference.run();
    stream.synchronize();
    EXPECT_EQ(hostValues(q), hostValues(qCopy));
    EXPECT_EQ(hostValues(std::get<Tensor>(fixture.context.values.at(101))), hostValues(kCopy));
    // Without this check, two rotations that both did nothing would still agree with each other.
    EXPECT_NE(hostValues(q), qs);
}

TEST(InPlaceRopeStageStamping, Refusals) {
    HandlerFixture fixture;
    const std::vector<uint64_t> dims{1, 1, 2, 4};
    std::vector<RuntimeInput> one{deviceValues(DataType::FP32, dims, randomValues(8, 3))};
    // Two targets and two outputs meet a single argument.
    EXPECT_EQ(thrownText([&] { stampInPlaceRopeStage(fixture.context, ropeStage({dims, dims}, DataType::FP32, 2), one, {}, {}); }),
              "In-place RoPE stage input/output count mismatch.");
    EXPECT_EQ(thrownText([&] { stampInPlaceRopeStage(fixture.context, ropeStage({dims}, DataType::BF16, 1), one, {}, {}); }),
              "In-place RoPE tensor dtype mismatch.");
    std::vector<RuntimeInput> none;
    // Zero targets, outputs and arguments agree in count, so this case gets past the count check
    // and is refused by StampedInPlaceRope itself.
    EXPECT_EQ(thrownText([&] { stampInPlaceRopeStage(fixture.context, ropeStage({}, DataType::FP32, 0), none, {}, {}); }),
              "StampedInPlaceRope has no tensors.");
    Tensor wide = deviceValues(DataType::FP32, {1, 1, 2, 8}, randomValues(16, 4));
    // The view takes the first 4 of every 8 elements, so its second row starts at element 8, where
    // a dense tensor of these dims would have it at 4. Shape and dtype match the target, which
    // leaves the strides as the cause.
    std::vector<RuntimeInput> strided{wide.aliasView(dims, {16, 16, 8, 1}, 0)};
    EXPECT_EQ(thrownText([&] { stampInPlaceRopeStage(fixture.context, ropeStage({dims}, DataType::FP32, 1), strided, {}, {}); }),
              "In-place RoPE stage input 0 is a strided view; in-place rotation needs a dense tensor.");
    CompiledExecutionStage missing = ropeStage({dims}, DataType::FP32, 1);
    missing.inPlaceRope.reset();
    EXPECT_EQ(thrownText([&] { stampInPlaceRopeStage(fixture.context, missing, one, {}, {}); }),
              "In-place RoPE stage missing compiled payload.");
    // The context is shared by all the refusals above, so this shows that none of them left a
    // partly built stage behind.
    EXPECT_TRUE(fixture.context.stages.empty());
}

// Queries and keys rotated in place over their matmul outputs ahead of an attention: the plan holds
// one in-place rotation stage and computes what the same expression computes with the rotation fused
// (the in-place form not allowed).
TEST(InPlaceRopeStages, RotatingMatmulOutputsInPlaceMatchesTheFusedRotation) {
    constexpr uint64_t batch = 1, sequence = 4, heads = 2, headDim = 8, embedding = 16;
    // Builds the same attention for both rounds; only the permission to rotate in place differs.
    const auto outputsWith = [&](bool inPlace) {
        RotaryPositionEmbeddingOptions rope;
        rope.sequence_axis = 1;
        rope.head_dim_axis = 3;
        rope.rotary_dim = headDim;
        rope.allow_in_place_materialization = inPlace;
        const Expression x = Expression::input("x");
        // The [4, 16] matmul output is reshaped to {1, 4, 2, 8}, which puts the sequence on axis 1
        // and the head dimension on axis 3, as the rotary options and the BSHD layout expect. This
        // relies on heads * headDim being 16.
        const auto rotated = [&](const char *weights) {
            return Expression::matmul(x, Expression::input(weights))
                .reshape({batch, sequence, heads, headDim})
                .rotaryPositionEmbedding(rope);
        };
        AttentionOptions attention;
        attention.q_layout = attention.k_layout = attention.v_layout = attention.o_layout = AttentionTensorLayout::BSHD;
        return VexaTest::outputsOf(
            {{"o", Expression::scaledDotProductAttention(rotated("wq"), rotated("wk"), Expression::input("v"), attention)}});
    };
    // Host data is drawn once, outside the loop, and uploaded afresh for each plan, so both rounds
    // start from identical inputs.
    const std::vector<double> xs = randomValues(batch * sequence * embedding, 51, DataType::FP16);
    const std::vector<double> wq = randomValues(embedding * heads * headDim, 52, DataType::FP16, -0.5, 0.5);
    const std::vector<double> wk = randomValues(embedding * heads * headDim, 53, DataType::FP16, -0.5, 0.5);
    const std::vector<double> vs = randomValues(batch * sequence * heads * headDim, 54, DataType::FP16);
    std::vector<std::vector<double>> results;
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        const FusedEquation equation = FusedEquation::compile(outputsWith(inPlace), 0);
        Stream stream(0);
        StampedExecutionPlan plan = equation.stamp(
            {{"x", deviceValues(DataType::FP16, {batch * sequence, embedding}, xs)},
             {"wq", deviceValues(DataType::FP16, {embedding, heads * headDim}, wq)},
             {"wk", deviceValues(DataType::FP16, {embedding, heads * headDim}, wk)},
             {"v", deviceValues(DataType::FP16, {batch, sequence, heads, headDim}, vs)}},
            stream);
        size_t rotations = 0;
        for (const auto &stage : plan.getStages()) rotations += stage.kind == StampedExecutionStageKind::InPlaceRope;
        // Queries and keys share one stage, so two rotated tensors still count as 1.
        EXPECT_EQ(rotations, inPlace ? 1u : 0u);
        plan.run();
        results.push_back(hostValues(plan.getOutputs().at("o")));
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    // results[0] is the in-place round and results[1] the fused one. They are compared with a
    // tolerance because the FP16 computation may round differently along the two routes.
    for (size_t i = 0; i < results[0].size(); ++i)
        ASSERT_NEAR(results[0][i], results[1][i], 1e-2) << i;
}

}  // namespace
