// The checks shared by the listwise ranking losses: their tensors' element types and their
// temperatures.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace Vexa {

/// Every check throws std::runtime_error naming the loss; the element-type checks accept FP16 and
/// FP32 only.
struct ListwiseLossCommon {
    static void validatePredictionsDType(const std::string &lossName, VexaImplementation::DataType type);
    static void validateLabelsDType(const std::string &lossName, VexaImplementation::DataType type);
    static void validateLossDataType(const std::string &lossName, VexaImplementation::DataType type);
    /// A temperature must be finite and above zero (a NaN divides every score into NaN).
    static void validatePositiveTemperature(const std::string &lossName, const std::string &parameterName, float value);
};

}  // namespace Vexa
