// The element types that losses comparing numeric predictions with numeric labels accept.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace VexaImplementation {

/// Shared by the regression losses, the ragged custom loss and the implementation losses. Every
/// refusal is std::runtime_error naming `lossName` and the refused type.
struct RegressionLossDType {
    /// The loss type a loss takes when the user names none: fp16 for fp16 predictions, fp32 for the
    /// other floating prediction types.
    static DataType defaultLossDType(DataType predictionsType);
    /// fp16, fp32, fp8_e4m3, fp8_e5m2 and bf16.
    static void validatePredictionsDType(const std::string &lossName, DataType type);
    /// fp16, fp32, every integer type, bool, fp8_e4m3, fp8_e5m2 and bf16 (not fp64, not tf32).
    static void validateLabelsDType(const std::string &lossName, DataType type);
    /// The floating prediction types.
    static void validateExampleWeightDType(const std::string &lossName, DataType type);
    /// fp16 and fp32.
    static void validateLossDType(const std::string &lossName, DataType type);
};

}  // namespace VexaImplementation
