// The metric that counts how often a prediction thresholded at 0.5 equals its 0/1 label.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/AccuracyMetric.h"

#include <optional>

namespace Vexa {

/// Dense inputs (one scalar prediction and label per batch item, aggregated MEAN_BY_EXAMPLE) or
/// ragged ones (one per token, aggregated RATIO). The metric tensor is fp32 [1].
class BinaryAccuracy : public AccuracyMetric {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<BinaryAccuracy>(*this); }
    std::string getLayerType() const override { return "BinaryAccuracy"; }
    /// One implementation binary accuracy over the thresholded-match expression (ragged accuracy for
    /// ragged inputs), connected through `connectingApiTensor`.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    /// Rebuilds the metric over the network's tensors of the saved ids and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    uint64_t raggedClassWidth() const override { return 1; }
};

/// Predictions have dimensions [1], one per example; labels have the predictions' dimensions, and a
/// label counts as class 1 only when it equals 1. Ragged predictions are fp16 or fp32 and ragged
/// labels fp16, fp32 or an integer type of at most 32 bits, one scalar per token each.
class BinaryAccuracy::Builder : public AccuracyInputsBuilder<BinaryAccuracy::Builder> {
   public:
    static constexpr const char *metricClassName = "BinaryAccuracy";

    /// Adds the metric to the network and returns it.
    virtual BinaryAccuracy build();

   private:
    /// The ragged pair after the shared checks: one scalar per token and a supported label type.
    void checkRaggedScalars() const;

    std::optional<Tensor> _metric;

    friend class BinaryAccuracy;
};

}  // namespace Vexa
