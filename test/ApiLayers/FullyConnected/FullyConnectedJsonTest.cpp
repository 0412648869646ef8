// The fully connected layer's architecture JSON: versions by content, round trips through the
// loader, and the loader's refusals (including the builder's rules on loaded settings).
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using Vexa::FullyConnected;
using Vexa::Network;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

// Builds an fp32 network input of the given dimensions, batch size left out, and hands back its
// tensor. getFeatureOutput() is an optional, so value() throws if the built input has no output.
Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dims)
        .dataType(DataType::FP32)
        .build()
        .getFeatureOutput()
        .value();
}

/// Every layer of `source` (or only its inputs) rebuilt into `target` from its architecture JSON.
void copyThroughJson(const Network &source, Network &target, bool inputsOnly = false) {
    // The archive pointer stays null on purpose: only settings from the JSON are compared here, so
    // no stored parameter values are needed.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Layers are replayed in the source's order, which puts the inputs ahead of the layers that
    // read them. A layer's JSON refers to its input tensors, so these must already exist in the
    // target when it is loaded.
    for (const auto &layer : source.getLayers())
        if (!inputsOnly || std::dynamic_pointer_cast<Vexa::NetworkInput>(layer) != nullptr)
            Vexa::Layer::deserialize(noArchive, layer->architectureJson(), &target);
}

// Returns null when the network has no fully connected layer, so callers assert on the result
// before using it.
std::shared_ptr<FullyConnected> onlyFullyConnected(const Network &network) {
    std::shared_ptr<FullyConnected> found;
    for (const auto &layer : network.getLayers())
        if (auto fc = std::dynamic_pointer_cast<FullyConnected>(layer)) {
            // Fails the test on a second match but does not stop the search, so with several
            // matches the last one is returned.
            EXPECT_EQ(found, nullptr);
            found = fc;
        }
    return found;
}

/// The JSON without what names the layer and its tensors by their (fresh, on load) ids.
nlohmann::json withoutIds(nlohmann::json j) {
    // The argument is a copy, so the caller's JSON keeps its ids. The check is needed because
    // erasing by key throws on anything but an object; erasing an absent key does nothing.
    if (j.is_object()) {
        j.erase("layer_name");
        j.erase("id");
    }
    // Arrays and objects are both structured, so the ids of tensors nested in lists of inputs,
    // outputs or parameters are dropped too. Scalars end the recursion.
    if (j.is_structured())
        for (nlohmann::json &member : j)
            member = withoutIds(member);
    return j;
}

}  // namespace

TEST(FullyConnectedJson, APlainLayerWritesVersionOneAndRoundTrips) {
    Network network;
    const FullyConnected layer =
        FullyConnected::Builder().network(network).featureInput(input(network, "x", {8})).numOutputFeatures(4).noActivation().build();
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("factory"), "learning");
    EXPECT_EQ(j.at("version"), "1.0.0");
    EXPECT_EQ(j.at("layer_type"), "fully_connected");
    EXPECT_EQ(j.at("layer_name"), "layer" + std::to_string(layer.getId()));
    EXPECT_EQ(j.at("use_residual"), false);
    EXPECT_EQ(j.at("use_ragged"), false);
    // Absence is written in two ways: no epilogue inputs gives an empty array, while a missing
    // epilogue or activation gives null.
    EXPECT_EQ(j.at("epilogue_inputs"), nlohmann::json::array());
    EXPECT_TRUE(j.at("epilogue").is_null());
    EXPECT_TRUE(j.at("activation").is_null());
    EXPECT_TRUE(j.at("parameters").contains("weights"));

    Network loaded;
    copyThroughJson(network, loaded);
    const auto rebuilt = onlyFullyConnected(loaded);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt->getId(), layer.getId()) << "a loaded layer takes a fresh id";
    EXPECT_TRUE(withoutIds(rebuilt->architectureJson()) == withoutIds(j));
    // The original id is the one identity that survives loading, so it ties the rebuilt layer's
    // input to the saved tensor although the layer's own id is new.
    EXPECT_EQ(rebuilt->getFeatureInputs().at(0).getOriginalId(), layer.getFeatureInputs().at(0).getOriginalId());
}

TEST(FullyConnectedJson, ResidualDropoutActivationAndEpilogueRoundTrip) {
    Network network;
    const Tensor x = input(network, "x", {8});
    const Tensor r = input(network, "r", {4});
    // Residual input and output dropout are what lift this layer to version 1.1.0.
    FullyConnected::Builder()
        .network(network)
        .featureInput(x)
        .numOutputFeatures(4)
        .hasBias(true)
        .activation(Vexa::Relu::Builder().build())
        .residualInput(r)
        .outputDropoutProbability(0.25f)
        .outputDropoutSeed(9)
        .build();
    // This reserved name stands for the layer's own result inside an epilogue. Every other name in
    // the expression, such as "scale", has to match an epilogueInput().
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    // No activation is chosen here, so the default is written out; the last check of this test
    // expects it to be gelu.
    FullyConnected::Builder()
        .network(network)
        .featureInput(x)
        .numOutputFeatures(4)
        .epilogueInput("scale", r)
        .epilogue(primary * Expression::input("scale"))
        .build();

    Network loaded;
    copyThroughJson(network, loaded);
    // Both lists are filled in network order, and copyThroughJson keeps that order, so index i
    // pairs a layer with its own copy.
    std::vector<nlohmann::json> written, read;
    for (const auto &layer : network.getLayers())
        if (std::dynamic_pointer_cast<FullyConnected>(layer))
            written.push_back(layer->architectureJson());
    for (const auto &layer : loaded.getLayers())
        if (std::dynamic_pointer_cast<FullyConnected>(layer))
            read.push_back(layer->architectureJson());
    // The sizes are asserted, not just expected, because the checks below index both lists.
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(withoutIds(read[i]) == withoutIds(written[i])) << i;
    EXPECT_EQ(written[0].at("version"), "1.1.0");
    EXPECT_EQ(written[0].at("activation").at("layer_type"), "relu");
    EXPECT_EQ(written[0].at("output_dropout_seed"), 9);
    // withoutIds removed the ids from the comparison above, so the link to the residual tensor is
    // checked here on its own.
    EXPECT_EQ(written[0].at("residual_input").at("id"), r.getId());
    EXPECT_EQ(written[1].at("version"), "1.0.0") << "a dense epilogue alone keeps the first version";
    EXPECT_EQ(written[1].at("epilogue_inputs")[0].at("name"), "scale");
    EXPECT_FALSE(written[1].at("epilogue").is_null());
    EXPECT_EQ(written[1].at("activation").at("layer_type"), "gelu");
}

TEST(FullyConnectedJson, TheLoaderRefusesInconsistentSettings) {
    Network network;
    const Tensor x = input(network, "x", {8});
    const Tensor r = input(network, "r", {4});
    const FullyConnected plain =
        FullyConnected::Builder().network(network).featureInput(x).numOutputFeatures(4).hasBias(true).build();
    const nlohmann::json good = plain.architectureJson();

    struct Case {
        std::string what;
        // Changes a fresh copy of the valid JSON in place; the refusal is then compared as the
        // whole message, not as a fragment.
        std::function<void(nlohmann::json &)> edit;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"version", [](auto &j) { j["version"] = "2.0.0"; }, "Unsupported version in FullyConnected::deserialize: 2.0.0"},
        {"type", [](auto &j) { j["layer_type"] = "convolution_2d"; },
         "Layer type mismatch in FullyConnected::deserialize: convolution_2d"},
        {"residual in 1.0.0",
         [&](auto &j) {
             // The version is left at 1.0.0, so the residual settings alone make this document
             // contradictory.
             j["use_residual"] = true;
             j["residual_input"] = r.architectureJson();
         },
         "FullyConnected 1.0.0 archives cannot contain residual/output-dropout semantics."},
        {"dropout 1.0",
         [](auto &j) {
             // The version is raised together with the probability so that the range rule is what
             // refuses it, not the ban on dropout in 1.0.0. The value 1.0 is the excluded end of
             // [0, 1).
             j["version"] = "1.1.0";
             j["output_dropout_probability"] = 1.0;
         },
         "FullyConnected serialized output_dropout_probability must be finite and in [0, 1)."},
        {"inputs without epilogue",
         [&](auto &j) { j["epilogue_inputs"] = nlohmann::json::array({{{"name", "a"}, {"tensor", r.architectureJson()}}}); },
         "FullyConnected serialized epilogue_inputs require a non-null epilogue expression."},
        {"no biases", [](auto &j) { j["parameters"].erase("biases"); },
         "FullyConnected deserialize did not find required biases parameter."},
        {"arity", [](auto &j) { j["outputs"].push_back(j["outputs"][0]); },
         "FullyConnected deserialize expected equal numbers of inputs and outputs."},
        // The builder's own rules hold for a loaded layer too.
        {"compute type", [](auto &j) { j["compute_data_type"] = "fp64"; },
         "FullyConnected computeDataType must be fp32, tf32, fp16, or bf16 for Vexa's current cuBLASLt floating GEMM "
         "path. Got fp64."},
        {"zero outputs", [](auto &j) { j["num_output_features"] = 0; }, "FullyConnected numOutputFeatures must be non-zero."},
    };
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const Case &c : cases) {
        // Starting from the valid JSON each time keeps the edits from piling up, so a refusal
        // belongs to its own case.
        nlohmann::json j = good;
        c.edit(j);
        const size_t before = network.getLayers().size();
        // Loading goes into the network that already holds x and r, so the tensors named by the
        // JSON can be found and do not cause a refusal of their own.
        EXPECT_EQ(thrownText([&] { FullyConnected::deserialize(noArchive, j, &network); }), c.refusal) << c.what;
        EXPECT_EQ(network.getLayers().size(), before) << c.what << ": a failed load adds nothing";
    }

    // Keys a 1.0.0 writer may leave out take their defaults.
    nlohmann::json sparse = good;
    for (const char *key : {"preserve_input_prefix_dimensions", "output_dropout_probability", "output_dropout_seed",
                            "use_residual", "use_ragged"})
        sparse.erase(key);
    Network target;
    // Only the inputs are copied, since the layer itself comes from the sparse JSON; the count
    // must therefore grow by exactly one.
    copyThroughJson(network, target, true);
    const size_t before = target.getLayers().size();
    FullyConnected::deserialize(noArchive, sparse, &target);
    ASSERT_EQ(target.getLayers().size(), before + 1);
    // A loaded layer is appended, so the last entry is the one just rebuilt.
    const auto rebuilt = std::dynamic_pointer_cast<FullyConnected>(target.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_FALSE(rebuilt->getPreserveInputPrefixDimensions());
    EXPECT_EQ(rebuilt->getOutputDropoutProbability(), 0.0f);
    EXPECT_FALSE(rebuilt->getResidualInput().has_value());
}
