// The lane model of layers with several connections.
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace VexaImplementation {

uint32_t MultiConnectionLayer::numPresentTensors(const std::vector<std::optional<Tensor>> &tensors) {
    uint32_t count = 0;
    for (const std::optional<Tensor> &tensor : tensors)
        count += tensor.has_value() ? 1 : 0;
    return count;
}

std::optional<Tensor> MultiConnectionLayer::firstPresent(const std::vector<std::optional<Tensor>> &tensors) {
    for (const std::optional<Tensor> &tensor : tensors) {
        if (tensor.has_value())
            return tensor;
    }
    return std::nullopt;
}

std::optional<Tensor> MultiConnectionLayer::lastPresent(const std::vector<std::optional<Tensor>> &tensors) {
    for (auto it = tensors.rbegin(); it != tensors.rend(); ++it) {
        if (it->has_value())
            return *it;
    }
    return std::nullopt;
}

void MultiConnectionLayer::initialize() {
    Layer::initialize();
    // Takes a copy, because backward erases from the waiting set while the full set must survive
    // for the refill. The full set is collected in compileImpl, so compilation has to come first;
    // otherwise backward would find its error input missing from the waiting set.
    stillWaitingForErrorInputTensors = allErrorInputTensorIds;
}

// Gives the output the placement and descriptor of the first present feature input. Any lane's
// input would do, since connectToPreviousLayer makes them agree. At least one present input is
// required.
std::optional<Tensor> MultiConnectionLayer::createFeatureOutputTensor() {
    const std::optional<Tensor> previouslyConnectedFeatureInput = firstPresent(featureInputs);
    VEXA_CHECK(previouslyConnectedFeatureInput.has_value());
    // An uninitialized input has no shape to pass on, so the output is an empty tensor too.
    if (previouslyConnectedFeatureInput->uninitialized())
        return Tensor();
    return Tensor(previouslyConnectedFeatureInput->getPlacement(), previouslyConnectedFeatureInput->getDescriptor());
}

std::optional<Tensor> MultiConnectionLayer::createErrorOutputTensor(bool backPropagateError, uint32_t connectionNumber) {
    (void)connectionNumber;
    // Needs a present feature input whenever a gradient is wanted; connectToPreviousLayer
    // therefore stores the new lane's input before it calls this.
    if (backPropagateError && !isInferenceOnly())
        return firstPresent(featureInputs).value().clone();
    return std::nullopt;
}

std::optional<Tensor> MultiConnectionLayer::createErrorOutputTensor(bool backPropagateError) {
    (void)backPropagateError;
    // Connecting goes through the overload that takes a connection number, so the form without one
    // must not be called.
    VEXA_UNREACHABLE();
}

void MultiConnectionLayer::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    (void)inputTensor;
    (void)outputTensor;
    (void)stream;
    // forward calls the overload with a connection number, which derived classes implement.
    VEXA_UNREACHABLE();
}

void MultiConnectionLayer::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn,
                                    std::optional<Tensor> errorOut, Stream stream) {
    (void)dataIn;
    (void)errorIn;
    (void)errorOut;
    (void)stream;
    // As with infer, backward calls only the overload with a connection number.
    VEXA_UNREACHABLE();
}

std::optional<Tensor> MultiConnectionLayer::connectToPreviousLayer(Layer *previousLayer,
                                                                   std::optional<Tensor> featureInput, Stream stream,
                                                                   bool backPropagateError, int connectionType) {
    (void)connectionType;
    // compileImpl collects the error input ids, so the set of lanes must be complete before then.
    VEXA_CHECK(!compiled);
    const std::optional<Tensor> previouslyConnectedFeatureInput = firstPresent(featureInputs);
    // Compared before any list grows. A lane may come without a feature input, and then there is
    // nothing to compare.
    if (previouslyConnectedFeatureInput.has_value() && featureInput.has_value()) {
        VEXA_CHECK(featureInput.value().getDescriptor() == previouslyConnectedFeatureInput.value().getDescriptor());
        VEXA_CHECK(featureInput.value().getPlacement() == previouslyConnectedFeatureInput.value().getPlacement());
    }

    // These four lists grow together, so one index addresses the same lane in each of them. The
    // size passed as connection number is read before the push and is therefore the index of the
    // new lane: for the third connection it is 2.
    streams.push_back(stream);
    previousLayers.push_back(previousLayer);
    featureInputs.push_back(featureInput);
    errorOutputs.push_back(createErrorOutputTensor(backPropagateError, static_cast<uint32_t>(errorOutputs.size())));

    // Looking at the first and last entries is enough, because earlier entries were the last one
    // when they were connected. The error output needs its own comparison, since
    // createErrorOutputTensor is virtual and an override may build it differently.
    const std::optional<Tensor> firstFeatureInput = firstPresent(featureInputs);
    const std::optional<Tensor> lastFeatureInput = lastPresent(featureInputs);
    const std::optional<Tensor> firstErrorOutput = firstPresent(errorOutputs);
    const std::optional<Tensor> lastErrorOutput = lastPresent(errorOutputs);
    if (firstFeatureInput.has_value()) {
        VEXA_CHECK(lastFeatureInput.value().getDescriptor() == firstFeatureInput.value().getDescriptor());
        VEXA_CHECK(lastFeatureInput.value().getPlacement() == firstFeatureInput.value().getPlacement());
        if (lastErrorOutput.has_value()) {
            VEXA_CHECK(lastFeatureInput.value().getDescriptor() == lastErrorOutput.value().getDescriptor());
            VEXA_CHECK(lastFeatureInput.value().getPlacement() == lastErrorOutput.value().getPlacement());
        }
    } else if (lastErrorOutput.has_value()) {
        // With no feature input in any lane, the error outputs can only be compared with each
        // other.
        VEXA_CHECK(lastErrorOutput.value().getDescriptor() == firstErrorOutput.value().getDescriptor());
        VEXA_CHECK(lastErrorOutput.value().getPlacement() == firstErrorOutput.value().getPlacement());
    }

    ensureNoDeviceCrossing(std::nullopt);
    // The caller stores this as its error input for the lane; an absent result tells it that no
    // gradient will come back.
    return errorOutputs.back();
}

// Adds the output side of a lane. The next layer receives the new feature output and answers with
// the tensor in which it will deliver the gradient, or with nothing. At least one previous layer
// must already be connected, because the stream is taken from that side.
void MultiConnectionLayer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    VEXA_CHECK(!compiled);
    nextLayers.push_back(nextLayer);
    // A next layer without a feature input still gets an entry, an absent one, so that the index
    // stays equal to the lane number.
    if (nextLayer->hasFeatureInput())
        featureOutputs.push_back(createFeatureOutputTensor());
    else
        featureOutputs.push_back(std::nullopt);

    const bool backPropagateError = shouldConnectToBackPropErrorIn();
    // Output k is written on connection k's stream, so its consumer takes that stream even when
    // later inputs were connected first; the newest stream only serves an output without an input.
    const size_t connection = nextLayers.size() - 1;
    // With two streams connected, outputs 0 and 1 take streams 0 and 1, and a third output takes
    // stream 1.
    const Stream &stream = connection < streams.size() ? streams[connection] : streams.back();
    errorInputs.push_back(nextLayer->connectToPreviousLayer(this, featureOutputs.back(), stream, backPropagateError,
                                                            nextLayerConnectionType));

    const size_t n = errorInputs.size() - 1;
    // Error inputs must be different tensors, because backward finds the lane by comparing tensors
    // and the waiting set holds ids. Two lanes sharing one tensor would both resolve to the first
    // lane and count as a single arrival.
    if (errorInputs[n].has_value()) {
        for (size_t i = 0; i < n; ++i) {
            if (errorInputs[i].has_value())
                VEXA_CHECK(errorInputs[i].value() != errorInputs.back().value());
        }
    } else if (n < previousLayers.size() && previousLayers[n].has_value() && errorOutputs[n].has_value()) {
        // See Note [Error-input withdrawal].
        previousLayers[n].value()->replaceErrorInput(errorOutputs[n], std::nullopt);
        // Cleared only after the call above, which needs the old tensor to find the entry in the
        // previous layer. From here on the lane no longer counts as producing a gradient in
        // isBackPropStub.
        errorOutputs[n].reset();
    }

    const std::optional<Tensor> firstErrorInput = firstPresent(errorInputs);
    if (firstErrorInput.has_value()) {
        const std::optional<Tensor> lastErrorInput = lastPresent(errorInputs);
        VEXA_CHECK(firstErrorInput.value().getDescriptor() == lastErrorInput.value().getDescriptor());
        VEXA_CHECK(firstErrorInput.value().getPlacement() == lastErrorInput.value().getPlacement());
        const std::optional<Tensor> lastFeatureOutput = lastPresent(featureOutputs);
        // The gradient of an output has the output's shape and placement, so the two must agree
        // whenever both exist.
        if (lastFeatureOutput.has_value()) {
            VEXA_CHECK(firstErrorInput.value().getDescriptor() == lastFeatureOutput.value().getDescriptor());
            VEXA_CHECK(firstErrorInput.value().getPlacement() == lastFeatureOutput.value().getPlacement());
        }
    }
    ensureNoDeviceCrossing(std::nullopt);
}

// Compares all six pairs of the four lists, because any list may have no present tensor and so
// none can serve as the common reference. Both connect methods end with this call, so a tensor is
// covered while it is the newest of its list.
void MultiConnectionLayer::ensureNoDeviceCrossing(std::optional<TensorPlacement> expectedPlacement) {
    const std::optional<Tensor> lastFeatureInput = lastPresent(featureInputs);
    const std::optional<Tensor> lastFeatureOutput = lastPresent(featureOutputs);
    const std::optional<Tensor> lastErrorInput = lastPresent(errorInputs);
    const std::optional<Tensor> lastErrorOutput = lastPresent(errorOutputs);
    if (lastFeatureInput.has_value() && lastFeatureOutput.has_value())
        VEXA_CHECK(lastFeatureInput.value().getPlacement() == lastFeatureOutput.value().getPlacement());
    if (lastFeatureInput.has_value() && lastErrorInput.has_value())
        VEXA_CHECK(lastFeatureInput.value().getPlacement() == lastErrorInput.value().getPlacement());
    if (lastFeatureInput.has_value() && lastErrorOutput.has_value())
        VEXA_CHECK(lastFeatureInput.value().getPlacement() == lastErrorOutput.value().getPlacement());
    if (lastFeatureOutput.has_value() && lastErrorInput.has_value())
        VEXA_CHECK(lastFeatureOutput.value().getPlacement() == lastErrorInput.value().getPlacement());
    if (lastFeatureOutput.has_value() && lastErrorOutput.has_value())
        VEXA_CHECK(lastFeatureOutput.value().getPlacement() == lastErrorOutput.value().getPlacement());
    if (lastErrorInput.has_value() && lastErrorOutput.has_value())
        VEXA_CHECK(lastErrorInput.value().getPlacement() == lastErrorOutput.value().getPlacement());
    // Without an expected placement, agreement among the tensors is all that is required.
    if (!expectedPlacement.has_value())
        return;
    if (lastFeatureInput.has_value())
        VEXA_CHECK(lastFeatureInput.value().getPlacement() == expectedPlacement.value());
    if (lastFeatureOutput.has_value())
        VEXA_CHECK(lastFeatureOutput.value().getPlacement() == expectedPlacement.value());
    if (lastErrorInput.has_value())
        VEXA_CHECK(lastErrorInput.value().getPlacement() == expectedPlacement.value());
    if (lastErrorOutput.has_value())
        VEXA_CHECK(lastErrorOutput.value().getPlacement() == expectedPlacement.value());
}

// Swaps an error input for another tensor, or withdraws it when the new one is absent, in
// whichever lanes hold it. The change travels on to previous layers where their gradient depends
// on it. The waiting set is not touched: it takes over the new ids at the next initialize or
// refill.
void MultiConnectionLayer::replaceErrorInput(std::optional<Tensor> oldErrorInput,
                                             std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    bool replacementHappend = false;
    for (size_t j = 0; j < errorInputs.size(); ++j) {
        if (!errorInputs[j].has_value() || errorInputs[j].value() != oldErrorInput.value())
            continue;
        replacementHappend = true;
        // The previous layer is involved in two cases: the gradient is withdrawn, so this lane has
        // none to pass on, or the lane uses one tensor as both error input and error output. A
        // lane with a separate error output keeps it, and the previous layer notices nothing.
        if (j < errorOutputs.size() && errorOutputs[j].has_value() &&
            (!newErrorInput.has_value() || errorOutputs[j].value() == errorInputs[j].value())) {
            if (previousLayers[j].has_value())
                previousLayers[j].value()->replaceErrorInput(errorOutputs[j], newErrorInput);
            // Overwritten after the recursive call, which looks up the old tensor in the previous
            // layer.
            errorOutputs[j] = newErrorInput;
        }
        // Before compilation the old id is not yet in the set and erasing it has no effect; after
        // compilation this keeps the set in step with the error inputs.
        allErrorInputTensorIds.erase(oldErrorInput->getTensorId());
        errorInputs[j] = newErrorInput;
        if (newErrorInput.has_value())
            allErrorInputTensorIds.insert(newErrorInput->getTensorId());
    }
    // A tensor that no lane holds means the caller and this layer disagree about the wiring.
    VEXA_CHECK(replacementHappend);
}

void MultiConnectionLayer::compileImpl() {
    // Lanes without an error input add no id, so backward does not wait for them.
    for (const std::optional<Tensor> &errorInput : errorInputs) {
        if (errorInput.has_value())
            allErrorInputTensorIds.insert(errorInput->getTensorId());
    }
}

// Runs one lane: finds it by its input tensor, computes its output and passes control straight on
// to that lane's next layer. The layer is entered once per lane and does not wait for the others.
// Each lane used here needs its next side connected, as the output lists are indexed with the same
// number.
void MultiConnectionLayer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    // The list size serves as the mark for not found and is checked after the search.
    size_t connectionNumber = featureInputs.size();
    if (featureInput.has_value()) {
        for (size_t i = 0; i < featureInputs.size(); ++i) {
            if (featureInputs[i].has_value() && featureInputs[i].value() == featureInput.value()) {
                connectionNumber = i;
                break;
            }
        }
    } else {
        // An absent input identifies a lane only if exactly one lane lacks a tensor: with three
        // lanes, two must be present.
        VEXA_CHECK(featureInputs.size() - numPresentTensors(featureInputs) == 1);
        for (size_t i = 0; i < featureInputs.size(); ++i) {
            if (!featureInputs[i].has_value()) {
                connectionNumber = i;
                break;
            }
        }
    }
    VEXA_CHECK(connectionNumber != featureInputs.size());

    // The next layer was connected with this same stream, so work it enqueues there runs after
    // this lane's.
    infer(featureInputs[connectionNumber], featureOutputs[connectionNumber], streams[connectionNumber],
          static_cast<uint32_t>(connectionNumber));
    if (nextLayers[connectionNumber].has_value())
        nextLayers[connectionNumber].value()->forward(featureOutputs[connectionNumber], validationPass, batchSize);
}

// Runs the backward step of the lane whose error input has arrived, then continues into that
// lane's previous layer. An absent error input ends the propagation quietly and is not an error.
void MultiConnectionLayer::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    size_t connectionNumber = errorInputs.size();
    for (size_t i = 0; i < errorInputs.size(); ++i) {
        if (errorInputs[i].has_value() && errorInputs[i].value() == errorInput.value()) {
            connectionNumber = i;
            break;
        }
    }
    VEXA_CHECK(connectionNumber != errorInputs.size());
    // Rejects a second arrival within one pass. With ids 7 and 9, the arrival of 7 leaves 9;
    // another 7 would fail here, while 9 empties the set and starts the next round with both.
    VEXA_CHECK(stillWaitingForErrorInputTensors.count(errorInput.value().getTensorId()) == 1);
    stillWaitingForErrorInputTensors.erase(errorInput.value().getTensorId());

    // The current id is already erased, so during this call the waiting set is empty exactly when
    // this is the last lane of the pass. Refilling earlier would hide that from derived classes.
    backProp(featureInputs[connectionNumber], errorInputs[connectionNumber], errorOutputs[connectionNumber],
             streams[connectionNumber], static_cast<uint32_t>(connectionNumber));
    // Refilled before control moves to the previous layer, so the set is ready for a new pass by
    // then.
    if (stillWaitingForErrorInputTensors.empty())
        stillWaitingForErrorInputTensors = allErrorInputTensorIds;
    if (previousLayers[connectionNumber].has_value())
        previousLayers[connectionNumber].value()->backward(errorOutputs[connectionNumber], batchSize);
}

// Takes the first present tensor, searching the error lists before the feature lists. A layer with
// no tensor at all reports CPU device 0.
TensorPlacement MultiConnectionLayer::getPlacement() {
    for (const auto *tensors : {&errorInputs, &errorOutputs, &featureInputs, &featureOutputs}) {
        const std::optional<Tensor> first = firstPresent(*tensors);
        if (first.has_value())
            return first->getPlacement();
    }
    return TensorPlacement(TensorPlacement::MemDevices::CPU, 0);
}

// True only when no lane has an error output; a single lane that passes a gradient back makes it
// false.
bool MultiConnectionLayer::isBackPropStub() { return numPresentTensors(errorOutputs) == 0; }

std::optional<Tensor> MultiConnectionLayer::getFeatureInput() {
    VEXA_CHECK(featureInputs.size() == 1);
    return featureInputs[0];
}

std::optional<Tensor> MultiConnectionLayer::getFeatureOutput() {
    VEXA_CHECK(featureOutputs.size() == 1);
    return featureOutputs[0];
}

std::optional<Tensor> MultiConnectionLayer::getErrorInput() {
    VEXA_CHECK(errorInputs.size() == 1);
    return errorInputs[0];
}

std::optional<Tensor> MultiConnectionLayer::getErrorOutput() {
    VEXA_CHECK(errorOutputs.size() == 1);
    return errorOutputs[0];
}

std::optional<Layer *> MultiConnectionLayer::getNextLayer() {
    VEXA_CHECK(nextLayers.size() == 1);
    return nextLayers[0];
}

Stream MultiConnectionLayer::getStream() {
    VEXA_CHECK(streams.size() == 1);
    return streams[0];
}

std::vector<Stream> MultiConnectionLayer::getSynchronizeStreams() { return streams; }

namespace {

// Axis 0 is the batch: [32, 10, 4] has 1280 elements, which gives 40 per example. The tensor needs
// at least one axis and a nonzero batch size.
uint64_t elementsPerExampleOf(const Tensor &tensor) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    return tensor.getTotalNumElements() / dimensions.front();
}

}  // namespace

uint64_t MultiConnectionLayer::getFanOut() {
    const std::optional<Tensor> aFeatureInput = firstPresent(featureInputs);
    const std::optional<Tensor> aFeatureOutput = firstPresent(featureOutputs);
    VEXA_CHECK(aFeatureInput.has_value());
    VEXA_CHECK(aFeatureOutput.has_value());
    // Integer division: 40 elements in and 80 out give 2, while 80 in and 40 out give 0, which is
    // raised to 1 below.
    const uint64_t fanOut = elementsPerExampleOf(aFeatureOutput.value()) / elementsPerExampleOf(aFeatureInput.value());
    return fanOut == 0 ? 1 : fanOut;
}

// Adds up the input and output tensors of all lanes for the given number of valid examples. Absent
// tensors count nothing.
uint64_t MultiConnectionLayer::logicalByteCountForward(uint64_t validExampleCount) {
    const std::optional<Tensor> capacityTensor = firstPresent(featureInputs);
    // One capacity serves all lanes, since their feature inputs share a descriptor; it is 0 when
    // no lane has a feature input.
    const uint64_t capacity = capacityTensor.has_value() ? logicalBatchCapacityFromTensor(capacityTensor.value()) : 0;
    uint64_t bytes = 0;
    for (const auto *tensors : {&featureInputs, &featureOutputs}) {
        for (const std::optional<Tensor> &tensor : *tensors) {
            if (tensor.has_value())
                bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(tensor.value(), validExampleCount, capacity),
                                              "MultiConnectionLayer forward");
        }
    }
    return bytes;
}

uint64_t MultiConnectionLayer::logicalByteCountBackward(uint64_t validExampleCount) {
    const std::optional<Tensor> capacityTensor = firstPresent(featureInputs);
    // The capacity comes from the feature inputs here too, although the bytes counted are those of
    // the error tensors.
    const uint64_t capacity = capacityTensor.has_value() ? logicalBatchCapacityFromTensor(capacityTensor.value()) : 0;
    uint64_t bytes = 0;
    for (const auto *tensors : {&errorInputs, &errorOutputs}) {
        for (const std::optional<Tensor> &tensor : *tensors) {
            if (tensor.has_value())
                bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(tensor.value(), validExampleCount, capacity),
                                              "MultiConnectionLayer backward");
        }
    }
    return bytes;
}

}  // namespace VexaImplementation
