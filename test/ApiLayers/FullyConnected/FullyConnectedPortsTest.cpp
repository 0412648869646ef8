// The fully connected layer in the network graph: port numbering, the release of a multi-port
// layer's output, connection types and the validity-mask shape of the stamped layer.
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using Vexa::FullyConnected;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

// Each call makes a new tensor, and the layer tells tensors apart by identity rather than shape.
// Tests therefore keep a named tensor when they mean the same input again, and call this inline
// when they want a stranger.
Tensor tensorFullyConnectedPorts(std::vector<uint64_t> dims) { return Tensor(DataType::FP32, dims); }

// The builder is returned unbuilt so that a test can chain its own ports onto it. The input given
// here takes port 0, and the 4 output features are why residual and epilogue tensors below are 4
// wide.
FullyConnected::Builder requiredFullyConnectedPorts(Vexa::Network &network, const Tensor &input) {
    FullyConnected::Builder builder;
    builder.network(network).featureInput(input).numOutputFeatures(4).noActivation();
    return builder;
}

}  // namespace

TEST(FullyConnectedPorts, APlainLayerDrivesItsOutputAtOnce) {
    Vexa::Network network;
    const Tensor a = tensorFullyConnectedPorts({8}), b = tensorFullyConnectedPorts({8});
    // A second featureInput adds another application of the layer instead of replacing the first:
    // a drives output 0 and b drives output 1.
    FullyConnected layer = requiredFullyConnectedPorts(network, a).featureInput(b).build();
    EXPECT_FALSE(layer.mustConnectAllInputsToDriveOutput());
    // Only b is announced. Output 1 is released although a is still unconnected, because the two
    // applications do not wait for each other.
    layer.informThatInputConnectionMade(b);
    EXPECT_EQ(layer.getOutputsFromInput(b), std::vector<Tensor>{layer.getFeatureOutputs().at(1)});
    EXPECT_EQ(layer.getConnectionType(b), 1) << "one application per feature input";
    EXPECT_EQ(layer.getConnectionType(layer.getFeatureOutputs().at(1)), 1);
    // The argument has the same dimensions as a and b and is still refused, so a matching shape is
    // not enough to count as connected.
    EXPECT_EQ(thrownText([&] { layer.getConnectionType(tensorFullyConnectedPorts({8})); }),
              "Tensor is not connected to this FullyConnected layer.");
}

TEST(FullyConnectedPorts, AResidualLayerReleasesItsOutputOnceEveryPortIsConnected) {
    Vexa::Network network;
    const Tensor x = tensorFullyConnectedPorts({8}), residual = tensorFullyConnectedPorts({4});
    FullyConnected layer = requiredFullyConnectedPorts(network, x).residualInput(residual).build();
    EXPECT_TRUE(layer.mustConnectAllInputsToDriveOutput());
    // The residual is appended after the feature input, which gives it port 1.
    EXPECT_EQ(layer.getFeatureInputs(), (std::vector<Tensor>{x, residual}));
    EXPECT_EQ(layer.getAllInputTensors(), (std::vector<Tensor>{x, residual})) << "the graph sees every port";
    EXPECT_EQ(layer.inputPortIndicesForTensor(residual), std::vector<uint32_t>{1});
    // With one of two ports connected the output is held back, so the query returns an empty list
    // rather than throwing.
    layer.informThatInputConnectionMade(x);
    EXPECT_TRUE(layer.getOutputsFromInput(x).empty());
    layer.informThatInputConnectionMade(residual);
    EXPECT_EQ(layer.getOutputsFromInput(residual), layer.getFeatureOutputs());
    // Asking for the outputs also consumes them, so the order of these expectations matters: the
    // same query one line earlier returned the output.
    EXPECT_TRUE(layer.getOutputsFromInput(residual).empty()) << "released once per traversal";
    // Without the reset the output would stay marked as released. Afterwards both ports are
    // announced again, and this time the output is collected through x, which shows that either
    // input can release it.
    layer.resetGraphTraversalState();
    layer.informThatInputConnectionMade(x);
    layer.informThatInputConnectionMade(residual);
    EXPECT_EQ(layer.getOutputsFromInput(x), layer.getFeatureOutputs());
    EXPECT_EQ(thrownText([&] { layer.informThatInputConnectionMade(tensorFullyConnectedPorts({4})); }),
              "FullyConnected informed of connection for unknown input tensor.");
}

TEST(FullyConnectedPorts, OneTensorAtTwoPortsAndEpilogueInputsInDeclarationOrder) {
    Vexa::Network network;
    const Tensor x = tensorFullyConnectedPorts({4});
    // Because x is 4 wide, like the output, the one tensor fits both the feature port and the
    // residual port.
    FullyConnected shared = requiredFullyConnectedPorts(network, x).residualInput(x).build();
    EXPECT_EQ(shared.inputPortIndicesForTensor(x), (std::vector<uint32_t>{0, 1}));
    shared.informThatInputConnectionMade(x);
    EXPECT_EQ(shared.getOutputsFromInput(x), shared.getFeatureOutputs()) << "one announcement connects both ports";
    // The call is stateful for a tensor at several ports: successive calls walk through them,
    // giving 0 and then 1. An extra call before or between these two lines would shift the
    // results.
    EXPECT_EQ(shared.getConnectionType(x), 0);
    EXPECT_EQ(shared.getConnectionType(x), 1);

    const Tensor a = tensorFullyConnectedPorts({4}), b = tensorFullyConnectedPorts({4});
    // The expression refers to its operands by name. The other names, "a" and "b", have to match
    // those passed to epilogueInput.
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    FullyConnected epilogue = requiredFullyConnectedPorts(network, tensorFullyConnectedPorts({8}))
                                  .epilogueInput("a", a)
                                  .epilogueInput("b", b)
                                  .epilogue(primary * Expression::input("a") + Expression::input("b"))
                                  .build();
    // The feature input holds port 0, so the epilogue inputs are numbered from 1.
    EXPECT_EQ(epilogue.inputPortIndicesForTensor(a), std::vector<uint32_t>{1});
    EXPECT_EQ(epilogue.inputPortIndicesForTensor(b), std::vector<uint32_t>{2});
}

TEST(FullyConnectedPorts, ACloneSharesTheTrainingDropoutSwitch) {
    Vexa::Network network;
    FullyConnected layer =
        requiredFullyConnectedPorts(network, tensorFullyConnectedPorts({8})).outputDropoutProbability(0.5f).build();
    const auto copy = std::dynamic_pointer_cast<FullyConnected>(layer.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getId(), layer.getId());
    // The switch is changed on the original and read through the copy and the network, so it has
    // to be shared state, not a value duplicated by clone.
    layer.setTrainingDropoutEnabled(false);
    EXPECT_FALSE(copy->isTrainingDropoutEnabled());
    EXPECT_FALSE(network.isTrainingDropoutEnabled()) << "the network's clone shares it too";
}

TEST(FullyConnectedPorts, TheStampedLayerMasksPerTokenOrPerBatchRow) {
    const VexaImplementation::Tensor input(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {32, 10, 64}));
    for (const bool preserve : {true, false}) {
        Vexa::FullyConnectedExpressionOptions options;
        options.placement = VexaTest::gpu0();
        options.preserveInputPrefixDimensions = preserve;
        // The stamped layer is constructed directly, without a network or placement. The same
        // preserve flag goes into both the expression options and the constructor, keeping the two
        // in agreement.
        VexaImplementation::FullyConnected layer(Vexa::buildFullyConnectedExpression(options), {"feature_input"},
                                                 VexaTest::gpu0(), {}, true, 1, preserve, false);
        // The mask keeps the input's rank of 3. For {32, 10, 64}, preserving the prefix replaces
        // only the last dimension, giving {32, 10, 1}, one entry per token; otherwise the middle
        // one collapses too, giving {32, 1, 1}, one entry per batch row.
        EXPECT_EQ(layer.batchValidityMaskDimensionsForPrimaryInput(input),
                  preserve ? (std::vector<uint64_t>{32, 10, 1}) : (std::vector<uint64_t>{32, 1, 1}));
        EXPECT_EQ(layer.preservesInputPrefixDimensions(), preserve);
    }
}

TEST(FullyConnectedPorts, RaggedInputsSharingATokenAndTheirPlacementRequirement) {
    Vexa::Network network;
    const Vexa::RaggedTensor first(DataType::FP32, {8}, 4, 32, DataType::UINT32);
    // Replacing the values keeps the row partition, which is how both inputs come to share one
    // token.
    const Vexa::RaggedTensor second = first.withValues(tensorFullyConnectedPorts({32, 8}));
    const Tensor token = first.getRowPartitionToken();
    FullyConnected layer = FullyConnected::Builder()
                               .network(network)
                               .featureInput(first)
                               .featureInput(second)
                               .numOutputFeatures(4)
                               .hasBias(true)
                               .noActivation()
                               .build();
    EXPECT_TRUE(layer.getPreserveInputPrefixDimensions()) << "the default for ragged inputs";
    // Each ragged input takes two ports, values and then token: the first input holds ports 0 and
    // 1, the second 2 and 3. The shared token therefore appears at 1 and 3.
    EXPECT_EQ(layer.inputPortIndicesForTensor(token), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(layer.outputTensorDimensionsIncludeBatch(layer.getFeatureOutputs().at(0)));
    EXPECT_EQ(layer.getRaggedFeatureOutputs().at(1).getRowPartitionId(), first.getRowPartitionId());

    layer.informThatInputConnectionMade(first.getValues());
    layer.informThatInputConnectionMade(second.getValues());
    // Both value tensors are already connected, yet the first token announcement completes only
    // application 0. The second completes application 1, unlike the residual case above, where one
    // announcement filled both ports of a single application.
    layer.informThatInputConnectionMade(token);
    EXPECT_EQ(layer.getOutputsFromInput(token), std::vector<Tensor>{layer.getFeatureOutputs().at(0)});
    layer.informThatInputConnectionMade(token);
    EXPECT_EQ(layer.getOutputsFromInput(token), std::vector<Tensor>{layer.getFeatureOutputs().at(1)})
        << "the shared token is announced once per application";
    EXPECT_TRUE(layer.getOutputsFromInput(token).empty());

    EXPECT_EQ(layer.getRaggedPartitionRequirementForPlacement(token, false), 5);
    EXPECT_EQ(layer.getRaggedPartitionRequirementForPlacement(token, true), 3);
    EXPECT_EQ(layer.getRaggedPartitionRequirementForPlacement(first.getValues(), false), 0);
    const FullyConnected bare =
        FullyConnected::Builder().network(network).featureInput(first).numOutputFeatures(4).noActivation().build();
    // The answer depends on the layer's form as well as the token: the same token and flag gave 5
    // for the layer with a bias and two inputs.
    EXPECT_EQ(bare.getRaggedPartitionRequirementForPlacement(token, false), 3) << "the bare product reads the extent too";
    EXPECT_EQ(bare.architectureJson().at("version"), "1.0.0");

    // A ragged layer with an epilogue writes the third version; a dense residual is refused.
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    // The epilogue input is derived from first, so it carries the same partition, and its {32, 4}
    // values match the layer's output for the product.
    const FullyConnected epilogue = FullyConnected::Builder()
                                        .network(network)
                                        .featureInput(first)
                                        .numOutputFeatures(4)
                                        .epilogueInput("e", first.withValues(tensorFullyConnectedPorts({32, 4})))
                                        .epilogue(primary * Expression::input("e"))
                                        .build();
    const nlohmann::json j = epilogue.architectureJson();
    EXPECT_EQ(j.at("version"), "1.2.0");
    EXPECT_TRUE(j.at("epilogue_inputs")[0].contains("ragged_tensor"));
    // The residual's {32, 4} shape would fit the packed output values. It is refused because a
    // plain tensor carries no row partition.
    EXPECT_EQ(thrownText([&] {
                  FullyConnected::Builder()
                      .network(network)
                      .featureInput(first)
                      .numOutputFeatures(4)
                      .residualInput(tensorFullyConnectedPorts({32, 4}))
                      .build();
              }),
              "FullyConnected ragged feature input requires residualInput to also be ragged.");
    EXPECT_EQ(thrownText([&] {
                  FullyConnected::Builder().network(network).featureInput(first).numOutputFeatures(4).activation(
                      Vexa::Softmax::Builder().build()).build();
              }),
              "FullyConnected(RaggedTensor) requires an activation that supports ragged learning-layer fusion.");
    // An explicit false is rejected with an error instead of being quietly replaced by the ragged
    // default of true.
    EXPECT_EQ(thrownText([&] {
                  FullyConnected::Builder().network(network).featureInput(first).numOutputFeatures(4)
                      .preserveInputPrefixDimensions(false).build();
              }),
              "FullyConnected(RaggedTensor) requires preserveInputPrefixDimensions=true for token-wise packed execution.");
}
