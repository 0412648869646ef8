// The reported loss of a ragged loss: its packed raw loss (one value per ragged value) kept as it
// is, summed per example (row), or averaged over the batch's examples.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionPlan.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedCubReduction;

/// Forward-only. Input 0 is the packed raw loss [maxTotalValues, ...], input 1 the row offsets
/// [logicalBatchSize + 1] (UINT32 or UINT64) on their producer's stream. PER_EXAMPLE sums each
/// row's values (and trailing elements) into [logicalBatchSize, 1]; BATCH sums those into [1, 1]
/// scaled by 1 / valid examples. Valid example counts count rows.
class RaggedLossShaper : public Layer {
   public:
    /// Numbered as the interface's loss shapes.
    enum class OutputLossType : uint32_t { RAW = 0, BATCH = 1, PER_EXAMPLE = 2, PER_OUTPUT = 3 };

    static constexpr int valuesConnectionType = 0;
    static constexpr int offsetsConnectionType = 1;
    static constexpr const char *kValuesInputName = "__vexa_ragged_loss_values";
    static constexpr const char *kOffsetsInputName = "__vexa_ragged_loss_offsets";
    static constexpr const char *kPerExampleOutputName = "__vexa_ragged_per_example_loss";

    /// std::invalid_argument for a batch size of 0 or above 2^32 - 1, no value capacity, or
    /// PER_OUTPUT (rows of unequal length have no common output shape).
    RaggedLossShaper(OutputLossType outputLossType, uint64_t logicalBatchSize, uint64_t maxTotalValues);
    ~RaggedLossShaper() override;

    std::string getType() override { return "RaggedLossShaper"; }
    OutputLossType getOutputLossType() const { return outputLossType; }
    void initialize() override;
    void cleanup() override;
    /// RAW: the values themselves; BATCH [1, 1]; PER_EXAMPLE [logicalBatchSize, 1].
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor>, uint32_t) override {}
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> input, Stream stream,
                                                 bool backPropagateError, int connectionType) override;
    void ensureNoDeviceCrossing() override;
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t logicalByteCountForward(uint64_t validExamples) override;
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }

    /// The product of the value dimensions after the packed one.
    uint64_t elementsPerValue() const;
    /// `count`, or the logical batch size for 0; std::invalid_argument above it.
    uint32_t resolveValidExampleCount(uint32_t count) const;
    /// Every arrival of a batch must carry one count.
    void recordLogicalBatchCardinality(uint32_t count);
    /// Per-row sums of the values over the offsets, as [logicalBatchSize, 1] of the values' type.
    DynamicExpression buildPerExampleExpression() const;

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override;

   private:
    void advanceDataIfReady(bool validationPass);

    OutputLossType outputLossType;
    uint64_t logicalBatchSize;
    uint64_t maxTotalValues;
    std::optional<Tensor> offsetsInput;
    Stream offsetsStream;
    Event offsetsReadyEvent;
    Event offsetsReleaseEvent;
    bool valuesArrived = false;
    bool offsetsArrived = false;
    bool batchCardinalitySet = false;
    uint32_t recordedValidExampleCount = 0;
    std::optional<Tensor> perExampleLoss;
    StampedLossPlan perExamplePlan;
    std::shared_ptr<StampedCubReduction> batchReduction;
};

}  // namespace VexaImplementation
