/*
 * Builds a two-branch convolutional image classifier step by step. Both branches read the same
 * examples tensor, and each carries one running tensor through its convolutions and max poolings
 * down to {128, 6, 6}. The branches are then joined to {256, 6, 6} and narrowed by three fully
 * connected layers to 1000 values, which go to the classification head together with the labels.
 * Each helper adds its layer to the network it is given and returns the output tensor that the
 * next step must read, so the order of the calls is the order of the layers.
 */
#include "DeepLearning/Api/ExampleNetworks/AlexNet.h"

#include "DeepLearning/Api/ExampleNetworks/ExampleNetworkSupport.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"

#include <optional>

namespace Vexa {

namespace {

constexpr const char *kSourceFile = "DeepLearning/Api/ExampleNetworks/AlexNet";
using VexaImplementation::DataType;

/// One convolution of a path: channels, square filter, stride, and its padding.
struct PathConvolution {
    uint32_t channels;
    uint32_t filter;
    uint32_t stride;
    std::optional<uint32_t> padding;  // absent: same padding
    // Full output shape with the channels first; the comparison is exact, so changing channels,
    // filter, stride or padding means changing this too.
    std::vector<uint64_t> expected;
    // Passed on to the dimension check to tell which step failed; it has no influence on the
    // layer.
    int checkLine;
};

Tensor convolve(Network &network, const Tensor &input, const PathConvolution &step,
                const std::shared_ptr<Initializer> &glorot, const std::shared_ptr<Activation> &relu) {
    Convolution2d::Builder builder;
    builder.network(network)
        .featureInput(input)
        .numOutputChannels(step.channels)
        .filterHeight(step.filter)
        .filterWidth(step.filter)
        .verticalStride(step.stride)
        .horizontalStride(step.stride);
    // Only an absent value selects same padding; an explicit 0 would still take the first branch
    // and pad by nothing. One number serves all four sides, so a padding of 2 widens 224 to 228 in
    // both directions.
    if (step.padding.has_value())
        builder.padding(*step.padding, *step.padding, *step.padding, *step.padding);
    else
        builder.samePadding();
    const Tensor output =
        builder.hasBias(true).weightsInitializer(glorot).biasInitializer(glorot).activation(relu).build().getFeatureOutput().value();
    // The check names the path function, not this helper, so step.checkLine is what tells the
    // convolutions apart in a failure.
    checkExampleDimensions(output, step.expected, kSourceFile, step.checkLine, "buildAlexnetConvolutionalPath");
    return output;
}

// Window and stride are both 2, so the windows do not overlap and an odd last row or column is
// dropped: 55 becomes (55 - 2) / 2 + 1 = 27, with the division rounded down.
Tensor maxPool(Network &network, const Tensor &input, const std::vector<uint64_t> &expected, int checkLine) {
    const Tensor output = Pooling::Builder()
                              .network(network)
                              .featureInput(input)
                              .type(Pooling::Type::MAX)
                              .windowHeight(2)
                              .windowWidth(2)
                              .verticalStride(2)
                              .horizontalStride(2)
                              .build()
                              .getFeatureOutput()
                              .value();
    checkExampleDimensions(output, expected, kSourceFile, checkLine, "buildAlexnetConvolutionalPath");
    return output;
}

Tensor fullyConnected(Network &network, const Tensor &input, uint32_t features, bool withActivation,
                      std::shared_ptr<Initializer> &glorot) {
    FullyConnected::Builder builder;
    builder.network(network).featureInput(input).numOutputFeatures(features).hasBias(true).weightsInitializer(glorot).biasInitializer(
        glorot);
    // With withActivation true nothing is set here, so the builder's default applies (Gelu,
    // according to the header) and not Relu as in the convolutions.
    if (!withActivation)
        builder.noActivation();
    return builder.build().getFeatureOutput().value();
}

}  // namespace

// Every call appends new layers to the network, so two calls on one input give two separate
// branches with the same shapes. The dimension checks hold only for an input of {3, 224, 224};
// another image size fails at the first convolution that no longer fits.
Tensor buildAlexnetConvolutionalPath(Network &network, NetworkInput input) {
    const std::shared_ptr<Initializer> glorot = Glorot::Builder().build();
    const std::shared_ptr<Activation> relu = Relu::Builder().build();
    Tensor latestOutputTensor = input.getFeatureOutput().value();
    // The values follow the field order of PathConvolution: channels, filter, stride, padding,
    // expected shape, checkLine. Here the side becomes (224 + 2 * 2 - 11) / 4 + 1 = 55, with 217 /
    // 4 rounded down to 54.
    latestOutputTensor = convolve(network, latestOutputTensor, {48, 11, 4, 2, {48, 55, 55}, 31}, glorot, relu);
    // Same padding with stride 1 keeps the side at 55, so only the channels change, from 48 to
    // 128. The later convolutions of the path work the same way, leaving the shrinking to the
    // poolings.
    latestOutputTensor = convolve(network, latestOutputTensor, {128, 5, 1, std::nullopt, {128, 55, 55}, 50}, glorot, relu);
    latestOutputTensor = maxPool(network, latestOutputTensor, {128, 27, 27}, 64);
    latestOutputTensor = convolve(network, latestOutputTensor, {192, 3, 1, std::nullopt, {192, 27, 27}, 83}, glorot, relu);
    latestOutputTensor = maxPool(network, latestOutputTensor, {192, 13, 13}, 97);
    latestOutputTensor = convolve(network, latestOutputTensor, {192, 3, 1, std::nullopt, {192, 13, 13}, 116}, glorot, relu);
    latestOutputTensor = convolve(network, latestOutputTensor, {128, 3, 1, std::nullopt, {128, 13, 13}, 135}, glorot, relu);
    // The last pooling takes 13 to (13 - 2) / 2 + 1 = 6, rounding 5.5 down.
    return maxPool(network, latestOutputTensor, {128, 6, 6}, 149);
}

Network buildAlexNet() {
    Network network("AlexNet");
    std::shared_ptr<Initializer> glorot = Glorot::Builder().build();
    const NetworkInput examples =
        NetworkInput::Builder().network(network).name("examples").dimensions({3, 224, 224}).dataType(DataType::FP16).build();
    const Tensor first = buildAlexnetConvolutionalPath(network, examples);
    const Tensor second = buildAlexnetConvolutionalPath(network, examples);
    // Axis 0 is the channel axis because the dimensions carry no batch entry. Joining there adds
    // 128 + 128 = 256 channels and needs the remaining 6x6 to be equal in both branches.
    Tensor latestOutputTensor = Concatenate::Builder()
                                    .network(network)
                                    .featureInput(first)
                                    .featureInput(second)
                                    .concatenationAxis(0)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    checkExampleDimensions(latestOutputTensor, {256, 6, 6}, kSourceFile, 181, "buildAlexNet");
    // This layer reads all 256 * 6 * 6 = 9216 values and returns a flat {4096}.
    latestOutputTensor = fullyConnected(network, latestOutputTensor, 4096, true, glorot);
    checkExampleDimensions(latestOutputTensor, {4096}, kSourceFile, 196, "buildAlexNet");
    latestOutputTensor = fullyConnected(network, latestOutputTensor, 4096, true, glorot);
    // The last layer has one output for each of the 1000 label entries and no activation, so the
    // loss receives its plain weighted sums.
    latestOutputTensor = fullyConnected(network, latestOutputTensor, 1000, false, glorot);
    checkExampleDimensions(latestOutputTensor, {1000}, kSourceFile, 221, "buildAlexNet");
    const Tensor labels = NetworkInput::Builder()
                              .network(network)
                              .name("labels")
                              .dimensions({1000})
                              .dataType(DataType::UINT8)
                              .build()
                              .getFeatureOutput()
                              .value();
    addClassificationHead(network, latestOutputTensor, labels, true);
    return network;
}

}  // namespace Vexa
