// See ListwiseLossCommon.h.
#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
void requireHalfOrSingle(const std::string &lossName, const char *role, DataType type) {
    if (type == DataType::FP16 || type == DataType::FP32)
        return;
    throw std::runtime_error("Unsupported " + lossName + role + VexaImplementation::TensorDescriptor::getElementTypeName(type));
}
}  // namespace

void ListwiseLossCommon::validatePredictionsDType(const std::string &lossName, DataType type) {
    requireHalfOrSingle(lossName, " predictions dtype: ", type);
}

void ListwiseLossCommon::validateLabelsDType(const std::string &lossName, DataType type) {
    requireHalfOrSingle(lossName, " label dtype: ", type);
}

void ListwiseLossCommon::validateLossDataType(const std::string &lossName, DataType type) {
    requireHalfOrSingle(lossName, " loss dtype: ", type);
}

// NaN and infinite temperatures are refused too: dividing the scores by either gives no ranking.
void ListwiseLossCommon::validatePositiveTemperature(const std::string &lossName, const std::string &parameterName,
                                                     float value) {
    if (std::isfinite(value) && value > 0.0f)
        return;
    throw std::runtime_error(lossName + " requires " + parameterName + " to be greater than zero.");
}

}  // namespace Vexa
