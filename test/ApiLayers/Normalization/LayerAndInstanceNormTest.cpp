// The interface layer and instance normalisations: builder defaults and refusals, dense and ragged
// ports, placed layers against host references in double, and the JSON round trip with the loader's
// refusals.
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using Vexa::InstanceNorm;
using Vexa::LayerNorm;
using Vexa::RaggedTensor;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Gives a tensor that no graph input declares, which is enough for builder checks. Two calls with
// equal dimensions still give two distinct tensors, and the port tests use that to pass one the
// layer does not know.
Tensor tensorLayerAndInstanceNorm(std::vector<uint64_t> dims, DataType type = DataType::FP32) {
    return Tensor(type, dims);
}

// Here the dimensions include the batch, unlike the shapes given to the graph. The same dimensions
// and salt always give the same values.
VexaImplementation::Tensor hostTensorLayerAndInstanceNorm(std::vector<uint64_t> dims, int salt) {
    VexaImplementation::Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                    VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    // The amplitude cycles through 1 to 5. That period does not divide the groups of 12 used
    // below, so neighbouring groups get different statistics and a wrong grouping shows.
    for (uint64_t i = 0; i < host.getTotalNumElements(); ++i)
        host.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.61 * static_cast<double>(i) + salt) * (1 + i % 5));
    return host;
}

/// Each consecutive group of `group` values to zero mean and unit variance (biased), in double.
std::vector<double> normalizedGroups(const VexaImplementation::Tensor &x, uint64_t group, double epsilon) {
    // The tensor must be in host memory, and its element count must be a multiple of `group`, as
    // the loops take whole groups.
    const float *values = x.getMemPtr<float>();
    std::vector<double> y(x.getTotalNumElements());
    for (uint64_t start = 0; start < y.size(); start += group) {
        // The mean is finished before the deviations are summed, and both are divided by the full
        // group size. No scale or shift is applied, which matches a layer still at its initial 1
        // and 0.
        double mean = 0.0, variance = 0.0;
        for (uint64_t i = 0; i < group; ++i)
            mean += values[start + i];
        mean /= group;
        for (uint64_t i = 0; i < group; ++i)
            variance += std::pow(values[start + i] - mean, 2);
        variance /= group;
        for (uint64_t i = 0; i < group; ++i)
            y[start + i] = (values[start + i] - mean) / std::sqrt(variance + epsilon);
    }
    return y;
}

/// x -> the layer `build` adds -> y, placed for inference on GPU 0; returns y for `x`.
std::vector<float> inferThrough(const std::vector<uint64_t> &dims,
                                const std::function<Tensor(Vexa::Network &, const Tensor &)> &build,
                                const VexaImplementation::Tensor &x) {
    // `dims` describes one item, while `x` also carries the batch in front. With x as [5, 2, 3,
    // 4], dims is [2, 3, 4] and the network is placed for a batch of 5.
    PlacementTest::Graph graph;
    graph.output("y", build(graph.network, graph.input("x", dims)));
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(x.getDimensions().front(), events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    // Copied to the host before the resources are released, so the returned vector does not depend
    // on the placement.
    const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", x}}).at("y"));
    placed->releaseGpuResources();
    return y;
}

void expectNearLayerAndInstanceNorm(const std::vector<float> &actual, const std::vector<double> &expected,
                                    const std::string &what) {
    // Stops this helper on a size mismatch, before the loop could index past the end of the
    // shorter vector.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // An expected 0.2 allows an error of 1e-5 and an expected 2.5 allows 2.5e-5.
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5 * std::max(1.0, std::fabs(expected[i]))) << what << " at " << i;
}

/// The loader's refusal of each edit of `j`, which leaves the network as it was.
template <typename Layer>
void expectLoaderRefusals(const nlohmann::json &j, Vexa::Network &network,
                          const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> &refusals) {
    // Left null, as the edited documents are parsed from JSON alone. `Layer` must offer a static
    // deserialize taking a reader, a document and a network.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &[edit, message] : refusals) {
        // Edits go to a copy, so the cases do not build on each other and the caller's document
        // stays usable for its good load.
        nlohmann::json bad = j;
        edit(bad);
        // The network must already hold the document's inputs. The count is compared afterwards,
        // so a layer added before the refusal would be caught.
        const size_t count = network.getLayers().size();
        EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, bad, &network); }), message);
        EXPECT_EQ(network.getLayers().size(), count);
    }
}

}  // namespace

TEST(LayerNorm, BuilderDefaultsShapesAndRefusals) {
    Vexa::Network network;
    // The input is fp16 while the parameters checked below are fp32: their type does not follow
    // the input's. With no normalizedShape given, the single dimension 128 is used.
    const LayerNorm plain =
        LayerNorm::Builder().network(network).featureInput(tensorLayerAndInstanceNorm({128}, DataType::FP16)).build();
    EXPECT_EQ(plain.getNormalizedShape(), std::vector<uint64_t>{128});
    EXPECT_EQ(plain.getEpsilon(), 1e-5);
    EXPECT_EQ(plain.listParameters(), (std::vector<std::string>{"weights", "biases"}));
    for (const auto &parameter : plain.getParameters()) {
        EXPECT_EQ(parameter->getShape(), std::vector<uint64_t>{128});
        EXPECT_EQ(parameter->getDtype(), DataType::FP32);
    }
    // One more instance costs its output: 32 items * 128 values * 2 bytes of fp16 = 8192 bytes.
    EXPECT_EQ(plain.getNonFirstInstanceMemRequirementInBytes(32, VexaImplementation::TensorPlacement()), 32u * 128 * 2);
    const LayerNorm wide = LayerNorm::Builder()
                               .network(network)
                               .featureInput(tensorLayerAndInstanceNorm({4, 8, 16}))
                               .normalizedShape({8, 16})
                               .build();
    // The parameters are stored flat, so a normalised shape of [8, 16] gives one dimension of 8 *
    // 16 = 128.
    EXPECT_EQ(wide.getParameters().front()->getShape(), std::vector<uint64_t>{128});

    const Tensor x = tensorLayerAndInstanceNorm({4, 8, 16});
    // `configure` holds the one setting that is wrong, and `refusal` the full message expected
    // from build().
    struct Case {
        std::function<void(LayerNorm::Builder &)> configure;
        std::string refusal;
    };
    // The input is [4, 8, 16]. The shape [4, 16] has a legal rank but does not match the trailing
    // [8, 16], and [2, 4, 8, 16] has one dimension more than the input.
    const std::vector<Case> cases = {
        {[](auto &b) { b.normalizedShape({4, 16}); }, "LayerNorm normalizedShape must match trailing feature input dimensions."},
        {[](auto &b) { b.normalizedShape({2, 4, 8, 16}); }, "LayerNorm normalizedShape rank cannot exceed feature input rank."},
        {[](auto &b) { b.epsilon(0.0); }, "LayerNorm epsilon must be > 0."},
        {[](auto &b) { b.parameterDataType(DataType::FP16); },
         "LayerNorm currently requires fp32 weights/biases for cuDNN Frontend LayerNorm."},
    };
    for (const Case &c : cases) {
        // Each case takes a new builder, because settings such as normalizedShape may be given
        // just once.
        LayerNorm::Builder builder;
        builder.network(network).featureInput(x);
        // Called outside thrownText, so these settings must be accepted by the setter. The refusal
        // can come from build() alone, where the input is known.
        c.configure(builder);
        EXPECT_EQ(thrownText([&] { builder.build(); }), c.refusal);
    }
    // An empty shape, a zero dimension and a repeated call can be judged without an input, so the
    // setter itself refuses them.
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().normalizedShape({}); }), "LayerNorm normalizedShape must contain at least one dimension.");
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().normalizedShape({8, 0}); }), "LayerNorm normalizedShape dimensions must be non-zero.");
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().normalizedShape({8}).normalizedShape({8}); }),
              "LayerNorm normalizedShape may only be set once.");
    EXPECT_EQ(thrownText([&] {
                  LayerNorm::Builder()
                      .network(network)
                      .featureInput(tensorLayerAndInstanceNorm({8}, DataType::INT32))
                      .build();
              }),
              "LayerNorm feature input dtype must be fp16, bf16, or fp32.");
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().build(); }), "LayerNorm::Builder requires at least one featureInput().");

    // The trailing shape [4, 8] has two dimensions, where a ragged layer norm accepts a single
    // channel dimension.
    const RaggedTensor tokens(DataType::FP32, {4, 8}, 2, 16, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().network(network).featureInput(tokens).build(); }),
              "LayerNorm(RaggedTensor) currently requires exactly one non-zero trailing channel dimension.");
    const RaggedTensor rows(DataType::FP32, {64}, 2, 16, DataType::UINT32);
    // 16 is the packed row dimension of `rows`. Normalising over it would mix rows, so only [64]
    // may be named.
    EXPECT_EQ(thrownText([&] { LayerNorm::Builder().network(network).featureInput(rows).normalizedShape({16, 64}).build(); }),
              "LayerNorm(RaggedTensor) normalizedShape must be exactly the single trailing channel dimension and may not "
              "include the packed ragged row dimension.");
    // Dense and ragged inputs cannot be mixed in either order. Each order trips a different check,
    // hence the two condition texts.
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { LayerNorm::Builder().featureInput(rows).featureInput(tensorLayerAndInstanceNorm({64})); }),
        "this->_raggedFeatureInputs.empty()"));
    EXPECT_TRUE(
        isFailedCheck(thrownText([&] {
                          // The dense shape [16, 64] equals that of the packed values in `rows`,
                          // so the refusal is about the kind of input and not about its
                          // dimensions.
                          LayerNorm::Builder().featureInput(tensorLayerAndInstanceNorm({16, 64})).featureInput(rows);
                      }),
                      "this->_featureInputs.empty() || !this->_raggedFeatureInputs.empty()"));
    // Differs from `rows` in the batch size alone, 3 against 2.
    const RaggedTensor otherBatch(DataType::FP32, {64}, 3, 16, DataType::UINT32);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LayerNorm::Builder().featureInput(rows).featureInput(otherBatch); }),
                              "_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize()"));
}

TEST(LayerNorm, DenseAndRaggedPorts) {
    Vexa::Network network;
    const Tensor a = tensorLayerAndInstanceNorm({8}), b = tensorLayerAndInstanceNorm({8});
    LayerNorm dense = LayerNorm::Builder().network(network).featureInput(a).featureInput(b).build();
    // For dense inputs the connection type is the input's position, and an output reports the same
    // number as the input it belongs to.
    EXPECT_EQ(dense.getConnectionType(a), 0);
    EXPECT_EQ(dense.getConnectionType(b), 1);
    EXPECT_EQ(dense.getConnectionType(dense.getFeatureOutput(b)), 1);
    // Same dimensions as a and b but a new tensor, so ports are matched by tensor identity and not
    // by shape.
    EXPECT_EQ(thrownText([&] { dense.getConnectionType(tensorLayerAndInstanceNorm({8})); }),
              "Tensor is not connected to this LayerNorm layer.");
    EXPECT_EQ(dense.getOutputsFromInput(a), std::vector<Tensor>{dense.getFeatureOutput(a)});

    // Two applications sharing one row partition: its token sits at ports 1 and 3.
    const RaggedTensor first(DataType::FP32, {32}, 4, 20, DataType::UINT32);
    // Takes new values of the same packed size, 20 rows of 32, and keeps the row partition of
    // `first`.
    const RaggedTensor second = first.withValues(tensorLayerAndInstanceNorm({20, 32}));
    LayerNorm ragged = LayerNorm::Builder().network(network).featureInput(first).featureInput(second).build();
    const Tensor token = first.getRowPartitionToken();
    // Values and partitions alternate over the ports: first values 0, token 1, second values 2,
    // token 3.
    EXPECT_EQ(ragged.inputPortIndicesForTensor(token), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(ragged.mustConnectAllInputsToDriveOutput());
    // Two outputs of 20 packed rows * 32 channels * 4 bytes make 5120. The batch argument of 32
    // does not enter, as the packed row count already covers the batch.
    EXPECT_EQ(ragged.getNonFirstInstanceMemRequirementInBytes(32, VexaImplementation::TensorPlacement()), 2u * 20 * 32 * 4);
    // The second pass runs the same sequence again, which works only if the reset clears both the
    // ports handed out and the connections recorded.
    for (int pass = 0; pass < 2; ++pass) {
        ragged.resetGraphTraversalState();
        // The call has state for a shared token: the first gives port 1 and the next port 3. The
        // order of these two lines therefore matters.
        EXPECT_EQ(ragged.getConnectionType(token), 1);
        EXPECT_EQ(ragged.getConnectionType(token), 3);
        ragged.informThatInputConnectionMade(first.getValues());
        ragged.informThatInputConnectionMade(token);
        // An application is ready once both its values and its partition are connected. The first
        // token connection completes application 0 and leaves application 1 waiting.
        EXPECT_EQ(ragged.getOutputsFromInput(token), std::vector<Tensor>{ragged.getFeatureOutputs()[0]});
        ragged.informThatInputConnectionMade(second.getValues());
        EXPECT_TRUE(ragged.getOutputsFromInput(second.getValues()).empty()) << "its partition is not yet connected";
        // The token is announced a second time for port 3. One announcement does not serve both
        // applications, although it is the same tensor.
        ragged.informThatInputConnectionMade(token);
        EXPECT_EQ(ragged.getOutputsFromInput(token), std::vector<Tensor>{ragged.getFeatureOutputs()[1]});
        // A ready output is handed out once; asking again gives nothing, so a traversal does not
        // visit it twice.
        EXPECT_TRUE(ragged.getOutputsFromInput(token).empty());
    }
    EXPECT_EQ(ragged.getRaggedFeatureOutputs()[1].getRowPartitionToken(), token);
    EXPECT_EQ(thrownText([&] { ragged.informThatInputConnectionMade(tensorLayerAndInstanceNorm({8})); }),
              "LayerNorm informed of connection for unknown ragged input tensor.");
}

TEST(LayerNorm, PlacedLayersMatchTheHost) {
    // Layer norm over the trailing [3, 4] of [2, 3, 4] with its initial scale 1 and shift 0.
    const VexaImplementation::Tensor x = hostTensorLayerAndInstanceNorm({5, 2, 3, 4}, 1);
    // An epsilon of 1e-3 instead of the default 1e-5 makes the comparison also show that the
    // setting reaches the placed layer.
    const std::vector<float> layerNorm = inferThrough({2, 3, 4}, [](Vexa::Network &network, const Tensor &input) {
        return LayerNorm::Builder().network(network).featureInput(input).normalizedShape({3, 4}).epsilon(1e-3).build()
            .getFeatureOutputs().front();
    }, x);
    expectNearLayerAndInstanceNorm(layerNorm, normalizedGroups(x, 12, 1e-3), "layer norm");

    // Instance norm of [2 channels, 3 x 4] normalises each channel's twelve positions.
    const std::vector<float> instanceNorm = inferThrough({2, 3, 4}, [](Vexa::Network &network, const Tensor &input) {
        return InstanceNorm::Builder().network(network).featureInput(input).build().getFeatureOutputs().front();
    }, x);
    expectNearLayerAndInstanceNorm(instanceNorm, normalizedGroups(x, 12, 1e-5), "instance norm");
}

TEST(LayerNorm, JsonRoundTripAndLoaderRefusals) {
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {4, 8});
    const LayerNorm layer = LayerNorm::Builder().network(graph.network).featureInput(x).epsilon(1e-4).build();
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "layer_norm");
    EXPECT_EQ(j.at("use_ragged"), false);
    // A dense layer writes the flag as false and leaves the ragged lists out.
    EXPECT_FALSE(j.contains("ragged_inputs"));

    Vexa::Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The layer that supplies x goes in first, as the normalisation's document refers to its
    // tensor.
    Vexa::Layer::deserialize(noArchive, graph.network.getLayers().at(0)->architectureJson(), &loaded);
    expectLoaderRefusals<LayerNorm>(
        j, loaded,
        {{[](auto &e) { e["version"] = "2.0.0"; }, "Unsupported version in LayerNorm::deserialize: 2.0.0"},
         {[](auto &e) { e["epsilon"] = 0.0; }, "LayerNorm epsilon must be > 0."},
         {[](auto &e) { e["normalized_shape"] = {4, 4}; }, "LayerNorm normalizedShape must match trailing feature input dimensions."},
         {[](auto &e) { e["parameters"] = nlohmann::json::array(); }, "LayerNorm parameters must be an object keyed by parameter name."},
         {[](auto &e) { e.erase("parameters"); }, "LayerNorm deserialize did not find required weights/biases parameters."},
         {[](auto &e) { e["outputs"][0]["dimensions"] = {4, 9}; },
          "LayerNorm serialized outputs must have their inputs' type and dimensions."},
         {[](auto &e) {
              // The flag claims a ragged layer, while both ragged lists are empty and the document
              // still has one input and one output. The loader must notice the disagreement.
              e["use_ragged"] = true;
              e["ragged_inputs"] = nlohmann::json::array();
              e["ragged_outputs"] = nlohmann::json::array();
          },
          "LayerNorm serialized ragged metadata does not match its input/output arity."}});
    // Documents without the flag must still load, and they are read as dense.
    nlohmann::json withoutRaggedFlag = j;
    withoutRaggedFlag.erase("use_ragged");
    LayerNorm::deserialize(noArchive, withoutRaggedFlag, &loaded);
    const auto rebuilt = std::dynamic_pointer_cast<LayerNorm>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_FALSE(rebuilt->isRagged());
    // 1e-4 is not the builder's default, so this value must have come from the document.
    EXPECT_EQ(rebuilt->getEpsilon(), 1e-4);
    EXPECT_EQ(rebuilt->getNormalizedShape(), std::vector<uint64_t>{8});
    EXPECT_EQ(rebuilt->listParameters(), layer.listParameters());
}

TEST(InstanceNorm, BuilderRulesAndJson) {
    PlacementTest::Graph graph;
    EXPECT_EQ(
        thrownText([&] {
            // 12 is no multiple of 8, which matters for fp16 and bf16. The fp32 layer built
            // further down with the same 12 channels is accepted.
            InstanceNorm::Builder()
                .network(graph.network)
                .featureInput(tensorLayerAndInstanceNorm({12, 32, 32}, DataType::FP16))
                .build();
        }),
        "InstanceNorm cuDNN Frontend primary engines require fp16/bf16 channel count to be a multiple of 8; got 12.");
    EXPECT_EQ(thrownText([&] {
                  // [16] has a channel dimension but no positions to normalise over.
                  InstanceNorm::Builder().network(graph.network).featureInput(tensorLayerAndInstanceNorm({16})).build();
              }),
              "InstanceNorm feature input dimensions must be [C, spatial...] with at least one spatial dimension.");
    // Setting epsilon twice is refused even when both values are equal.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { InstanceNorm::Builder().epsilon(1.0).epsilon(1.0); }), "!this->_epsilon.has_value()"));

    const Tensor x = graph.input("x", {12, 32, 32});
    const InstanceNorm layer = InstanceNorm::Builder().network(graph.network).featureInput(x).build();
    EXPECT_EQ(layer.getChannelCount(), 12u);
    // Scale and shift have one value per channel, whatever the spatial size.
    EXPECT_EQ(layer.getParameters().back()->getShape(), std::vector<uint64_t>{12});
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("channel_count"), 12);

    Vexa::Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    Vexa::Layer::deserialize(noArchive, graph.network.getLayers().at(0)->architectureJson(), &loaded);
    // The changed channel_count of 16 is refused because the inputs say 12: the stored number is
    // checked against the shapes, not taken over them.
    expectLoaderRefusals<InstanceNorm>(
        j, loaded,
        {{[](auto &e) { e["layer_type"] = "layer_norm"; }, "Layer type mismatch in InstanceNorm::deserialize: layer_norm"},
         {[](auto &e) { e["channel_count"] = 16; }, "InstanceNorm serialized channel_count does not match its feature inputs."},
         {[](auto &e) { e["epsilon"] = -1.0; }, "InstanceNorm epsilon must be > 0."},
         {[](auto &e) { e["outputs"] = nlohmann::json::array(); },
          "InstanceNorm deserialize expected equal numbers of inputs and outputs."}});
    // The unedited document must still load after the refusals, into the same network.
    InstanceNorm::deserialize(noArchive, j, &loaded);
    const auto rebuilt = std::dynamic_pointer_cast<InstanceNorm>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getChannelCount(), 12u);
    EXPECT_EQ(rebuilt->listParameters(), layer.listParameters());
}

// The layer is stamped directly, without placing a network, so the test looks at the kind of
// implementation layer and its port names and runs no data through it.
TEST(LayerNorm, RaggedStampIsAnExpressionLayerOverValuesAndOffsets) {
    Vexa::Network network;
    const RaggedTensor rows(DataType::FP32, {32}, 4, 20, DataType::UINT32);
    const LayerNorm layer = LayerNorm::Builder().network(network).featureInput(rows).build();
    const auto stamped = std::dynamic_pointer_cast<VexaImplementation::CustomLayer>(
        layer.stamp(VexaTest::gpu0(), nullptr, nullptr, rows.getValues(), true));
    // The cast gives null when the ragged case is stamped as another kind of layer, so this must
    // hold before the names are read.
    ASSERT_NE(stamped, nullptr);
    EXPECT_EQ(stamped->getName(), "LayerNorm");
    // The values come first and the row offsets second, in the same order as the interface layer's
    // values and token ports.
    EXPECT_EQ(stamped->getInputNames(), (std::vector<std::string>{"feature_input", "feature_offsets"}));
    EXPECT_EQ(stamped->getOutputNames(), std::vector<std::string>{"feature_output"});
}
