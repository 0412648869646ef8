// An element-wise regression loss (mean squared, mean absolute or mean absolute percentage error)
// of predictions against labels, reported as a metric averaged over the valid examples of a batch.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Implementation/Layers/Metrics/BatchLossMetricExpression.h"

#include <optional>

namespace Vexa {

/// Aggregated MEAN_BY_EXAMPLE; the metric tensor is fp32 [1].
class LossMetric : public Metric {
   public:
    class Builder;
    using Formula = VexaImplementation::BatchLossMetric::Formula;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<LossMetric>(*this); }
    std::string getLayerType() const override { return "LossMetric"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    /// The base object plus the formula, its parameters, the names and "reduction": "batch".
    nlohmann::json architectureJson() const override;
    /// A custom implementation metric over the batch loss expression of the formula.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    Formula getFormula() const { return options.formula; }
    const std::string &getDisplayName() const { return displayName; }

    /// Failed checks unless both are initialized, of equal non-empty dimensions, predictions fp16 or
    /// fp32 and labels fp16, fp32 or an integer type of at most 32 bits.
    static void validateInputs(const Tensor &predictions, const Tensor &labels);
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    /// The common set-up of the builder and deserialize; adds the metric to `network`.
    void initialize(Network *network, const Tensor &predictions, const Tensor &labels, Formula formula, float epsilon,
                    float maxMagnitude, std::string displayName, std::optional<Tensor> metricTensorOverride,
                    std::string predictionsName, std::string labelsName, std::string metricName);

    VexaImplementation::BatchLossMetric::Options options;
    std::string metricName = "metric";
    std::string displayName;
};

class LossMetric::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &predictions(Tensor predictions);
    virtual Builder &labels(Tensor labels);
    /// Mean squared error unless set.
    virtual Builder &formula(Formula formula);
    /// Percentage error only: the smallest label magnitude divided by (0.0001 unless set).
    virtual Builder &epsilon(float epsilon);
    /// Percentage error only: the clamp of each element's error (1000 unless set; 0 means none).
    virtual Builder &maxMagnitude(float maxMagnitude);
    /// The formula's own name unless set.
    virtual Builder &displayName(std::string displayName);
    virtual LossMetric build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    Formula _formula = Formula::MEAN_SQUARED_ERROR;
    float _epsilon = 0.0001f;
    float _maxMagnitude = 1000.0f;
    std::string _displayName;
};

}  // namespace Vexa
