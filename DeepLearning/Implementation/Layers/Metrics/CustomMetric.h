// The expression-defined metric layer: named expression inputs bound to the predictions, the
// labels and a batch-validity mask, one named output bound to the metric value, and for RATIO
// metrics per-batch numerator and denominator statistics handed to host readers through slots.
#pragma once

#include "DeepLearning/Implementation/Layers/Metric.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {

/// The extra outputs of every RATIO metric expression: the batch's numerator and denominator.
inline constexpr const char *METRIC_AGGREGATION_NUMERATOR_NAME = "__vexa_metric_aggregation_numerator";
inline constexpr const char *METRIC_AGGREGATION_DENOMINATOR_NAME = "__vexa_metric_aggregation_denominator";

}  // namespace Vexa

namespace VexaImplementation {

class StampedExecutionPlan;
struct PreparedDynamicExpression;

// Note [Ratio statistic slots]
// Each batch of a RATIO metric copies its scalar numerator and denominator, on the metric stream,
// into the device tensors of the active slot, and a download stream copies those to the slot's host
// tensors and records the slot's ready event. Nothing waits on the host. A slot's device tensors are
// rewritten only after its previous download finished, and its host tensors only after its writable
// event (the download itself, or whatever a reader put in its place). The owner selects the active
// slot before each batch; with several slots, downloads overlap the next batches.

class CustomMetric : public Metric {
   public:
    struct RatioStatisticSlot {
        Tensor hostNumerator;
        Tensor hostDenominator;
        Tensor deviceNumerator;
        Tensor deviceDenominator;
        Event deviceCopyReady;
        /// The slot's ready event.
        Event downloadFinished;
        Event writableEvent;
    };

    /// std::invalid_argument for empty or clashing names; an empty display name becomes "Metric".
    CustomMetric(DynamicExpression expression, std::string predictionsInputName, std::string labelsInputName,
                 std::string metricOutputName, std::string displayName, Vexa::MetricAggregation aggregation,
                 std::optional<std::string> batchValidityMaskInputName = std::nullopt);
    ~CustomMetric() override;

    bool supportsPartialBatches() const override { return batchValidityMaskInputName.has_value(); }
    bool requiresLabelsInput() const override { return !labelsInputName.empty(); }
    bool isRatioMetric() const { return aggregation == Vexa::MetricAggregation::RATIO; }
    std::string getType() override { return "CustomMetric"; }
    Vexa::MetricAggregation getAggregation() const { return aggregation; }

    void cleanup() override;
    /// The metric output as the expression infers it; for RATIO also the numerator and denominator.
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::vector<Stream> getSynchronizeStreams() override;
    std::optional<Tensor> connectToFeatureInputLayer(Layer *predictionsLayer, std::optional<Tensor> featureInput,
                                                     Stream stream, bool backPropagateError) override;
    /// displayName + ": " + the value with six decimals for a host fp32 scalar, else displayName.
    std::string toDisplayString(Tensor metricValue) override;

    void preallocateMetricStatisticSlots(uint32_t numSlots) override { allocateRatioStatisticSlots(numSlots); }
    void setActiveMetricStatisticSlot(uint32_t slot) override;
    std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const override;
    void extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) override;
    /// Runs the stamped plan for one batch on the metric stream; partial batches need a mask.
    void computeMetric(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                       uint32_t validExampleCount) override;

    /// The expression inputs by name: predictions, labels when required, the mask when present.
    virtual std::unordered_map<std::string, Tensor> buildMetricInputs();
    std::unordered_map<std::string, Tensor> buildMetricOutputs();
    /// The metric output name and, for RATIO, the two reserved names.
    std::vector<std::string> expectedMetricOutputNames() const;
    void validateMetricOutputNames(const std::vector<std::string> &names) const;
    std::unordered_map<std::string, std::pair<std::vector<uint64_t>, DataType>> inferMetricOutputDescriptors();
    void allocateRatioStatisticSlots(uint32_t numSlots);
    uint32_t getNumStatisticSlots() const { return static_cast<uint32_t>(ratioStatisticSlots.size()); }

   protected:
    void compileImpl() override;

    DynamicExpression expression;
    std::string predictionsInputName;
    std::string labelsInputName;
    std::string metricOutputName;
    std::string displayName;
    Vexa::MetricAggregation aggregation;
    std::optional<std::string> batchValidityMaskInputName;
    Tensor batchValidityMask;
    Tensor ratioNumerator;
    Tensor ratioDenominator;
    std::shared_ptr<PreparedDynamicExpression> preparedMetricExpression;
    std::shared_ptr<StampedExecutionPlan> metricStamped;
    std::function<void(Stream &)> preparedRunHook;
    uint32_t activeStatisticSlot = 0;
    std::vector<RatioStatisticSlot> ratioStatisticSlots;
    std::optional<Stream> ratioStatisticDownloadStream;

    /// The run hook, the stamped plan on the metric stream and, for RATIO, the statistic capture.
    void runPreparedMetricExpression(Stream runStream);

   private:
    void requireRatioStatisticSlot(uint32_t slotIndex) const;
    void captureRatioStatistics();
};

}  // namespace VexaImplementation
