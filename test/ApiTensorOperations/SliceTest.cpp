// Slice: start normalisation, builder rules, the view it computes on the GPU (forward and the
// gradient it sends back), sizes and its JSON, which keeps the start as given.
#include "DeepLearning/Api/Layers/Utility/Slice.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

using namespace TensorOperationsTest;
using Vexa::Slice;
using VexaTest::thrownText;

// Checks a layer that takes `length` entries from `start` along one axis, where axes leave out the
// batch and a negative start counts from the end. The start arithmetic is tested alone first, then
// through the builder, a training step and a reload from JSON. The layer keeps the start it was
// given, so that arithmetic has to hold again on load.
TEST(Slice, NormalizeStartCountsNegativeStartsFromTheEnd) {
    // Each entry is start, axis size and expected result: -2 of 6 gives 4. A start equal to the
    // size is accepted here; the builder refuses it later, once a length is added.
    const std::vector<std::tuple<int64_t, uint64_t, uint64_t>> accepted = {{0, 6, 0}, {-2, 6, 4}, {-6, 6, 0}, {6, 6, 6}, {3, 6, 3}};
    for (const auto &[start, size, expected] : accepted)
        EXPECT_EQ(Slice::normalizeStart(start, size), expected) << start << " of " << size;
    // -7 + 6 is still below 0, and 7 is past the end. The explicit captures are there because
    // C++17 lambdas cannot capture structured bindings directly.
    for (const auto &[start, size] : std::vector<std::pair<int64_t, uint64_t>>{{-7, 6}, {7, 6}})
        EXPECT_EQ(thrownText([&, start = start, size = size] { Slice::normalizeStart(start, size); }),
                  "Slice start is outside the selected logical axis.");
    // The size 2^63 + 1 does not fit in int64_t, so a negative start cannot be added to it in
    // signed arithmetic.
    EXPECT_EQ(thrownText([] { Slice::normalizeStart(-1, (1ULL << 63) + 1); }),
              "Slice cannot normalize a negative start for an axis larger than INT64_MAX.");
}

TEST(Slice, BuilderRulesAndShapes) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4, 6});
    const auto build = [&](uint64_t axis, int64_t start, uint64_t length) {
        return Slice::Builder().network(network).featureInput(x).axis(axis).start(start).length(length).build();
    };
    // On the axis of 6, -2 becomes 4, and 4 + 2 = 6 just fits.
    EXPECT_EQ(build(1, -2, 2).getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 2}));
    EXPECT_EQ(build(0, -4, 4).getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 6}));
    // The first two cases fail at different steps: 6 is a valid start but 6 + 1 exceeds 6, while
    // -7 is already refused as a start. Axis 2 is out of range because the input has only axes 0
    // and 1 besides the batch.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { build(1, 6, 1); }, "Slice start + length exceeds the selected logical axis."},
        {[&] { build(1, -7, 1); }, "Slice start is outside the selected logical axis."},
        {[&] { build(1, 0, 0); }, "Slice length must be greater than zero."},
        {[&] { build(2, 0, 1); }, "Slice logical axis is out of range. Batch is excluded from Slice axes."},
        {[&] { Slice::Builder().network(network).featureInput(x).axis(0).start(0).build(); },
         "Slice requires network, featureInput, axis, start, and length."},
        {[&] { Slice::Builder().network(network).network(network); }, "Slice network may only be set once."},
        {[&] { Slice::Builder().featureInput(x).featureInput(x); }, "Slice feature input may only be set once."},
        {[&] { Slice::Builder().axis(0).axis(0); }, "Slice axis may only be set once."},
        {[&] { Slice::Builder().start(0).start(0); }, "Slice start may only be set once."},
        {[&] { Slice::Builder().length(1).length(1); }, "Slice length may only be set once."},
    };
    for (const auto &[misuse, message] : cases)
        EXPECT_EQ(thrownText(misuse), message);

    const Slice slice = build(1, -2, 2);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    EXPECT_EQ(slice.getOutputTensorBytes(0), 0u);
    // Three examples of 4 * 2 = 8 fp32 values, 96 bytes.
    EXPECT_EQ(slice.getOutputTensorBytes(3), 3u * 8 * 4);
    // The input's 24 values and the output's 8 both count, giving 128 bytes, although the output
    // size for batch 0 is 0.
    EXPECT_EQ(slice.getFirstInstanceMemRequirementInBytes(0, gpu), (24u + 8u) * 4) << "batch 0 counts one example";
    EXPECT_EQ(thrownText([&] { slice.getConnectionType(Tensor(DataType::FP32, {1})); }),
              "Tensor is not connected to this Slice layer.");
}

TEST(Slice, ViewsTheRangeOnTheGpuAndSendsTheGradientBackIntoIt) {
    // On the axis of 4, start -2 selects entries 2 and 3.
    const ScaleStep run = trainScaleThrough([](Vexa::Network &network, const Tensor &scaled) {
        return Slice::Builder().network(network).featureInput(scaled).axis(0).start(-2).length(2).build()
            .getFeatureOutput().value();
    });
    // Two examples of two entries. An ASSERT, since the loops below index all four.
    ASSERT_EQ(run.predictions.size(), 4u);
    // The output is packed by 2 and the input by 4: for e = 1 and k = 3, prediction 3 comes from
    // batch value 7.
    for (uint64_t e = 0; e < 2; ++e)
        for (uint64_t k = 2; k < 4; ++k)
            EXPECT_FLOAT_EQ(run.predictions[e * 2 + (k - 2)], run.batch.getMemPtr<float>()[e * 4 + k] * run.before[k]);
    // Weights 0 and 1 must keep their old values; 2 and 3 take the normal SGD step.
    for (uint64_t k = 0; k < 4; ++k)
        EXPECT_NEAR(run.after[k], k >= 2 ? expectedWeight(run, k) : run.before[k], 1e-5)
            << "entries outside the slice get no gradient: " << k;
}

TEST(Slice, JsonKeepsTheStartAsGivenAndEditedFieldsAreRefused) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4, 6});
    const nlohmann::json j = Slice::Builder().network(network).featureInput(x).axis(1).start(-2).length(2).build().architectureJson();
    EXPECT_EQ(j.at("start"), -2);
    EXPECT_EQ(j.at("layer_type"), "slice");
    EXPECT_FALSE(j.contains("use_ragged"));
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Loads the input and then the document into a new network, and returns the refusal text. When
    // nothing is thrown, it also checks that the start is still -2 and not the normalised 4.
    const auto load = [&](const nlohmann::json &document) {
        Vexa::Network loaded;
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
        const std::string thrown = thrownText([&] { Vexa::Layer::deserialize(noArchive, document, &loaded); });
        if (thrown == "<no exception>")
            EXPECT_EQ(std::dynamic_pointer_cast<Slice>(loaded.getLayers().back())->getStart(), -2);
        return thrown;
    };
    EXPECT_EQ(load(j), "<no exception>");
    // Replaces one top-level field in a copy, so `j` stays valid for the next case.
    const auto edited = [&](const char *key, nlohmann::json value) {
        nlohmann::json copy = j;
        copy[key] = std::move(value);
        return copy;
    };
    EXPECT_EQ(load(edited("length", 0)), "Slice serialized axis/length is invalid for the feature input.");
    EXPECT_EQ(load(edited("axis", 2)), "Slice serialized axis/length is invalid for the feature input.");
    // -1 becomes 5, and 5 + 2 = 7 exceeds the axis of 6.
    EXPECT_EQ(load(edited("start", -1)), "Slice serialized start + length exceeds the selected logical axis.");
    // The dimensions are nested, so `edited` cannot reach them. Axis 1 with length 2 requires {4,
    // 2}, not {4, 3}.
    nlohmann::json wrongOutput = j;
    wrongOutput["feature_output"]["dimensions"] = {4, 3};
    EXPECT_EQ(load(wrongOutput), "Slice serialized output descriptor does not match axis/start/length.");
    EXPECT_EQ(load(edited("version", "1.1.0")), "Unsupported version in Slice::deserialize: 1.1.0");
}
