// The small networks of the training benchmarks, without an optimizer: the
// regression MLP 1 -> 64 tanh -> 64 tanh -> 1 under the mean squared error, and
// the CNN on 8x8 images (convolution 16 3x3 same + ReLU, max pool 2, flatten,
// fully connected 10, categorical cross entropy). Inputs "examples" and
// "labels", output "loss". And the host-cost network: input "x" of 16 features,
// one fully connected 16 -> 16 layer with bias and no activation, output "y".
#pragma once

#include "DeepLearning/Api/ExampleNetworks/ExampleNetworkSupport.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"

#include <memory>

namespace VexaBench {

using namespace Vexa;
using VexaImplementation::DataType;

// The dimensions describe one example and leave the batch dimension out, so {1, 8, 8} is one
// channel of 8x8. The name is the key by which batches are bound: "examples" and "labels" must
// match the field names of the written dataset.
inline Tensor input(Network &network, const char *name, std::vector<uint64_t> dimensions, DataType type) {
    return NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dimensions)
        .dataType(type)
        .build()
        .getFeatureOutput()
        .value();
}

// Adds one fully connected layer, always with bias, and leaves the initializers at the builder's
// defaults. A null activation means a linear layer.
inline Tensor dense(Network &network, const Tensor &x, uint32_t outputs, std::shared_ptr<Activation> activation) {
    FullyConnected::Builder builder;
    builder.network(network).featureInput(x).numOutputFeatures(outputs).hasBias(true);
    // The null case is passed on as an explicit noActivation(), so a linear layer never depends on
    // the builder's default.
    if (activation)
        builder.activation(std::move(activation));
    else
        builder.noActivation();
    // The layer reports its outputs as a list. This one has a single input, so its result is the
    // first entry, and at() throws if the list is empty.
    return builder.build().getFeatureOutputs().at(0);
}

// Each call builds a fresh network with 4,353 parameters: 1*64+64 = 128, then 64*64+64 = 4,160,
// then 64+1 = 65. The caller must add an optimizer before training it.
inline std::shared_ptr<Network> regressionMlp() {
    auto network = std::make_shared<Network>("regression");
    const Tensor x = input(*network, "examples", {1}, DataType::FP32);
    // The inner call is the first hidden layer and its result feeds the outer one. Each layer gets
    // its own Tanh object.
    const Tensor h = dense(*network, dense(*network, x, 64, std::make_shared<Tanh>()), 64, std::make_shared<Tanh>());
    const Tensor p = dense(*network, h, 1, nullptr);
    // The labels have the same shape {1} as the prediction, so the loss compares one value per
    // example.
    const MSE loss = MSE::Builder()
                         .network(*network)
                         .predictions(p)
                         .labels(input(*network, "labels", {1}, DataType::FP32))
                         .reportsBatchLoss()
                         .build();
    NetworkOutput::Builder()
        .network(*network)
        .name("loss")
        .inputTensor(loss.getLoss())
        .dataType(DataType::FP32)
        .build();
    return network;
}

// 16*16 weights and 16 biases make 272 parameters. There is no label input and no loss, so as
// built it serves forward passes only.
inline std::shared_ptr<Network> sixteenToSixteen() {
    auto network = std::make_shared<Network>("tiny");
    const Tensor y = dense(*network, input(*network, "x", {16}, DataType::FP32), 16, nullptr);
    NetworkOutput::Builder().network(*network).name("y").inputTensor(y).dataType(DataType::FP32).build();
    return network;
}

// Shapes per example run 1x8x8, 16x8x8, 16x4x4, 256, 10. Changing the image size or the pooling
// changes the 256, which the PyTorch model beside it spells out as Linear(256,10).
inline std::shared_ptr<Network> smallCnn() {
    auto network = std::make_shared<Network>("cnn");
    const Tensor x = input(*network, "examples", {1, 8, 8}, DataType::FP32);
    // Same padding keeps the 8x8 extent under the 3x3 filter, so only the channel count changes,
    // from 1 to 16.
    const Tensor c = Convolution2d::Builder()
                         .network(*network)
                         .featureInput(x)
                         .numOutputChannels(16)
                         .filterHeight(3)
                         .filterWidth(3)
                         .samePadding()
                         .hasBias(true)
                         .activation(Relu::Builder().build())
                         .build()
                         .getFeatureOutput()
                         .value();
    // Window and stride are both 2, so the windows do not overlap and 8x8 becomes 4x4.
    const Tensor pooled = Pooling::Builder()
                              .network(*network)
                              .featureInput(c)
                              .type(Pooling::Type::MAX)
                              .windowHeight(2)
                              .windowWidth(2)
                              .verticalStride(2)
                              .horizontalStride(2)
                              .noPadding()
                              .build()
                              .getFeatureOutput()
                              .value();
    // One output dimension per example: 16*4*4 = 256 values in a row, the form the fully connected
    // layer takes.
    const Tensor flat = Flatten::Builder()
                            .network(*network)
                            .featureInput(pooled)
                            .numOutputDimensions(1)
                            .build()
                            .getFeatureOutput()
                            .value();
    // The last layer has no activation, so the head receives ten raw scores. The labels are
    // one-hot bytes, one per class, as randomImages writes them.
    addClassificationHead(*network, dense(*network, flat, 10, nullptr),
                          input(*network, "labels", {10}, DataType::UINT8), false);
    return network;
}

}  // namespace VexaBench
