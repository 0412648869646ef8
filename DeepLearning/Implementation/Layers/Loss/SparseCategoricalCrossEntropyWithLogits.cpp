// Sparse categorical cross entropy on logits: connections, arrivals, the typed launch and the
// stream joins around it.
#include "DeepLearning/Implementation/Layers/Loss/SparseCategoricalCrossEntropyWithLogits.h"

#include "DeepLearning/Implementation/Layers/Loss/LossKernelTypeDispatch.h"
#include "DeepLearning/Implementation/Layers/Loss/LossStreamJoins.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossByteCounts.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Loss/SparseCategoricalCrossEntropyWithLogitsLoss.h"


#include <limits>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Has to stay in step with the mask switch in launchForCurrentTypes: a type admitted here without
// a case there would pass compilation and reach VEXA_UNREACHABLE at the first batch.
bool isSupportedMaskType(DataType type) {
    return type == DataType::BOOLEAN || type == DataType::UINT8 || type == DataType::FP16 || type == DataType::FP32;
}

/// The CUDA limit on a one-dimensional grid; the kernel runs one block per row.
constexpr uint64_t kLargestRowCount = 0x7FFFFFFFull;

}  // namespace

// An absent ragged batch size is legal, but a given one must be above 0, because
// resolveRaggedValidExampleCount substitutes it when a caller passes a count of 0.
SparseCategoricalCrossEntropyWithLogits::SparseCategoricalCrossEntropyWithLogits(DataType lossDataType,
                                                                                 std::optional<float> lossWeight,
                                                                                 std::optional<uint32_t> ignoreIndex,
                                                                                 std::optional<uint32_t> raggedBatchSize)
    : Loss(lossDataType), ignoreIndex(ignoreIndex), raggedBatchSize(raggedBatchSize) {
    this->lossWeight = storedLossWeight(lossWeight);
    if (raggedBatchSize.has_value())
        VEXA_CHECK(raggedBatchSize.value() > 0);
}

// Drops the trailing class dimension, so logits [8, 16, 100] give a loss of [8, 16]. A lone class
// dimension [100] would leave an empty shape and therefore gives [1]. The class dimension has to
// be at least 2.
std::vector<uint64_t> SparseCategoricalCrossEntropyWithLogits::rawLossDimensionsForFeatureInput(
    const std::vector<uint64_t> &featureInputDimensions) {
    VEXA_CHECK(featureInputDimensions.size() >= 1);
    VEXA_CHECK(featureInputDimensions.back() > 1);
    if (featureInputDimensions.size() == 1)
        return {1};
    return std::vector<uint64_t>(featureInputDimensions.begin(), featureInputDimensions.end() - 1);
}

// Labels and masks may carry a trailing dimension of 1: for logits [8, 16, 100] both [8, 16] and
// [8, 16, 1] match. For logits [100] only [1] does. The size check comes first because end() - 1
// is invalid on an empty vector.
bool SparseCategoricalCrossEntropyWithLogits::sparseLabelOrMaskDimensionsMatchFeaturePrefix(
    const std::vector<uint64_t> &labelOrMaskDimensions, const std::vector<uint64_t> &featureInputDimensions) {
    VEXA_CHECK(featureInputDimensions.size() >= 1);
    std::vector<uint64_t> prefix(featureInputDimensions.begin(), featureInputDimensions.end() - 1);
    if (prefix.empty())
        return labelOrMaskDimensions == std::vector<uint64_t>{1};
    if (labelOrMaskDimensions == prefix)
        return true;
    prefix.push_back(1);
    return labelOrMaskDimensions == prefix;
}

std::optional<Tensor> SparseCategoricalCrossEntropyWithLogits::connectToPreviousLayer(Layer *previousLayer,
                                                                                      std::optional<Tensor> tensor,
                                                                                      Stream stream,
                                                                                      bool backPropagateError,
                                                                                      int connectionType) {
    // Only the predictions connection receives backPropagateError; labels, mask and active count
    // are wired without it.
    switch (connectionType) {
        case predictionsConnectionType:
            return connectToPredictionsInputLayer(previousLayer, tensor, stream, backPropagateError);
        case labelsConnectionType:
            return connectToLabelsInputLayer(previousLayer, tensor, stream);
        case maskConnectionType:
            return connectToMaskInputLayer(previousLayer, tensor, stream);
        case activeCountConnectionType:
            return connectToActiveCountInputLayer(previousLayer, tensor, stream);
        default:
            VEXA_UNREACHABLE();
    }
}

// Accepts one mask per layer. The shape and element type are left to compileImpl, which has the
// logits' dimensions to compare against.
std::optional<Tensor> SparseCategoricalCrossEntropyWithLogits::connectToMaskInputLayer(Layer *, std::optional<Tensor> mask,
                                                                                       Stream stream) {
    VEXA_CHECK(!maskInput.has_value());
    VEXA_CHECK(mask.has_value());
    checkFurtherInputPlacement(mask.value(), {&labelsInput});
    maskInput = mask;
    maskStream = stream;
    return std::nullopt;
}

// The count is a single UINT32 or UINT64 element and is accepted in ragged mode only. Its value is
// not read here: the launch later receives the tensor's pointer and element type, so the number
// may change from batch to batch without recompiling.
std::optional<Tensor> SparseCategoricalCrossEntropyWithLogits::connectToActiveCountInputLayer(
    Layer *, std::optional<Tensor> activeCount, Stream stream) {
    VEXA_CHECK(usesRaggedActiveCount());
    VEXA_CHECK(!activeCountInput.has_value());
    VEXA_CHECK(activeCount.has_value());
    VEXA_CHECK(activeCount.value().getDimensions() == std::vector<uint64_t>{1});
    VEXA_CHECK(activeCount.value().getDataType() == DataType::UINT32 || activeCount.value().getDataType() == DataType::UINT64);
    checkFurtherInputPlacement(activeCount.value(), {&labelsInput, &maskInput});
    activeCountInput = activeCount;
    activeCountStream = stream;
    return std::nullopt;
}

// Places the loss beside the logits. compileImpl compares the output's shape with the same
// rawLossDimensionsForFeatureInput, so a change to the shape rule reaches both places.
std::optional<Tensor> SparseCategoricalCrossEntropyWithLogits::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    return Tensor(featureInput->getPlacement(),
                  TensorDescriptor(lossDataType, rawLossDimensionsForFeatureInput(featureInput->getDimensions())));
}

// Besides checking the wiring, this derives effectiveRows and numClasses, the sizes handed to
// every launch. Logits [8, 16, 100] give 128 rows and 100 classes. Both come from the connected
// shapes, not from the batch's valid example count.
void SparseCategoricalCrossEntropyWithLogits::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureInput.value().getDescriptor().getDataType() == DataType::FP16 ||
               featureInput.value().getDescriptor().getDataType() == DataType::FP32);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == DataType::FP16 ||
               featureOutput.value().getDescriptor().getDataType() == DataType::FP32);
    const DataType labelsDataType = labelsInput->getDataType();
    // Refusing other label types here matters because the label dispatch in launchForCurrentTypes
    // answers an unsupported type with VEXA_UNREACHABLE instead of a message.
    VEXA_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32);

    const std::vector<uint64_t> featureInputDimensions = featureInput->getDimensions();
    VEXA_CHECK(featureInputDimensions.size() >= 1);
    VEXA_CHECK(featureInputDimensions.back() > 1);
    VEXA_CHECK(sparseLabelOrMaskDimensionsMatchFeaturePrefix(labelsInput.value().getDescriptor().getDimensions(),
                                                             featureInputDimensions));
    VEXA_CHECK(featureOutput.value().getDescriptor().getDimensions() == rawLossDimensionsForFeatureInput(featureInputDimensions));

    // Starting at 1 makes one-dimensional logits a single row, since the loop below then has no
    // dimension to multiply.
    uint64_t rows = 1;
    if (usesRaggedActiveCount()) {
        VEXA_CHECK(activeCountInput.has_value());
        VEXA_CHECK(activeCountInput.value().isInitialized());
        VEXA_CHECK(activeCountInput.value().getPlacement() == featureInput.value().getPlacement());
        VEXA_CHECK(activeCountInput.value().getDimensions() == std::vector<uint64_t>{1});
        VEXA_CHECK(activeCountInput.value().getDataType() == DataType::UINT32 ||
                   activeCountInput.value().getDataType() == DataType::UINT64);
        // Ragged logits are packed as [rows, classes]. The first dimension is the capacity for
        // rows, while the active count tensor carries the number in use for a batch.
        VEXA_CHECK(featureInputDimensions.size() == 2);
        rows = featureInputDimensions.front();
    } else {
        VEXA_CHECK(!activeCountInput.has_value());
        for (size_t i = 0; i + 1 < featureInputDimensions.size(); ++i) {
            VEXA_CHECK(featureInputDimensions[i] > 0);
            rows *= featureInputDimensions[i];
        }
    }
    // Three billion rows pass this check, for example, and are then turned away by the tighter
    // limit of 2,147,483,647.
    VEXA_CHECK(rows <= std::numeric_limits<uint32_t>::max());
    // One block per row: a row count past the grid limit could never launch, so it is refused here
    // rather than at the first batch.
    if (rows > kLargestRowCount)
        throw std::invalid_argument("SparseCategoricalCrossEntropyWithLogits " + std::to_string(rows) +
                                    " rows exceed the largest grid of one launch.");
    effectiveRows = static_cast<uint32_t>(rows);
    VEXA_CHECK(featureInputDimensions.back() <= std::numeric_limits<uint32_t>::max());
    numClasses = static_cast<uint32_t>(featureInputDimensions.back());

    // Only an inference-only layer may lack an error output. In training the forward launch writes
    // the gradient straight into it, hence the demand for the same descriptor and placement as the
    // logits.
    VEXA_CHECK(errorOutput.has_value() || isInferenceOnly());
    if (errorOutput.has_value()) {
        VEXA_CHECK(errorOutput.value().isInitialized());
        VEXA_CHECK(errorOutput.value().getDescriptor() == featureInput.value().getDescriptor());
        VEXA_CHECK(errorOutput.value().getPlacement() == featureInput.value().getPlacement());
    }
    VEXA_CHECK(labelsInput.value().isInitialized());
    VEXA_CHECK(labelsInput.value().getPlacement() == featureInput.value().getPlacement());
    if (maskInput.has_value()) {
        VEXA_CHECK(maskInput.value().isInitialized());
        VEXA_CHECK(maskInput.value().getPlacement() == featureInput.value().getPlacement());
        // The mask has one entry per row, not per class, so it follows the same shape rule as the
        // labels.
        VEXA_CHECK(sparseLabelOrMaskDimensionsMatchFeaturePrefix(maskInput.value().getDescriptor().getDimensions(),
                                                                 featureInputDimensions));
        VEXA_CHECK(isSupportedMaskType(maskInput.value().getDescriptor().getDataType()));
    }
}

// Clears the arrival flags of the two optional inputs, so that a mask or count from an unfinished
// batch cannot count toward the next one.
void SparseCategoricalCrossEntropyWithLogits::initialize() {
    Loss::initialize();
    maskReceived = false;
    activeCountReceived = false;
}

void SparseCategoricalCrossEntropyWithLogits::cleanup() {
    // One event for each entry of the producer list in advanceDataIfReady: labels, mask and active
    // count. A further input needs this size raised along with that list.
    producerJoinEvents = std::vector<Event>(3);
    completionEvent = Event();
    Loss::cleanup();
}

// A count of 0 means a full batch. With a ragged batch size of 32, 0 resolves to 32 and 20 stays
// 20, while 33 fails the check. The unit is examples, not packed rows.
uint32_t SparseCategoricalCrossEntropyWithLogits::resolveRaggedValidExampleCount(uint32_t validExampleCount) const {
    VEXA_CHECK(raggedBatchSize.has_value());
    const uint32_t resolved = validExampleCount == 0 ? raggedBatchSize.value() : validExampleCount;
    VEXA_CHECK(resolved > 0);
    VEXA_CHECK(resolved <= raggedBatchSize.value());
    return resolved;
}

// Runs for each arriving input. In ragged mode the first arrival fixes the batch's count and later
// ones must resolve to the same number; since the comparison follows resolution, 0 and 32 agree
// for a batch size of 32.
void SparseCategoricalCrossEntropyWithLogits::recordCurrentBatchCardinality(uint32_t validExampleCount) {
    if (!usesRaggedActiveCount()) {
        recordBatchCardinality(validExampleCount, getPhysicalBatchCapacity());
        return;
    }
    const uint32_t resolved = resolveRaggedValidExampleCount(validExampleCount);
    if (!batchCardinalitySet) {
        currentValidExampleCount = resolved;
        batchCardinalitySet = true;
        return;
    }
    VEXA_CHECK(currentValidExampleCount == resolved);
}

void SparseCategoricalCrossEntropyWithLogits::finishCurrentBatchCardinality() { finishBatchCardinality(); }

// Works in two phases. A call with a tensor only registers that input's arrival; once the
// connected inputs are complete, advanceDataIfReady calls back without a tensor, and that second
// call launches the kernel, passes the loss on and, in training, starts the backward pass.
void SparseCategoricalCrossEntropyWithLogits::forward(std::optional<Tensor> input, bool validationPass,
                                                      uint32_t validExampleCount) {
    VEXA_CHECK(running);
    VEXA_CHECK(labelsStream.isInitialized());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.has_value());
    if (!isInferenceOnly()) {
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
    }
    if (input.has_value()) {
        // Recorded before the tensor is matched, so the count is already in place when the last
        // arrival sets off the launch within this same call.
        recordCurrentBatchCardinality(validExampleCount);
        if (input.value() == featureInput.value()) {
            forwardFeatures(input.value(), validationPass);
        } else if (input.value() == labelsInput.value()) {
            forwardLabels(input.value(), validationPass);
        } else if (maskInput.has_value() && input.value() == maskInput.value()) {
            // A second mask before the batch has run would mean two batches overlapping, so the
            // flag must still be false. The active count follows the same rule.
            VEXA_CHECK(maskReceived == false);
            maskReceived = true;
            advanceDataIfReady(validationPass);
        } else if (activeCountInput.has_value() && input.value() == activeCountInput.value()) {
            VEXA_CHECK(activeCountReceived == false);
            activeCountReceived = true;
            advanceDataIfReady(validationPass);
        } else {
            VEXA_UNREACHABLE();
        }
        return;
    }
    VEXA_CHECK(featureInputReceived);
    VEXA_CHECK(labelsReceived);
    VEXA_CHECK(!maskInput.has_value() || maskReceived);
    VEXA_CHECK(!usesRaggedActiveCount() || activeCountReceived);
    // Reset as a group, because the next batch's mask and count arrivals require their flags to be
    // false.
    featureInputReceived = labelsReceived = maskReceived = activeCountReceived = false;
    // The code below still reads currentValidExampleCount, so finishing the batch must leave that
    // value in place.
    finishCurrentBatchCardinality();
    // In training this one launch produces both loss and gradient, which is why the backward pass
    // launches nothing of its own.
    infer(featureInput, featureOutput, stream);
    // Ragged rows are packed values, so an example count does not mark where the unused rows
    // begin; the ragged launch is given the active count instead.
    if (!usesRaggedActiveCount())
        maskInvalidLossTail();
    // Labels are released here only when no backward pass follows. Otherwise they stay held until
    // backward, which in ragged mode calls releaseLabels itself.
    releaseInputProducers(isInferenceOnly() || validationPass || !trainingBackpropPathActive);
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
    if (validationPass || isInferenceOnly() || !trainingBackpropPathActive)
        return;
    VEXA_CHECK(previousLayer.has_value());
    backward(std::nullopt, currentValidExampleCount);
}

// Returns quietly until every required input is in, so inputs may arrive in any order and the last
// one starts the batch. A mask is awaited only if connected, an active count only in ragged mode.
void SparseCategoricalCrossEntropyWithLogits::advanceDataIfReady(bool validationPass) {
    if (!featureInputReceived || !labelsReceived || (maskInput.has_value() && !maskReceived) ||
        (usesRaggedActiveCount() && !activeCountReceived))
        return;
    VEXA_CHECK(stream.isInitialized());
    // An input that is not connected stands in as the layer stream itself, which is never joined.
    const std::vector<Stream> producers = {labelsStream, maskInput.has_value() ? maskStream : stream,
                                           activeCountInput.has_value() ? activeCountStream : stream};
    // Has to precede the launch: without the join, the kernel could read labels, mask or count
    // before their producers' streams have written them.
    detail::waitForDistinctProducerStreams(stream, producers, producerJoinEvents, 0);
    // The 0 is not used as a count: the call without a tensor works from the count recorded at the
    // arrivals.
    forward(std::nullopt, validationPass, 0);
}

// Makes the producers' streams wait for this layer's work, so that they do not overwrite a mask,
// count or label buffer the kernel is still reading. The caller decides about the labels, since a
// backward pass may still need them.
void SparseCategoricalCrossEntropyWithLogits::releaseInputProducers(bool labelsToo) {
    std::vector<Stream> targets;
    if (maskInput.has_value())
        targets.push_back(maskStream);
    if (activeCountInput.has_value())
        targets.push_back(activeCountStream);
    if (labelsToo)
        targets.push_back(labelsStream);
    recordCompletionAndWaitOnDistinctTargetStreams(stream, targets, completionEvent);
}

// The ragged path accepts no incoming error, because the gradient starts at this loss. A count of
// 0 means the one recorded in forward; any other value must equal it.
void SparseCategoricalCrossEntropyWithLogits::backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) {
    if (!usesRaggedActiveCount()) {
        Loss::backward(errorInput, validExampleCount);
        return;
    }
    VEXA_CHECK(running);
    VEXA_CHECK(!errorInput.has_value());
    VEXA_CHECK(labelsInput.has_value() && labelsInput.value().isInitialized());
    VEXA_CHECK(errorOutput.has_value() && errorOutput.value().isInitialized());
    VEXA_CHECK(labelsStream.isInitialized());
    if (validExampleCount != 0) {
        const uint32_t resolved = validExampleCount;
        VEXA_CHECK(resolved <= raggedBatchSize.value());
        VEXA_CHECK(resolved == currentValidExampleCount);
    }
    // Only checks the gradient, which the forward launch has already written to errorOutput.
    backProp(labelsInput, featureInput, errorOutput, stream);
    releaseLabels();
    if (previousLayer.has_value())
        previousLayer.value()->backward(errorOutput, currentValidExampleCount);
}

// The tensors passed in serve for the checks and the choice of GPU. The launch itself reads the
// member tensors and the member stream, so other arguments would not redirect it.
void SparseCategoricalCrossEntropyWithLogits::infer(std::optional<Tensor> logits, std::optional<Tensor> loss, Stream) {
    VEXA_CHECK(logits.has_value());
    VEXA_CHECK(loss.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(compiled);
    ScopedGpu scopedGpu(logits.value().getPlacement().getDeviceNum());
    launchForCurrentTypes();
}

// Turns the run-time element types into template arguments and launches the ragged or the dense
// kernel. An absent mask or gradient travels as a null pointer together with a false flag, and an
// absent loss weight counts as 1.0.
void SparseCategoricalCrossEntropyWithLogits::launchForCurrentTypes() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    void *labels = labelsInput->getMemPtr<void>();
    void *logits = featureInput->getMemPtr<void>();
    void *mask = maskInput.has_value() ? maskInput->getMemPtr<void>() : nullptr;
    void *loss = featureOutput->getMemPtr<void>();
    const bool computeGradient = !isInferenceOnly();
    void *gradient = computeGradient ? errorOutput->getMemPtr<void>() : nullptr;
    const float weight = lossWeight.value_or(1.0f);
    const auto launch = [&]<typename LABEL, typename LOGITS, typename LOSS, typename MASK>() {
        // Both branches pass effectiveRows; the ragged one adds the active count's pointer and
        // element type, so the host does not need the number to launch.
        if (usesRaggedActiveCount()) {
            VEXA_CHECK(activeCountInput.has_value());
            launchRaggedSparseCategoricalCrossEntropyWithLogits<LABEL, LOGITS, LOSS, MASK>(
                labels, logits, mask, loss, gradient, activeCountInput->getMemPtr<void>(), activeCountInput->getDataType(),
                numClasses, effectiveRows, computeGradient, 1, weight, ignoreIndex.has_value(), ignoreIndex.value_or(0),
                maskInput.has_value(), stream);
        } else {
            launchSparseCategoricalCrossEntropyWithLogits<LABEL, LOGITS, LOSS, MASK>(
                labels, logits, mask, loss, gradient, numClasses, effectiveRows, computeGradient, 1, weight,
                ignoreIndex.has_value(), ignoreIndex.value_or(0), maskInput.has_value(), stream);
        }
    };
    // The dispatch walks the four types one at a time, each step fixing one template argument.
    const auto withMask = [&]<typename LABEL, typename LOGITS, typename LOSS>() {
        // Without a mask the type is arbitrary, but the template still needs one. UINT8 fills the
        // place, while the launch is told through maskInput.has_value() that no mask exists.
        switch (maskInput.has_value() ? maskInput->getDataType() : DataType::UINT8) {
            case DataType::BOOLEAN:
                return launch.template operator()<LABEL, LOGITS, LOSS, bool>();
            case DataType::UINT8:
                return launch.template operator()<LABEL, LOGITS, LOSS, uint8_t>();
            case DataType::FP16:
                return launch.template operator()<LABEL, LOGITS, LOSS, __half>();
            case DataType::FP32:
                return launch.template operator()<LABEL, LOGITS, LOSS, float>();
            default:
                VEXA_UNREACHABLE();
        }
    };
    // Labels are resolved first, then logits, loss and mask. The three label, two logits, two loss
    // and four mask types compileImpl admits make 48 combinations, each covering both the ragged
    // and the dense launch.
    const auto withLogits = [&]<typename LABEL>() {
        dispatchFloatElementType(featureInput->getDataType(), [&]<typename LOGITS>() {
            dispatchFloatElementType(featureOutput->getDataType(),
                                     [&]<typename LOSS>() { withMask.template operator()<LABEL, LOGITS, LOSS>(); });
        });
    };
    dispatchIndexElementType(labelsInput->getDataType(), withLogits, [](DataType) { VEXA_UNREACHABLE(); });
}

void SparseCategoricalCrossEntropyWithLogits::backProp(std::optional<Tensor>, std::optional<Tensor>,
                                                       std::optional<Tensor> lossGradient, Stream) {
    checkPredictionGradient(lossGradient);
}

// Compares against the logits if they are connected and otherwise against the labels, so a partly
// wired layer can be checked too. Unconnected inputs are skipped.
void SparseCategoricalCrossEntropyWithLogits::ensureNoDeviceCrossing() {
    Loss::ensureNoDeviceCrossing();
    const std::optional<Tensor> *reference = featureInput.has_value() ? &featureInput : &labelsInput;
    for (const std::optional<Tensor> *tensor : {&labelsInput, &maskInput, &activeCountInput})
        if (tensor->has_value() && reference->has_value())
            VEXA_CHECK(tensor->value().getPlacement() == reference->value().getPlacement());
}

std::vector<Stream> SparseCategoricalCrossEntropyWithLogits::getProcessingStreams() {
    return initializedStreams({&stream, &labelsStream, &maskStream, &activeCountStream});
}

// Lists the same four streams as getProcessingStreams; the stream of a further input belongs in
// both.
std::vector<Stream> SparseCategoricalCrossEntropyWithLogits::getSynchronizeStreams() {
    return initializedStreams({&stream, &labelsStream, &maskStream, &activeCountStream});
}

// Forgets the mask and count arrivals of an abandoned batch. A flag left true would trip the check
// in forward when that input next arrives.
void SparseCategoricalCrossEntropyWithLogits::dropPartialForwardInputs() {
    Loss::dropPartialForwardInputs();
    maskReceived = false;
    activeCountReceived = false;
}

// Adds up the bytes of the rows in use rather than of the whole capacity. The result is 0 when a
// needed tensor is unconnected or a size cannot be determined, so 0 does not prove that the batch
// was empty.
uint64_t SparseCategoricalCrossEntropyWithLogits::raggedLogicalByteCount(uint64_t validExamples,
                                                                          const std::optional<Tensor> &output,
                                                                          const std::string &inputsLabel,
                                                                          const std::string &maskLabel,
                                                                          const std::string &outputLabel) {
    if (!activeCountInput.has_value() || !featureInput.has_value() || !labelsInput.has_value() || !output.has_value() ||
        effectiveRows == 0)
        return 0;
    // Translates valid examples into active rows, since the tensors are sized by row. An empty
    // result means the number is not available, and the count is then given up.
    const std::optional<uint64_t> activeRows =
        publishedActiveValuesOfExamples(activeCountInput.value(), validExamples, raggedBatchSize.value(), effectiveRows);
    if (!activeRows.has_value())
        return 0;
    std::vector<const std::optional<Tensor> *> counted = {&featureInput, &labelsInput, &maskInput, &output};
    std::vector<uint64_t> bytes;
    for (const std::optional<Tensor> *tensor : counted) {
        if (!tensor->has_value()) {
            // The zero keeps positions fixed: without a mask, index 2 holds 0 and the output stays
            // at index 3.
            bytes.push_back(0);
            continue;
        }
        const std::optional<uint64_t> tensorBytes = bytesOfUsedSlots(tensor->value(), activeRows.value(), effectiveRows);
        // One unknown size discards the whole count, so that a partial sum is not reported as the
        // total.
        if (!tensorBytes.has_value())
            return 0;
        bytes.push_back(tensorBytes.value());
    }
    // Byte counts of 120,000, 1,200, 0 and 1,200 add up to 122,400. Each step passes its own
    // label, which tells the sums apart.
    uint64_t sum = checkedLogicalByteAdd(bytes[0], bytes[1], inputsLabel);
    if (maskInput.has_value())
        sum = checkedLogicalByteAdd(sum, bytes[2], maskLabel);
    return checkedLogicalByteAdd(sum, bytes[3], outputLabel);
}

uint64_t SparseCategoricalCrossEntropyWithLogits::logicalByteCountForward(uint64_t validExamples) {
    if (!usesRaggedActiveCount())
        return Loss::logicalByteCountForward(validExamples);
    return raggedLogicalByteCount(validExamples, featureOutput, "Ragged sparse CE forward inputs",
                                  "Ragged sparse CE forward mask", "Ragged sparse CE forward output");
}

// Counts the same inputs as the forward direction but takes the error output as the result.
// Without a training path there is no gradient to count, hence the 0.
uint64_t SparseCategoricalCrossEntropyWithLogits::logicalByteCountBackward(uint64_t validExamples) {
    if (!usesRaggedActiveCount())
        return Loss::logicalByteCountBackward(validExamples);
    if (!trainingBackpropPathActive || isInferenceOnly())
        return 0;
    return raggedLogicalByteCount(validExamples, errorOutput, "Ragged sparse CE backward inputs",
                                  "Ragged sparse CE backward mask", "Ragged sparse CE backward output");
}

}  // namespace VexaImplementation
