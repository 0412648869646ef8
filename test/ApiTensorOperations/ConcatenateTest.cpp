// Concatenate: its message table, output shapes, ragged inputs over one row partition, JSON held to
// the builder's rules, and a forward and backward pass on the GPU against a host reference.
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

using namespace TensorOperationsTest;
using Vexa::Concatenate;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Builder misuse is compared with whole messages or failed conditions, and accepted layers are
// followed from shape to JSON to computed values. Dense axes leave out the batch dimension and
// ragged axes leave out the packed value dimension, so axis 0 is the first dimension of one
// example or of one packed value. Ragged inputs must share a partition, and its token becomes one
// more graph input. The loader is expected to repeat the builder's shape rules, and the last test
// takes a training step to see both the joined values and the gradient that returns.
TEST(Concatenate, MessagesNameTheOffendingInputAndTheShapes) {
    Vexa::Network network;
    const Tensor a = networkInput(network, "a", {4, 8});
    const Tensor b = networkInput(network, "b", {4, 3});
    const Tensor c = networkInput(network, "c", {4});
    const Tensor h = networkInput(network, "h", {4, 3}, DataType::FP16);
    const std::string shapes = "input_shapes={input[0]=[4,8], input[1]=[4,3]}";
    // Inputs are added in list order, which fixes the input[0] and input[1] numbering in the
    // messages. Setters and build run inside the same call, so a refusal from either one is
    // caught.
    const auto build = [&](std::vector<Tensor> inputs, uint32_t axis) {
        Concatenate::Builder builder;
        builder.network(network).concatenationAxis(axis);
        for (const Tensor &input : inputs)
            builder.featureInput(input);
        return builder.build();
    };
    // Along axis 1 the sizes add up, 8 + 3 = 11, while axis 0 keeps its common size of 4.
    EXPECT_EQ(build({a, b}, 1).getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 11}));
    // These messages are compared in full. With inputs of [4,8] and [4,3], axis 2 is one past the
    // last valid axis, and axis 0 leaves 8 against 3 on the other dimension.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { Concatenate::Builder().network(network).concatenationAxis(0).build(); },
         "Concatenate requires either dense Tensor inputs or RaggedTensor inputs, but not a mixture."},
        {[&] { build({a, b}, 2); },
         "Concatenate API concatenation axis 2 is out of range for input rank 2. " + shapes +
             ". API tensor dimensions exclude the batch dimension, so valid axes are 0 through rank - 1."},
        {[&] { build({a, b}, 0); },
         "Concatenate API input shape mismatch at input[1], logical dimension 1. concatenation_axis=0, "
         "expected_dimension=8, actual_dimension=3, " + shapes +
             ". All inputs must have identical logical dimensions except on concatenation axis 0. Check "
             "sequence/window lengths, preserved prefix dimensions, and whether the intended axis was selected."},
        {[&] { build({a, c}, 0); },
         "Concatenate API rank mismatch at input[1]. concatenation_axis=0, expected_rank=2, actual_rank=1, "
         "input_shapes={input[0]=[4,8], input[1]=[4]}. All inputs must have the same rank and identical logical "
         "dimensions except on the concatenation axis."},
    };
    for (const auto &[misuse, message] : cases)
        EXPECT_EQ(thrownText(misuse), message);
    // These cases are matched by the condition that failed. Some end in a setter without reaching
    // build, such as setting the network or the axis twice, or adding a ragged input after a dense
    // one.
    const std::vector<std::pair<std::function<void()>, std::string>> checks = {
        {[&] { build({a, h}, 1); }, "_featureInputs.back().getDataType() == _featureInputs.front().getDataType()"},
        {[&] { build({a, a}, 1); }, "uniqueFeatureInputs.size() == _featureInputs.size()"},
        {[&] { build({a}, 1); }, "_featureInputs.size() >= 2"},
        {[&] { Concatenate::Builder().network(network).network(network); }, "!this->_network.has_value()"},
        {[&] { Concatenate::Builder().concatenationAxis(0).concatenationAxis(0); }, "!this->_concatenationAxis.has_value()"},
        {[&] { Concatenate::Builder().featureInput(a).featureInput(Vexa::RaggedTensor(DataType::FP32, {2}, 4, 16, DataType::UINT32)); },
         "_featureInputs.empty()"},
        {[&] { Concatenate::Builder().featureInput(a).build(); }, "_network.has_value()"},
    };
    // The streamed text is evaluated only when the expectation fails, and it then runs the misuse
    // a second time to show what was thrown.
    for (const auto &[misuse, condition] : checks)
        EXPECT_TRUE(isFailedCheck(thrownText(misuse), condition)) << condition << ": " << thrownText(misuse);
}

TEST(Concatenate, RaggedInputsShareTheFirstPartitionAndAddItsToken) {
    Vexa::Network network;
    const Vexa::RaggedTensor first(DataType::FP32, {2, 3}, 4, 16, DataType::UINT32);
    // Replacing only the values keeps the partition. The new tensor has the same capacity of 16
    // and differs from the first in its last dimension, 5 instead of 3.
    const Vexa::RaggedTensor second = first.withValues(Tensor(DataType::FP32, {16, 2, 5}));
    const Concatenate layer =
        Concatenate::Builder().network(network).featureInput(first).featureInput(second).concatenationAxis(1).build();
    ASSERT_TRUE(layer.getRaggedFeatureOutput().has_value());
    EXPECT_TRUE(layer.getRaggedFeatureOutput()->sharesPartitionWith(first));
    // Trailing axis 1 is dimension 2 of the packed tensor because the capacity of 16 comes first,
    // so the joined size is 3 + 5 = 8.
    EXPECT_EQ(layer.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{16, 2, 8}));
    const std::vector<Tensor> inputs = layer.getFeatureInputs();
    // Two values tensors and one token make three inputs. The shared partition is listed once,
    // after the values, and not once per ragged input.
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[2], first.getRowPartitionToken());
    // The partition requirement belongs to the token. A values tensor reports 0.
    EXPECT_EQ(layer.getRaggedPartitionRequirementForInput(inputs[2]), 2);
    EXPECT_EQ(layer.getRaggedPartitionRequirementForInput(inputs[0]), 0);

    // Built with the same arguments as the first tensor but with a partition of its own, so
    // matching sizes do not count as sharing.
    const Vexa::RaggedTensor other(DataType::FP32, {2, 3}, 4, 16, DataType::UINT32);
    const auto refusal = [&](const Vexa::RaggedTensor &x, const Vexa::RaggedTensor &y, uint32_t axis) {
        return thrownText([&] { Concatenate::Builder().network(network).featureInput(x).featureInput(y).concatenationAxis(axis).build(); });
    };
    EXPECT_EQ(refusal(first, other, 0), "Concatenate RaggedTensor inputs must share the exact same row partition.");
    EXPECT_EQ(refusal(first, second, 2), "Concatenate ragged API concatenation axis 2 is out of range for trailing rank 2.");
    // With axis 0 the last dimensions must agree, and 3 against 5 does not. The same pair is
    // accepted on axis 1 above.
    EXPECT_EQ(refusal(first, second, 0), "Concatenate RaggedTensor non-concatenated trailing dimensions must match.");
    EXPECT_EQ(refusal(first, first.withValues(Tensor(DataType::FP32, {16, 2})), 0),
              "Concatenate RaggedTensor inputs must have the same trailing rank.");
    EXPECT_EQ(refusal(first, first.withValues(Tensor(DataType::FP16, {16, 2, 3})), 0),
              "Concatenate RaggedTensor inputs must share row-partition capacity metadata and values dtype.");
    // Passing one tensor twice would give two ports the same graph input, so it is refused
    // although type, shape and partition all match.
    EXPECT_EQ(refusal(first, first, 0),
              "Concatenate RaggedTensor values inputs must be distinct tensors. Duplicate graph inputs cannot represent "
              "separate Concatenate ports.");
}

TEST(Concatenate, JsonRoundTripsAndASavedMismatchIsRefused) {
    Vexa::Network network;
    const Tensor a = networkInput(network, "a", {4, 8});
    const Tensor b = networkInput(network, "b", {4, 3});
    const nlohmann::json j =
        Concatenate::Builder().network(network).featureInput(a).featureInput(b).concatenationAxis(1).build().architectureJson();
    EXPECT_EQ(j.at("layer_type"), "concatenate");
    EXPECT_EQ(j.at("concatenation_axis"), 1);

    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The first two layers are the network inputs. They have to be loaded before the
    // concatenation, whose JSON refers to their tensors.
    const auto loadInto = [&](Vexa::Network &loaded, const nlohmann::json &document) {
        for (int i = 0; i < 2; ++i)
            Vexa::Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
        Vexa::Layer::deserialize(noArchive, document, &loaded);
    };
    Vexa::Network loaded;
    loadInto(loaded, j);
    const auto reloaded = std::dynamic_pointer_cast<Concatenate>(loaded.getLayers().back());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->getConcatenationAxis(), 1u);
    EXPECT_EQ(reloaded->getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 11}));

    nlohmann::json wrongAxis = j;
    // On axis 0 the saved shapes [4,8] and [4,3] no longer fit, so the loader reports the
    // builder's shape message behind its own prefix.
    wrongAxis["concatenation_axis"] = 0;
    nlohmann::json wrongOutput = j;
    // The inputs give 8 + 3 = 11 on the joined axis, so a saved size of 12 contradicts them.
    wrongOutput["outputs"][0]["dimensions"] = {4, 12};
    nlohmann::json oneInput = j;
    oneInput["inputs"].erase(1);
    // Only the start of each message is compared, since the shape mismatch goes on to list the
    // axis, the sizes and the input shapes.
    for (const auto &[document, start] : std::vector<std::pair<nlohmann::json, std::string>>{
             {wrongAxis, "Concatenate::deserialize: Concatenate API input shape mismatch at input[1]"},
             {wrongOutput, "Concatenate::deserialize: the saved output does not match the concatenated inputs."},
             {oneInput, "Concatenate::deserialize requires at least two inputs."}}) {
        // Each document gets a fresh network, so layers loaded for one case cannot affect the
        // next.
        Vexa::Network again;
        EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { loadInto(again, document); }), start)) << start;
    }
}

TEST(Concatenate, ForwardJoinsTheInputsAndBackwardSplitsTheGradient) {
    const VexaImplementation::Tensor sides = hostBatch({2, 4}, 5.0f);
    // The callback puts the concatenation behind the scaled tensor and adds a second input. That
    // input's batch is supplied under the name "side", which has to match the name given to the
    // layer.
    const ScaleStep run = trainScaleThrough(
        [](Vexa::Network &network, const Tensor &scaled) {
            const Tensor side = networkInput(network, "side", {4});
            return Concatenate::Builder().network(network).featureInput(scaled).featureInput(side).concatenationAxis(0)
                .build().getFeatureOutput().value();
        },
        {{"side", sides}});
    ASSERT_EQ(run.predictions.size(), 16u);
    for (uint64_t e = 0; e < 2; ++e)
        for (uint64_t k = 0; k < 4; ++k) {
            // Each example has 8 outputs. The first four are the batch values times the weights
            // before the step, so e = 1, k = 2 reads prediction 10 and batch element 6.
            EXPECT_FLOAT_EQ(run.predictions[e * 8 + k], run.batch.getMemPtr<float>()[e * 4 + k] * run.before[k]);
            // The side values are only copied, so they are compared exactly. For e = 1, k = 2 they
            // sit at prediction 14.
            EXPECT_EQ(run.predictions[e * 8 + 4 + k], sides.getMemPtr<float>()[e * 4 + k]);
        }
    // The scale's part of the gradient comes back through the split.
    for (uint64_t k = 0; k < 4; ++k)
        EXPECT_NEAR(run.after[k], expectedWeight(run, k), 1e-5) << k;
}
