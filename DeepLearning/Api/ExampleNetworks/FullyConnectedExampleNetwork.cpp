#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

using VexaImplementation::DataType;

Network buildFullyConnectedExampleNetwork(const FullyConnectedExampleNetwork &description) {
    Network network(description.name);
    // One initializer serves the weights and biases of every layer.
    std::shared_ptr<Initializer> glorot = Glorot::Builder().build();
    std::shared_ptr<Activation> relu = Relu::Builder().build();

    Tensor latestOutputTensor = NetworkInput::Builder()
                                    .network(network)
                                    .name("examples")
                                    .dimensions(description.examplesDimensions)
                                    .dataType(description.examplesDataType)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    (void)description.examplesConvertedTo;

    for (const FullyConnectedExampleLayer &layer : description.layers) {
        FullyConnected::Builder builder;
        builder.network(network)
            .featureInput(latestOutputTensor)
            .numOutputFeatures(layer.numOutputFeatures)
            .hasBias(true)
            .weightsInitializer(glorot)
            .biasInitializer(glorot);
        if (layer.activation == FullyConnectedExampleLayer::Activation::RELU)
            builder.activation(relu);
        else if (layer.activation == FullyConnectedExampleLayer::Activation::NONE)
            builder.noActivation();
        latestOutputTensor = builder.build().getFeatureOutput().value();
        const std::vector<uint64_t> expectedDimensions = {layer.numOutputFeatures};
        if (latestOutputTensor.getDimensions() != expectedDimensions)
            VexaImplementation::VexaError::throwFailedCheck("latestOutputTensor.getDimensions() == expectedDimensions",
                                                            description.sourceFile, layer.checkLine,
                                                            description.functionName);
    }

    const Tensor labelsTensor = NetworkInput::Builder()
                                    .network(network)
                                    .name("labels")
                                    .dimensions({description.numClasses})
                                    .dataType(description.labelsDataType)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    const CategoricalCrossEntropy loss = CategoricalCrossEntropy::Builder()
                                             .network(network)
                                             .predictions(latestOutputTensor)
                                             .labels(labelsTensor)
                                             .reportsBatchLoss()
                                             .build();
    NetworkOutput::Builder()
        .network(network)
        .name("predictions")
        .inputTensor(loss.getPredictions())
        .dataType(DataType::FP32)
        .build();
    NetworkOutput::Builder().network(network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    if (description.withAccuracy) {
        const CategoricalAccuracy accuracy = CategoricalAccuracy::Builder()
                                                 .network(network)
                                                 .predictions(loss.getPredictions())
                                                 .labels(labelsTensor)
                                                 .receivesOneHotLabels()
                                                 .build();
        NetworkOutput::Builder()
            .network(network)
            .name("accuracy")
            .inputTensor(accuracy.getFeatureOutput().value())
            .dataType(DataType::FP32)
            .build();
    }
    return network;
}

}  // namespace Vexa
