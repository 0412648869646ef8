// The weighted mean over the packed values of a ragged tensor, with packed weights of the same
// shape: three ports (values, weights, row-partition offsets), each possibly from its own producer
// stream, joined before the expression runs once per batch. A RATIO metric whose batch without
// weight contributes nothing.
#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"

namespace VexaImplementation {

class RaggedWeightedMean : public CustomMetric {
   public:
    static constexpr int offsetsConnectionType = 15;

    /// The expression reads "values", "weights" and "offsets" and produces the RATIO outputs.
    RaggedWeightedMean(DynamicExpression expression, uint64_t batchSize, uint64_t maxTotalValues,
                       std::shared_ptr<ReductionMetricDetail::RaggedWeightedMeanRuntimeState> runtimeState);
    ~RaggedWeightedMean() override;

    std::string getType() override { return "RaggedWeightedMean"; }
    /// A partial batch reduces its valid rows only: the run hook clamps to the valid-row count, so no
    /// batch-validity mask is needed.
    bool supportsPartialBatches() const override { return true; }
    void initialize() override;
    void cleanup() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    /// 12 the values, 13 the weights, 15 the offsets.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const override;
    void computeMetric(Tensor weights, Tensor values, Tensor metricValue, Stream stream,
                       uint32_t validExampleCount) override;
    void advanceDataIfReady(bool validationPass) override;
    std::unordered_map<std::string, Tensor> buildMetricInputs() override;
    void validatePackedTensor(const char *name, const Tensor &tensor) const;

   protected:
    void compileImpl() override;

   private:
    void validateOffsets(const Tensor &offsets) const;

    uint64_t batchSize;
    uint64_t maxTotalValues;
    std::shared_ptr<ReductionMetricDetail::RaggedWeightedMeanRuntimeState> runtimeState;
    std::optional<Tensor> offsetsInput;
    Stream offsetsStream;
    Event offsetsReadyEvent;
    Event metricCompletionEvent;
    bool offsetsReceived = false;
};

}  // namespace VexaImplementation
