// The document keys that both expression-defined losses (CustomLoss, MultiInputCustomLoss) share:
// the batch-validity choices, the loss weight, type and raw loss tensor, and both expressions.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace Vexa {

/// Writes "uses_batch_validity", "requires_full_batch", the loss weight and the definitions of both
/// expressions under "loss_expression" and "gradient_expression" (std::runtime_error for an
/// expression without one; `owner` starts the message).
void addExpressionLossJson(nlohmann::json &j, const std::string &owner, bool usesBatchValidity, bool requiresFullBatch,
                           const std::optional<float> &lossWeight,
                           const VexaImplementation::DynamicExpression &lossExpression,
                           const VexaImplementation::DynamicExpression &gradientExpression);

/// What a saved expression-defined loss holds beside its inputs and names.
struct SavedExpressionLoss {
    VexaImplementation::DynamicExpression lossExpression;
    VexaImplementation::DynamicExpression gradientExpression;
    Tensor lossTensor;
    VexaImplementation::DataType lossDataType;
    std::optional<float> lossWeight;
    bool usesBatchValidity;
    bool requiresFullBatch;
};

/// Reads those keys and "loss_shaper_input_tensor" and "loss_data_type". The expressions are read
/// with loaded custom-kernel sources refused (Note [Protected kernel sources on load]). A document
/// with the retired "uses_batch_validity_mask" throws std::runtime_error, `owner` starting it.
SavedExpressionLoss readExpressionLossJson(const nlohmann::json &j, const std::string &owner);

}  // namespace Vexa
