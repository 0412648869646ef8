// The metric that counts how often a prediction thresholded at 0.5 equals its 0/1 label.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"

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

class BinaryAccuracy::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    /// Dimensions [1]: one prediction per example.
    virtual Builder &predictions(Tensor predictions);
    /// The predictions' dimensions; a label counts as class 1 only when it equals 1.
    virtual Builder &labels(Tensor labels);
    /// Adds the metric to the network and returns it.
    virtual BinaryAccuracy build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<Tensor> _metric;

    friend class BinaryAccuracy;
};

}  // namespace Vexa
