// The metric that counts how often the arg-max class of the predictions equals the labelled class,
// with labels given as one class index per example or as one value per class.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/Metrics/MetricInputsBuilder.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// Dense inputs only: one example per batch item, aggregated MEAN_BY_EXAMPLE. The metric tensor is
/// fp32 [1].
class CategoricalAccuracy : public Metric {
   public:
    class Builder;
    enum class LabelType : int32_t { INDEX = 5, ONE_HOT = 6 };

    std::shared_ptr<Layer> clone() const override { return std::make_shared<CategoricalAccuracy>(*this); }
    std::string getLayerType() const override { return "CategoricalAccuracy"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::MEAN_BY_EXAMPLE; }
    /// The base object plus "label_type": "index" or "one_hot".
    nlohmann::json architectureJson() const override;
    /// One implementation categorical accuracy, connected through `connectingApiTensor` (the
    /// predictions or the labels).
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    LabelType getLabelType() const { return labelType; }
    uint64_t getNumClasses() const { return numClasses; }

    /// Rebuilds the metric over the network's tensors of the saved ids and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    LabelType labelType = LabelType::INDEX;
    uint64_t numClasses = 0;
};

class CategoricalAccuracy::Builder : public MetricInputsBuilder<CategoricalAccuracy::Builder> {
   public:
    /// Labels are [1] of UINT8, UINT16 or UINT32, one class index per example; `numClasses` > 1.
    virtual Builder &receivesClassIndexLabels(uint64_t numClasses);
    /// Labels have the predictions' dimensions, one value per class.
    virtual Builder &receivesOneHotLabels();
    /// Adds the metric to the network and returns it.
    virtual CategoricalAccuracy build();

   private:
    std::optional<LabelType> _labelType;
    std::optional<uint64_t> _numClasses;
    std::optional<Tensor> _metric;

    friend class CategoricalAccuracy;
};

}  // namespace Vexa
