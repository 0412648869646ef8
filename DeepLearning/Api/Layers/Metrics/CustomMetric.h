// The metric whose value a user expression defines over named inputs: the predictions, the labels
// and, optionally, the batch-validity mask.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The metric tensor is what the expression produces on placeholder inputs of one example. Saved
/// and rebuilt only when the expression came from an ExpressionDefinition.
class CustomMetric : public Metric {
   public:
    /// Every failure is std::runtime_error (see validateName and the name and output checks); a
    /// given `metricTensor` must have the inferred type and dimensions and is then kept (with its id).
    CustomMetric(VexaImplementation::DynamicExpression expression, Tensor predictions, Tensor labels,
                 MetricAggregation aggregation, std::string predictionsName, std::string labelsName,
                 std::string metricName, std::optional<Tensor> metricTensor, std::string displayName,
                 bool usesBatchValidity);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<CustomMetric>(*this); }
    std::string getLayerType() const override { return "CustomMetric"; }
    MetricAggregation getAggregation() const override { return aggregation; }
    /// The metric tensor, plus 16 bytes for RATIO, plus 4 per batch item with batch validity.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// std::runtime_error for an expression without a definition.
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    const std::string &getDisplayName() const { return displayName; }

    /// Refuses an empty name and one beginning with the reserved "__"; `what` names the role.
    static void validateName(const std::string &name, const std::string &what);
    /// A host tensor of the interface tensor's type and dimensions [1] followed by its dimensions.
    static VexaImplementation::Tensor makeFakePlacedTensor(const Tensor &tensor);
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    Tensor inferMetricTensor() const;

    VexaImplementation::DynamicExpression expression;
    std::string predictionsName;
    std::string labelsName;
    std::string metricName;
    std::string displayName;
    MetricAggregation aggregation;
    bool usesBatchValidity;
};

}  // namespace Vexa
