// StopGradient and ScaleGradient: the forward pass is the input itself; the producer receives no
// gradient, or the incoming one times the scale; builder rules and JSON, with a finite scale.
#include "DeepLearning/Api/Layers/Utility/GradientControl.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Implementation/Layers/Utility/GradientControl.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

#include <cmath>
#include <limits>

using namespace TensorOperationsTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;


// Each training test puts one layer between a trainable scale and the output, takes a step, and
// looks at two things: predictions, which must be as if the layer were absent, and the weights
// afterwards, which show how much gradient got through. StopGradient must leave the weights
// untouched, and ScaleGradient must move them by the scaled gradient. The later tests cover
// builder refusals and documents loaded into a network that already holds the input layer, with
// the Stub loader's version and type checks at the end.
TEST(GradientControl, StopGradientPassesValuesAndSendsNoGradient) {
    const ScaleStep run = trainScaleThrough([](Vexa::Network &network, const Tensor &input) {
        return Vexa::StopGradient::Builder().network(network).featureInput(input).build().getFeatureOutput().value();
    });
    // The eight predictions are two examples of four channels, so k % 4 selects the weight:
    // prediction 6 is batch element 6 times weight 2.
    for (uint64_t k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(run.predictions[k], run.batch.getMemPtr<float>()[k] * run.before[k % 4]);
    // Compared exactly and not within a tolerance, since without a gradient the step must not
    // change the weights at all.
    EXPECT_EQ(run.after, run.before) << "the producer received no gradient";
}

// The scale of 0.5 may show only in the weight update. The predictions still use the full input,
// and the expected weight is computed with the same factor of 0.5.
TEST(GradientControl, ScaleGradientScalesTheGradientItSendsBack) {
    const ScaleStep run = trainScaleThrough([](Vexa::Network &network, const Tensor &input) {
        return Vexa::ScaleGradient::Builder().scale(0.5f).network(network).featureInput(input).build().getFeatureOutput().value();
    });
    for (uint64_t k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(run.predictions[k], run.batch.getMemPtr<float>()[k] * run.before[k % 4]);
    for (uint64_t k = 0; k < 4; ++k)
        EXPECT_NEAR(run.after[k], expectedWeight(run, k, 0.5), 1e-5) << k;
}

TEST(GradientControl, BuilderRulesJsonAndAFiniteScale) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {3});
    const float infinity = std::numeric_limits<float>::infinity();
    // A non-finite scale is refused in the setter, and again in the constructor of the
    // implementation layer, which can be reached without the builder. Leaving out the scale is
    // found at build.
    const std::vector<std::pair<std::function<void()>, std::string>> checks = {
        {[&] { Vexa::ScaleGradient::Builder().scale(std::nanf("")); }, "std::isfinite(_scale)"},
        {[&] { Vexa::ScaleGradient::Builder().scale(infinity); }, "std::isfinite(_scale)"},
        {[&] { Vexa::ScaleGradient::Builder().network(network).featureInput(x).build(); }, "_scale.has_value()"},
        {[&] { Vexa::StopGradient::Builder().network(network).network(network); }, "!this->_network.has_value()"},
        {[&] { Vexa::StopGradient::Builder().featureInput(x).featureInput(x); }, "!this->_featureInput.has_value()"},
        {[&] { Vexa::StopGradient::Builder().featureInput(Tensor()); }, "_featureInput.isInitialized()"},
        {[&] { VexaImplementation::ScaleGradient scaled(infinity); }, "std::isfinite(scale)"},
    };
    for (const auto &[misuse, condition] : checks)
        EXPECT_TRUE(isFailedCheck(thrownText(misuse), condition)) << condition << ": " << thrownText(misuse);

    // Zero is finite and therefore a valid scale. It also shows that the loader does not take 0
    // for a missing value.
    const Vexa::ScaleGradient scaled = Vexa::ScaleGradient::Builder().network(network).featureInput(x).scale(0.0f).build();
    const Vexa::StopGradient stopped = Vexa::StopGradient::Builder().network(network).featureInput(x).build();
    const nlohmann::json scaleJson = scaled.architectureJson(), stopJson = stopped.architectureJson();
    EXPECT_EQ(scaleJson.at("layer_type"), "scale_gradient");
    EXPECT_EQ(stopJson.at("layer_type"), "stop_gradient");
    EXPECT_EQ(scaleJson.at("use_ragged"), false);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // The layer's output is passed as the connecting tensor, while stamping accepts only the
    // layer's input.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stopped.stamp(gpu, nullptr, nullptr, stopped.getFeatureOutput().value(), false); }),
                              "connectingApiTensor == getFeatureInput().value()"));

    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Layer 0 is the network input that both documents refer to, so it is loaded first. Each call
    // starts from an empty network.
    const auto load = [&](const nlohmann::json &document) {
        Vexa::Network loaded;
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
        return thrownText([&] { Vexa::Layer::deserialize(noArchive, document, &loaded); });
    };
    EXPECT_EQ(load(scaleJson), "<no exception>") << "a scale of 0 loads";
    EXPECT_EQ(load(stopJson), "<no exception>");
    nlohmann::json withoutRagged = stopJson;
    withoutRagged.erase("use_ragged");
    EXPECT_EQ(load(withoutRagged), "<no exception>") << "no use_ragged is a dense layer";
    // The JSON library writes a non-finite number as null, so null is what a saved infinity looks
    // like when read back from text. The in-memory infinity covers a document that never was text.
    for (const nlohmann::json &scale : {nlohmann::json(nullptr), nlohmann::json(infinity)}) {
        nlohmann::json document = scaleJson;
        document["scale"] = scale;
        EXPECT_EQ(load(document), "ScaleGradient::deserialize requires a finite scale.");
    }
    nlohmann::json oldVersion = stopJson;
    oldVersion["version"] = "0.9.0";
    EXPECT_EQ(load(oldVersion), "Unsupported version in StopGradient::deserialize: 0.9.0");
    nlohmann::json reshaped = stopJson;
    // The saved input has 3 elements per example, so an output of 4 cannot be a pass-through of
    // it.
    reshaped["feature_output"]["dimensions"] = {4};
    EXPECT_EQ(load(reshaped), "StopGradient serialized feature_output does not match its feature_input.");
}

TEST(StubLayer, ReadsOnlyItsOwnVersionAndType) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {3});
    // The returned layer is not kept. Building also adds it to the network, where it follows the
    // input layer at index 1.
    Vexa::Stub::Builder().network(network).inputTensor(x).build();
    const nlohmann::json j = network.getLayers()[1]->architectureJson();
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &[key, value, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"version", "2.0.0", "Unsupported version in Stub::deserialize: 2.0.0"},
             {"layer_type", "reshape", "Layer type mismatch in Stub::deserialize: reshape"}}) {
        nlohmann::json document = j;
        document[key] = value;
        Vexa::Network loaded;
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
        // Stub's own loader is called so that the document with the type "reshape" reaches its
        // type check and is not sent to another class.
        EXPECT_EQ(thrownText([&] { Vexa::Stub::deserialize(document, &loaded); }), message);
    }
}
