// The CTC loss: connections and arrivals of its four inputs, the cuDNN plan and the repairs after it.
#include "DeepLearning/Implementation/Layers/Loss/CtcLoss.h"

#include "DeepLearning/Implementation/Layers/Loss/LossStreamJoins.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossByteCounts.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Loss/CtcLossScale.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Refuses where a plain cast would truncate: 4294967296 would become 0, and the plan and the later
// shape checks would then work with the wrong size.
uint32_t checkedUint32(uint64_t value) {
    VEXA_CHECK(value <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(value);
}

// For a batch of 16 this accepts [16] and [16, 1], which hold the same sixteen values in the same
// order.
bool isBatchLengthVector(const Tensor &lengths, uint32_t batchSize) {
    const std::vector<uint64_t> dimensions = lengths.getDimensions();
    return dimensions == std::vector<uint64_t>{batchSize} || dimensions == std::vector<uint64_t>{batchSize, 1};
}

/// Reads the host copy of the offsets' error word once the stream reaches it.
struct LabelOffsetsCheckArgs : HostFunctionArgsBase {
    // The callback runs later than the code that queues it, so it gets its own copies of the
    // tensor handle and the name and needs no pointer to the layer.
    Tensor hostErrorBits;
    std::string lossName;
};

// Runs when the stream reaches it, so a refusal surfaces then and not in the forward call that
// queued the batch. A word of 0 means no fault was flagged; any set bit throws, with the raw bits
// in the message.
void failOnMalformedLabelOffsets(void *userData) {
    const auto *args = static_cast<LabelOffsetsCheckArgs *>(userData);
    const uint32_t errorBits = *args->hostErrorBits.getMemPtr<uint32_t>();
    if (errorBits != 0)
        throw std::runtime_error("CtcLoss " + args->lossName + " refused a batch with malformed label offsets (error bits " +
                                 std::to_string(errorBits) + "): offsets must start at 0, never decrease, stay within the "
                                 "labels and give no label longer than the time steps or 255.");
}

}  // namespace

// There is no loss type to choose: validateConnectedDescriptors requires fp32 for the
// probabilities, the loss and any gradient.
CtcLoss::CtcLoss(CtcLossOobGradientMode oobGradientMode, std::optional<float> lossWeight)
    : Loss(DataType::FP32), oobGradientMode(oobGradientMode) {
    this->lossWeight = storedLossWeight(lossWeight);
}

CtcLoss::~CtcLoss() = default;

// Probabilities are [batch, time steps, classes] and each example gets one loss value, so [16,
// 200, 29] gives [16]. At least two classes are needed because CTC reserves one for the blank.
// createFeatureOutputTensor and validateConnectedDescriptors both use this function, which keeps
// the allocated and the expected shape the same.
std::vector<uint64_t> CtcLoss::rawLossDimensionsForProbabilities(const std::vector<uint64_t> &probabilityDimensions) {
    VEXA_CHECK(probabilityDimensions.size() == 3);
    VEXA_CHECK(probabilityDimensions[0] > 0);
    VEXA_CHECK(probabilityDimensions[1] > 0);
    VEXA_CHECK(probabilityDimensions[2] > 1);
    return {probabilityDimensions[0]};
}

// All four inputs are connected through this one entry point and told apart by the connection
// type. backPropagateError is passed on for the predictions alone, since labels, offsets and
// lengths are integer data that take no gradient.
std::optional<Tensor> CtcLoss::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor, Stream stream,
                                                      bool backPropagateError, int connectionType) {
    switch (connectionType) {
        case predictionsConnectionType:
            return connectToPredictionsInputLayer(previousLayer, tensor, stream, backPropagateError);
        case labelsConnectionType:
            return connectToLabelsInputLayer(previousLayer, tensor, stream);
        case labelOffsetsConnectionType:
            return connectToLabelOffsetsInputLayer(previousLayer, tensor, stream);
        case inputLengthsConnectionType:
            return connectToInputLengthsInputLayer(previousLayer, tensor, stream);
        default:
            VEXA_UNREACHABLE();
    }
}

std::optional<Tensor> CtcLoss::connectToLabelOffsetsInputLayer(Layer *, std::optional<Tensor> labelOffsets, Stream stream) {
    // An input may be connected once; a second connection would otherwise replace the first tensor
    // and its stream unnoticed.
    VEXA_CHECK(!this->labelOffsetsInput.has_value());
    VEXA_CHECK(labelOffsets.has_value());
    // The other inputs go in as pointers to optionals because the order of connection is free and
    // either may still be empty.
    checkFurtherInputPlacement(labelOffsets.value(), {&labelsInput, &inputLengthsInput});
    labelOffsetsInput = labelOffsets;
    // The producer's stream is kept so that advanceDataIfReady can make the loss wait for the
    // offsets to be written.
    labelOffsetsStream = stream;
    return std::nullopt;
}

// Works like connectToLabelOffsetsInputLayer, with the labels and offsets as the tensors to
// compare against. The lengths tell cuDNN how many time steps of each example are in use.
std::optional<Tensor> CtcLoss::connectToInputLengthsInputLayer(Layer *, std::optional<Tensor> inputLengths, Stream stream) {
    VEXA_CHECK(!this->inputLengthsInput.has_value());
    VEXA_CHECK(inputLengths.has_value());
    checkFurtherInputPlacement(inputLengths.value(), {&labelsInput, &labelOffsetsInput});
    inputLengthsInput = inputLengths;
    inputLengthsStream = stream;
    return std::nullopt;
}

std::optional<Tensor> CtcLoss::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    return Tensor(featureInput->getPlacement(),
                  TensorDescriptor(DataType::FP32, rawLossDimensionsForProbabilities(featureInput->getDimensions())));
}

// Without an error tensor, runCudnn falls back to a scratch gradient. compileImpl makes that
// scratch for inference-only layers, so a training layer must end up with a tensor from here or
// validateConnectedDescriptors fails.
std::optional<Tensor> CtcLoss::createErrorOutputTensor(bool backPropagateError) {
    if (!backPropagateError || isInferenceOnly())
        return std::nullopt;
    VEXA_CHECK(featureInput.has_value());
    return Tensor(featureInput->getPlacement(), TensorDescriptor(DataType::FP32, featureInput->getDimensions()));
}

// Besides checking the connections, this records the batch size, time steps, classes and label
// capacity. compileImpl builds the plan and the helper tensors from them, so it has to call this
// first.
void CtcLoss::validateConnectedDescriptors() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(labelOffsetsInput.has_value());
    VEXA_CHECK(inputLengthsInput.has_value());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureInput.value().getDescriptor().getDataType() == DataType::FP32);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == DataType::FP32);
    VEXA_CHECK(featureOutput.value().getPlacement() == featureInput.value().getPlacement());
    const std::vector<uint64_t> probabilityDimensions = featureInput->getDimensions();
    VEXA_CHECK(featureOutput.value().getDescriptor().getDimensions() == rawLossDimensionsForProbabilities(probabilityDimensions));
    // The sizes are recorded midway because the offset and length checks further down compare
    // against ctcBatchSize.
    ctcBatchSize = checkedUint32(probabilityDimensions[0]);
    ctcMaxTimeSteps = checkedUint32(probabilityDimensions[1]);
    ctcNumClasses = checkedUint32(probabilityDimensions[2]);
    VEXA_CHECK(labelsInput.value().isInitialized());
    VEXA_CHECK(labelOffsetsInput.value().isInitialized());
    VEXA_CHECK(inputLengthsInput.value().isInitialized());
    VEXA_CHECK(labelsInput.value().getPlacement() == featureInput.value().getPlacement());
    VEXA_CHECK(labelOffsetsInput.value().getPlacement() == featureInput.value().getPlacement());
    VEXA_CHECK(inputLengthsInput.value().getPlacement() == featureInput.value().getPlacement());
    VEXA_CHECK(labelsInput.value().getDescriptor().getDataType() == DataType::INT32);
    VEXA_CHECK(isRowPartitionOffsetDTypeSupported(labelOffsetsInput.value().getDescriptor().getDataType()));
    VEXA_CHECK(inputLengthsInput.value().getDescriptor().getDataType() == DataType::INT32);
    const std::vector<uint64_t> labelsDimensions = labelsInput->getDimensions();
    const std::vector<uint64_t> offsetsDimensions = labelOffsetsInput->getDimensions();
    VEXA_CHECK(labelsDimensions.size() == 1);
    VEXA_CHECK(labelsDimensions[0] > 0);
    // Offsets need one entry more than there are examples: labels of lengths 2, 0 and 4 give [0,
    // 2, 2, 6]. The sum is taken in 64 bits, so a batch of 4294967295 does not wrap to 0.
    VEXA_CHECK(offsetsDimensions == std::vector<uint64_t>{static_cast<uint64_t>(ctcBatchSize) + 1});
    VEXA_CHECK(isBatchLengthVector(inputLengthsInput.value(), ctcBatchSize));
    // The labels of the whole batch are packed into one vector. Its length is the bound that the
    // offsets must stay within, and runCudnn hands it to the offsets check.
    ctcLabelCapacity = labelsDimensions[0];
    VEXA_CHECK(errorOutput.has_value() || isInferenceOnly());
    if (errorOutput.has_value()) {
        VEXA_CHECK(errorOutput.value().isInitialized());
        VEXA_CHECK(errorOutput.value().getPlacement() == featureInput.value().getPlacement());
        VEXA_CHECK(errorOutput.value().getDescriptor() == featureInput.value().getDescriptor());
    }
}

void CtcLoss::compileImpl() {
    validateConnectedDescriptors();
    // Each label entry uses up at least one time step, so a label cannot be longer than the time
    // steps, and 255 caps it further: 100 steps give 100 and 1000 steps give 255. The plan and the
    // offsets check both get this value, so a label too long for the plan is flagged.
    backendMaxLabelLength = std::min<uint32_t>(ctcMaxTimeSteps, 255);
    VEXA_CHECK(backendMaxLabelLength > 0);
    CudnnCtcLossConfig config;
    config.maxTimeSteps = ctcMaxTimeSteps;
    config.batchSize = ctcBatchSize;
    config.numClasses = ctcNumClasses;
    config.maxLabelLength = backendMaxLabelLength;
    config.dataType = DataType::FP32;
    config.algorithm = static_cast<uint32_t>(CtcLossAlgorithm::Deterministic);
    config.normalization = 0;
    config.oobGradientMode = static_cast<uint32_t>(oobGradientMode);
    // The plan is tied to the sizes recorded above, so predictions of another shape need another
    // compile.
    ctcPlan = std::make_unique<CudnnCtcLossPlan>(config, stream);
    const TensorPlacement placement = featureInput->getPlacement();
    // A plan may need no workspace, in which case runCudnn passes null. The reset matters on a
    // second compile, where the workspace of the earlier plan would otherwise stay.
    if (ctcPlan->getWorkspaceSizeInBytes() != 0)
        workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {ctcPlan->getWorkspaceSizeInBytes()}));
    else
        workspace.reset();
    // cuDNN takes one length per example while the layer is given offsets, so runCudnn fills this
    // tensor from them for every batch.
    generatedLabelLengths = Tensor(placement, TensorDescriptor(DataType::INT32, {ctcBatchSize}));
    labelOffsetsValidationErrorBits = Tensor(placement, TensorDescriptor(DataType::UINT32, {1}));
    // The error word is written on the GPU, and this CPU tensor is the copy that the host callback
    // can read.
    hostLabelOffsetsValidationErrorBits =
        Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT32, {1}));
    // The cuDNN call is given a gradient buffer even when no gradient is wanted, so an
    // inference-only layer provides one in the shape of the predictions.
    if (isInferenceOnly())
        inferenceGradientScratch = Tensor(placement, TensorDescriptor(DataType::FP32, featureInput->getDimensions()));
    else
        inferenceGradientScratch.reset();
}

// A flag left set from an earlier run would make forward refuse the first offsets or lengths of
// the new run as duplicates.
void CtcLoss::initialize() {
    Loss::initialize();
    labelOffsetsReceived = false;
    inputLengthsReceived = false;
}

// Undoes compileImpl. Setting ctcBatchSize to 0 also makes logicalByteCountWith return 0 until the
// next compile.
void CtcLoss::cleanup() {
    ctcPlan.reset();
    workspace.reset();
    inferenceGradientScratch.reset();
    generatedLabelLengths.reset();
    labelOffsetsValidationErrorBits.reset();
    hostLabelOffsetsValidationErrorBits.reset();
    ctcMaxTimeSteps = ctcBatchSize = ctcNumClasses = 0;
    ctcLabelCapacity = 0;
    backendMaxLabelLength = 0;
    // One event for each of the three streams that advanceDataIfReady joins.
    producerJoinEvents = std::vector<Event>(3);
    completionEvent = Event();
    Loss::cleanup();
}

// The copy and the callback go on the same stream, so the callback sees the finished copy. The
// call has to follow the offsets conversion on that stream, or the copied word would not belong to
// the current batch.
void CtcLoss::enqueueLabelOffsetsCheck(Stream checkStream) {
    hostLabelOffsetsValidationErrorBits->copyFromAsync(labelOffsetsValidationErrorBits.value(), checkStream);
    auto args = std::make_unique<LabelOffsetsCheckArgs>();
    args->hostErrorBits = hostLabelOffsetsValidationErrorBits.value();
    // An unnamed layer is reported by its type, so the message still identifies a layer.
    args->lossName = getName().empty() ? "\"" + getType() + "\"" : "\"" + getName() + "\"";
    checkStream.enqueueHostFunction(failOnMalformedLabelOffsets, args);
}

// Queues one batch in a fixed order: offsets to lengths, the check of the error word, the zeroing
// in skip mode, cuDNN, the correction of empty targets and the scaling. Each step reads or
// overwrites what an earlier one wrote, so they must share one stream and keep this order.
void CtcLoss::runCudnn(Stream runStream) {
    VEXA_CHECK(ctcPlan != nullptr);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(labelOffsetsInput.has_value());
    VEXA_CHECK(inputLengthsInput.has_value());
    VEXA_CHECK(generatedLabelLengths.has_value());
    VEXA_CHECK(labelOffsetsValidationErrorBits.has_value());
    // The real gradient tensor is preferred over the scratch. If both are absent, the default
    // Tensor makes the check on the next line fail.
    Tensor gradientTensor = errorOutput.has_value() ? errorOutput.value() : inferenceGradientScratch.value_or(Tensor());
    VEXA_CHECK(gradientTensor.isInitialized());
    // This may be smaller than the compiled batch size, for example 10 of 16 in a short last
    // batch. The steps below work on that many examples, and forward masks the rest.
    const uint32_t validExampleCount = getValidExampleCount();

    // Turns offsets [0, 2, 2, 6] into lengths [2, 0, 4]. The label capacity and the longest
    // allowed label go in as limits: with 10 time steps, offsets [0, 4, 16] describe a second
    // label of 12 entries, which is too long.
    rowPartitionOffsetsToInt32LengthsChecked(labelOffsetsInput.value(), generatedLabelLengths.value(),
                                             labelOffsetsValidationErrorBits.value(), validExampleCount, ctcLabelCapacity,
                                             backendMaxLabelLength, runStream);
    enqueueLabelOffsetsCheck(runStream);
    // In skip mode cuDNN leaves the gradient of an example past its input length untouched: without
    // this the previous batch's gradient would be used again.
    if (oobGradientMode == CtcLossOobGradientMode::Skip)
        gradientTensor.fillZero(runStream);

    float *probabilities = featureInput->getMemPtr<float>();
    float *costs = featureOutput->getMemPtr<float>();
    float *gradients = gradientTensor.getMemPtr<float>();
    const int32_t *labelLengths = generatedLabelLengths->getMemPtr<int32_t>();
    const int32_t *inputLengths = inputLengthsInput->getMemPtr<int32_t>();
    // The plan reads the packed labels by their lengths, so the offsets themselves are not passed.
    ctcPlan->run(probabilities, labelsInput->getMemPtr<int>(), labelLengths, inputLengths, costs, gradients,
                 workspace.has_value() ? workspace->getMemPtr<void>() : nullptr, ctcPlan->getWorkspaceSizeInBytes(),
                 validExampleCount, runStream);
    // An example with label length 0, like the second in [2, 0, 4], has its results corrected
    // here. This has to follow the plan, which would otherwise write over the correction.
    launchCorrectCtcEmptyTargetRows(probabilities, labelLengths, inputLengths, costs, gradients, validExampleCount,
                                    ctcMaxTimeSteps, ctcNumClasses, runStream);
    const float weight = lossWeight.value_or(1.0f);
    // Scaling comes last so that the corrected rows are scaled as well. The flag is
    // errorOutput.has_value(), so a scratch gradient is not marked as wanted.
    launchScaleCtcLossOutputs(costs, gradients, inputLengths, validExampleCount, ctcMaxTimeSteps, ctcNumClasses,
                              validExampleCount, errorOutput.has_value(), weight, weight, runStream);
}

void CtcLoss::infer(std::optional<Tensor> probabilities, std::optional<Tensor> loss, Stream inferStream) {
    VEXA_CHECK(probabilities.has_value());
    VEXA_CHECK(loss.has_value());
    VEXA_CHECK(compiled);
    // runCudnn works on the member tensors, so the arguments must equal them.
    VEXA_CHECK(probabilities.value() == featureInput.value());
    VEXA_CHECK(loss.value() == featureOutput.value());
    ScopedGpu scopedGpu(probabilities->getPlacement().getDeviceNum());
    runCudnn(inferStream);
}

// The prediction gradient was already written by runCudnn during the forward pass, so there is
// nothing left to compute.
void CtcLoss::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor> lossGradient, Stream) {
    VEXA_CHECK(lossGradient.has_value());
    VEXA_CHECK(lossGradient.value().getDescriptor().getDataType() == DataType::FP32);
}

// Works in two modes. Called with a tensor, it notes the arrival of one of the four inputs,
// recognised by comparison with the connected tensors, so they may come in any order. Called
// without one, as advanceDataIfReady does once the set is complete, it runs the loss and starts
// the backward pass if there is one.
void CtcLoss::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    VEXA_CHECK(labelsStream.isInitialized());
    VEXA_CHECK(labelOffsetsStream.isInitialized());
    VEXA_CHECK(inputLengthsStream.isInitialized());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(labelOffsetsInput.has_value());
    VEXA_CHECK(inputLengthsInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.has_value());
    if (!isInferenceOnly()) {
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
    }
    if (input.has_value()) {
        recordBatchCardinality(validExampleCount, getPhysicalBatchCapacity());
        if (input.value() == featureInput.value()) {
            forwardFeatures(input.value(), validationPass);
        } else if (input.value() == labelsInput.value()) {
            forwardLabels(input.value(), validationPass);
        } else if (input.value() == labelOffsetsInput.value()) {
            // A second arrival before the batch has run would mix the inputs of two batches, so it
            // fails.
            VEXA_CHECK(labelOffsetsReceived == false);
            labelOffsetsReceived = true;
            advanceDataIfReady(validationPass);
        } else if (input.value() == inputLengthsInput.value()) {
            VEXA_CHECK(inputLengthsReceived == false);
            inputLengthsReceived = true;
            advanceDataIfReady(validationPass);
        } else {
            VEXA_UNREACHABLE();
        }
        return;
    }
    // These checks stop a call without a tensor from running the loss on an incomplete set of
    // inputs.
    VEXA_CHECK(featureInputReceived);
    VEXA_CHECK(labelsReceived);
    VEXA_CHECK(labelOffsetsReceived);
    VEXA_CHECK(inputLengthsReceived);
    // The flags are cleared before the launch, so the arrivals of the next batch meet clean flags.
    featureInputReceived = labelsReceived = labelOffsetsReceived = inputLengthsReceived = false;
    finishBatchCardinality();
    infer(featureInput, featureOutput, stream);
    // runCudnn covered the valid examples alone. With 10 valid of 16, the last 6 rows are masked
    // here before the next layer receives the loss, and the gradient below gets the same
    // treatment.
    maskInvalidLossTail();
    if (errorOutput.has_value())
        maskInvalidBatchTail(errorOutput.value(), "the prediction-gradient tensor");
    const bool noBackward = isInferenceOnly() || validationPass || !trainingBackpropPathActive;
    // The producers of the offsets and lengths must not overwrite their tensors while the loss
    // still reads them, so their streams wait for its completion. The labels stream joins this
    // list only when no backward pass follows.
    std::vector<Stream> targets = {labelOffsetsStream, inputLengthsStream};
    if (noBackward)
        targets.push_back(labelsStream);
    recordCompletionAndWaitOnDistinctTargetStreams(stream, targets, completionEvent);
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
    if (noBackward)
        return;
    VEXA_CHECK(previousLayer.has_value());
    backward(std::nullopt, currentValidExampleCount);
}

// Does nothing until all four flags are set, so the last arrival triggers the run, whichever input
// it is.
void CtcLoss::advanceDataIfReady(bool validationPass) {
    if (!featureInputReceived || !labelsReceived || !labelOffsetsReceived || !inputLengthsReceived)
        return;
    // The flags tell that the producers have queued their work, not that the GPU has finished it.
    // This wait must therefore come before the launch in forward. Inputs that share a stream need
    // no wait of their own.
    detail::waitForDistinctProducerStreams(stream, {labelsStream, labelOffsetsStream, inputLengthsStream},
                                           producerJoinEvents, 0);
    forward(std::nullopt, validationPass, 0);
}

void CtcLoss::ensureNoDeviceCrossing() {
    Loss::ensureNoDeviceCrossing();
    if (!featureInput.has_value())
        return;
    // The tensors made by compileImpl are listed too, and empty ones are skipped, so the method
    // works before and after a compile. The host copy of the error word is left out because it
    // lives on the CPU.
    for (const std::optional<Tensor> *tensor : {&labelOffsetsInput, &inputLengthsInput, &generatedLabelLengths,
                                                &labelOffsetsValidationErrorBits, &workspace, &inferenceGradientScratch})
        if (tensor->has_value())
            VEXA_CHECK(tensor->value().getPlacement() == featureInput.value().getPlacement());
}

std::vector<Stream> CtcLoss::getProcessingStreams() {
    return initializedStreams({&stream, &labelsStream, &labelOffsetsStream, &inputLengthsStream});
}

std::vector<Stream> CtcLoss::getSynchronizeStreams() {
    return initializedStreams({&stream, &labelsStream, &labelOffsetsStream, &inputLengthsStream});
}

// Abandons a batch of which only some inputs arrived. If the two flags stayed set, the next
// offsets or lengths would fail the duplicate check in forward.
void CtcLoss::dropPartialForwardInputs() {
    Loss::dropPartialForwardInputs();
    labelOffsetsReceived = false;
    inputLengthsReceived = false;
}

// Adds up the bytes of the predictions, the labels in use and the given output. It returns 0 as
// soon as one part is missing or cannot be determined, so 0 means that no figure is available.
uint64_t CtcLoss::logicalByteCountWith(uint64_t validExamples, const std::optional<Tensor> &output,
                                       const std::string &labelsLabel, const std::string &outputLabel) {
    if (!featureInput.has_value() || !labelsInput.has_value() || !labelOffsetsInput.has_value() ||
        !inputLengthsInput.has_value() || !output.has_value() || ctcBatchSize == 0)
        return 0;
    // The labels are packed values of a ragged batch: only those of the counted examples are read.
    const std::optional<uint64_t> activeLabels =
        publishedActiveValuesOfExamples(labelOffsetsInput.value(), validExamples, ctcBatchSize, ctcLabelCapacity);
    if (!activeLabels.has_value())
        return 0;
    // A count of 0 stands for the full batch.
    const uint64_t examples = validExamples == 0 ? ctcBatchSize : validExamples;
    // Labels are counted by entries in use, the other two by examples. For 3 of 4 examples with
    // offsets [0, 2, 2, 6, 9], 6 labels of 4 bytes make 24 bytes, and fp32 predictions of [4, 100,
    // 30] make 3 x 100 x 30 x 4 = 36000 bytes.
    const std::optional<uint64_t> labelsBytes = bytesOfUsedSlots(labelsInput.value(), activeLabels.value(), ctcLabelCapacity);
    const std::optional<uint64_t> predictionsBytes = bytesOfUsedSlots(featureInput.value(), examples, ctcBatchSize);
    const std::optional<uint64_t> outputBytes = bytesOfUsedSlots(output.value(), examples, ctcBatchSize);
    if (!labelsBytes.has_value() || !predictionsBytes.has_value() || !outputBytes.has_value())
        return 0;
    return checkedLogicalByteAdd(checkedLogicalByteAdd(predictionsBytes.value(), labelsBytes.value(), labelsLabel),
                                 outputBytes.value(), outputLabel);
}

uint64_t CtcLoss::logicalByteCountForward(uint64_t validExamples) {
    return logicalByteCountWith(validExamples, featureOutput, "CTC forward labels", "CTC forward loss");
}

// The output counted here is the gradient, which has the shape of the predictions and so weighs as
// much as they do. A layer without an active backward path reports 0.
uint64_t CtcLoss::logicalByteCountBackward(uint64_t validExamples) {
    if (!trainingBackpropPathActive || isInferenceOnly())
        return 0;
    return logicalByteCountWith(validExamples, errorOutput, "CTC backward labels", "CTC backward gradient");
}

}  // namespace VexaImplementation
