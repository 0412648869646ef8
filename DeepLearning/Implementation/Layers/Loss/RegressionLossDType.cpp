/*
 * Accepts or refuses the element types of a loss's tensors, throwing for a type outside the
 * allowed set. Two file-local predicates hold the sets, one for floating types and one for labels,
 * and the validators pair them with a shared helper that builds the message. Nothing is stored
 * between calls, so the checks can run in any order.
 */
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

// Predictions, example weights and the choice of a default loss type all rest on this set, so a
// type added here widens all three.
bool isFloatingPredictionType(DataType type) {
    switch (type) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return true;
        default:
            return false;
    }
}

// The range test depends on the numeric order of DataType: an enumerator inserted between INT8 and
// BF16 becomes a label type without any edit here.
bool isLabelType(DataType type) {
    const int32_t code = static_cast<int32_t>(type);
    return type == DataType::FP16 || type == DataType::FP32 ||
           (code >= static_cast<int32_t>(DataType::INT8) && code <= static_cast<int32_t>(DataType::BF16));
}

[[noreturn]] void refuse(const std::string &lossName, const char *role, DataType type, const char *supported) {
    throw std::runtime_error("Unsupported " + lossName + " " + role + " dtype: " +
                             TensorDescriptor::getElementTypeName(type) + ". " + supported);
}

}  // namespace

DataType RegressionLossDType::defaultLossDType(DataType predictionsType) {
    if (!isFloatingPredictionType(predictionsType))
        throw std::runtime_error("Unsupported regression-loss predictions dtype: " +
                                 TensorDescriptor::getElementTypeName(predictionsType));
    // BF16 and both FP8 types give FP32, so the default passes validateLossDType.
    return predictionsType == DataType::FP16 ? DataType::FP16 : DataType::FP32;
}

void RegressionLossDType::validatePredictionsDType(const std::string &lossName, DataType type) {
    if (!isFloatingPredictionType(type))
        refuse(lossName, "predictions", type, "Supported prediction dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32.");
}

void RegressionLossDType::validateLabelsDType(const std::string &lossName, DataType type) {
    if (!isLabelType(type))
        refuse(lossName, "label", type,
               "Labels may use any Vexa integer dtype, bool, fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32.");
}

void RegressionLossDType::validateExampleWeightDType(const std::string &lossName, DataType type) {
    if (!isFloatingPredictionType(type))
        refuse(lossName, "example_weights", type,
               "Supported example_weights dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32.");
}

void RegressionLossDType::validateLossDType(const std::string &lossName, DataType type) {
    if (type != DataType::FP16 && type != DataType::FP32)
        refuse(lossName, "loss", type, "Reduced loss tensors currently support fp16 or fp32.");
}

}  // namespace VexaImplementation
