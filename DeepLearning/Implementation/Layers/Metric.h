// The base of every implementation metric: predictions and labels that arrive independently, a
// one-element metric value per batch, and the statistic-slot protocol of the stamped network.
#pragma once

#include "DeepLearning/Implementation/Layers/PredictionsAndLabelsLayer.h"
#include "DeepLearning/Implementation/Layers/MetricBatchStatisticTensors.h"

#include <optional>

namespace VexaImplementation {

/// Predictions are the feature input; labels (when requiresLabelsInput()) arrive on their own
/// stream. On the last arrival of a batch the subclass's computeMetric writes the one-element fp32
/// value (the feature output) on the data stream, after the labels stream, which then waits for the
/// computation before it may overwrite the labels. Metrics never run backward.
class Metric : public PredictionsAndLabelsLayer {
   public:
    static constexpr int predictionsConnectionType = 12;
    static constexpr int labelsConnectionType = 13;

    Metric() = default;

    void initialize() override;
    /// A one-element fp32 tensor on the predictions' placement.
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// An arrival of the predictions or the labels; `batchSize` 0 means the whole physical batch.
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    /// 12 connects the predictions, 13 the labels.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    void ensureNoDeviceCrossing() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }

    virtual bool requiresLabelsInput() const { return true; }
    /// Whether connecting checks that labels and predictions have equal dimensions; a metric whose
    /// labels take another layout (class indices [N, 1] for predictions [N, C]) checks them itself.
    virtual bool labelsMatchPredictionsShape() const { return true; }
    virtual std::optional<Tensor> connectToFeatureInputLayer(Layer *predictionsLayer, std::optional<Tensor> featureInput,
                                                             Stream stream, bool backPropagateError);
    virtual std::optional<Tensor> connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels,
                                                            Stream stream);
    /// The text form of a metric value.
    virtual std::string toDisplayString(Tensor metricValue) = 0;

    // Statistic slots, one per batch in flight (the base keeps none).
    virtual void preallocateMetricStatisticSlots(uint32_t numSlots) { VEXA_CHECK(numSlots >= 1); }
    virtual void setActiveMetricStatisticSlot(uint32_t slot) { (void)slot; }
    virtual std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const;
    /// Later writes into `slot` wait for `event`.
    virtual void extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) {
        (void)slot;
        (void)event;
    }

    /// Enqueues the metric value of the batch on `stream`.
    virtual void computeMetric(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                               uint32_t validExampleCount) = 0;
    void advanceDataIfReady(bool validationPass) override;
    /// How many batches have reached computeMetric: a batch that left out the metric's inputs does
    /// not count, so the stamp knows its statistic slot still holds an earlier batch's values.
    uint64_t getComputedBatchCount() const { return computedBatchCount; }

    using PredictionsAndLabelsLayer::getPhysicalBatchCapacity;

   protected:
    /// computeMetric for the joined batch, counted.
    void computeMetricOfBatch(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                              uint32_t validExampleCount) {
        computeMetric(labels, predictions, metricValue, stream, validExampleCount);
        ++computedBatchCount;
    }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override;

   private:
    uint64_t computedBatchCount = 0;
};

}  // namespace VexaImplementation
