// What the two accuracy metrics share: dense inputs aggregated MEAN_BY_EXAMPLE, or ragged predictions
// and labels on one row partition (one prediction per token) aggregated RATIO, whose row-partition
// token is a third input that brings the batch's host offsets.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/Metrics/MetricInputsBuilder.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <functional>
#include <optional>
#include <string>

namespace VexaImplementation {
enum class RaggedCategoricalLabelFormat : uint32_t;
namespace RaggedAccuracyDetail {
enum class Kind : uint32_t;
}
}  // namespace VexaImplementation

namespace Vexa {

class AccuracyMetric : public Metric {
   public:
    bool isRagged() const { return raggedPredictions.has_value(); }
    std::optional<RaggedTensor> getRaggedPredictions() const { return raggedPredictions; }
    std::optional<RaggedTensor> getRaggedLabels() const { return raggedLabels; }

    /// RATIO for ragged inputs, MEAN_BY_EXAMPLE for dense ones.
    MetricAggregation getAggregation() const override;
    /// Ragged: the predictions values, the labels values and the predictions' row-partition token.
    std::vector<Tensor> getAllInputTensors() const override;
    /// Ragged: 12, 13, 15 for the three inputs and 14 for the metric.
    int getConnectionType(Tensor connectingTensor) const override;
    /// Ragged: "predictions", "labels" and "offsets".
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The host extent for the row-partition token of ragged inputs.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// Ragged: the statistics workspace, the metric tensor and 16 bytes of counts.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// Ragged: the base keys with "ragged_predictions" and "ragged_labels" in place of "predictions"
    /// and "labels".
    nlohmann::json architectureJson() const override;

   protected:
    /// The class width the ragged statistics run over (1 for binary accuracy).
    virtual uint64_t raggedClassWidth() const = 0;

    /// The checks both ragged accuracies make of their pair, in order, each a std::invalid_argument
    /// beginning with `className`.
    static void checkRaggedPair(const std::string &className, const std::optional<RaggedTensor> &predictions,
                                const std::optional<RaggedTensor> &labels);
    /// Keeps the pair and takes their values tensors as predictions and labels.
    void takeRaggedPair(const RaggedTensor &predictions, const RaggedTensor &labels);
    /// The implementation ragged accuracy connected through `connectingApiTensor`.
    std::shared_ptr<VexaImplementation::Layer> stampRagged(const std::string &className,
                                                           VexaImplementation::RaggedAccuracyDetail::Kind kind,
                                                           VexaImplementation::RaggedCategoricalLabelFormat labelFormat,
                                                           std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                           std::shared_ptr<Layer> drivingApiLayer,
                                                           const Tensor &connectingApiTensor, bool inferenceOnly) const;
    /// The saved ragged pair over the network's tensors, checked as at build, or nothing for a dense
    /// file; a file with only one ragged key, or ragged keys beside dense ones, is refused. The saved
    /// aggregation must fit the form found.
    static std::optional<std::pair<RaggedTensor, RaggedTensor>> readSerializedInputs(const nlohmann::json &j,
                                                                                      const std::string &className,
                                                                                      Network *network);

    /// Runs `check`; a file that breaks the ragged contract is a bad file, so its
    /// std::invalid_argument comes out as a std::runtime_error with the same text.
    static void refusingSerialized(const std::function<void()> &check);

    std::optional<RaggedTensor> raggedPredictions;
    std::optional<RaggedTensor> raggedLabels;
};

/// The accuracy builders' inputs: a dense pair or a ragged pair, each input set once. `Self` names
/// its metric in `metricClassName`.
template <typename Self>
class AccuracyInputsBuilder : public MetricInputsBuilder<Self> {
   public:
    Self &predictions(Tensor predictions) override {
        VEXA_CHECK(!this->_predictions.has_value() && !this->_raggedPredictions.has_value());
        VEXA_CHECK(!predictions.getDimensions().empty());
        this->_predictions = predictions;
        return this->self();
    }
    Self &labels(Tensor labels) override {
        VEXA_CHECK(!this->_labels.has_value() && !this->_raggedLabels.has_value());
        VEXA_CHECK(!labels.getDimensions().empty());
        this->_labels = labels;
        return this->self();
    }
    virtual Self &predictions(RaggedTensor predictions) {
        if (this->_predictions.has_value() || _raggedPredictions.has_value())
            throw std::invalid_argument(std::string(Self::metricClassName) + " predictions were already provided.");
        if (!predictions.isInitialized())
            throw std::invalid_argument(std::string(Self::metricClassName) + " ragged predictions must be initialized.");
        _raggedPredictions = predictions;
        return this->self();
    }
    virtual Self &labels(RaggedTensor labels) {
        if (this->_labels.has_value() || _raggedLabels.has_value())
            throw std::invalid_argument(std::string(Self::metricClassName) + " labels were already provided.");
        if (!labels.isInitialized())
            throw std::invalid_argument(std::string(Self::metricClassName) + " ragged labels must be initialized.");
        _raggedLabels = labels;
        return this->self();
    }

   protected:
    bool raggedInputsGiven() const { return _raggedPredictions.has_value() || _raggedLabels.has_value(); }
    /// Nothing given, or a dense input beside a ragged one.
    void requireOnePair() const {
        const bool dense = this->_predictions.has_value() || this->_labels.has_value();
        if ((!dense && !raggedInputsGiven()) || (dense && raggedInputsGiven()) ||
            (dense && (!this->_predictions.has_value() || !this->_labels.has_value())))
            throw std::invalid_argument(std::string(Self::metricClassName) +
                                        " requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels.");
    }

    std::optional<RaggedTensor> _raggedPredictions;
    std::optional<RaggedTensor> _raggedLabels;
};

}  // namespace Vexa
