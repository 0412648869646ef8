// The trainable-layer protocol: batch start, backward way selection, completions and updates.
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include <set>

namespace VexaImplementation {

// Runs the batches of a layer with parameters by enqueuing work on streams and ordering it with
// events. compileImpl must come first: it resets the batch flags, counts the error inputs, sizes
// the event vectors that backward indexes and obtains the update stream. Flags then carry state
// from batch to batch: finishBatchBackward raises batchStartPending and, after an update,
// parameterUpdatePending; the next forward turns them into stream waits and raises
// clearGradientOnNextAccumulate, which the next backward consumes. Both passes find their
// connection by the tensor they are handed and end by calling the neighbouring layer on that
// connection.
TrainableLayer::TrainableLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t interfaceLayerId)
    : placement(placement), interfaceLayerId(interfaceLayerId) {
    this->inferenceOnly = inferenceOnly;
}

// One enabled parameter is enough, and a layer without parameters answers false. The answer
// decides whether an update stream is taken, whether backward accumulates gradients and whether
// the layer can count as a stub.
bool TrainableLayer::hasTrainableParameter() const {
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        if (parameter->isTrainingEnabled())
            return true;
    }
    return false;
}

uint32_t TrainableLayer::countBackwardConnections() const { return numPresentTensors(errorInputs); }

// Leaves the update stream, its pool and the learned backwardImplementation in place, so a later
// compile goes on with them. The event vectors end up empty and have to be sized by compileImpl
// before the next backward.
void TrainableLayer::cleanup() {
    backwardCompletions.clear();
    errorInputReadyEvents.clear();
    backwardWorkDoneEvents.clear();
    gradientUpdateCompleteEvent = Event();
    parameterUpdatePending = false;
    running = false;
    compiled = false;
}

bool TrainableLayer::isBackPropStub() {
    if (!isInferenceOnly() && hasTrainableParameter())
        return false;
    // With no gradient of its own to compute, the layer matters to the backward pass through its
    // connections alone, so the base decides.
    return MultiConnectionLayer::isBackPropStub();
}

std::vector<Stream> TrainableLayer::getProcessingStreams() {
    // A copy, so that appending the update stream leaves the member at one entry per connection;
    // backward indexes it by connection number.
    std::vector<Stream> processingStreams = streams;
    if (gradientUpdateStream.has_value())
        processingStreams.push_back(gradientUpdateStream.value());
    return processingStreams;
}

std::vector<Stream> TrainableLayer::getSynchronizeStreams() {
    std::vector<Stream> synchronized = streams;
    if (gradientUpdateStream.has_value())
        synchronized.push_back(gradientUpdateStream.value());
    return synchronized;
}

// Ignores the count and asks the virtual overload without arguments, so a subclass that overrides
// that one changes both answers.
uint64_t TrainableLayer::logicalByteCountForward(uint64_t validExampleCount) {
    (void)validExampleCount;
    return logicalByteCountForward();
}

uint64_t TrainableLayer::logicalByteCountBackward(uint64_t validExampleCount) {
    (void)validExampleCount;
    return logicalByteCountBackward();
}

PhysicalParameter::StorageContext TrainableLayer::buildParameterStorageContext() const {
    const std::optional<Tensor> aFeatureInput = firstPresent(featureInputs);
    VEXA_CHECK(aFeatureInput.has_value());
    PhysicalParameter::StorageContext context;
    context.inputs.emplace("feature_input", aFeatureInput.value());
    return context;
}

// The throw is a signal: computeBackward catches this exception type and turns to the fused
// computation. An override that lets the same type escape for another reason would trigger that
// switch too.
std::optional<ProducerCompletion> TrainableLayer::computeErrorOut(uint32_t connectionNumber) {
    (void)connectionNumber;
    throw UnsupportedBackwardImplementation("computeErrorOut(...) not implemented.");
}

void TrainableLayer::accumulateWeightsGradient(uint32_t connectionNumber, bool clearGradientFirst) {
    (void)connectionNumber;
    (void)clearGradientFirst;
    throw UnsupportedBackwardImplementation("accumulateWeightsGradient(...) not implemented.");
}

// Last resort of the backward selection. When this default throws as well, computeFusedBackward
// replaces the exception with a std::runtime_error that names the layer type.
std::optional<ProducerCompletion> TrainableLayer::computeErrorOutAccumulateWeightsGradienFused(uint32_t connectionNumber,
                                                                                               bool clearGradientFirst) {
    (void)connectionNumber;
    (void)clearGradientFirst;
    throw UnsupportedBackwardImplementation("computeErrorOutAccumulateWeightsGradienFused(...) not implemented.");
}

// The forward and backward of this class reach the math through computeFeatureOut and
// computeBackward, so a call that lands here or in backProp is a programming error.
void TrainableLayer::infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) { VEXA_UNREACHABLE(); }

void TrainableLayer::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) {
    VEXA_UNREACHABLE();
}

void TrainableLayer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    size_t connectionNumber = 0;
    // The caller hands over a tensor, not an index: the first port holding an equal tensor is the
    // connection, and a tensor that matches none fails the check below.
    while (connectionNumber < featureInputs.size() &&
           !(featureInputs[connectionNumber].has_value() && featureInputs[connectionNumber].value() == featureInput.value()))
        ++connectionNumber;
    VEXA_CHECK(connectionNumber != featureInputs.size());

    // Entered by the first forward after a compile or after a completed backward pass; with three
    // connections, the second and third forward skip it.
    if (batchStartPending) {
        if (parameterUpdatePending) {
            VEXA_CHECK(gradientUpdateStream.has_value());
            // The update overwrites weights on its own stream, so the other streams must wait for
            // it before computeFeatureOut reads them. Connections that share a stream cause one
            // wait, and the update stream needs none because its work runs in order.
            for (Stream &connectionStream : distinctConnectionStreams) {
                if (!(connectionStream == gradientUpdateStream.value()))
                    connectionStream.waitEvent(gradientUpdateCompleteEvent);
            }
        }
        // Makes the first accumulation of the new batch overwrite the stored gradient; without it
        // the previous batch's gradient would be added in.
        clearGradientOnNextAccumulate = true;
        parameterUpdatePending = false;
        batchStartPending = false;
    }

    computeFeatureOut(static_cast<uint32_t>(connectionNumber));
    if (nextLayers[connectionNumber].has_value())
        nextLayers[connectionNumber].value()->forward(featureOutputs[connectionNumber], validationPass, batchSize);
}

std::optional<ProducerCompletion> TrainableLayer::computeFusedBackward(uint32_t connectionNumber, bool clearGradientFirst,
                                                                       bool hasReadinessEvent) {
    // Work that the fused computation puts on the update stream must not start before the error
    // input is finished on the connection stream.
    if (hasReadinessEvent && gradientUpdateStream.has_value())
        gradientUpdateStream->waitEvent(errorInputReadyEvents[connectionNumber]);
    try {
        return computeErrorOutAccumulateWeightsGradienFused(connectionNumber, clearGradientFirst);
    } catch (const UnsupportedBackwardImplementation &) {
        throw std::runtime_error(getLayerType() +
                                 " must implement either:\n  (1) the required subset of computeErrorOut(...) and "
                                 "accumulateWeightsGradient(...)\nor\n  (2) "
                                 "computeErrorOutAccumulateWeightsGradienFused(...).\n");
    }
}

// Learns by trying which methods the subclass supplies: the separate ones first, then the fused
// one if either throws. The choice is stored, so a fused layer pays for the failed attempt once,
// or not at all if usesFusedBackwardImplementation says so.
std::optional<ProducerCompletion> TrainableLayer::computeBackward(uint32_t connectionNumber, bool wantsErrorOut,
                                                                  bool wantsWeightsGradient, bool clearGradientFirst,
                                                                  bool hasReadinessEvent) {
    if (backwardImplementation == BackwardImplementation::Undecided && usesFusedBackwardImplementation())
        backwardImplementation = BackwardImplementation::Fused;
    if (backwardImplementation == BackwardImplementation::Fused)
        return computeFusedBackward(connectionNumber, clearGradientFirst, hasReadinessEvent);

    try {
        std::optional<ProducerCompletion> completion;
        // Only what is wanted gets tried, so Separate can be recorded without computeErrorOut ever
        // having been called. If a later connection needs it and it throws, the catch below still
        // switches to the fused way.
        if (wantsErrorOut)
            completion = computeErrorOut(connectionNumber);
        if (wantsWeightsGradient) {
            if (hasReadinessEvent)
                gradientUpdateStream->waitEvent(errorInputReadyEvents[connectionNumber]);
            accumulateWeightsGradient(connectionNumber, clearGradientFirst);
        }
        backwardImplementation = BackwardImplementation::Separate;
        return completion;
    } catch (const UnsupportedBackwardImplementation &) {
        // The fused call starts the connection over, and a completion obtained in the abandoned
        // attempt is dropped with it.
        backwardImplementation = BackwardImplementation::Fused;
        return computeFusedBackward(connectionNumber, clearGradientFirst, hasReadinessEvent);
    }
}

void TrainableLayer::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    VEXA_CHECK(errorInput.has_value());
    size_t connectionNumber = 0;
    while (connectionNumber < errorInputs.size() &&
           !(errorInputs[connectionNumber].has_value() && errorInputs[connectionNumber].value() == errorInput.value()))
        ++connectionNumber;
    VEXA_CHECK(connectionNumber != errorInputs.size());
    const uint32_t c = static_cast<uint32_t>(connectionNumber);

    VEXA_CHECK(connectionNumber < previousLayers.size());
    VEXA_CHECK(connectionNumber < errorOutputs.size());
    // An error output is computed when there is a previous layer to take it. The weights gradient
    // does not depend on that, so a layer at the start of a network still trains.
    const bool wantsErrorOut = previousLayers[c].has_value() && errorOutputs[c].has_value();
    const bool wantsWeightsGradient = !isInferenceOnly() && hasTrainableParameter();
    // Read and lowered at once, so one backward per batch overwrites the gradient and the others
    // add to it: three connections pass true, false, false.
    const bool clearGradientFirst = clearGradientOnNextAccumulate;
    clearGradientOnNextAccumulate = false;

    if (wantsErrorOut || wantsWeightsGradient) {
        Stream &connectionStream = streams[c];
        // If both roles share one stream, enqueue order already gives the ordering that the events
        // below provide, and none are recorded.
        const bool separateUpdateStream =
            gradientUpdateStream.has_value() && !(connectionStream == gradientUpdateStream.value());
        if (separateUpdateStream) {
            VEXA_CHECK(connectionNumber < errorInputReadyEvents.size());
            connectionStream.putEvent(errorInputReadyEvents[c], false, false);
        }

        const std::optional<ProducerCompletion> completion =
            computeBackward(c, wantsErrorOut, wantsWeightsGradient, clearGradientFirst, separateUpdateStream);

        if (wantsErrorOut && completion.has_value()) {
            // An error output made on another stream must be complete before later work on the
            // connection stream uses it.
            if (completion->producerStreamId != connectionStream.getId())
                connectionStream.waitEvent(completion->completionEvent);
            backwardCompletions.push_back(completion.value());
        }
        // See Note [Update after backward reads].
        if (separateUpdateStream) {
            connectionStream.putEvent(backwardWorkDoneEvents[c], false, false);
            backwardCompletions.push_back(ProducerCompletion{connectionStream.getId(), backwardWorkDoneEvents[c]});
        }
    }

    numBackwardConnectionsMade += 1;
    // The count can overrun when an error input is withdrawn in mid-batch: with one of two
    // backwards made and the expected number lowered to 1, the next call counts 2, and the check 2
    // < 1 fails.
    if (numBackwardConnectionsMade > numBackwardConnections || numBackwardConnectionsMade == 0)
        VEXA_CHECK(numBackwardConnectionsMade < numBackwardConnections);
    if (numBackwardConnectionsMade == numBackwardConnections)
        finishBatchBackward(batchSize);

    if (wantsErrorOut) {
        VEXA_CHECK(previousLayers[connectionNumber].has_value());
        VEXA_CHECK(errorOutputs[connectionNumber].has_value());
        // Comes last, so the bookkeeping of this batch is finished before control leaves the
        // layer.
        previousLayers[c].value()->backward(errorOutputs[c], batchSize);
    }
}

void TrainableLayer::finishBatchBackward(uint32_t batchSize) {
    numBackwardConnectionsMade = 0;
    parameterUpdatePending = false;
    // A batch that is refused an update still ends normally. Its gradient is not carried over,
    // because the next forward asks for an overwrite.
    if (gradientUpdateStream.has_value() && shouldApplyParameterUpdatesForBatch(batchSize)) {
        waitForLatestCompletionPerProducerStream(gradientUpdateStream.value(), backwardCompletions);
        // Each connection adds the gradient of a whole batch: 32 examples over 2 connections count
        // as 64.
        const uint32_t exampleCount = batchSize * numBackwardConnections;
        bool anyUpdated = false;
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
            anyUpdated = parameter->applyGradient(exampleCount) || anyUpdated;
        if (anyUpdated) {
            gradientUpdateStream->putEvent(gradientUpdateCompleteEvent, false, false);
            parameterUpdatePending = true;
        }
    }
    backwardCompletions.clear();
    batchStartPending = true;
}

void TrainableLayer::waitForLatestCompletionPerProducerStream(Stream &consumer,
                                                              const std::vector<ProducerCompletion> &completions) {
    VEXA_CHECK(consumer.isInitialized());
    const uint64_t consumerStreamId = consumer.getId();
    VEXA_CHECK(consumerStreamId != 0);
    // Work on a stream runs in order, so the newest event of a producer covers its earlier ones.
    // Going backwards, an entry is skipped if a later one has the same producer: for producers 5,
    // 7, 5 and consumer 9, the waits are on the last 5 and on 7. The vector must therefore be in
    // recording order.
    for (size_t i = completions.size(); i-- > 0;) {
        const ProducerCompletion &completion = completions[i];
        VEXA_CHECK(completion.producerStreamId != 0);
        VEXA_CHECK(completion.completionEvent.isInitialized());
        if (completion.producerStreamId == consumerStreamId)
            continue;
        bool newerFromSameProducer = false;
        for (size_t j = i + 1; j < completions.size() && !newerFromSameProducer; ++j) {
            VEXA_CHECK(completions[j].producerStreamId != 0);
            newerFromSameProducer = completions[j].producerStreamId == completion.producerStreamId;
        }
        if (!newerFromSameProducer)
            consumer.waitEvent(completion.completionEvent);
    }
}

void TrainableLayer::compileImpl() {
    batchStartPending = true;
    clearGradientOnNextAccumulate = false;
    numBackwardConnectionsMade = 0;
    backwardCompletions.clear();
    // Both vectors grow to one event per connection, the index that backward uses.
    if (errorInputReadyEvents.size() < streams.size())
        errorInputReadyEvents.resize(streams.size());
    if (backwardWorkDoneEvents.size() < streams.size())
        backwardWorkDoneEvents.resize(streams.size());
    parameterUpdatePending = false;

    distinctConnectionStreams.clear();
    std::set<uint64_t> seenStreamIds;
    for (const Stream &connectionStream : streams) {
        if (seenStreamIds.insert(connectionStream.getId()).second)
            distinctConnectionStreams.push_back(connectionStream);
    }

    const std::optional<Tensor> aFeatureInput = firstPresent(featureInputs);
    VEXA_CHECK(aFeatureInput.has_value());
    VEXA_CHECK(aFeatureInput.value().getPlacement() == placement);
    // Wiring has to be complete by now, as this number decides which backward call closes the
    // batch.
    numBackwardConnections = countBackwardConnections();
    attachGradientUpdateStream();
}

// Does nothing on a repeated call. A pool created here becomes the layer's pool, after which
// setGradientUpdateStreamPool rejects a different one, so a shared pool has to be set before
// compiling.
void TrainableLayer::attachGradientUpdateStream() {
    if (gradientUpdateStream.has_value() || isInferenceOnly() || !hasTrainableParameter())
        return;
    if (gradientUpdateStreamPool == nullptr)
        gradientUpdateStreamPool = std::make_shared<GradientUpdateStreamPool>(placement.getDeviceNum());
    gradientUpdateStream = gradientUpdateStreamPool->getNext();
}

void TrainableLayer::setGradientUpdateStreamPool(std::shared_ptr<GradientUpdateStreamPool> streamPool) {
    VEXA_CHECK(streamPool != nullptr);
    VEXA_CHECK(streamPool->getDeviceNum() == static_cast<uint32_t>(placement.getDeviceNum()));
    if (gradientUpdateStreamPool == nullptr) {
        VEXA_CHECK(!gradientUpdateStream.has_value());
        gradientUpdateStreamPool = streamPool;
    } else {
        VEXA_CHECK(gradientUpdateStreamPool == streamPool);
    }
}

void TrainableLayer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    MultiConnectionLayer::replaceErrorInput(oldErrorInput, newErrorInput);
    // Must follow the base call, which changes the error inputs. A withdrawn input brings no
    // backward call, and with the old count the batch would never reach finishBatchBackward.
    numBackwardConnections = countBackwardConnections();
}

}  // namespace VexaImplementation
