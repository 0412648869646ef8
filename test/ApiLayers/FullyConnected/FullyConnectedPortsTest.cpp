// The fully connected layer in the network graph: port numbering, the release of a multi-port
// layer's output, connection types and the validity-mask shape of the stamped layer.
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

Tensor tensor(std::vector<uint64_t> dims) { return Tensor(DataType::FP32, dims); }

FullyConnected::Builder required(Vexa::Network &network, const Tensor &input) {
    FullyConnected::Builder builder;
    builder.network(network).featureInput(input).numOutputFeatures(4).noActivation();
    return builder;
}

}  // namespace

TEST(FullyConnectedPorts, APlainLayerDrivesItsOutputAtOnce) {
    Vexa::Network network;
    const Tensor a = tensor({8}), b = tensor({8});
    FullyConnected layer = required(network, a).featureInput(b).build();
    EXPECT_FALSE(layer.mustConnectAllInputsToDriveOutput());
    layer.informThatInputConnectionMade(b);
    EXPECT_EQ(layer.getOutputsFromInput(b), std::vector<Tensor>{layer.getFeatureOutputs().at(1)});
    EXPECT_EQ(layer.getConnectionType(b), 1) << "one application per feature input";
    EXPECT_EQ(layer.getConnectionType(layer.getFeatureOutputs().at(1)), 1);
    EXPECT_EQ(thrownText([&] { layer.getConnectionType(tensor({8})); }), "Tensor is not connected to this FullyConnected layer.");
}

TEST(FullyConnectedPorts, AResidualLayerReleasesItsOutputOnceEveryPortIsConnected) {
    Vexa::Network network;
    const Tensor x = tensor({8}), residual = tensor({4});
    FullyConnected layer = required(network, x).residualInput(residual).build();
    EXPECT_TRUE(layer.mustConnectAllInputsToDriveOutput());
    EXPECT_EQ(layer.getFeatureInputs(), (std::vector<Tensor>{x, residual}));
    EXPECT_EQ(layer.getAllInputTensors(), (std::vector<Tensor>{x, residual})) << "the graph sees every port";
    EXPECT_EQ(layer.inputPortIndicesForTensor(residual), std::vector<uint32_t>{1});
    layer.informThatInputConnectionMade(x);
    EXPECT_TRUE(layer.getOutputsFromInput(x).empty());
    layer.informThatInputConnectionMade(residual);
    EXPECT_EQ(layer.getOutputsFromInput(residual), layer.getFeatureOutputs());
    EXPECT_TRUE(layer.getOutputsFromInput(residual).empty()) << "released once per traversal";
    layer.resetGraphTraversalState();
    layer.informThatInputConnectionMade(x);
    layer.informThatInputConnectionMade(residual);
    EXPECT_EQ(layer.getOutputsFromInput(x), layer.getFeatureOutputs());
    EXPECT_EQ(thrownText([&] { layer.informThatInputConnectionMade(tensor({4})); }),
              "FullyConnected informed of connection for unknown input tensor.");
}

TEST(FullyConnectedPorts, OneTensorAtTwoPortsAndEpilogueInputsInDeclarationOrder) {
    Vexa::Network network;
    const Tensor x = tensor({4});
    FullyConnected shared = required(network, x).residualInput(x).build();
    EXPECT_EQ(shared.inputPortIndicesForTensor(x), (std::vector<uint32_t>{0, 1}));
    shared.informThatInputConnectionMade(x);
    EXPECT_EQ(shared.getOutputsFromInput(x), shared.getFeatureOutputs()) << "one announcement connects both ports";
    EXPECT_EQ(shared.getConnectionType(x), 0);
    EXPECT_EQ(shared.getConnectionType(x), 1);

    const Tensor a = tensor({4}), b = tensor({4});
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    FullyConnected epilogue = required(network, tensor({8}))
                                  .epilogueInput("a", a)
                                  .epilogueInput("b", b)
                                  .epilogue(primary * Expression::input("a") + Expression::input("b"))
                                  .build();
    EXPECT_EQ(epilogue.inputPortIndicesForTensor(a), std::vector<uint32_t>{1});
    EXPECT_EQ(epilogue.inputPortIndicesForTensor(b), std::vector<uint32_t>{2});
}

TEST(FullyConnectedPorts, TheStampedLayerMasksPerTokenOrPerBatchRow) {
    const VexaImplementation::Tensor input(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {32, 10, 64}));
    for (const bool preserve : {true, false}) {
        Vexa::FullyConnectedExpressionOptions options;
        options.placement = VexaTest::gpu0();
        options.preserveInputPrefixDimensions = preserve;
        VexaImplementation::FullyConnected layer(Vexa::buildFullyConnectedExpression(options), {"feature_input"},
                                                 VexaTest::gpu0(), {}, true, 1, preserve, false);
        EXPECT_EQ(layer.batchValidityMaskDimensionsForPrimaryInput(input),
                  preserve ? (std::vector<uint64_t>{32, 10, 1}) : (std::vector<uint64_t>{32, 1, 1}));
        EXPECT_EQ(layer.preservesInputPrefixDimensions(), preserve);
    }
}
