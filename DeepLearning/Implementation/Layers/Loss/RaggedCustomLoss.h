// The expression-defined loss over packed ragged values: the raw loss and the gradients of the
// predictions and of any secondary inputs are dynamic expressions computed over the batch's active
// values only, whose count a one-element device carrier holds.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionPlan.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// Connection types: 0 predictions, 1 labels, 2 the active-count carrier ([1], UINT32 or UINT64),
/// 3 example weights ([maxTotalValues, 1]), 4 + k secondary input k. Every packed tensor leads with
/// `maxTotalValues`; the raw loss keeps the predictions' shape. The loss runs on the predictions'
/// stream, joining each distinct other producer stream once, and releases them all after its last
/// plan of the batch. Valid example counts count rows (0: `logicalBatchSize`); which values are
/// live comes from the carrier alone, on the GPU.
class RaggedCustomLoss : public Loss {
   public:
    static constexpr const char *RAGGED_OFFSETS_INPUT_NAME = "__vexa_ragged_offsets";
    static constexpr int predictionsConnectionType = 0;
    static constexpr int labelsConnectionType = 1;
    static constexpr int activeCountConnectionType = 2;
    static constexpr int exampleWeightsConnectionType = 3;
    static constexpr int firstSecondaryConnectionType = 4;

    /// std::invalid_argument for a non-finite weight, secondary names not in pairs, a batch size
    /// outside 1 .. 2^32 - 1, no capacity, an empty or reserved ("__") name, repeated names, or
    /// expressions that declare other inputs or outputs than these names.
    RaggedCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression, uint64_t logicalBatchSize,
                     uint64_t maxTotalValues, std::string predictionsName, std::string labelsName, std::string lossName,
                     std::string gradientName, DataType lossDataType, std::optional<float> lossWeight,
                     std::optional<std::string> exampleWeightsName, std::vector<std::string> secondaryInputNames,
                     std::vector<std::string> secondaryGradientNames);
    /// At most one secondary input.
    RaggedCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression, uint64_t logicalBatchSize,
                     uint64_t maxTotalValues, std::string predictionsName, std::string labelsName, std::string lossName,
                     std::string gradientName, DataType lossDataType, std::optional<float> lossWeight,
                     std::optional<std::string> exampleWeightsName, std::optional<std::string> secondaryInputName,
                     std::optional<std::string> secondaryGradientName);
    ~RaggedCustomLoss() override;

    std::string getType() override { return "RaggedCustomLoss"; }
    void initialize() override;
    void cleanup() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> connectedInput, Stream stream,
                                                 bool backPropagateError, int connectionType) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    void ensureNoDeviceCrossing() override;
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t logicalByteCountForward(uint64_t validExamples) override;
    uint64_t logicalByteCountBackward(uint64_t validExamples) override;
    void pruneTrainingBackpropPathIfInactive() override;
    void advanceDataIfReady(bool validationPass) override;

    /// The product of the predictions' dimensions after the packed one.
    uint64_t elementsPerValue() const;
    std::unordered_map<std::string, Tensor> buildInputs() const;
    /// `expression` with every output in its type from `outputDTypes` and computed over the active
    /// values the carrier ("__vexa_ragged_offsets") counts.
    DynamicExpression withRaggedExtent(const DynamicExpression &expression,
                                       const std::unordered_map<std::string, DataType> &outputDTypes,
                                       const char *role) const;
    uint32_t resolveValidExampleCount(uint32_t count) const;
    void recordLogicalBatchCardinality(uint32_t count);
    std::optional<Tensor> getSecondaryErrorOutput(size_t k) const { return secondaries.at(k).errorOutput; }
    std::optional<float> getLossWeight() const { return lossWeight; }

   protected:
    void compileImpl() override;
    /// The raw-loss plan.
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> loss, Stream stream) override;
    /// The gradient plan: the prediction gradient and every secondary gradient.
    void backProp(std::optional<Tensor> labels, std::optional<Tensor> predictions, std::optional<Tensor> lossGradient,
                  Stream stream) override;

   private:
    struct SecondaryInput {
        std::string name;
        std::string gradientName;
        std::optional<Tensor> input;
        std::optional<Tensor> errorOutput;
        std::optional<Layer *> previousLayer;
        Stream stream;
        bool received = false;
    };

    /// An input that is only read: the carrier or the example weights.
    struct AuxiliaryInput {
        std::optional<Tensor> input;
        std::optional<Layer *> producer;
        Stream stream;
        bool received = false;
    };

    void validateExpressionContract(const DynamicExpression &expression, const std::set<std::string> &expectedOutputs,
                                    const char *role) const;
    /// The loss stream, then labels, carrier, example weights and secondaries.
    std::vector<Stream> inputStreamsInJoinOrder() const;
    void synchronizeComputeStreamForInputs();
    void markAuxiliaryInputsReusableAfterCompute();
    void clearArrivals();

    DynamicExpression lossExpression;
    DynamicExpression gradientExpression;
    uint64_t logicalBatchSize;
    uint64_t maxTotalValues;
    std::string predictionsName;
    std::string labelsName;
    std::string lossName;
    std::string gradientName;
    std::optional<float> lossWeight;
    std::optional<std::string> exampleWeightsName;
    std::vector<SecondaryInput> secondaries;
    AuxiliaryInput activeCount;
    AuxiliaryInput exampleWeights;
    std::vector<Event> joinEvents;
    Event completionEvent;
    StampedLossPlan lossPlan;
    StampedLossPlan gradientPlan;
};

}  // namespace VexaImplementation
