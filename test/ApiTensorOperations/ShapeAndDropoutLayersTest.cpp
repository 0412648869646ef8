// Reshape, Flatten and DropOut: builder rules, shapes, checked element counts, their JSON (held to
// the builders' rules on load), and a training step through them against a host reference.
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

using namespace TensorOperationsTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Builds Reshape, Flatten and DropOut layers through their builders and compares their shapes,
// refusal texts and JSON with literal values. Loading follows a fixed order: the network input's
// document goes into a new network first, then the layer documents that read that input. The null
// reader below is passed wherever `Layer::deserialize` takes an archive. The last test runs the
// layers in one training step and checks predictions and updated weights against host arithmetic.
std::shared_ptr<vexa_file::TarReader> noArchive;

/// Loads `layerJson` into a network that holds the source network's first layer (its input).
std::string loadRefusal(Vexa::Network &source, const nlohmann::json &layerJson) {
    // A new network for each call, so a refused document cannot affect the next case.
    Vexa::Network loaded;
    // Loaded outside `thrownText`, so a failure here escapes as an exception and is not mistaken
    // for the refusal under test.
    Vexa::Layer::deserialize(noArchive, source.getLayers()[0]->architectureJson(), &loaded);
    return thrownText([&] { Vexa::Layer::deserialize(noArchive, layerJson, &loaded); });
}

// Takes the document by value: the caller's copy stays valid and can be edited again for another
// case.
nlohmann::json edited(nlohmann::json j, const std::function<void(nlohmann::json &)> &edit) {
    edit(j);
    return j;
}

}  // namespace

TEST(ShapeLayers, ReshapeKeepsTheElementCountAndHandsTheBatchDimensionOn) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4, 6});
    const Vexa::Reshape reshape = Vexa::Reshape::Builder().network(network).featureInput(x).newDimensions({3, 8}).build();
    EXPECT_EQ(reshape.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 8}));
    // The stored dimensions carry a leading 0 in the batch position, while the output tensor's
    // dimensions leave the batch out.
    EXPECT_EQ(reshape.getNewDimensions(), (std::vector<uint64_t>{0, 3, 8}));
    // 5 * 5 = 25 elements against the input's 4 * 6 = 24.
    EXPECT_EQ(thrownText([&] { Vexa::Reshape::Builder().network(network).featureInput(x).newDimensions({5, 5}).build(); }),
              "Reshape input and output must contain the same number of elements.");
    // The setter itself refuses these, so neither a network, an input nor `build()` is needed to
    // reach the check.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Reshape::Builder().newDimensions({}); }), "_newDimensions.size() > 0"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Reshape::Builder().newDimensions({2, 0}); }), "dim > 0"));
    // The expected strings are the failed conditions as spelled in the layer's code, so renaming a
    // member there means changing them here.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Reshape::Builder().network(network).network(network); }),
                              "!this->_network.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Reshape::Builder().featureInput(x).featureInput(x); }),
                              "!this->_featureInput.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Reshape::Builder().network(network).featureInput(x).build(); }),
                              "_newDimensions.has_value()"));

    // Products that wrap around 2^64 are refused, never compared.
    const Tensor wide = networkInput(network, "wide", {1ULL << 32, 1ULL << 32});
    // Both products are 2^64 (32 + 32 and 33 + 31 bits), which wraps to 0 in uint64_t. A plain
    // comparison would find 0 == 0 and accept the reshape.
    EXPECT_EQ(thrownText([&] {
                  Vexa::Reshape::Builder().network(network).featureInput(wide).newDimensions({1ULL << 33, 1ULL << 31}).build();
              }),
              "Reshape input shape must contain positive dimensions with a representable element count.");
}

// With n output dimensions, the first n - 1 are kept and the rest are multiplied into the last
// one.
TEST(ShapeLayers, FlattenFoldsTheTrailingDimensions) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {2, 3, 4});
    const auto flattened = [&](uint32_t n) {
        return Vexa::Flatten::Builder().network(network).featureInput(x).numOutputDimensions(n).build().getFeatureOutput()->getDimensions();
    };
    EXPECT_EQ(flattened(1), (std::vector<uint64_t>{24}));
    // Keeps 2 and folds 3 * 4 = 12.
    EXPECT_EQ(flattened(2), (std::vector<uint64_t>{2, 12}));
    // The rank leaves the batch out, so it is 3 here and n = 3 would fold nothing. Zero is refused
    // earlier, by the setter.
    EXPECT_EQ(thrownText([&] { flattened(3); }), "Flatten dense input requires 0 < numOutputDimensions < input rank.");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Flatten::Builder().numOutputDimensions(0); }), "_numOutputDimensions > 0"));
    // The helper also works without a layer: 3 * 4 * 5 = 60. Its last argument is the name that
    // appears in the error text, as the next case shows.
    EXPECT_EQ(Vexa::flattenedDimensions({2, 3, 4, 5}, 2, "t"), (std::vector<uint64_t>{2, 60}));
    // The folded part alone is 2^40 * 2^40 = 2^80, beyond uint64_t.
    EXPECT_EQ(thrownText([&] { Vexa::flattenedDimensions({2, 1ULL << 40, 1ULL << 40}, 2, "t"); }),
              "Flatten t element count overflows uint64_t.");
}

TEST(DropOutLayer, AcceptsBothEndsOfTheProportionAndRefusesMisuse) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4});
    for (float p : {0.0f, 1.0f})
        EXPECT_EQ(Vexa::DropOut::Builder().network(network).featureInput(x).dropProportion(p).build().getDropProportion(), p);
    // Dropout reserves no state of its own for any batch size.
    EXPECT_EQ(Vexa::DropOut::Builder().network(network).featureInput(x).dropProportion(0.5f).build().getReservedStateSizeInBytes(64), 0u);
    // Pairs a misuse with the condition it must fail. NaN is listed under the lower bound because
    // every ordered comparison with NaN is false, so `>= 0.0f` already fails, just as for -0.1.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { Vexa::DropOut::Builder().dropProportion(-0.1f); }, "_dropProportion >= 0.0f"},
        {[&] { Vexa::DropOut::Builder().dropProportion(1.5f); }, "_dropProportion <= 1.0f"},
        {[&] { Vexa::DropOut::Builder().dropProportion(std::nanf("")); }, "_dropProportion >= 0.0f"},
        {[&] { Vexa::DropOut::Builder().dropProportion(0.1f).dropProportion(0.1f); }, "!this->_dropProportion.has_value()"},
        {[&] { Vexa::DropOut::Builder().featureInput(Tensor()); }, "_featureInput.isInitialized()"},
        {[&] { Vexa::DropOut::Builder().network(network).featureInput(x).build(); }, "_dropProportion.has_value()"},
        {[] { Vexa::DropOut().getReservedStateSizeInBytes(8); }, "featureInput.has_value()"},
        {[&] {
             // The same chain returned 0 bytes above for an FP32 input; here the INT32 data type
             // makes it fail.
             Vexa::DropOut::Builder().network(network).featureInput(Tensor(DataType::INT32, {4})).dropProportion(0.5f).build()
                 .getReservedStateSizeInBytes(8);
         },
         "VexaImplementation::DropOut::nativeKernelSupportsDataType(dataType)"},
    };
    // On a failure the misuse runs a second time to print its text, so each lambda has to be
    // repeatable; they start from a new builder or layer for that reason.
    for (const auto &[misuse, condition] : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(misuse), condition)) << condition << ": " << thrownText(misuse);
}

TEST(ShapeAndDropoutLayers, JsonRoundTripsAndEditedFieldsAreRefused) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4, 6});
    // All three layers read `x` directly instead of each other, so any one document can be loaded
    // once the input is present.
    const nlohmann::json reshape =
        Vexa::Reshape::Builder().network(network).featureInput(x).newDimensions({24}).build().architectureJson();
    const nlohmann::json flatten =
        Vexa::Flatten::Builder().network(network).featureInput(x).numOutputDimensions(1).build().architectureJson();
    const nlohmann::json dropOut =
        Vexa::DropOut::Builder().network(network).featureInput(x).dropProportion(0.25f).build().architectureJson();
    EXPECT_EQ(reshape.at("layer_type"), "reshape");
    EXPECT_EQ(flatten.at("layer_type"), "flatten");
    EXPECT_EQ(dropOut.at("layer_type"), "drop_out");
    // 0.25 is exact in binary, so the float and the JSON number compare equal without a tolerance.
    EXPECT_EQ(dropOut.at("drop_proportion"), 0.25f);

    Vexa::Network loaded;
    Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
    const std::vector<nlohmann::json> documents = {reshape, flatten, dropOut};
    for (const nlohmann::json &j : documents)
        Vexa::Layer::deserialize(noArchive, j, &loaded);
    // One input plus three layers. This is an ASSERT because the loop below indexes entries 1 to
    // 3.
    ASSERT_EQ(loaded.getLayers().size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        nlohmann::json again = loaded.getLayers()[i]->architectureJson();
        const nlohmann::json &original = documents[i - 1];
        // Only the dimensions of the output tensor are compared. Both tensor entries are then
        // erased, so the final comparison covers the layer's own fields.
        EXPECT_EQ(again.at("feature_output").at("dimensions"), original.at("feature_output").at("dimensions"));
        again.erase("feature_input");
        again.erase("feature_output");
        nlohmann::json expected = original;
        expected.erase("feature_input");
        expected.erase("feature_output");
        EXPECT_EQ(again, expected);
    }
    EXPECT_EQ(std::dynamic_pointer_cast<Vexa::Reshape>(loaded.getLayers()[1])->getNewDimensions(),
              (std::vector<uint64_t>{0, 24}));

    // Sets an output of 2^33 * 2^31 = 2^64 elements, a product that wraps to 0.
    const auto wrapped = [](nlohmann::json &j) { j["feature_output"]["dimensions"] = {1ULL << 33, 1ULL << 31}; };
    // Each case alters one field of a valid document. The Flatten and DropOut shapes still hold 24
    // elements, so an equal count is not enough for them: Flatten must give {24} here, and DropOut
    // must repeat its input's {4, 6}.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals = {
        {edited(reshape, [](nlohmann::json &j) { j["version"] = "1.1.0"; }), "Unsupported version in Reshape::deserialize: 1.1.0"},
        {edited(reshape, [](nlohmann::json &j) { j["feature_output"]["dimensions"] = {5, 5}; }),
         "In Reshape::deserialize, input and output element counts must match."},
        {edited(flatten, [](nlohmann::json &j) { j["feature_output"]["dimensions"] = {4, 6}; }),
         "Flatten serialized output dimensions are inconsistent with its input."},
        {edited(dropOut, [](nlohmann::json &j) { j["drop_proportion"] = 2.0; }),
         "Saved DropOut layer document field 'drop_proportion' must be a number in [0, 1], got 2.0."},
        {edited(dropOut, [](nlohmann::json &j) { j["feature_output"]["dimensions"] = {24}; }),
         "DropOut serialized feature_output does not match its feature_input."},
    };
    for (const auto &[document, message] : refusals)
        EXPECT_TRUE(VexaTest::contains(loadRefusal(network, document), message)) << message;

    // Left empty on purpose of the check: the wrong layer type has to be reported even though the
    // input tensor is not in this network.
    Vexa::Network mismatched;
    EXPECT_EQ(thrownText([&] { Vexa::Flatten::deserialize(edited(flatten, [](nlohmann::json &j) { j["layer_type"] = "reshape"; }),
                                                          &mismatched); }),
              "Layer type mismatch in Flatten::deserialize: reshape");

    // A saved input whose product wraps to the output's must not load as a reshape of it.
    Vexa::Network wide;
    const Tensor big = networkInput(wide, "big", {1ULL << 32, 1ULL << 32});
    nlohmann::json forged = reshape;
    // Points the document at the input that `loadRefusal` loads from `wide`, so the element counts
    // are what gets refused and not an unknown input.
    forged["feature_input"] = big.architectureJson();
    wrapped(forged);
    EXPECT_EQ(loadRefusal(wide, forged), "In Reshape::deserialize, input and output element counts must match.");
}

TEST(ShapeAndDropoutLayers, ATrainingStepThroughThemMatchesTheHostReference) {
    // Every layer after the scale passes values and gradients unchanged.
    const ScaleStep run = trainScaleThrough([](Vexa::Network &network, const Tensor &scaled) {
        // The shape goes from {4} to {2, 2} and back to {4}, so entry k of the output still
        // belongs to weight k.
        const Tensor square = Vexa::Reshape::Builder().network(network).featureInput(scaled).newDimensions({2, 2}).build()
                                  .getFeatureOutput().value();
        const Tensor flat = Vexa::Flatten::Builder().network(network).featureInput(square).numOutputDimensions(1).build()
                                .getFeatureOutput().value();
        // A proportion of 0 drops nothing; with a larger one, zeroed entries could break the
        // comparison with the host values.
        const Tensor kept = Vexa::DropOut::Builder().network(network).featureInput(flat).dropProportion(0.0f).build()
                                .getFeatureOutput().value();
        return Vexa::TypeConverter::Builder().network(network).featureInput(kept).newDataType(DataType::FP32).build()
            .getFeatureOutput().value();
    });
    // Two examples of four values: k = 5 is entry 1 of the second example, so it uses weight 5 % 4
    // = 1.
    for (uint64_t k = 0; k < 8; ++k)
        EXPECT_FLOAT_EQ(run.predictions[k], run.batch.getMemPtr<float>()[k] * run.before[k % 4]);
    // The copy loss sends the prediction x * w back as the gradient, so each weight should move by
    // 0.1 times the mean of x * x * w over the two examples.
    for (uint64_t k = 0; k < 4; ++k)
        EXPECT_NEAR(run.after[k], expectedWeight(run, k), 1e-5) << k;
}
