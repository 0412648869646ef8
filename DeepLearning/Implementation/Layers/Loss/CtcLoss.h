// Connectionist temporal classification through cuDNN: class scores [B, T, C] against packed label
// sequences, their row offsets and each example's number of valid time steps.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/TensorOperations/Loss/CudnnCtcLossPlan.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Four inputs, each possibly on its own stream: scores (4289, fp32 [B, T, C], normalised by cuDNN's
/// softmax), labels (4290, int32 [N]), label offsets (11941, UINT32/UINT64 [B + 1]) and input lengths
/// (11942, int32 [B] or [B, 1]). The raw loss is fp32 [B]; the gradient (with respect to the scores)
/// is written during the forward call.
///
/// Note [Malformed label offsets]: the offsets are turned into label lengths on the GPU, where a
/// malformed partition (a label longer than min(T, 255) among them) sets an error word and every
/// length to 0, which would train the batch towards empty targets and report success. The word is
/// copied to the host in stream order and checked by a host function, so the next host wait on the
/// loss stream (Stream::synchronize) throws a std::runtime_error naming the loss; the host never
/// blocks for it.
class CtcLoss : public Loss {
   public:
    static constexpr int labelOffsetsConnectionType = 11941;
    static constexpr int inputLengthsConnectionType = 11942;

    /// The weight must be finite (std::invalid_argument); exactly 1 is no weight.
    CtcLoss(CtcLossOobGradientMode oobGradientMode, std::optional<float> lossWeight);
    ~CtcLoss() override;

    void initialize() override;
    void cleanup() override;
    /// fp32 [B].
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) override;
    void forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    void ensureNoDeviceCrossing() override;
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    void advanceDataIfReady(bool validationPass) override;
    /// Predictions, active labels and raw loss of `validExamples` examples (0: all), the labels
    /// counted from the offsets' published host partition; 0 when that is not known.
    uint64_t logicalByteCountForward(uint64_t validExamples) override;
    /// As the forward count with the gradient in place of the raw loss; 0 outside training.
    uint64_t logicalByteCountBackward(uint64_t validExamples) override;
    std::string getType() override { return "CtcLoss"; }

    std::optional<Tensor> connectToLabelOffsetsInputLayer(Layer *layer, std::optional<Tensor> labelOffsets, Stream stream);
    std::optional<Tensor> connectToInputLengthsInputLayer(Layer *layer, std::optional<Tensor> inputLengths, Stream stream);
    /// [B, T, C] -> [B].
    static std::vector<uint64_t> rawLossDimensionsForProbabilities(const std::vector<uint64_t> &probabilityDimensions);
    uint32_t getBackendMaxLabelLength() const { return backendMaxLabelLength; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> probabilities, std::optional<Tensor> loss, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor> lossGradient, Stream) override;

   private:
    void validateConnectedDescriptors();
    void runCudnn(Stream stream);
    /// Predictions, active labels and `output` (raw loss or gradient) of `validExamples` examples.
    uint64_t logicalByteCountWith(uint64_t validExamples, const std::optional<Tensor> &output,
                                  const std::string &labelsLabel, const std::string &outputLabel);
    /// See Note [Malformed label offsets].
    void enqueueLabelOffsetsCheck(Stream stream);

    uint32_t backendMaxLabelLength = 0;
    CtcLossOobGradientMode oobGradientMode;
    std::optional<float> lossWeight;
    std::optional<Tensor> labelOffsetsInput;
    std::optional<Tensor> inputLengthsInput;
    std::optional<Tensor> generatedLabelLengths;
    std::optional<Tensor> labelOffsetsValidationErrorBits;
    /// The error word's host copy, one per compile.
    std::optional<Tensor> hostLabelOffsetsValidationErrorBits;
    std::optional<Tensor> workspace;
    std::optional<Tensor> inferenceGradientScratch;
    Stream labelOffsetsStream;
    Stream inputLengthsStream;
    /// The layer stream's joins of the labels, offsets and input-lengths streams.
    std::vector<Event> producerJoinEvents = std::vector<Event>(3);
    Event completionEvent;
    bool labelOffsetsReceived = false;
    bool inputLengthsReceived = false;
    uint32_t ctcMaxTimeSteps = 0;
    uint32_t ctcBatchSize = 0;
    uint32_t ctcNumClasses = 0;
    uint64_t ctcLabelCapacity = 0;
    std::unique_ptr<CudnnCtcLossPlan> ctcPlan;
};

}  // namespace VexaImplementation
