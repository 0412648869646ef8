/*
 * Holds the two steps the example builders share: comparing a tensor's shape with the expected
 * one, and closing a network with its loss and outputs. The head comes last, since it needs the
 * final layer's tensor and the labels input to exist already.
 */
#include "DeepLearning/Api/ExampleNetworks/ExampleNetworkSupport.h"

#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

using VexaImplementation::DataType;

void checkExampleDimensions(const Tensor &latestOutputTensor, const std::vector<uint64_t> &expectedDimensions,
                            const char *file, int line, const char *function) {
    // The whole list is compared, so the number of dimensions and their order count as well as the
    // sizes: {128, 1, 1} does not match {128}.
    if (latestOutputTensor.getDimensions() != expectedDimensions)
        VexaImplementation::VexaError::throwFailedCheck("latestOutputTensor.getDimensions() == expectedDimensions", file,
                                                        line, function);
}

void addClassificationHead(Network &network, const Tensor &predictions, const Tensor &labels, bool withAccuracy) {
    const CategoricalCrossEntropy loss =
        CategoricalCrossEntropy::Builder().network(network).predictions(predictions).labels(labels).reportsBatchLoss().build();
    // The output and the accuracy below read the predictions tensor that the loss layer hands
    // back, not the argument passed in, so both see the same values.
    NetworkOutput::Builder()
        .network(network)
        .name("predictions")
        .inputTensor(loss.getPredictions())
        .dataType(DataType::FP32)
        .build();
    NetworkOutput::Builder().network(network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    // Returning here leaves a network with just the two outputs "predictions" and "loss".
    if (!withAccuracy)
        return;
    const CategoricalAccuracy accuracy = CategoricalAccuracy::Builder()
                                             .network(network)
                                             .predictions(loss.getPredictions())
                                             .labels(labels)
                                             .receivesOneHotLabels()
                                             .build();
    NetworkOutput::Builder()
        .network(network)
        .name("accuracy")
        .inputTensor(accuracy.getFeatureOutput().value())
        .dataType(DataType::FP32)
        .build();
}

}  // namespace Vexa
