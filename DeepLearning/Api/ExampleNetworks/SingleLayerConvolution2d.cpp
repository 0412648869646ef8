/*
 * Builds a small image classifier with one convolution, one max pooling and one fully connected
 * layer, ending in the shared classification head. A single running tensor is replaced by each
 * layer's output, and its shape is checked after every step, starting with the input. The sizes
 * depend on each other: the filter fixes the 4x4 map that the pooling window then covers
 * completely.
 */
#include "DeepLearning/Api/ExampleNetworks/SingleLayerConvolution2d.h"

#include "DeepLearning/Api/ExampleNetworks/ExampleNetworkSupport.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"

namespace Vexa {

namespace {
constexpr const char *kSingleLayerConvolution2dSourceFile = "DeepLearning/Api/ExampleNetworks/SingleLayerConvolution2d";
// Given to every check as the function name, so failures differ only in the line argument and have
// to keep distinct values there.
constexpr const char *kFunction = "buildSingleLayerConvolution2d";
}  // namespace

Network buildSingleLayerConvolution2d() {
    using VexaImplementation::DataType;
    Network network("singleLayerConvolution2d");
    const std::shared_ptr<Activation> relu = Relu::Builder().build();
    // Shared by the weights and biases of both learning layers.
    std::shared_ptr<Initializer> glorot = Glorot::Builder().build();

    Tensor latestOutputTensor = NetworkInput::Builder()
                                    .network(network)
                                    .name("examples")
                                    .dimensions({1, 28, 28})
                                    .dataType(DataType::FP32)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    checkExampleDimensions(latestOutputTensor, {1, 28, 28}, kSingleLayerConvolution2dSourceFile, 25, kFunction);
    // No padding is requested, and the check below expects none: a 25x25 filter at stride 1 fits
    // 28 - 25 + 1 = 4 positions each way. With one input channel the layer has 128 * 25 * 25 =
    // 80,000 filter weights.
    latestOutputTensor = Convolution2d::Builder()
                             .network(network)
                             .featureInput(latestOutputTensor)
                             .numOutputChannels(128)
                             .filterHeight(25)
                             .filterWidth(25)
                             .verticalStride(1)
                             .horizontalStride(1)
                             .hasBias(true)
                             .weightsInitializer(glorot)
                             .biasInitializer(glorot)
                             .activation(relu)
                             .batchNormalization()
                             .build()
                             .getFeatureOutput()
                             .value();
    checkExampleDimensions(latestOutputTensor, {128, 4, 4}, kSingleLayerConvolution2dSourceFile, 44, kFunction);
    // The 4x4 window is as large as the map, so each channel is reduced to its single largest
    // value. A larger map would leave more than one position and fail the {128, 1, 1} check.
    latestOutputTensor = Pooling::Builder()
                             .network(network)
                             .featureInput(latestOutputTensor)
                             .type(Pooling::Type::MAX)
                             .windowHeight(4)
                             .windowWidth(4)
                             .noPadding()
                             .build()
                             .getFeatureOutput()
                             .value();
    checkExampleDimensions(latestOutputTensor, {128, 1, 1}, kSingleLayerConvolution2dSourceFile, 57, kFunction);
    // Reads the 128 channel maxima and forms 10 scores, which takes 128 * 10 = 1280 weights and 10
    // biases. The activation is switched off so that the loss gets the scores unchanged.
    latestOutputTensor = FullyConnected::Builder()
                             .network(network)
                             .featureInput(latestOutputTensor)
                             .numOutputFeatures(10)
                             .hasBias(true)
                             .weightsInitializer(glorot)
                             .biasInitializer(glorot)
                             .noActivation()
                             .build()
                             .getFeatureOutput()
                             .value();
    checkExampleDimensions(latestOutputTensor, {10}, kSingleLayerConvolution2dSourceFile, 71, kFunction);
    // The 10 entries match the 10 scores; the head treats the labels as one-hot, so an example
    // carries a value per class and not a class index.
    const Tensor labels = NetworkInput::Builder()
                              .network(network)
                              .name("labels")
                              .dimensions({10})
                              .dataType(DataType::UINT8)
                              .build()
                              .getFeatureOutput()
                              .value();
    // Passing true adds the "accuracy" output beside "predictions" and "loss".
    addClassificationHead(network, latestOutputTensor, labels, true);
    return network;
}

}  // namespace Vexa
