// The expression-defined loss over any number of named inputs, each from its own producer: the raw
// loss and one gradient per differentiable input are dynamic expressions stamped once per compile.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionPlan.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// Input i connects with connection type i. An input with a gradient name is differentiable: its
/// producer gets a gradient tensor of the input's descriptor as its error input; the others
/// (targets, weights, masks) are only read. The predictions, labels and error output of the Loss
/// base stay empty. Both plans run in forward once the last input of the batch has arrived, on the
/// stream of input 0; backward only hands the gradients to their producers.
///
/// With `usesBatchValidity` the mask ("__vexa_batch_validity_mask", FP32, the batch of input 0
/// leading and 1 elsewhere) is one more input of both expressions; nothing multiplies it in for
/// them. Rows of the raw loss and of every gradient past the valid examples are zeroed in any case.
class MultiInputCustomLoss : public Loss {
   public:
    /// std::invalid_argument for a non-finite weight or batch validity together with full batches;
    /// failed checks for no inputs, unequal name lists, no differentiable input or an empty loss name.
    MultiInputCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                         std::vector<std::string> inputNames, std::vector<std::optional<std::string>> gradientNames,
                         std::string lossName, DataType lossDataType, std::optional<float> lossWeight,
                         bool usesBatchValidity, bool requiresFullBatch);
    ~MultiInputCustomLoss() override;

    bool supportsPartialBatches() const override { return !requiresFullBatch; }
    std::string getType() override { return "MultiInputCustomLoss"; }
    void initialize() override;
    /// Releases plans, the mask and the events; the layer can be compiled again.
    void cleanup() override;
    /// The raw loss as the weighted loss expression infers it for the connected inputs.
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// The arrival of one input; the last of the batch runs it.
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    /// Hands every gradient to its producer, in input order.
    void backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> createErrorOutputTensor(bool) override;
    /// The input's gradient tensor (empty for an auxiliary input or an inference-only loss).
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    Stream getStream() override { return computeStream(); }
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    void pruneTrainingBackpropPathIfInactive() override;

    /// std::runtime_error "MultiInputCustomLoss input connection type is out of range." outside the inputs.
    uint32_t requireInputIndexFromConnectionType(int connectionType) const;
    std::optional<Tensor> getErrorOutput(uint32_t inputIndex) const { return errorOutputs.at(inputIndex); }
    std::optional<float> getLossWeight() const { return lossWeight; }
    static std::set<std::string> presentNames(const std::vector<std::optional<std::string>> &names);

    std::unordered_map<std::string, Tensor> buildLossInputs() const;
    DynamicExpression weightedLossExpression() const;
    /// Each gradient in the type of its input.
    DynamicExpression weightedGradientExpression() const;

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override;

   private:
    Stream computeStream() const;
    uint32_t physicalBatchCapacity() const;
    void recordInputCardinality(uint32_t validExampleCount);
    uint32_t validExampleCount() const;
    void resetForwardBookkeeping();
    void maskTail(Tensor &tensor, const std::string &what);
    void runBatch(bool validationPass);

    DynamicExpression lossExpression;
    DynamicExpression gradientExpression;
    std::vector<std::string> inputNames;
    std::vector<std::optional<std::string>> gradientNames;
    std::string lossName;
    std::optional<float> lossWeight;
    bool usesBatchValidity;
    bool requiresFullBatch;

    Tensor batchValidityMask;
    std::vector<std::optional<Tensor>> featureInputs;
    std::vector<std::optional<Tensor>> errorOutputs;
    std::vector<Stream> inputStreams;
    std::vector<Event> reusableEvents;
    Event completionEvent;
    std::vector<std::optional<Layer *>> previousLayers;
    std::set<uint64_t> forwardInputTensorIds;
    std::set<uint64_t> stillWaitingForForwardInputTensorIds;
    StampedLossPlan lossPlan;
    StampedLossPlan gradientPlan;
};

}  // namespace VexaImplementation
