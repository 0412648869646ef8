// The sum, mean, minimum or maximum over the packed values of a ragged tensor: values arrive as the
// feature input, the row-partition offsets as the labels input, and the batch's valid-row count
// reaches the expression's run hook. Minimum and maximum also download each batch's active scalar
// count, so that the epoch aggregation can tell a real 0 from a batch with nothing to reduce.
#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"

namespace VexaImplementation {

class RaggedReductionMetric : public CustomMetric {
   public:
    enum class Kind : uint32_t { Sum = 0, Mean = 1, Min = 2, Max = 3 };
    static constexpr int offsetsConnectionType = 15;

    struct ContributionStatisticSlot {
        Tensor hostCount;
        Tensor deviceCount;
        Event deviceCopyReady;
        /// The slot's ready event.
        Event downloadFinished;
        Event writableEvent;
    };

    /// The expression is makeRaggedReductionExpression's over the same runtime state.
    RaggedReductionMetric(DynamicExpression expression, Kind kind, uint64_t batchSize, uint64_t maxTotalValues,
                          std::shared_ptr<ReductionMetricDetail::RaggedReductionRuntimeState> runtimeState);
    ~RaggedReductionMetric() override;

    /// "reduce_sum", "reduce_avg", "reduce_min" or "reduce_max"; the display name; the base's aggregation.
    static ExprOp opOf(Kind kind);
    static const char *displayNameOf(Kind kind);
    static Vexa::MetricAggregation aggregationOf(Kind kind);

    bool isExtrema() const { return kind == Kind::Min || kind == Kind::Max; }
    std::string getType() override;
    /// A partial batch reduces its valid rows only: the run hook clamps to the valid-row count, so no
    /// batch-validity mask is needed.
    bool supportsPartialBatches() const override { return true; }
    void cleanup() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    /// 12 connects the values, 15 the offsets.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    std::optional<Tensor> connectToFeatureInputLayer(Layer *valuesLayer, std::optional<Tensor> values, Stream stream,
                                                     bool backPropagateError) override;
    std::optional<Tensor> connectToLabelsInputLayer(Layer *offsetsLayer, std::optional<Tensor> offsets,
                                                    Stream stream) override;
    std::vector<Stream> getSynchronizeStreams() override;
    void preallocateMetricStatisticSlots(uint32_t numSlots) override;
    void setActiveMetricStatisticSlot(uint32_t slot) override;
    std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const override;
    void extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) override;
    void computeMetric(Tensor offsets, Tensor values, Tensor metricValue, Stream stream,
                       uint32_t validExampleCount) override;
    /// The offsets are [batchSize + 1], not shaped like the values.
    bool labelsMatchPredictionsShape() const override { return false; }

   private:
    void captureContributionStatistic();
    void requireContributionSlot(uint32_t slot) const;

    Kind kind;
    uint64_t batchSize;
    uint64_t maxTotalValues;
    std::shared_ptr<ReductionMetricDetail::RaggedReductionRuntimeState> runtimeState;
    uint32_t activeContributionStatisticSlot = 0;
    std::vector<ContributionStatisticSlot> contributionStatisticSlots;
    std::optional<Stream> contributionStatisticDownloadStream;
};

}  // namespace VexaImplementation
