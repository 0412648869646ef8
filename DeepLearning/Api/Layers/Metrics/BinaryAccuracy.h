// The metric that counts how often a prediction thresholded at 0.5 equals its 0/1 label.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/Metrics/MetricInputsBuilder.h"

#include <optional>

namespace Vexa {

/// Dense inputs only: one scalar prediction and label per batch item, aggregated MEAN_BY_EXAMPLE.
/// The metric tensor is fp32 [1].
class BinaryAccuracy : public Metric {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<BinaryAccuracy>(*this); }
    std::string getLayerType() const override { return "BinaryAccuracy"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    /// One implementation binary accuracy over the thresholded-match expression, connected through
    /// `connectingApiTensor` (the predictions or the labels).
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    /// Rebuilds the metric over the network's tensors of the saved ids and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);
};

/// Predictions have dimensions [1], one per example; labels have the predictions' dimensions, and a
/// label counts as class 1 only when it equals 1.
class BinaryAccuracy::Builder : public MetricInputsBuilder<BinaryAccuracy::Builder> {
   public:
    /// Adds the metric to the network and returns it.
    virtual BinaryAccuracy build();

   private:
    std::optional<Tensor> _metric;

    friend class BinaryAccuracy;
};

}  // namespace Vexa
