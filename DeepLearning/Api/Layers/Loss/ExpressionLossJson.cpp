// See ExpressionLossJson.h.
#include "DeepLearning/Api/Layers/Loss/ExpressionLossJson.h"

#include "DeepLearning/Api/Layers/Loss/LossExpressionInference.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DynamicExpression;
using VexaImplementation::ExpressionDefinition;

// Converts the shared state of an expression-defined loss to JSON and back. The writer adds the
// two batch flags, the weight and both expression definitions to an object the caller owns, and
// the reader parses those and rebuilds dynamic expressions from them. The reader also needs
// loss_shaper_input_tensor and loss_data_type, which the writer does not set directly. Key names
// must stay the same on both sides, since the reader looks up most of them with at(), which throws
// when a key is absent.
void addExpressionLossJson(nlohmann::json &j, const std::string &owner, bool usesBatchValidity, bool requiresFullBatch,
                           const std::optional<float> &lossWeight, const DynamicExpression &lossExpression,
                           const DynamicExpression &gradientExpression) {
    j["uses_batch_validity"] = usesBatchValidity;
    j["requires_full_batch"] = requiresFullBatch;
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    // The loss expression is tested first.
    j["loss_expression"] = lossExpressionDefinitionJson(lossExpression, owner, "loss");
    j["gradient_expression"] = lossExpressionDefinitionJson(gradientExpression, owner, "gradient");
}

SavedExpressionLoss readExpressionLossJson(const nlohmann::json &j, const std::string &owner) {
    // Checked before any other field, so a document with the old key gets this message rather than
    // a missing-key error.
    if (j.contains("uses_batch_validity_mask"))
        throw std::runtime_error(owner + " field uses_batch_validity_mask is no longer supported; use uses_batch_validity.");
    const Tensor lossTensor = Tensor::deserialize(j.at("loss_shaper_input_tensor"));
    // A loss value has at least one dimension, [1] for a loss of one number per example.
    if (lossTensor.getDimensions().empty())
        throw std::runtime_error("Saved " + owner +
                                 " loss document field 'loss_shaper_input_tensor' must describe a tensor of at least "
                                 "one dimension, got dimensions [].");
    // Neither flag has a default: a missing key or a non-boolean value throws.
    const bool usesBatchValidity = j.at("uses_batch_validity").get<bool>();
    const bool requiresFullBatch = j.at("requires_full_batch").get<bool>();
    const ExpressionDefinition lossDefinition = ExpressionDefinition::deserialize(j.at("loss_expression"));
    const ExpressionDefinition gradientDefinition = ExpressionDefinition::deserialize(j.at("gradient_expression"));
    const std::optional<float> weight = VexaImplementation::lossWeightFromJson(j);
    // The values are matched to the result by position, and swapping the two adjacent flags would
    // still compile.
    return {DynamicExpression::fromExpressionDefinition(lossDefinition),
            DynamicExpression::fromExpressionDefinition(gradientDefinition),
            lossTensor,
            dataTypeFromJson(j.at("loss_data_type")),
            weight,
            usesBatchValidity,
            requiresFullBatch};
}

}  // namespace Vexa
