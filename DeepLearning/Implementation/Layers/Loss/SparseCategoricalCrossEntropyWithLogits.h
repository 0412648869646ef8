// Softmax cross entropy of rows of logits against one class index per row, with an optional row
// mask, an ignore index and, for packed ragged rows, a device-side count of the active rows.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"

#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One kernel launch per batch writes one raw loss per row (the logits without their class
/// dimension) and, when training, the gradient with respect to the logits. Dense mode: rows of
/// invalid examples of a partial batch are zeroed in the raw loss afterwards. Ragged mode
/// (`raggedBatchSize`): the logits are the packed values [N, C] of a ragged batch of at most
/// `raggedBatchSize` examples and the active count (a one-element UINT32/UINT64 device tensor) bounds
/// the rows the kernel computes; the host never reads it.
///
/// Up to four inputs, each on its own stream: logits (4289, the layer stream), labels (4290), mask
/// (9341) and active count (9342). The layer stream joins each distinct producer stream once before
/// the launch; afterwards the mask and active-count streams (and the labels stream when no backward
/// follows) wait for the launch, so that no producer overwrites an input still being read.
class SparseCategoricalCrossEntropyWithLogits : public Loss {
   public:
    static constexpr int maskConnectionType = 9341;
    static constexpr int activeCountConnectionType = 9342;

    /// The weight must be finite (std::invalid_argument); exactly 1 is no weight. A ragged batch size
    /// must be positive.
    SparseCategoricalCrossEntropyWithLogits(DataType lossDataType, std::optional<float> lossWeight,
                                            std::optional<uint32_t> ignoreIndex, std::optional<uint32_t> raggedBatchSize);

    void initialize() override;
    void cleanup() override;
    /// One value per row: the logits' dimensions without the last.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    void ensureNoDeviceCrossing() override;
    /// Layer, labels, mask and active-count streams, those initialised, in that order.
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    /// Dense mode: the loss's count. Ragged mode: logits, labels, mask and raw loss of the rows that
    /// `validExamples` examples (0: all) hold, from the active count's published host partition; 0
    /// when that is not known.
    uint64_t logicalByteCountForward(uint64_t validExamples) override;
    /// As the forward count with the gradient in place of the raw loss; 0 outside training.
    uint64_t logicalByteCountBackward(uint64_t validExamples) override;
    std::string getType() override { return "SparseCategoricalCrossEntropyWithLogits"; }
    void advanceDataIfReady(bool validationPass) override;

    std::optional<Tensor> connectToMaskInputLayer(Layer *maskLayer, std::optional<Tensor> mask, Stream stream);
    std::optional<Tensor> connectToActiveCountInputLayer(Layer *activeCountLayer, std::optional<Tensor> activeCount,
                                                         Stream stream);
    bool usesRaggedActiveCount() const { return raggedBatchSize.has_value(); }
    uint32_t getEffectiveRows() const { return effectiveRows; }
    uint32_t getNumClasses() const { return numClasses; }
    std::optional<float> getLossWeight() const { return lossWeight; }

    /// [.., C] -> [..]; [C] -> [1].
    static std::vector<uint64_t> rawLossDimensionsForFeatureInput(const std::vector<uint64_t> &featureInputDimensions);
    /// Labels (or a mask) for logits [.., C]: [..] or [.., 1]; exactly [1] for logits [C].
    static bool sparseLabelOrMaskDimensionsMatchFeaturePrefix(const std::vector<uint64_t> &labelOrMaskDimensions,
                                                              const std::vector<uint64_t> &featureInputDimensions);

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> logits, std::optional<Tensor> loss, Stream stream) override;
    void backProp(std::optional<Tensor> labels, std::optional<Tensor> logits, std::optional<Tensor> lossGradient,
                  Stream stream) override;

   private:
    uint32_t resolveRaggedValidExampleCount(uint32_t validExampleCount) const;
    void recordCurrentBatchCardinality(uint32_t validExampleCount);
    void finishCurrentBatchCardinality();
    void launchForCurrentTypes();
    /// After the launch: the streams whose inputs the kernel read wait for the layer stream.
    void releaseInputProducers(bool labelsToo);
    /// Ragged mode: logits, labels, mask and `output` (raw loss or gradient) of the active rows.
    uint64_t raggedLogicalByteCount(uint64_t validExamples, const std::optional<Tensor> &output,
                                    const std::string &inputsLabel, const std::string &maskLabel,
                                    const std::string &outputLabel);

    std::optional<Tensor> maskInput;
    Stream maskStream;
    bool maskReceived = false;
    std::optional<Tensor> activeCountInput;
    Stream activeCountStream;
    bool activeCountReceived = false;
    /// The layer stream's joins of the labels, mask and active-count streams, one event each.
    std::vector<Event> producerJoinEvents = std::vector<Event>(3);
    Event completionEvent;
    uint32_t effectiveRows = 0;
    uint32_t numClasses = 0;
    std::optional<uint32_t> ignoreIndex;
    std::optional<float> lossWeight;
    std::optional<uint32_t> raggedBatchSize;
};

}  // namespace VexaImplementation
