/*
 * Turns a description into a network of fully connected layers. One running tensor starts at the
 * examples input, passes through an optional type conversion and then through each described
 * layer, and ends in the classification head with a labels input. Each layer's shape is checked as
 * soon as it is built, so a mismatch stops the build at that layer.
 */
#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"

#include "DeepLearning/Api/ExampleNetworks/ExampleNetworkSupport.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

namespace Vexa {

Network buildFullyConnectedExampleNetwork(const FullyConnectedExampleNetwork &description) {
    Network network(description.name);
    // One initializer serves the weights and biases of every layer, unless the caller chose others.
    const std::shared_ptr<Initializer> glorot = Glorot::Builder().build();
    // Weights and biases fall back separately, so a caller can replace just the biases and keep
    // Glorot for the weights.
    std::shared_ptr<Initializer> weights = description.weightsInitializer ? description.weightsInitializer : glorot;
    std::shared_ptr<Initializer> biases = description.biasInitializer ? description.biasInitializer : glorot;
    std::shared_ptr<Activation> relu = Relu::Builder().build();

    Tensor latestOutputTensor = NetworkInput::Builder()
                                    .network(network)
                                    .name("examples")
                                    .dimensions(description.examplesDimensions)
                                    .dataType(description.examplesDataType)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    // Without a target type no converter is added and the first layer reads the input as it is. A
    // description with UINT8 examples therefore has to set one.
    if (description.examplesConvertedTo.has_value())
        latestOutputTensor = TypeConverter::Builder()
                                 .network(network)
                                 .featureInput(latestOutputTensor)
                                 .newDataType(*description.examplesConvertedTo)
                                 .build()
                                 .getFeatureOutput()
                                 .value();

    // Each pass reads the tensor the previous pass left, so the input size of a layer is never
    // described: {784} followed by 128 and 10 gives layers of 784 to 128 and 128 to 10. An empty
    // list would send the examples straight to the head.
    for (const FullyConnectedExampleLayer &layer : description.layers) {
        FullyConnected::Builder builder;
        builder.network(network)
            .featureInput(latestOutputTensor)
            .numOutputFeatures(layer.numOutputFeatures)
            .hasBias(true)
            .weightsInitializer(weights)
            .biasInitializer(biases);
        // DEFAULT matches neither branch, which leaves the builder's own activation in place; NONE
        // has to be asked for explicitly.
        if (layer.activation == FullyConnectedExampleLayer::Activation::RELU)
            builder.activation(relu);
        else if (layer.activation == FullyConnectedExampleLayer::Activation::NONE)
            builder.noActivation();
        latestOutputTensor = builder.build().getFeatureOutput().value();
        // The expected shape has a single entry, so the layer must flatten image input: {3, 224,
        // 224} with 128 features has to give {128}.
        checkExampleDimensions(latestOutputTensor, {layer.numOutputFeatures}, description.sourceFile, layer.checkLine,
                               description.functionName);
    }

    // The descriptions give the last layer as many features as numClasses, so that labels and
    // predictions have one entry per class.
    const Tensor labelsTensor = NetworkInput::Builder()
                                    .network(network)
                                    .name("labels")
                                    .dimensions({description.numClasses})
                                    .dataType(description.labelsDataType)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    addClassificationHead(network, latestOutputTensor, labelsTensor, description.withAccuracy);
    return network;
}

}  // namespace Vexa
