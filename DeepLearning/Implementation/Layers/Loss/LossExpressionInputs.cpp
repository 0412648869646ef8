/*
 * Checks the tensors given to the loss expressions, throwing on a missing input or unsupported
 * type before a graph is built on them.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionInputs.h"

#include "DeepLearning/Implementation/Layers/LabelStorageTypes.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

void validateRegressionLossExpressionInputs(const std::string &lossName,
                                            const std::unordered_map<std::string, Tensor> &inputs) {
    const auto predictionsIt = inputs.find("predictions");
    if (predictionsIt == inputs.end())
        throw std::runtime_error(lossName + " expression missing predictions input.");
    const auto labelsIt = inputs.find("labels");
    if (labelsIt == inputs.end())
        throw std::runtime_error(lossName + " expression missing labels input.");
    // The loss name is passed along so that a type error can be traced to the loss that raised it.
    RegressionLossDType::validatePredictionsDType(lossName, predictionsIt->second.getDescriptor().getDataType());
    RegressionLossDType::validateLabelsDType(lossName, labelsIt->second.getDescriptor().getDataType());
    // Dimensions must match exactly, with no broadcasting: predictions of [8, 1] against labels of
    // [8] fail, although both hold 8 elements.
    VEXA_CHECK(predictionsIt->second.getDescriptor().getDimensions() ==
               labelsIt->second.getDescriptor().getDimensions());
}

void validateBinaryCrossEntropyLabelsDType(DataType type) {
    // BOOLEAN is accepted by a test of its own, so it passes here whatever the dense label check
    // says about it.
    if (!isDenseLabelType(type) && type != DataType::BOOLEAN)
        throw std::runtime_error("Unsupported BinaryCrossEntropy label dtype: " + TensorDescriptor::getElementTypeName(type));
}

}  // namespace VexaImplementation
