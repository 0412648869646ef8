// The interface RMS norm: builder defaults and refusals, the swish recogniser, epilogue ports, placed
// layers against host references in double, and the JSON round trip with the loader's refusals.
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedRMSNorm.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using Vexa::RaggedTensor;
using Vexa::RMSNorm;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// The dimensions describe one example; the batch size is left out and is given to place() instead.
Tensor tensorRMSNorm(std::vector<uint64_t> dims, DataType type = DataType::FP32) { return Tensor(type, dims); }

// Stands for the normalised value inside an epilogue. The name must be exactly the one the layer
// binds; its leading "__" cannot clash with an auxiliary input, because the builder refuses such
// names.
const Expression kNormalized = Expression::input("__rms_norm_epilogue_input");

// The salt shifts the phase, so tensors of the same shape get different contents. The factor
// cycles through 1 to 4, which keeps values within -4 and 4.
VexaImplementation::Tensor hostTensorRMSNorm(std::vector<uint64_t> dims, int salt) {
    VexaImplementation::Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                    VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    for (uint64_t i = 0; i < host.getTotalNumElements(); ++i)
        host.getMemPtr<float>()[i] = static_cast<float>(std::cos(0.43 * static_cast<double>(i) + salt) * (1 + i % 4));
    return host;
}

/// Each consecutive group of `group` values divided by its root mean square, in double.
std::vector<double> rmsNormalized(const VexaImplementation::Tensor &x, uint64_t group, double epsilon) {
    // The group size must divide the element count. For a group of 3 and 4 the mean square is
    // 12.5, so the results are about 0.849 and 1.131. No weights are applied, which matches a
    // layer whose weights are all 1.
    const float *values = x.getMemPtr<float>();
    std::vector<double> y(x.getTotalNumElements());
    for (uint64_t start = 0; start < y.size(); start += group) {
        double squares = 0.0;
        // Casting the first factor makes the whole product double, so no float rounding enters the
        // sum.
        for (uint64_t i = 0; i < group; ++i)
            squares += static_cast<double>(values[start + i]) * values[start + i];
        const double rstd = 1.0 / std::sqrt(squares / group + epsilon);
        for (uint64_t i = 0; i < group; ++i)
            y[start + i] = values[start + i] * rstd;
    }
    return y;
}

// A size mismatch ends only this helper, not the calling test; it still keeps the loop from
// reading past the shorter vector.
void expectNearRMSNorm(const std::vector<float> &actual, const std::vector<double> &expected, const std::string &what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The tolerance is absolute up to 1 and relative above it: an expected 3 allows 3e-5.
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5 * std::max(1.0, std::fabs(expected[i]))) << what << " at " << i;
}

}  // namespace

// Checks the defaults first, then refusals raised by build(), and last those that the setters
// raise themselves.
TEST(RMSNorm, BuilderDefaultsAndRefusals) {
    Vexa::Network network;
    const RMSNorm plain = RMSNorm::Builder().network(network).featureInput(tensorRMSNorm({6, 16})).build();
    // With no shape given, only the last dimension is normalised, and the weights take that same
    // shape.
    EXPECT_EQ(plain.getNormalizedShape(), std::vector<uint64_t>{16});
    EXPECT_EQ(plain.getEpsilon(), 1e-5);
    EXPECT_EQ(plain.listParameters(), std::vector<std::string>{"weights"});
    EXPECT_EQ(plain.getParameters().front()->getShape(), std::vector<uint64_t>{16});
    // {4, 8} is valid here because it names the trailing dimensions of {2, 4, 8}; the first
    // refusal below pairs the same shape with {4, 2, 8}.
    EXPECT_NO_THROW(
        RMSNorm::Builder().network(network).featureInput(tensorRMSNorm({2, 4, 8})).normalizedShape({4, 8}).build());

    // Bf16 weights are accepted only together with a bf16 input and a swish epilogue. Two of the
    // cases below take away one of these each.
    const Tensor bf16 = tensorRMSNorm({64}, DataType::BF16);
    EXPECT_NO_THROW(RMSNorm::Builder().network(network).featureInput(bf16).parameterDataType(DataType::BF16)
                        .epilogue(kNormalized.swish()).build());
    // configure receives a builder that already has its network, and refusal is compared with the
    // whole thrown text.
    struct Case {
        std::function<void(RMSNorm::Builder &)> configure;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {[](auto &b) {
             b.featureInput(tensorRMSNorm({4, 2, 8})).normalizedShape({4, 8});
         },
         "RMSNorm normalizedShape must match trailing feature input dimensions."},
        {[](auto &b) {
             b.featureInput(tensorRMSNorm({64}, DataType::FP16))
                 .parameterDataType(DataType::BF16)
                 .epilogue(kNormalized.swish());
         },
         "RMSNorm Swish epilogue fusion with bf16 weights requires bf16 feature inputs; use fp32 weights for generic "
         "epilogue execution."},
        {[&](auto &b) { b.featureInput(bf16).parameterDataType(DataType::BF16); },
         "RMSNorm bf16 weights are only supported for the cuDNN Frontend RMSNorm + Swish epilogue inference fusion; "
         "use "
         "fp32 weights for standard RMSNorm or non-Swish epilogues."},
        {[](auto &b) { b.featureInput(tensorRMSNorm({8})).parameterDataType(DataType::FP16); },
         "RMSNorm currently requires fp32 weights, except bf16 weights for the Swish epilogue inference fusion."},
        {[](auto &b) { b.featureInput(tensorRMSNorm({8})).epilogueInput("bias", tensorRMSNorm({8})); },
         "RMSNorm epilogue_inputs were provided without an epilogue expression."},
        {[](auto &b) {
             b.featureInput(tensorRMSNorm({8}))
                 .featureInput(tensorRMSNorm({8}))
                 .epilogueInput("bias", tensorRMSNorm({8}))
                 .epilogue(kNormalized + Expression::input("bias"));
         },
         "RMSNorm epilogue auxiliary inputs currently require exactly one feature input."},
        {[](auto &b) {
             b.featureInput(tensorRMSNorm({8}))
                 .epilogueInput("bias", tensorRMSNorm({4}))
                 .epilogue(kNormalized + Expression::input("bias"));
         },
         "RMSNorm epilogue auxiliary input dimensions must match the feature output dimensions."},
        {[](auto &b) { b.featureInput(tensorRMSNorm({8})).epsilon(-1.0); }, "RMSNorm epsilon must be > 0."},
    };
    for (const Case &c : cases) {
        RMSNorm::Builder builder;
        builder.network(network);
        // This runs outside thrownText, so the setters must accept the bad values and leave the
        // refusal to build(); a setter that threw would end the test.
        c.configure(builder);
        EXPECT_EQ(thrownText([&] { builder.build(); }), c.refusal);
    }
    // These two are refused by the setter itself, so neither a network nor a build() is needed.
    EXPECT_EQ(thrownText([&] { RMSNorm::Builder().normalizedShape({}); }), "RMSNorm normalizedShape must contain at least one dimension.");
    EXPECT_EQ(thrownText([&] { RMSNorm::Builder().normalizedShape({0}); }), "RMSNorm normalizedShape dimensions must be non-zero.");
    // Names are refused before the tensor is looked at.
    EXPECT_EQ(thrownText([&] { RMSNorm::Builder().epilogueInput("weights", Tensor()); }),
              "RMSNorm epilogue auxiliary input name is reserved: weights.");
    EXPECT_EQ(thrownText([&] { RMSNorm::Builder().epilogueInput("__x", Tensor()); }),
              "RMSNorm epilogue auxiliary input names cannot start with __: __x.");
    // Both calls are valid alone; the second is refused for reusing the name, even with a tensor
    // of the same shape.
    EXPECT_EQ(thrownText([&] {
                  RMSNorm::Builder().epilogueInput("b", tensorRMSNorm({8})).epilogueInput("b", tensorRMSNorm({8}));
              }),
              "RMSNorm epilogue input name is duplicated: b.");
    // The ragged tensor's values have the same 10 by 8 shape as the dense one, so the refusals
    // below come from mixing the two kinds and not from a size mismatch.
    const RaggedTensor rows(DataType::FP32, {8}, 2, 10, DataType::UINT32);
    // Mixing feature inputs trips an internal check, so the failed condition is matched and not a
    // written message.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  RMSNorm::Builder().featureInput(tensorRMSNorm({10, 8})).featureInput(rows);
                              }),
                              "this->_featureInputs.empty() || !this->_raggedFeatureInputs.empty()"));
    // Here the setters accept the mix, and build() refuses it.
    EXPECT_EQ(thrownText([&] {
                  RMSNorm::Builder()
                      .network(network)
                      .featureInput(tensorRMSNorm({10, 8}))
                      .epilogueInput("b", rows)
                      .epilogue(kNormalized + Expression::input("b"))
                      .build();
              }),
              "RMSNorm dense feature input cannot use ragged epilogue auxiliary inputs.");
}

// Fusion replaces the whole epilogue by a swish, so an expression with anything more must not be
// recognised: for the second one the factor 2 would be lost.
TEST(RMSNorm, OnlyAPlainSwishIsRecognisedForFusion) {
    EXPECT_TRUE(RMSNorm::isSwishEpilogueExpression(kNormalized.swish()));
    EXPECT_FALSE(RMSNorm::isSwishEpilogueExpression(kNormalized.swish() * Expression(2.0)));
    EXPECT_FALSE(RMSNorm::isSwishEpilogueExpression(kNormalized.relu()));
}

TEST(RMSNorm, AnEpilogueInputHoldsTheOutputUntilBothPortsAreConnected) {
    Vexa::Network network;
    const Tensor x = tensorRMSNorm({8}), bias = tensorRMSNorm({8});
    // Both orders are tried because the outputs must wait for whichever port comes last. Each pass
    // builds a new layer, since the connections made are remembered in the layer.
    for (const bool biasFirst : {false, true}) {
        RMSNorm layer = RMSNorm::Builder().network(network).featureInput(x).epilogueInput("bias", bias)
                            .epilogue(kNormalized + Expression::input("bias")).build();
        // Port 0 is the feature input, so the first auxiliary input of a dense layer gets port 1.
        EXPECT_EQ(layer.inputPortIndicesForTensor(bias), std::vector<uint32_t>{1});
        EXPECT_EQ(layer.getFeatureOutput(bias), layer.getFeatureOutputs().front());
        const Tensor first = biasFirst ? bias : x, second = biasFirst ? x : bias;
        layer.informThatInputConnectionMade(first);
        // With one of two ports connected the layer reports no outputs yet, so nothing downstream
        // is built on a half-connected layer.
        EXPECT_TRUE(layer.getOutputsFromInput(first).empty());
        layer.informThatInputConnectionMade(second);
        // The outputs are handed out once. This call receives them, and the same call repeated
        // below gets an empty list, so the order of these two checks matters.
        EXPECT_EQ(layer.getOutputsFromInput(second), layer.getFeatureOutputs());
        EXPECT_TRUE(layer.getOutputsFromInput(second).empty());
        // The new tensor has the shape and type of x but is still unknown: inputs are matched by
        // identity, not by shape.
        EXPECT_EQ(thrownText([&] { layer.informThatInputConnectionMade(tensorRMSNorm({8})); }),
                  "RMSNorm informed of connection for unknown input tensor.");
    }
}

// Runs the layer with and without an epilogue on the same x, so a failure in only one pass points
// to the epilogue handling.
TEST(RMSNorm, PlacedLayersMatchTheHost) {
    // [2, 3, 8] over [8] runs as [6, 8] rows; the epilogue adds a per-example tensor to the result.
    const VexaImplementation::Tensor x = hostTensorRMSNorm({4, 2, 3, 8}, 1),
                                     offset = hostTensorRMSNorm({4, 2, 3, 8}, 2);
    for (const bool withEpilogue : {false, true}) {
        PlacementTest::Graph graph;
        const Tensor input = graph.input("x", {2, 3, 8});
        RMSNorm::Builder builder;
        // The epsilon differs from the default by enough to be seen: at a mean square of 4, 1e-3
        // moves the result by about 1e-3 / 8 = 1.25e-4 of its size, above the 1e-5 tolerance.
        builder.network(graph.network).featureInput(input).epsilon(1e-3);
        // The name "offset" has to agree in three places: the auxiliary input, the expression and
        // the map passed to infer().
        if (withEpilogue)
            builder.epilogueInput("offset", graph.input("offset", {2, 3, 8})).epilogue(kNormalized + Expression::input("offset"));
        const RMSNorm layer = builder.build();
        graph.output("y", layer.getFeatureOutputs().front());
        std::vector<VexaImplementation::Event> events;
        const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(4, events, true);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        // offset is added to the map only when the graph has such an input.
        Vexa::PlacedNetwork::TensorMap inputs = {{"x", x}};
        if (withEpilogue)
            inputs.emplace("offset", offset);
        // The batch is simply more rows: 4 * 2 * 3 * 8 = 192 values form 24 groups of 8.
        std::vector<double> expected = rmsNormalized(x, 8, 1e-3);
        // The offset is added after normalising, as the epilogue works on the normalised value.
        if (withEpilogue)
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] += offset.getMemPtr<float>()[i];
        expectNearRMSNorm(VexaTest::readTensor<float>(placed->infer(inputs).at("y")), expected,
                          withEpilogue ? "with epilogue" : "plain");
        placed->releaseGpuResources();
    }
}

// The JSON of two layers is the starting point; each refusal then edits a copy, so that one change
// alone causes the error.
TEST(RMSNorm, JsonRoundTripAndLoaderRefusals) {
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {4, 8});
    const Tensor scale = graph.input("scale", {4, 8});
    const RMSNorm plain = RMSNorm::Builder().network(graph.network).featureInput(x).build();
    const nlohmann::json j = plain.architectureJson();
    EXPECT_EQ(j.at("version"), "1.0.0");
    EXPECT_EQ(j.at("layer_type"), "rms_norm");
    EXPECT_EQ(j.at("use_ragged"), false);
    EXPECT_TRUE(j.at("epilogue").is_null());
    EXPECT_TRUE(j.at("epilogue_inputs").empty());
    const RMSNorm scaled = RMSNorm::Builder().network(graph.network).featureInput(x).epilogueInput("scale", scale)
                               .epilogue(kNormalized * Expression::input("scale")).build();
    const nlohmann::json withEpilogue = scaled.architectureJson();

    Vexa::Network loaded;
    // The reader is null because only the architecture is restored here, with no stored parameter
    // values.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The first two layers are the inputs x and scale, created before the norms. They go into the
    // new network first, because the norms' JSON refers to their tensors.
    for (size_t i = 0; i < 2; ++i)
        Vexa::Layer::deserialize(noArchive, graph.network.getLayers().at(i)->architectureJson(), &loaded);
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> refusals = {
        {[](auto &e) { e["version"] = "2.0.0"; }, "Unsupported version in RMSNorm::deserialize: 2.0.0"},
        {[](auto &e) { e["epsilon"] = 0.0; }, "RMSNorm epsilon must be > 0."},
        {[](auto &e) { e["fused_activation"] = "gelu"; },
         "Invalid cuDNN RMSNorm fused activation: gelu. Supported values are 'none' and 'swish'."},
        {[](auto &e) { e.erase("parameters"); }, "RMSNorm deserialize did not find required weights parameter."},
    };
    for (const auto &[edit, message] : refusals) {
        nlohmann::json bad = j;
        edit(bad);
        // A refused layer must not stay behind in the network; the later checks also count on
        // back() being the layer just loaded.
        const size_t count = loaded.getLayers().size();
        EXPECT_EQ(thrownText([&] { RMSNorm::deserialize(noArchive, bad, &loaded); }), message);
        EXPECT_EQ(loaded.getLayers().size(), count);
    }
    // The auxiliary input stays while its expression is removed, a pair the loader has to refuse.
    nlohmann::json noEpilogue = withEpilogue;
    noEpilogue["epilogue"] = nullptr;
    EXPECT_EQ(thrownText([&] { RMSNorm::deserialize(noArchive, noEpilogue, &loaded); }),
              "RMSNorm serialized epilogue_inputs require a non-null epilogue expression.");

    // Loads the unedited JSON into the same network, which also shows that the refusals left it
    // usable.
    RMSNorm::deserialize(noArchive, withEpilogue, &loaded);
    const auto rebuilt = std::dynamic_pointer_cast<RMSNorm>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->epilogueAuxInputNames(), std::vector<std::string>{"scale"});
    // The expressions are compared in their serialised form.
    EXPECT_EQ(rebuilt->architectureJson().at("epilogue"), withEpilogue.at("epilogue"));

    // A fused activation written by an older writer loads as a plain swish epilogue.
    nlohmann::json silu = j;
    silu["fused_activation"] = "silu";
    RMSNorm::deserialize(noArchive, silu, &loaded);
    const auto swish = std::dynamic_pointer_cast<RMSNorm>(loaded.getLayers().back());
    ASSERT_NE(swish, nullptr);
    // The epilogue is optional, so its presence is asserted before the next line dereferences it.
    ASSERT_TRUE(swish->getEpilogue().has_value());
    EXPECT_TRUE(RMSNorm::isSwishEpilogueExpression(*swish->getEpilogue()));
}

// The builder accepts this layer in both modes, because whether it will train is known only at
// placement; the refusal therefore comes from place().
TEST(RMSNorm, Bf16SwishRunsFusedInInferenceAndIsRefusedInTraining) {
    const VexaImplementation::Tensor x = hostTensorRMSNorm({4, 32}, 3);
    for (const bool inferenceOnly : {true, false}) {
        PlacementTest::Graph graph;
        const Tensor input = Vexa::TypeConverter::Builder().network(graph.network).featureInput(graph.input("x", {32}))
                                 .newDataType(DataType::BF16).build().getFeatureOutput().value();
        const RMSNorm layer = RMSNorm::Builder().network(graph.network).featureInput(input).parameterDataType(DataType::BF16)
                                  .epilogue(kNormalized.swish()).build();
        graph.output("y", layer.getFeatureOutputs().front());
        std::vector<VexaImplementation::Event> events;
        if (!inferenceOnly) {
            // The optimizer is attached before the training placement, so the error seen there is
            // the norm's own.
            Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
            EXPECT_EQ(thrownText([&] { graph.network.place(4, events, false); }),
                      "RMSNorm Swish epilogue can use cuDNN Frontend RMSNorm + SiLU only for inference; training should "
                      "use fp32 RMSNorm weights so the Swish epilogue can run as a separate expression.");
            // Nothing was placed in this pass, so there is nothing to run or release.
            continue;
        }
        const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(4, events, true);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        std::vector<double> expected = rmsNormalized(x, 32, 1e-5);
        // Swish is v times the sigmoid of v: a normalised 1 becomes 1 / (1 + 0.3679) = 0.7311.
        for (double &v : expected)
            v = v / (1.0 + std::exp(-v));
        const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", x}}).at("y"));
        ASSERT_EQ(y.size(), expected.size());
        // Bf16 has 8 significant bits, so values just above 1 are 2^-7 = 0.0078 apart; the
        // tolerance is therefore 2e-2 and not the 1e-5 used for fp32.
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_NEAR(y[i], expected[i], 2e-2 * std::max(1.0, std::fabs(expected[i]))) << i;
        placed->releaseGpuResources();
    }
}

TEST(RMSNorm, RaggedStampIsARaggedRmsNormOverValuesAndTheRowPartition) {
    Vexa::Network network;
    const RaggedTensor rows(DataType::FP32, {16}, 4, 20, DataType::UINT32);
    // withValues puts new values on the same row partition, so the epilogue input lines up with
    // the feature rows.
    const RaggedTensor offsets = rows.withValues(tensorRMSNorm({20, 16}));
    const RMSNorm layer = RMSNorm::Builder().network(network).featureInput(rows).epilogueInput("offset", offsets)
                              .epilogue(kNormalized + Expression::input("offset")).build();
    // A ragged layer writes a newer format version than the "1.0.0" of the dense one.
    EXPECT_EQ(layer.architectureJson().at("version"), "1.1.0");
    // A ragged feature takes two ports, 0 for the values and 1 for the row partition, so the first
    // auxiliary input moves from port 1 to 2.
    EXPECT_EQ(layer.inputPortIndicesForTensor(offsets.getValues()), std::vector<uint32_t>{2});
    // Stamps the layer directly, without placing a network; the cast yields null if a different
    // physical layer comes back.
    const auto stamped = std::dynamic_pointer_cast<VexaImplementation::RaggedRMSNorm>(
        layer.stamp(VexaTest::gpu0(), nullptr, nullptr, rows.getValues(), true));
    ASSERT_NE(stamped, nullptr);
    EXPECT_EQ(stamped->getLayerType(), "RaggedRMSNorm");
    // The names are in port order, so this list has to agree with the port numbers above.
    EXPECT_EQ(stamped->getInputNames(), (std::vector<std::string>{"feature_input", "row_partition", "offset"}));
}

// The weights' gradient flows through the stamped expression: one SGD step against zero labels.
TEST(RMSNorm, OneSgdStepMovesTheWeightsByTheHostGradient) {
    constexpr uint32_t kBatch = 3;
    constexpr uint64_t kFeatures = 8;
    PlacementTest::Graph graph;
    // No epilogue and default fp32 weights, which is the form of the layer that can be trained.
    const RMSNorm layer = RMSNorm::Builder().network(graph.network).featureInput(graph.input("x", {kFeatures})).build();
    const Tensor y = layer.getFeatureOutputs().front();
    graph.output("y", y);
    graph.output("loss", Vexa::MSE::Builder().network(graph.network).predictions(y)
                             .labels(graph.input("labels", {kFeatures})).reportsRawLoss().build().getLoss());
    Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    const VexaImplementation::Tensor x = hostTensorRMSNorm({kBatch, kFeatures}, 4);
    // The helper is used only for the shape; the fill below replaces its values with the zero
    // labels.
    VexaImplementation::Tensor labels = hostTensorRMSNorm({kBatch, kFeatures}, 0);
    std::fill(labels.getMemPtr<float>(), labels.getMemPtr<float>() + labels.getTotalNumElements(), 0.0f);
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    // Waits for the batch and then for the whole network, so that the weight update is finished
    // before the weights are read back.
    placed->submitBatch(0, {{"x", x}, {"labels", labels}}, outputs, ready, false).synchronize();
    placed->synchronize();

    // These are the outputs before the step, when all weights are 1, and so the n_f of the formula
    // below.
    const std::vector<double> normalized = rmsNormalized(x, kFeatures, 1e-5);
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
        placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layer.getId()));
    ASSERT_NE(physical, nullptr);
    // Read after the step, so these are the updated weights.
    const std::vector<float> weights = VexaTest::readTensor<float>(physical->getParameter("weights")->getStorage().value());
    for (uint64_t f = 0; f < kFeatures; ++f) {
        // Squared error per element (y - 0)^2 with y = n_f w_f: dL/dw_f = sum over rows of 2 n_f^2;
        // SGD divides the summed gradient by the batch size.
        double gradient = 0.0;
        for (uint64_t r = 0; r < kBatch; ++r)
            gradient += 2.0 * normalized[r * kFeatures + f] * normalized[r * kFeatures + f];
        // Starts from weight 1 with the learning rate 0.1. If a feature's normalised values over
        // the 3 rows were 1, 2 and 0, the gradient would be 2 + 8 + 0 = 10 and the new weight 1 -
        // 0.1 * 10 / 3 = 0.667.
        const double expected = 1.0 - 0.1 * gradient / kBatch;
        EXPECT_NEAR(weights[f], expected, 1e-4) << f;
    }
    placed->releaseGpuResources();
}
