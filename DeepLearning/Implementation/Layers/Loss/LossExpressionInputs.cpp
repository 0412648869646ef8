#include "DeepLearning/Implementation/Layers/Loss/LossExpressionInputs.h"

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
    RegressionLossDType::validatePredictionsDType(lossName, predictionsIt->second.getDescriptor().getDataType());
    RegressionLossDType::validateLabelsDType(lossName, labelsIt->second.getDescriptor().getDataType());
    VEXA_CHECK(predictionsIt->second.getDescriptor().getDimensions() ==
               labelsIt->second.getDescriptor().getDimensions());
}

void validateBinaryCrossEntropyLabelsDType(DataType type) {
    switch (type) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::BOOLEAN:
            return;
        default:
            throw std::runtime_error("Unsupported BinaryCrossEntropy label dtype: " +
                                     TensorDescriptor::getElementTypeName(type));
    }
}

}  // namespace VexaImplementation
