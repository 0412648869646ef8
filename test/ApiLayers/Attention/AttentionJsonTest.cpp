// The attention layers' architecture JSON: round trips through the loaders and their refusals,
// including the builders' rules over loaded settings.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/NetworkInputs.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

using Vexa::Attention;
using Vexa::Network;
using Vexa::ScaledDotProductAttention;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

// FP16 is the default because most inputs here are features; the attention bias and the ragged
// offsets pass their own type.
Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type = DataType::FP16) {
    return VexaTest::networkInput(network, name, std::move(dims), type);
}

/// The network inputs of `source` rebuilt into `target`, then `j` loaded there (by `loader` when
/// given, else through the layer registry).
void loadInto(const Network &source, Network &target, const nlohmann::json &j,
              Vexa::TrainableLayer::Deserializer *loader = nullptr) {
    // The archive pointer stays null: these tests load from the JSON alone.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Inputs go in first, because the layer JSON refers to their tensors and those must already
    // exist in the target when it is loaded.
    for (const auto &layer : source.getLayers())
        if (std::dynamic_pointer_cast<Vexa::NetworkInput>(layer) != nullptr)
            Vexa::Layer::deserialize(noArchive, layer->architectureJson(), &target);
    // A direct loader skips the lookup by layer type, so JSON with a changed layer_type still
    // reaches the loader under test.
    if (loader != nullptr)
        loader(noArchive, j, &target);
    else
        Vexa::Layer::deserialize(noArchive, j, &target);
}

// Searches by dynamic type and gives null when no layer matches. If several match, the last one is
// returned, so callers load a single layer of type T into the network.
template <typename T>
std::shared_ptr<T> only(const Network &network) {
    std::shared_ptr<T> found;
    for (const auto &layer : network.getLayers())
        if (auto typed = std::dynamic_pointer_cast<T>(layer))
            found = typed;
    return found;
}

// Works on its own copy and removes layer_name and id at every depth, so two layers can be
// compared although they were created under different names and ids. Other keys stay, including
// those that hold tensor references.
nlohmann::json withoutIds(nlohmann::json j) {
    if (j.is_object()) {
        j.erase("layer_name");
        j.erase("id");
    }
    // Iterating a JSON object yields its values, so this one loop descends through objects and
    // arrays alike. Scalars skip it and are returned unchanged.
    if (j.is_structured())
        for (nlohmann::json &member : j)
            member = withoutIds(member);
    return j;
}

/// A causal attention with RoPE (length-scaled, distinct query and key origins), a residual and
/// biases over q [8, 64], kv [7, 32].
struct Source {
    // The network must be declared before the tensors, since members are initialized in
    // declaration order and the input calls below use it.
    Network network;
    Tensor q = input(network, "q", {8, 64});
    Tensor kv = input(network, "kv", {7, 32});
    Tensor residual = input(network, "r", {8, 64});
    // Sets just the inputs and head counts; the tests add masks, RoPE, bias or the residual
    // themselves. With 8 query heads and 2 key/value heads, four query heads share one key/value
    // head.
    Attention::Builder builder() {
        Attention::Builder b;
        b.network(network).queryInput(q).keyInput(kv).valueInput(kv).numHeads(8).numKeyValueHeads(2);
        return b;
    }
};

}  // namespace

// Covers two layers: one with the RoPE, bias, dropout and residual settings together, and one with
// an epilogue expression that takes an extra named input.
TEST(AttentionJson, RopeResidualAndEpilogueLayersRoundTrip) {
    Source s;
    // Non-default values are chosen so that a field dropped on the way through JSON shows up as a
    // difference after loading.
    VexaImplementation::RotaryPositionEmbeddingOptions rope;
    rope.scaling_kind = VexaImplementation::RotaryScalingKind::DynamicNtk;
    rope.scaling_factor = 2.0;
    rope.original_max_position_embeddings = 4096;
    rope.attention_factor = 0.5;
    rope.long_rope_short_factors = {1.0, 2.0};
    const Attention withRope = s.builder()
                                   .causal(true)
                                   .hasBias(true)
                                   .ropeOptions(rope)
                                   .queryRopePositionOffset(3)
                                   .keyRopePositionOffset(1)
                                   .residualInput(s.residual)
                                   .sdpaDropout(0.1f, 5, 7)
                                   .build();
    const nlohmann::json j = withRope.architectureJson();
    EXPECT_EQ(j.at("version"), "2.0.0");
    EXPECT_EQ(j.at("layer_type"), "attention");
    EXPECT_EQ(j.at("mask_kind"), "causal_top_left");
    EXPECT_EQ(j.at("rope_options").at("scaling_kind"), "dynamic_ntk");
    EXPECT_EQ(j.at("dropout_seed"), 5);
    EXPECT_EQ(j.at("dropout_offset"), 7);
    // A scale that was not set is written as an explicit null rather than as a number.
    EXPECT_TRUE(j.at("attention_scale").is_null());
    // Eight is four projections (query, key, value, output) with a weight and a bias each.
    EXPECT_EQ(j.at("parameters").size(), 8u);

    // The epilogue reads the layer's own value under this reserved name and multiplies it by the
    // extra input called "gate".
    const Expression primary = Expression::input("__attention_epilogue_input");
    const Attention withEpilogue =
        s.builder().epilogueInput("gate", s.residual).epilogue(primary * Expression::input("gate")).build();
    for (const Attention *layer : {&withRope, &withEpilogue}) {
        Network loaded;
        // No loader is passed, so this path also checks that the registry finds the attention
        // loader from the JSON.
        loadInto(s.network, loaded, layer->architectureJson());
        const auto rebuilt = only<Attention>(loaded);
        ASSERT_NE(rebuilt, nullptr);
        // Comparing JSON with JSON checks the settings as they are written out again, with the ids
        // removed because the rebuilt layer may get new ones.
        EXPECT_TRUE(withoutIds(rebuilt->architectureJson()) == withoutIds(layer->architectureJson()));
        // The output keeps its original tensor id through loading, unlike the layer's own id,
        // which the comparison above leaves out.
        EXPECT_EQ(rebuilt->getOutput("feature_output").getOriginalId(), layer->getOutput("feature_output").getOriginalId());
    }
}

// One offset of 4 is given for both sides and is stored inside rope_options. Each side must fall
// back to it when its own key is absent.
TEST(AttentionJson, EqualRopeOffsetsAreTheOptionsOffsetAndAbsentOnesDefaultToIt) {
    Source s;
    const nlohmann::json j = s.builder().ropePositionOffset(4).build().architectureJson();
    EXPECT_EQ(j.at("rope_options").at("position_offset"), 4);
    // Imitates JSON that lacks the per-side offsets and the scale. An absent scale must read like
    // a null one, as no value.
    nlohmann::json old = j;
    old.erase("rope_query_position_offset");
    old.erase("rope_key_position_offset");
    old.erase("attention_scale");
    Network loaded;
    loadInto(s.network, loaded, old);
    EXPECT_EQ(only<Attention>(loaded)->settings().queryRopePositionOffset, 4);
    EXPECT_EQ(only<Attention>(loaded)->settings().keyRopePositionOffset, 4);
    EXPECT_FALSE(only<Attention>(loaded)->settings().attentionScale.has_value());
}

// Each case changes one field of valid JSON and expects the full message, so a refusal for some
// other reason fails the test.
TEST(AttentionJson, LoaderRefusesWhatTheBuilderWouldNot) {
    Source s;
    // The residual is included so that erasing residual_input later leaves JSON that still asks
    // for one.
    const nlohmann::json good = s.builder().residualInput(s.residual).build().architectureJson();
    // Several cases sit on a boundary: a dropout of 1.0 is just outside [0, 1), 3 key/value heads
    // do not divide 8 query heads, and use_ragged_offsets is refused even when false, because its
    // presence alone counts.
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> cases = {
        {[](auto &j) { j["version"] = "1.0.0"; }, "Unsupported version in Attention::deserialize: 1.0.0"},
        {[](auto &j) { j["layer_type"] = "pooling"; }, "Layer type mismatch in Attention::deserialize: pooling"},
        {[](auto &j) { j["use_ragged_offsets"] = false; },
         "Attention schema 2.0.0 does not support removed raw ragged metadata field: use_ragged_offsets."},
        {[](auto &j) { j["attention_scale"] = -1.0; }, "Attention attentionScale must be finite and positive."},
        {[](auto &j) { j["sdpa_dropout_probability"] = 1.0; },
         "Attention serialized dropout probabilities must be finite and in [0, 1)."},
        {[](auto &j) { j["num_key_value_heads"] = 3; }, "Attention serialized head/output configuration is invalid."},
        {[](auto &j) { j["mask_kind"] = "diagonal"; }, "Unknown Attention mask kind: diagonal"},
        {[](auto &j) { j.erase("residual_input"); }, "Attention deserialize missing residual_input."},
        {[](auto &j) { j["parameters"].erase("key_weights"); },
         "Attention deserialize did not find required parameter 'key_weights'."},
    };
    for (const auto &[edit, expected] : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        nlohmann::json j = good;
        edit(j);
        Network loaded;
        EXPECT_EQ(thrownText([&] { loadInto(s.network, loaded, j, &Attention::deserialize); }), expected);
    }
    // A residual named without its flag is still read.
    nlohmann::json unflagged = good;
    // Here residual_input remains and the flag is gone, the reverse of the missing-input case
    // above.
    unflagged.erase("use_residual");
    Network loaded;
    loadInto(s.network, loaded, unflagged);
    EXPECT_TRUE(only<Attention>(loaded)->settings().residual.has_value());
}

// Runs a dense layer through JSON, then a ragged one with its newer keys removed, then a scale
// that must be refused.
TEST(ScaledDotProductAttentionJson, RoundTripsAndReadsTheEarlierRaggedFlag) {
    Network network;
    // Dimensions are heads, tokens and width: 2 heads with 5 query tokens against 7 key tokens.
    // The bias {1, 5, 7} has one entry per query and key pair and a single head dimension shared
    // by both heads.
    const Tensor q = input(network, "q", {2, 5, 16}), kv = input(network, "kv", {2, 7, 16});
    const ScaledDotProductAttention dense = ScaledDotProductAttention::Builder()
                                                .network(network)
                                                .queryInput(q)
                                                .keyInput(kv)
                                                .valueInput(kv)
                                                .biasInput(input(network, "b", {1, 5, 7}, DataType::FP32))
                                                .causal(true)
                                                .attentionScale(0.25)
                                                .dropout(0.1f, 3, 4)
                                                .build();
    const nlohmann::json j = dense.architectureJson();
    EXPECT_EQ(j.at("version"), "2.1.0");
    EXPECT_EQ(j.at("tensor_layout"), "bhsd");
    EXPECT_EQ(j.at("use_bias"), true);
    // The layer has no weights of its own, yet the key is still written, as an empty object.
    EXPECT_EQ(j.at("parameters"), nlohmann::json::object());
    Network loaded;
    loadInto(network, loaded, j);
    const auto rebuilt = only<ScaledDotProductAttention>(loaded);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(withoutIds(rebuilt->architectureJson()) == withoutIds(j));

    // Packed values put tokens before heads, 20 tokens of 2 heads by 16, which is why the layout
    // becomes bshd. Four offsets bound three rows.
    const Vexa::RaggedTensor ragged(input(network, "values", {20, 2, 16}), input(network, "offsets", {4}, DataType::UINT32));
    nlohmann::json packed = ScaledDotProductAttention::Builder().network(network).selfInput(ragged).build().architectureJson();
    EXPECT_EQ(packed.at("tensor_layout"), "bshd");
    // With the older version and both per-side flags gone, the loader must recognize the ragged
    // inputs from what is left, for the query and for the key.
    packed["version"] = "2.0.0";
    packed.erase("query_ragged");
    packed.erase("key_value_ragged");
    Network loadedPacked;
    loadInto(network, loadedPacked, packed);
    EXPECT_TRUE(only<ScaledDotProductAttention>(loadedPacked)->settings().raggedQuery.has_value());
    EXPECT_TRUE(only<ScaledDotProductAttention>(loadedPacked)->settings().raggedKey.has_value());

    nlohmann::json nan = j;
    // Zero is the boundary value: it is finite but not positive, so the loader must refuse it.
    nan["attention_scale"] = 0.0;
    Network refused;
    EXPECT_EQ(thrownText([&] { loadInto(network, refused, nan); }),
              "ScaledDotProductAttention attentionScale must be finite and positive.");
}
