// The interface adaptive layer norm: builder defaults and refusals, the release of its output after
// all three inputs, a placed layer against a host reference in double, and the JSON round trip.
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using Vexa::AdaptiveLayerNorm;
using Vexa::RaggedTensor;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Every call creates a separate tensor, even for equal dimensions. The builder tells tensors apart
// by identity, so two calls with the same shape count as distinct inputs.
Tensor tensor(std::vector<uint64_t> dims, DataType type = DataType::FP32) { return Tensor(type, dims); }

// Scale and bias take their width from features, not from the feature tensor, so a caller can
// create a mismatch on purpose, such as a {64} feature with 32. The builder comes back by value
// and unbuilt, which lets a case change one more setting before build().
AdaptiveLayerNorm::Builder configured(Vexa::Network &network, const Tensor &feature, uint64_t features) {
    AdaptiveLayerNorm::Builder builder;
    builder.network(network).featureInput(feature).scaleInput(tensor({features})).biasInput(tensor({features}));
    return builder;
}

// Fills CPU memory with a repeatable wave whose amplitude cycles through 1, 2 and 3. The salt
// shifts the phase so the three inputs differ: with salt 1, element 0 is sin(1) = 0.84 and element
// 1 is 2 * sin(1.29) = 1.92.
VexaImplementation::Tensor hostTensorAdaptiveLayerNorm(std::vector<uint64_t> dims, int salt) {
    VexaImplementation::Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                    VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    for (uint64_t i = 0; i < host.getTotalNumElements(); ++i)
        host.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.29 * static_cast<double>(i) + salt) * (1 + i % 3));
    return host;
}

}  // namespace

TEST(AdaptiveLayerNorm, BuilderDefaultsAndRefusals) {
    Vexa::Network network;
    // No normalized shape is set here. The layer arrives at {64}, the shape of scale and bias,
    // while the output keeps the whole {4, 64} of the feature.
    const AdaptiveLayerNorm layer = configured(network, tensor({4, 64}), 64).build();
    EXPECT_EQ(layer.getNormalizedShape(), std::vector<uint64_t>{64});
    EXPECT_EQ(layer.getEpsilon(), 1e-5);
    EXPECT_EQ(layer.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 64}));
    // The multiple-of-32 rule depends on the feature type: 48 channels build in fp16 but are
    // refused in fp32 by the first case below.
    EXPECT_NO_THROW(configured(network, tensor({48}, DataType::FP16), 48).build());
    const RaggedTensor rows(DataType::FP32, {48}, 2, 10, DataType::UINT32);

    // Each builder is made only when its case runs. The lambdas capture network and shared by
    // reference, so both must outlive the loop.
    struct Case {
        std::function<AdaptiveLayerNorm::Builder()> make;
        std::string refusal;
    };
    // Used for both scale and bias in one case, and there it is the repeated identity that
    // triggers the refusal, not the shape.
    const Tensor shared = tensor({64});
    const std::vector<Case> cases = {
        {[&] { return configured(network, tensor({48}), 48); },
         "AdaptiveLayerNorm cuDNN Frontend primary engines require fp32 normalized feature count to be a multiple of 32; "
         "got 48."},
        {[&] {
             AdaptiveLayerNorm::Builder b;
             b.network(network).featureInput(tensor({64})).scaleInput(shared).biasInput(shared);
             return b;
         },
         "AdaptiveLayerNorm feature_input, scale_input, and bias_input must be distinct tensors."},
        {[&] {
             // The scale and bias tensors stay fp32 here, so the refusal comes from the declared
             // data type alone.
             auto b = configured(network, tensor({64}), 64);
             b.scaleBiasDataType(DataType::FP16);
             return b;
         },
         "AdaptiveLayerNorm currently requires fp32 scale/bias tensors for cuDNN Frontend AdaptiveLayerNorm."},
        {[&] { return configured(network, tensor({64}), 32); },
         "AdaptiveLayerNorm scale_input and bias_input dimensions must match normalizedShape."},
        {[&] {
             auto b = configured(network, tensor({64}), 64);
             // Zero is the boundary value: epsilon must be strictly positive.
             b.epsilon(0.0);
             return b;
         },
         "AdaptiveLayerNorm epsilon must be > 0."},
    };
    for (const Case &c : cases) {
        // make() runs outside thrownText, so an exception from a setter would fail the test
        // instead of passing for a refusal by build().
        AdaptiveLayerNorm::Builder builder = c.make();
        EXPECT_EQ(thrownText([&] { builder.build(); }), c.refusal);
    }
    // The network is absent here too, yet the message names the bias.
    EXPECT_EQ(thrownText([&] { AdaptiveLayerNorm::Builder().featureInput(tensor({64})).scaleInput(shared).build(); }),
              "AdaptiveLayerNorm::Builder requires biasInput().");
    // A ragged feature after a plain one is refused by the setter itself, before any build(). A
    // second plain feature, by contrast, replaces the first, as the next test shows.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { AdaptiveLayerNorm::Builder().featureInput(tensor({10, 48})).featureInput(rows); }),
                              "!this->_featureInput.has_value()"));

    // A ragged feature is held to one trailing channel dimension, not to the fp32 multiple of 32.
    AdaptiveLayerNorm::Builder ragged;
    ragged.network(network).featureInput(rows).scaleInput(tensor({48})).biasInput(tensor({48}));
    const AdaptiveLayerNorm raggedLayer = ragged.build();
    // A plain layer lists three inputs and the ragged one lists four. The row partition token can
    // be queried like an input.
    EXPECT_EQ(raggedLayer.getFeatureInputs().size(), 4u);
    EXPECT_EQ(raggedLayer.getRaggedPartitionRequirementForInput(rows.getRowPartitionToken()), 4);
}

TEST(AdaptiveLayerNorm, ReleasesItsOutputOnceAllInputsAreConnected) {
    Vexa::Network network;
    const Tensor feature = tensor({64}), scale = tensor({64}), bias = tensor({64});
    AdaptiveLayerNorm layer = AdaptiveLayerNorm::Builder().network(network).featureInput(tensor({32})).featureInput(feature)
                                  .scaleInput(scale).biasInput(bias).build();
    EXPECT_EQ(layer.getFeatureInputs(), (std::vector<Tensor>{feature, scale, bias})) << "the second feature replaced the first";
    // The connection type matches the position in the input list: feature 0, scale 1, bias 2.
    EXPECT_EQ(layer.getConnectionType(bias), 2);
    EXPECT_EQ(layer.getInputPortName(scale), "scale_input");
    // The second pass proves that the reset clears the recorded connections. If they survived, the
    // output would already be released when scale arrives. The order used, scale, feature, bias,
    // also differs from the declared one.
    for (int pass = 0; pass < 2; ++pass) {
        layer.resetGraphTraversalState();
        layer.informThatInputConnectionMade(scale);
        EXPECT_TRUE(layer.getOutputsFromInput(scale).empty());
        layer.informThatInputConnectionMade(feature);
        EXPECT_TRUE(layer.getOutputsFromInput(feature).empty());
        layer.informThatInputConnectionMade(bias);
        EXPECT_EQ(layer.getOutputsFromInput(bias), layer.getFeatureOutputs());
    }
    // A new tensor of the same shape is still a stranger to the layer.
    EXPECT_EQ(thrownText([&] { layer.getConnectionType(tensor({64})); }),
              "Tensor is not connected to this AdaptiveLayerNorm layer.");
}

TEST(AdaptiveLayerNorm, PlacedLayerMatchesTheHost) {
    // The graph inputs are declared per sample as {64}. The batch size enters at place(), and the
    // host tensors carry it as {3, 64}.
    constexpr uint64_t kFeatures = 64, kBatch = 3;
    PlacementTest::Graph graph;
    const AdaptiveLayerNorm layer = AdaptiveLayerNorm::Builder()
                                        .network(graph.network)
                                        .featureInput(graph.input("x", {kFeatures}))
                                        .scaleInput(graph.input("scale", {kFeatures}))
                                        .biasInput(graph.input("bias", {kFeatures}))
                                        .build();
    graph.output("y", layer.getFeatureOutput().value());
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, true);
    // Placement may still have work pending on these events, so each one is waited for before
    // inference.
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    const VexaImplementation::Tensor x = hostTensorAdaptiveLayerNorm({kBatch, kFeatures}, 1),
                                     scale = hostTensorAdaptiveLayerNorm({kBatch, kFeatures}, 2),
                                     bias = hostTensorAdaptiveLayerNorm({kBatch, kFeatures}, 3);
    const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", x}, {"scale", scale}, {"bias", bias}}).at("y"));
    ASSERT_EQ(y.size(), kBatch * kFeatures);
    for (uint64_t n = 0; n < kBatch; ++n) {
        const float *row = x.getMemPtr<float>() + n * kFeatures;
        double mean = 0.0, variance = 0.0;
        for (uint64_t f = 0; f < kFeatures; ++f)
            mean += row[f];
        mean /= kFeatures;
        for (uint64_t f = 0; f < kFeatures; ++f)
            variance += std::pow(row[f] - mean, 2);
        // This is the population variance, divided by 64 and not 63. The other divisor would shift
        // results by about 0.8 percent, far beyond the tolerance.
        variance /= kFeatures;
        for (uint64_t f = 0; f < kFeatures; ++f) {
            const uint64_t i = n * kFeatures + f;
            // Epsilon sits inside the square root and equals the builder default, as none was set.
            // Scale multiplies directly, with no 1 added, and both scale and bias are read per
            // sample: n = 2, f = 5 uses element 133.
            const double expected =
                (row[f] - mean) / std::sqrt(variance + 1e-5) * scale.getMemPtr<float>()[i] + bias.getMemPtr<float>()[i];
            // The tolerance is absolute up to magnitude 1 and relative above it, so an expected
            // value of -4 allows 4e-5.
            EXPECT_NEAR(y[i], expected, 1e-5 * std::max(1.0, std::fabs(expected))) << i;
        }
    }
    placed->releaseGpuResources();
}

TEST(AdaptiveLayerNorm, JsonRoundTripAndLoaderRefusals) {
    PlacementTest::Graph graph;
    // Epsilon differs from the default 1e-5, so a loader that dropped it would be caught at the
    // end.
    const AdaptiveLayerNorm layer = AdaptiveLayerNorm::Builder()
                                        .network(graph.network)
                                        .featureInput(graph.input("x", {64}))
                                        .scaleInput(graph.input("scale", {64}))
                                        .biasInput(graph.input("bias", {64}))
                                        .epsilon(1e-4)
                                        .build();
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("factory"), "layer");
    EXPECT_EQ(j.at("inputs").at(1).at("port"), "scale_input");
    EXPECT_EQ(j.at("use_ragged"), false);

    Vexa::Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The first three layers are the graph inputs. They must exist in the new network first,
    // because the saved layer refers to its input tensors by id.
    for (size_t i = 0; i < 3; ++i)
        Vexa::Layer::deserialize(noArchive, graph.network.getLayers().at(i)->architectureJson(), &loaded);
    // Each edit spoils one property of a valid description. Copying input 1 over input 2 keeps the
    // count at three, so that case gets past the count check and reaches the distinctness check.
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> refusals = {
        {[](auto &e) { e["version"] = "1.1.0"; }, "Unsupported version in AdaptiveLayerNorm::deserialize: 1.1.0"},
        {[](auto &e) { e["inputs"].push_back(e["inputs"][0]); }, "AdaptiveLayerNorm deserialize expected exactly three inputs."},
        {[](auto &e) { e["outputs"] = nlohmann::json::array(); }, "AdaptiveLayerNorm deserialize expected exactly one output."},
        {[](auto &e) { e["epsilon"] = -1.0; }, "AdaptiveLayerNorm epsilon must be > 0."},
        {[](auto &e) { e["inputs"][2] = e["inputs"][1]; },
         "AdaptiveLayerNorm feature_input, scale_input, and bias_input must be distinct tensors."},
    };
    for (const auto &[edit, message] : refusals) {
        // A fresh copy keeps the edits from piling up across cases.
        nlohmann::json bad = j;
        edit(bad);
        const size_t count = loaded.getLayers().size();
        EXPECT_EQ(thrownText([&] { AdaptiveLayerNorm::deserialize(bad, &loaded); }), message);
        // A refused load must leave the network as it was, since the same network serves the later
        // cases and the final successful load.
        EXPECT_EQ(loaded.getLayers().size(), count);
    }
    nlohmann::json withoutRaggedFlag = j;
    // A description without this flag still loads, as a layer that is not ragged.
    withoutRaggedFlag.erase("use_ragged");
    AdaptiveLayerNorm::deserialize(withoutRaggedFlag, &loaded);
    // The newly loaded layer is the last in the list. The cast gives null for another layer type,
    // and the assertion then stops the test before the pointer is used.
    const auto rebuilt = std::dynamic_pointer_cast<AdaptiveLayerNorm>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_FALSE(rebuilt->isRagged());
    EXPECT_EQ(rebuilt->getEpsilon(), 1e-4);
    // The rebuilt bias tensor remembers the id it was saved under, which ties it to the third
    // saved input.
    EXPECT_EQ(rebuilt->getFeatureInputs().at(2).getOriginalId(), j.at("inputs").at(2).at("id").get<uint64_t>());
}
