// The metric that counts how often the arg-max class of the predictions equals the labelled class,
// with labels given as one class index per example or as one value per class.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/AccuracyMetric.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// Dense inputs (one example per batch item, aggregated MEAN_BY_EXAMPLE) or ragged ones (one
/// prediction per token, aggregated RATIO of correct to live tokens). The metric tensor is fp32 [1].
class CategoricalAccuracy : public AccuracyMetric {
   public:
    class Builder;
    enum class LabelType : int32_t { INDEX = 5, ONE_HOT = 6 };

    std::shared_ptr<Layer> clone() const override { return std::make_shared<CategoricalAccuracy>(*this); }
    std::string getLayerType() const override { return "CategoricalAccuracy"; }
    /// The base object plus "label_type": "index" or "one_hot".
    nlohmann::json architectureJson() const override;
    /// One implementation categorical accuracy (ragged accuracy for ragged inputs), connected through
    /// `connectingApiTensor` (the predictions, the labels or, ragged, the row-partition token).
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    LabelType getLabelType() const { return labelType; }
    uint64_t getNumClasses() const { return numClasses; }

    /// Rebuilds the metric over the network's tensors of the saved ids and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    uint64_t raggedClassWidth() const override { return numClasses; }

   private:
    LabelType labelType = LabelType::INDEX;
    uint64_t numClasses = 0;
};

class CategoricalAccuracy::Builder : public AccuracyInputsBuilder<CategoricalAccuracy::Builder> {
   public:
    static constexpr const char *metricClassName = "CategoricalAccuracy";

    /// Labels are [1] of UINT8, UINT16 or UINT32, one class index per example; `numClasses` > 1.
    virtual Builder &receivesClassIndexLabels(uint64_t numClasses);
    /// Labels have the predictions' dimensions, one value per class (ragged: fp16, fp32 or an integer
    /// type of at most 32 bits).
    virtual Builder &receivesOneHotLabels();
    /// Adds the metric to the network and returns it. Ragged predictions are fp16 or fp32 of one
    /// trailing class dimension; ragged class-index labels are one uint8, uint16 or uint32 per token.
    virtual CategoricalAccuracy build();

   private:
    void buildRagged(CategoricalAccuracy &accuracy) const;
    void buildDense(CategoricalAccuracy &accuracy) const;

    std::optional<LabelType> _labelType;
    std::optional<uint64_t> _numClasses;
    std::optional<Tensor> _metric;

    friend class CategoricalAccuracy;
};

}  // namespace Vexa
