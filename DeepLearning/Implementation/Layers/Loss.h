// The base of every implementation loss: predictions and labels that arrive independently, the raw
// loss of a batch, and the gradient with respect to the predictions.
#pragma once

#include "DeepLearning/Implementation/Layers/FusedCustomLossGradient.h"
#include "DeepLearning/Implementation/Layers/PredictionsAndLabelsLayer.h"

namespace VexaImplementation {

/// Predictions are the feature input (from the previous layer, on the data stream), labels come from
/// a labels layer on its own stream; either may arrive first. On the second arrival the data stream
/// waits for the labels, the subclass's infer writes the raw loss (one value per prediction element,
/// the feature output), rows of a partial batch without a valid example are zeroed, the raw loss goes
/// to the next layer and, when training, the loss's own backward runs at once: the subclass's
/// backProp(labels, predictions, prediction gradient, stream) writes the error output, which is
/// zeroed past the valid rows and handed to the previous layer's backward.
///
/// A loss connected without labels (one whose value is a function of the predictions alone) computes
/// on the arrival of its predictions and passes absent labels to infer/backProp.
class Loss : public PredictionsAndLabelsLayer, public FusedCustomLossGradientConsumer {
   public:
    static constexpr int predictionsConnectionType = 4289;
    static constexpr int labelsConnectionType = 4290;

    /// fp16 or fp32 raw loss.
    explicit Loss(DataType lossDataType);

    void initialize() override;
    /// The raw loss: `lossDataType` in the predictions' dimensions.
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// An arrival (predictions or labels), or with an absent input the computation itself.
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    /// Computes and propagates the prediction gradient; `batchSize` 0 means the recorded count.
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    /// 4289 connects the predictions, 4290 the labels.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    /// A loss has no error input.
    void replaceErrorInput(std::optional<Tensor>, std::optional<Tensor>) override {}
    void ensureNoDeviceCrossing() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;

    virtual std::optional<Tensor> connectToPredictionsInputLayer(Layer *predictionsLayer,
                                                                 std::optional<Tensor> predictions, Stream stream,
                                                                 bool backPropagateError);
    /// Always answers absent: no gradient flows back to the labels.
    virtual std::optional<Tensor> connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels,
                                                            Stream stream);
    virtual std::optional<Tensor> getPredictionsInput() { return getFeatureInput(); }
    virtual std::optional<Tensor> getLossOutput() { return featureOutput; }
    /// For an inactive training path: the previous layer stops waiting for this loss's gradient.
    virtual void pruneTrainingBackpropPathIfInactive();
    void advanceDataIfReady(bool validationPass) override;

    void setTrainingBackpropPathActive(bool active) { trainingBackpropPathActive = active; }
    bool isTrainingBackpropPathActive() const { return trainingBackpropPathActive; }
    bool isTrainingBackpropPathPruned() const { return trainingBackpropPathPruned; }
    DataType getLossDataType() const { return lossDataType; }

   protected:
    /// Whether labels were connected; a loss without them runs on the predictions alone.
    bool hasLabelsConnection() const { return labelsInput.has_value(); }
    uint32_t getValidExampleCount() const;
    void recordBatchCardinality(uint32_t batchSize, uint32_t physicalBatchCapacity);
    void finishBatchCardinality();
    void maskInvalidLossTail();
    /// Zeroes every row of `tensor` past the valid examples on the data stream.
    void maskInvalidBatchTail(Tensor &tensor, const std::string &description);
    void releaseLabels();

    DataType lossDataType;
    void releaseLabelsProducer();
    /// A further input of a loss (a mask, lengths, offsets, an active count) lives on the GPU, with
    /// the predictions and with every one of `connected` that is already present.
    void checkFurtherInputPlacement(const Tensor &input, std::initializer_list<const std::optional<Tensor> *> connected) const;
    bool trainingBackpropPathActive = true;
    bool trainingBackpropPathPruned = false;
};

/// Any finite weight (zero and negative included); std::invalid_argument otherwise.
void validateLossWeight(float lossWeight);

}  // namespace VexaImplementation
