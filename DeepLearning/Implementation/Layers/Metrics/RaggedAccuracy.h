// Accuracy over ragged sequences: packed predictions and labels (first dimension the packed
// capacity) and a row-partition host carrier that says which values belong to the batch's rows. A
// RATIO metric; one class serves binary and categorical accuracy.
#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracy.h"

#include <cstdint>
#include <memory>

namespace VexaImplementation {

namespace RaggedAccuracyDetail {

enum class Kind : uint32_t { BINARY = 0, CATEGORICAL = 1 };

/// Shared by the metric and its expression's run hook.
struct RuntimeState {
    /// The valid example (row) count of the batch being computed.
    uint64_t activeExampleCount = 0;
};

/// The packed labels against the contract of the kind and label format (std::invalid_argument).
void validatePackedLabels(Kind kind, RaggedCategoricalLabelFormat labelFormat, uint64_t maxTotalValues,
                          uint64_t numClasses, const Tensor &labels);

/// The metric's expression: per batch a pre-forward step reads the live token count of the valid
/// rows from the carrier's host offsets and enqueues the statistics kernels into a correct count and
/// a token count; the equation gives metric = correct / tokens (0 without tokens) and the two counts
/// as the RATIO numerator and denominator.
DynamicExpression makeExpression(Kind kind, uint64_t logicalBatchSize, uint64_t maxTotalValues, uint64_t numClasses,
                                 RaggedCategoricalLabelFormat labelFormat, std::shared_ptr<RuntimeState> runtimeState);

}  // namespace RaggedAccuracyDetail

class RaggedAccuracyMetric : public CustomMetric {
   public:
    static constexpr int partitionCarrierConnectionType = 15;

    /// std::invalid_argument for a batch size outside [1, 2^32 - 1], a zero capacity or a
    /// categorical metric with fewer than two classes. The expression reads "predictions", "labels"
    /// and "partition_carrier" and produces the RATIO outputs.
    RaggedAccuracyMetric(DynamicExpression expression, RaggedAccuracyDetail::Kind kind, uint64_t logicalBatchSize,
                         uint64_t maxTotalValues, uint64_t numClasses, RaggedCategoricalLabelFormat labelFormat,
                         std::shared_ptr<RaggedAccuracyDetail::RuntimeState> runtimeState);
    ~RaggedAccuracyMetric() override;

    std::string getType() override;
    /// A partial batch counts the live tokens of its valid rows only: the expression reads them from
    /// the host offsets, so no batch-validity mask is needed.
    bool supportsPartialBatches() const override { return true; }
    void initialize() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    /// 12 the predictions, 13 the labels, 15 the row-partition host carrier.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    void computeMetric(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                       uint32_t validExampleCount) override;
    void advanceDataIfReady(bool validationPass) override;
    std::unordered_map<std::string, Tensor> buildMetricInputs() override;
    /// The labels against the contract of the kind and label format.
    void validateLabels(const Tensor &labels) const;

   protected:
    void compileImpl() override;

   private:
    void validatePredictions(const Tensor &predictions) const;

    RaggedAccuracyDetail::Kind kind;
    uint64_t logicalBatchSize;
    uint64_t maxTotalValues;
    uint64_t numClasses;
    RaggedCategoricalLabelFormat labelFormat;
    std::shared_ptr<RaggedAccuracyDetail::RuntimeState> runtimeState;
    std::optional<Tensor> partitionCarrierInput;
    bool partitionCarrierReceived = false;
};

}  // namespace VexaImplementation
