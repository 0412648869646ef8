// The two attention layers' builders: defaults, parameters and ports, the ordered configuration
// rules, the set-once setters, the uniform row partition and the dropout offset state.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/DeviceTensors.h"
#include "Support/NetworkInputs.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Vexa::Attention;
using Vexa::Network;
using Vexa::ScaledDotProductAttention;
using Vexa::Tensor;
using VexaImplementation::AttentionMaskKind;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

// Defaults to fp16, one of the two types both layers accept without extra inputs; tests name
// another type when the type itself matters.
Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type = DataType::FP16) {
    return VexaTest::networkInput(network, name, std::move(dims), type);
}

/// Query [8, 64], key and value [7, 32] in fp16, 8 heads.
struct AttentionFixture {
    // Must stay first: q and kv are created in it, and members are initialised in declaration
    // order.
    Network network;
    Tensor q = input(network, "q", {8, 64});
    Tensor kv = input(network, "kv", {7, 32});
    // Returns a fresh builder on each call, with inputs and head count already set. As setters may
    // run only once, a test that needs other inputs or heads has to start from an empty builder.
    Attention::Builder builder() {
        Attention::Builder b;
        b.network(network).queryInput(q).keyInput(kv).valueInput(kv).numHeads(8);
        return b;
    }
};

// Keeps the layer's parameter order, which the grouped-heads expectation relies on.
std::vector<std::vector<uint64_t>> shapesOf(const Attention &layer) {
    std::vector<std::vector<uint64_t>> shapes;
    for (const auto &parameter : layer.getParameters())
        shapes.push_back(parameter->getShape().value());
    return shapes;
}

}  // namespace

TEST(AttentionConfiguration, DefaultsGroupedHeadsAndParameterShapes) {
    AttentionFixture f;
    const Attention plain = f.builder().build();
    // 64 query features over 8 heads give a head size of 8. The value size follows it, key/value
    // heads equal the query heads, and the output takes the query's 64 features.
    EXPECT_EQ(plain.settings().headDim, 8u);
    EXPECT_EQ(plain.settings().valueDim, 8u);
    EXPECT_EQ(plain.settings().numKeyValueHeads, 8u);
    EXPECT_EQ(plain.settings().outputFeatures, 64u);
    EXPECT_EQ(plain.settings().outputDropoutSeed, 0);
    // Query, key, value and output projection weights; biases would add four more.
    EXPECT_EQ(plain.getParameters().size(), 4u);
    EXPECT_EQ(plain.getLayerType(), "Attention");
    EXPECT_EQ(plain.getOutput("feature_output").getDimensions(), (std::vector<uint64_t>{8, 64}));

    const Attention grouped = f.builder().numKeyValueHeads(2).headDim(8).valueDim(16).outputFeatures(48).hasBias(true).build();
    // With 2 key/value heads, the query projects 64 to 8 * 8 = 64, the key 32 to 2 * 8 = 16 and
    // the value 32 to 2 * 16 = 32. The output projection takes 8 * 16 = 128 to 48. The four biases
    // follow in the same order, each as long as its projection's output.
    EXPECT_EQ(shapesOf(grouped), (std::vector<std::vector<uint64_t>>{{64, 64}, {32, 16}, {32, 32}, {128, 48}, {64}, {16}, {32}, {48}}));

    const Attention dropped = f.builder().outputDropoutProbability(0.1f).build();
    EXPECT_GE(dropped.settings().outputDropoutSeed, 0) << "a drawn seed is a non-negative 63-bit value";

    // The switch is flipped on the clone and read from the original, so the test fails if clone()
    // gives the copy its own flag.
    const auto copy = std::dynamic_pointer_cast<Attention>(dropped.clone());
    copy->setTrainingDropoutEnabled(false);
    EXPECT_FALSE(dropped.isTrainingDropoutEnabled()) << "copies share one training-dropout switch";
}

// Each case breaks the fixture's valid setup and compares the whole message, so both the wording
// and which rule reports first are fixed here.
TEST(AttentionConfiguration, RuleViolationsNameTheFirstBrokenRule) {
    struct Case {
        const char *expected;
        // Receives the prefilled builder and may add settings or replace it entirely; the fixture
        // lets it create more inputs in the same network.
        std::function<void(AttentionFixture &, Attention::Builder &)> configure;
    };
    // Most cases miss a rule narrowly. 8 heads are no multiple of 3, and a dropout of 1 lies just
    // outside the half-open range. A bias of [2, 1, 1] has a first dimension that is neither 1 nor
    // 8, and a residual of [8, 32] does not match the [8, 64] output.
    const std::vector<Case> cases = {
        {"Attention default headDim requires query input features divisible by numHeads.",
         [](auto &f, auto &b) {
             // The head count is already set on the prefilled builder, so it is rebuilt with 6
             // heads: 64 / 6 leaves a remainder of 4.
             b = Attention::Builder();
             b.network(f.network).queryInput(f.q).keyInput(f.kv).valueInput(f.kv).numHeads(6);
         }},
        {"Attention numHeads must be a multiple of numKeyValueHeads for MHA/GQA/MQA.",
         [](auto &, auto &b) { b.numKeyValueHeads(3); }},
        {"Attention query input dtype must be fp16 or bf16 for the current training path. Got fp32.",
         [](auto &f, auto &b) {
             // One fp32 tensor serves as query, key and value, so the operands agree with each
             // other and the type itself is what gets refused.
             const Tensor x = input(f.network, "x32", {8, 64}, DataType::FP32);
             b = Attention::Builder();
             b.network(f.network).queryInput(x).keyInput(x).valueInput(x).numHeads(8);
         }},
        {"Attention requires query/key/value inputs, projection weights, and attention output storage to use the same "
         "FP16 or BF16 dtype for the current execution path. Vexa will not insert hidden conversions between attention "
         "operands. input=fp16, weights=bf16, output=fp16.",
         [](auto &, auto &b) { b.weightsDataType(DataType::BF16); }},
        {"Attention ALiBi cannot currently be combined with bottom-right/decode masks in cuDNN SDPA.",
         [](auto &, auto &b) { b.useAlibiMask(true).maskKind(AttentionMaskKind::SlidingWindowBottomRight); }},
        {"Attention ALiBi requires diagonalRightBound == 0 because cuDNN rejects ALiBi with positive right bounds.",
         [](auto &, auto &b) { b.useAlibiMask(true).maskKind(AttentionMaskKind::SlidingWindow).diagonalRightBound(2); }},
        {"Attention sdpaDropoutProbability must be finite and in [0, 1).", [](auto &, auto &b) { b.dropoutProbability(1.0f); }},
        {"Attention sdpaDropoutOffset must be non-negative when SDPA dropout is enabled.",
         [](auto &, auto &b) { b.sdpaDropout(0.1f, 1, -1); }},
        {"Attention ropeInPlace requires useRope to be enabled.", [](auto &, auto &b) { b.ropeInPlace(true); }},
        {"Attention attentionScale must be finite and positive.", [](auto &, auto &b) { b.attentionScale(std::nan("")); }},
        {"Attention scoreBiasInput dimensions must be [1|num_heads, 1|query_sequence, 1|key_value_sequence] at the API "
         "level.",
         [](auto &f, auto &b) { b.scoreBiasInput(input(f.network, "bias", {2, 1, 1}, DataType::FP32)); }},
        {"Attention residualInput shape must match the feature output shape.",
         [](auto &f, auto &b) { b.residualInput(input(f.network, "r", {8, 32})); }},
        {"Attention epilogue_inputs were provided without an epilogue expression.",
         [](auto &f, auto &b) { b.epilogueInput("scale", input(f.network, "s", {8, 64})); }},
        {"Attention residualInput/outputDropoutProbability cannot currently be combined with a custom epilogue; use the "
         "first-class residual/output-dropout path or the custom epilogue, not both.",
         [](auto &, auto &b) {
             // The epilogue alone would keep the output shape; it is the pairing with output
             // dropout that is rejected.
             b.outputDropoutProbability(0.2f).epilogue(Expression::input("__attention_epilogue_input") * 2.0);
         }},
    };
    for (const Case &c : cases) {
        // A new network and builder per case, because cases add inputs and setters cannot be
        // repeated.
        AttentionFixture f;
        Attention::Builder b = f.builder();
        c.configure(f, b);
        // If nothing is thrown, thrownText returns a placeholder text, so a case that builds by
        // mistake fails as well.
        EXPECT_EQ(thrownText([&] { b.build(); }), c.expected);
    }

    // The accepted neighbours of some of those rules.
    AttentionFixture f;
    // One key/value head divides any head count, and ALiBi is accepted with a causal mask, unlike
    // the bottom-right kind above.
    EXPECT_NO_THROW(f.builder().numKeyValueHeads(1).useAlibiMask(true).causal(true).build());
    EXPECT_NO_THROW(f.builder().maskKind(AttentionMaskKind::CausalBottomRight).sdpaDropoutProbability(0.0f).build());
    // Each bias dimension may be full or 1 on its own: all 8 heads, one broadcast query position,
    // all 7 key positions.
    EXPECT_NO_THROW(f.builder().scoreBiasInput(input(f.network, "b817", {8, 1, 7}, DataType::FP32)).build());
}

// Covers setters that fill more than one field: a conflict shows up at the setter call itself,
// before any build.
TEST(AttentionConfiguration, SettersAreSetOnceAndRopeNeverOverrulesAnExplicitNo) {
    AttentionFixture f;
    // Expects the failed check to quote the given condition. The call runs a second time only when
    // the expectation fails, to print its text; each call makes its own builder, so it can be
    // repeated.
    const auto failedCheck = [](const std::function<void()> &call, const std::string &condition) {
        EXPECT_TRUE(VexaTest::isFailedCheck(thrownText(call), condition)) << thrownText(call);
    };
    // causal(true) already stores a mask kind, so naming one afterwards counts as a second set,
    // even with the same value.
    failedCheck([&] { Attention::Builder().causal(true).maskKind(AttentionMaskKind::Causal); }, "!this->_maskKind.has_value()");
    failedCheck([&] { Attention::Builder().ropeOptions({}).useRope(true); }, "!this->_useRope.has_value()");
    // A position offset switches rope on by itself, which collides with the explicit false instead
    // of silently replacing it.
    failedCheck([&] { Attention::Builder().useRope(false).ropePositionOffset(3); }, "!this->_useRope.has_value()");
    failedCheck([&] { Attention::Builder().useRope(false).queryRopePositionOffset(3); }, "!this->_useRope.has_value()");
    // Once ropeOptions has switched rope on, the separate query and key offsets leave that field
    // alone and can follow.
    EXPECT_NO_THROW(Attention::Builder().ropeOptions({}).queryRopePositionOffset(2).keyRopePositionOffset(1));

    // The name is checked in epilogueInput, so neither a network nor build() is needed to see the
    // refusal.
    const auto refused = [&](const std::string &name) {
        return thrownText([&] { Attention::Builder().epilogueInput(name, f.q); });
    };
    EXPECT_EQ(refused("query_bias"), "Attention epilogue auxiliary input name is reserved: query_bias.");
    // The prefix is kept for built-in inputs such as "__attention_epilogue_input".
    EXPECT_EQ(refused("__x"), "Attention epilogue auxiliary input names cannot start with __: __x.");
    EXPECT_EQ(refused(""), "Attention epilogue auxiliary input name cannot be empty.");

    const Expression primary = Expression::input("__attention_epilogue_input");
    // The extra input has the [8, 64] shape of the output, and the name in the expression matches
    // the one registered.
    EXPECT_NO_THROW(f.builder().epilogueInput("s", f.q).epilogue(primary + Expression::input("s")).build());
    // [64, 8] holds as many elements as [8, 64], but a reshape is still refused, and already in
    // the setter.
    EXPECT_EQ(thrownText([&] { Attention::Builder().epilogue(primary.reshape({64, 8})); }),
              "Attention epilogue must preserve the output projection shape; shape-changing operations are not supported.");
}

// The short dropout setters reach the SDPA ones, so a builder that overrides an SDPA setter sees
// every way of setting it; the values still land in the layer, each setting still once.
TEST(AttentionConfiguration, DropoutSettersForwardToTheOverridableSdpaSetters) {
    // Each override logs its argument and then calls the base version by its qualified name, which
    // stores the value without dispatching back to the override.
    struct Recording : Attention::Builder {
        std::vector<std::string> calls;
        Attention::Builder &sdpaDropoutProbability(float probability) override {
            // to_string prints a float with six decimals, hence "0.250000" in the expected log.
            calls.push_back("probability " + std::to_string(probability));
            return Attention::Builder::sdpaDropoutProbability(probability);
        }
        Attention::Builder &sdpaDropoutSeed(int64_t seed) override {
            calls.push_back("seed " + std::to_string(seed));
            return Attention::Builder::sdpaDropoutSeed(seed);
        }
        Attention::Builder &sdpaDropoutOffset(int64_t offset) override {
            calls.push_back("offset " + std::to_string(offset));
            return Attention::Builder::sdpaDropoutOffset(offset);
        }
    };
    AttentionFixture f;
    // One builder takes the combined setter, the other the three single ones. The second is never
    // built, so it gets no inputs.
    Recording one, each;
    one.network(f.network).queryInput(f.q).keyInput(f.kv).valueInput(f.kv).numHeads(8);
    one.dropout(0.25f, 5, 7);
    each.dropoutProbability(0.5f).dropoutSeed(3).dropoutOffset(2);
    // The order matters too: the combined setter forwards probability, seed and offset in that
    // sequence.
    EXPECT_EQ(one.calls, (std::vector<std::string>{"probability 0.250000", "seed 5", "offset 7"}));
    EXPECT_EQ(each.calls, (std::vector<std::string>{"probability 0.500000", "seed 3", "offset 2"}));
    // The layer is kept: its settings live in it.
    const auto built = one.build();
    const Attention::Settings &settings = built.settings();
    EXPECT_EQ(settings.sdpaDropoutProbability, 0.25f);
    EXPECT_EQ(settings.sdpaDropoutSeed, 5);
    EXPECT_EQ(settings.sdpaDropoutOffset, 7);
    // dropoutSeed(3) has already filled the SDPA seed, so setting it directly is a second set and
    // trips the check.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { each.sdpaDropoutSeed(4); }), "Vexa check failed: "));
}

// A ragged query brings two tensors, its values and its row offsets; the offsets become a port of
// their own, and the output is ragged as well.
TEST(AttentionConfiguration, RaggedQueryAddsItsRowPartitionPort) {
    AttentionFixture f;
    const Tensor values = input(f.network, "values", {20, 64});
    // Four offsets bound three rows, one more offset than there are rows.
    const Tensor offsets = input(f.network, "offsets", {4}, DataType::UINT32);
    const Attention layer = Attention::Builder()
                                .network(f.network)
                                .queryInput(Vexa::RaggedTensor(values, offsets))
                                .keyInput(f.kv)
                                .valueInput(f.kv)
                                .numHeads(8)
                                .build();
    // The partition port comes after the three regular inputs, so their positions stay the same as
    // for a dense query.
    EXPECT_EQ(layer.getInputNames(), (std::vector<std::string>{"query_input", "key_input", "value_input", "query_row_partition"}));
    ASSERT_TRUE(layer.getRaggedOutput().has_value());
    // The ragged output wraps the layer's ordinary feature output rather than a separate tensor.
    EXPECT_EQ(layer.getRaggedOutput()->getValues().getOriginalId(), layer.getOutput("feature_output").getOriginalId());
}

// The partition holds batch + 1 offsets, each a multiple of the sequence length, and the last one
// equals batch * sequence.
TEST(AttentionConfiguration, UniformRowPartitionCoversEqualRows) {
    VexaImplementation::Stream stream(0);
    const auto partition = [&](DataType type, uint64_t batch, uint64_t sequence) {
        return Attention::uniformRowPartition(VexaTest::gpu0(), type, batch, sequence, stream);
    };
    // Three rows of five need four offsets, from 0 to 15.
    EXPECT_EQ(VexaTest::readTensor<uint32_t>(partition(DataType::UINT32, 3, 5)), (std::vector<uint32_t>{0, 5, 10, 15}));
    // 65536 * 65536 is 2^32, one more than a 32-bit offset can hold: it is accepted as UINT64 here
    // and refused as UINT32 below.
    EXPECT_EQ(VexaTest::readTensor<uint64_t>(partition(DataType::UINT64, 65536, 65536)).back(), uint64_t{1} << 32);
    // The batch is zero as well, so this also shows that the type is checked before the sizes.
    EXPECT_EQ(thrownText([&] { partition(DataType::INT32, 0, 5); }),
              "Attention uniform row partition dtype must be UINT32 or UINT64.");
    EXPECT_EQ(thrownText([&] { partition(DataType::UINT32, 0, 5); }),
              "Attention uniform row partition requires non-zero batch and sequence length.");
    EXPECT_EQ(thrownText([&] { partition(DataType::UINT32, 65536, 65536); }),
              "Attention uniform UINT32 row partition exceeds representable capacity.");
}

TEST(AttentionConfiguration, DropoutOffsetAdvancesByTheScoresOfOneRun) {
    // One score per batch entry, head, query position and key position: 2 * 8 * 128 * 128 =
    // 262144. An empty batch has no scores and does not advance.
    EXPECT_EQ(Vexa::AttentionDropoutRuntimeState::offsetAdvance("Attention", 2, 8, 128, 128), 262144);
    EXPECT_EQ(Vexa::AttentionDropoutRuntimeState::offsetAdvance("Attention", 0, 8, 128, 128), 0);

    VexaImplementation::Stream stream(0);
    // Seed 7, starting offset 5, and the advance computed above.
    Vexa::AttentionDropoutRuntimeState state("Attention", 7, 5, 262144);
    // The device buffer has to exist before prepareRun writes the seed and offset into it.
    state.ensureBuffer(VexaTest::gpu0());
    state.prepareRun(stream);
    // The first run uses the starting offset unchanged; the advance only shows in the second run,
    // so consecutive runs draw from separate ranges.
    EXPECT_EQ(VexaTest::readTensor<int64_t>(state.seedBinding().tensor), (std::vector<int64_t>{7, 5}));
    state.prepareRun(stream);
    EXPECT_EQ(VexaTest::readTensor<int64_t>(state.seedBinding().tensor), (std::vector<int64_t>{7, 5 + 262144}));

    const int64_t max = std::numeric_limits<int64_t>::max();
    // The first run moves the offset from max - 15 to max - 5. The second would need max + 5, so
    // it is refused before anything overflows, and the offset stays at max - 5.
    Vexa::AttentionDropoutRuntimeState late("Attention", 1, max - 15, 10);
    late.ensureBuffer(VexaTest::gpu0());
    EXPECT_NO_THROW(late.prepareRun(stream));
    EXPECT_EQ(thrownText([&] { late.prepareRun(stream); }),
              "Attention automatic dropout offset advance would exceed int64_t range.");
    EXPECT_EQ(late.offset(), max - 5) << "a refused advance keeps the offset";
}

// Runs accepted and rejected input combinations through build(); the shapes are [heads, sequence,
// head size], without a batch dimension.
TEST(ScaledDotProductAttentionConfiguration, SupportMatrix) {
    struct Case {
        const char *what;
        std::function<void(Network &, ScaledDotProductAttention::Builder &)> configure;
        std::string expected;  // empty: accepted
    };
    // Key and value share one shape, so a case only states what differs between the query and
    // them.
    const auto qkv = [](Network &n, ScaledDotProductAttention::Builder &b, std::vector<uint64_t> q,
                        std::vector<uint64_t> kv, DataType type = DataType::FP16) {
        b.queryInput(input(n, "q", q, type)).keyInput(input(n, "k", kv, type)).valueInput(input(n, "v", kv, type));
    };
    // Supplies the eight fp32 scaling inputs, each a single element, that FP8 operands need. The
    // order of the arguments is fixed by the setter.
    const auto fp8 = [](Network &n, ScaledDotProductAttention::Builder &b) {
        std::vector<Tensor> s;
        for (int i = 0; i < 8; ++i)
            s.push_back(input(n, "s" + std::to_string(i), {1, 1, 1, 1}, DataType::FP32));
        b.fp8ForwardScalingInputs(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    };
    // Where a case breaks two rules, the expected text fixes the order: rank 4 with fp32 reports
    // the rank. The FP8 head sizes probe both limits: 64 and 128 pass, 72 is no multiple of 16,
    // and 256 is one but exceeds 128.
    const std::vector<Case> cases = {
        {"grouped heads", [&](auto &n, auto &b) { qkv(n, b, {8, 5, 16}, {2, 7, 16}); }, ""},
        {"heads not a multiple", [&](auto &n, auto &b) { qkv(n, b, {6, 5, 16}, {4, 7, 16}); },
         "ScaledDotProductAttention query head count must be a multiple of key/value head count for MHA/GQA/MQA."},
        {"rank 4 before dtype", [&](auto &n, auto &b) { qkv(n, b, {1, 6, 5, 16}, {1, 4, 7, 16}, DataType::FP32); },
         "ScaledDotProductAttention query tensor must have rank 3 at the API level."},
        {"fp32", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 16}, {2, 5, 16}, DataType::FP32); },
         "ScaledDotProductAttention query/key/value dtype must be fp16 or bf16 for training, or fp8 with "
         "fp8ForwardScalingInputs() for experimental forward-only SDPA. Got fp32."},
        {"bias broadcast", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 16}, {2, 7, 16}); b.biasInput(input(n, "b", {1, 1, 7}, DataType::FP32)); }, ""},
        {"bf16 bias", [&](auto &n, auto &b) {
             // The bias has the operands' bf16 type and is still refused, because it is compared
             // with the compute type, which is fp32 here.
             qkv(n, b, {2, 5, 16}, {2, 7, 16}, DataType::BF16);
             b.biasInput(input(n, "b", {2, 5, 1}, DataType::BF16));
         },
         "ScaledDotProductAttention additive bias dtype must match attention computeDataType for the current cuDNN "
         "wrapper contract: computeDataType is fp32, the bias is bf16."},
        {"NaN dropout", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 16}, {2, 5, 16}); b.dropoutProbability(std::nanf("")); },
         "ScaledDotProductAttention dropoutProbability must be finite and in [0, 1)."},
        {"ALiBi bottom-right", [&](auto &n, auto &b) {
             // The same restriction as in the Attention layer, reported under this layer's name.
             qkv(n, b, {2, 5, 16}, {2, 5, 16});
             b.useAlibiMask(true).maskKind(AttentionMaskKind::CausalBottomRight);
         },
         "ScaledDotProductAttention ALiBi cannot currently be combined with bottom-right/decode masks in cuDNN SDPA."},
        {"zero scale", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 16}, {2, 5, 16}); b.attentionScale(0.0); },
         "ScaledDotProductAttention attentionScale must be finite and positive."},
        {"one sequence-lengths input", [&](auto &n, auto &b) {
             // Only the query lengths are given; the key/value lengths must come with them, or the
             // shared setter must be used instead.
             qkv(n, b, {2, 5, 16}, {2, 5, 16});
             b.querySequenceLengthsInput(input(n, "ql", {1}, DataType::INT32));
         },
         "ScaledDotProductAttention requires both querySequenceLengthsInput and keyValueSequenceLengthsInput, or "
         "sequenceLengthsInput()."},
        {"FP8 head dim 64", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 64}, {2, 5, 64}, DataType::FP8_E4M3); fp8(n, b); }, ""},
        {"FP8 head dim 128", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 128}, {2, 5, 128}, DataType::FP8_E4M3); fp8(n, b); }, ""},
        {"FP8 head dim 72", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 72}, {2, 5, 72}, DataType::FP8_E4M3); fp8(n, b); },
         "ScaledDotProductAttention experimental FP8 forward requires query/key and value head_dim to be multiples of "
         "16 and <= 128."},
        {"FP8 head dim 256", [&](auto &n, auto &b) { qkv(n, b, {2, 5, 256}, {2, 5, 256}, DataType::FP8_E4M3); fp8(n, b); },
         "ScaledDotProductAttention experimental FP8 forward requires query/key and value head_dim to be multiples of "
         "16 and <= 128."},
        {"FP8 decode", [&](auto &n, auto &b) { qkv(n, b, {2, 1, 64}, {2, 4, 64}, DataType::FP8_E5M2); fp8(n, b); },
         "ScaledDotProductAttention experimental FP8 forward does not support decode-style Sq=1, Skv>1 shapes on the "
         "validated cuDNN surface."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases reuse input names such as "q" and "k", so each gets its own network.
        Network network;
        ScaledDotProductAttention::Builder b;
        b.network(network);
        c.configure(network, b);
        // An empty expectation means accepted, which is compared with the text thrownText returns
        // when nothing is thrown.
        EXPECT_EQ(thrownText([&] { b.build(); }), c.expected.empty() ? "<no exception>" : c.expected);
    }
}

// The layout is not set in either half: it follows from whether the query is dense or ragged.
TEST(ScaledDotProductAttentionConfiguration, LayoutDefaultsAndOutputShape) {
    Network network;
    // selfInput feeds one tensor to query, key and value. In the dense default layout, [2, 5, 16]
    // is 2 heads, 5 positions and head size 16.
    const ScaledDotProductAttention dense = ScaledDotProductAttention::Builder()
                                                .network(network)
                                                .selfInput(input(network, "x", {2, 5, 16}))
                                                .build();
    EXPECT_EQ(dense.settings().layout, VexaImplementation::AttentionTensorLayout::BHSD);
    EXPECT_EQ(dense.getOutput("output").getDimensions(), (std::vector<uint64_t>{2, 5, 16}));

    // With a ragged query the sequence comes first: 20 packed positions, 2 heads, head size 16,
    // split into three rows by four offsets. The key and value follow the same order, with 7
    // positions.
    const Vexa::RaggedTensor ragged(input(network, "values", {20, 2, 16}), input(network, "offsets", {4}, DataType::UINT32));
    const ScaledDotProductAttention packed = ScaledDotProductAttention::Builder()
                                                 .network(network)
                                                 .queryInput(ragged)
                                                 .keyInput(input(network, "k", {7, 2, 16}))
                                                 .valueInput(input(network, "v", {7, 2, 16}))
                                                 .build();
    EXPECT_EQ(packed.settings().layout, VexaImplementation::AttentionTensorLayout::BSHD);
    // The offsets become a fourth port after the regular three.
    EXPECT_EQ(packed.getInputNames(), (std::vector<std::string>{"query", "key", "value", "query_ragged_offsets"}));
    // The output keeps the packed query shape, with 20 positions and not the key's 7.
    EXPECT_EQ(packed.getOutput("output").getDimensions(), (std::vector<uint64_t>{20, 2, 16}));
}
