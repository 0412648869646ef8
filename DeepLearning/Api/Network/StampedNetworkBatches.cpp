// The batch path of a stamped network: slots, writable events, the active loss roots, and sending
// one batch through the stamped layers.
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

std::vector<Metric *> StampedNetwork::distinctMetrics() const {
    std::vector<Metric *> metrics;
    std::set<Metric *> seen;
    auto consider = [&](Metric *metric) {
        if (metric != nullptr && seen.insert(metric).second)
            metrics.push_back(metric);
    };
    for (Layer *layer : otherLayers)
        consider(dynamic_cast<Metric *>(layer));
    for (const auto &[name, metric] : metricNamedShared)
        consider(metric.get());
    return metrics;
}

void StampedNetwork::preallocateInputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    for (NetworkInput *input : inputs)
        if (!input->isPassThrough() && !input->isDeviceLoad())
            input->preallocateInputSlots(numSlots);
    for (NetworkInput *input : managedPartitionInputs)
        input->preallocateInputSlots(numSlots);
}

void StampedNetwork::preallocateOutputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    for (NetworkOutput *output : outputs)
        output->preallocateOutputSlots(numSlots);
    for (Metric *metric : distinctMetrics())
        metric->preallocateMetricStatisticSlots(numSlots);
}

void StampedNetwork::extendOutputWritableEvents(Event event, std::optional<uint32_t> slot) {
    const uint32_t slotIndex = slot.value_or(0);
    for (NetworkOutput *output : outputs)
        output->extendOutputWritableEventForSlot(slotIndex, event);
    slotWritableEvents[slotIndex].push_back(event);
}

void StampedNetwork::extendMetricStatisticWritableEvents(Event event, std::optional<uint32_t> slot) {
    const uint32_t slotIndex = slot.value_or(0);
    for (Metric *metric : distinctMetrics())
        metric->extendMetricStatisticWritableEventForSlot(slotIndex, event);
    slotWritableEvents[slotIndex].push_back(event);
}

std::map<std::string, MetricBatchStatisticTensors> StampedNetwork::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    std::map<std::string, MetricBatchStatisticTensors> statistics;
    const auto unreached = metricsNotReachedBySlot.find(slot);
    for (const auto &[name, metric] : metricNamedShared) {
        VEXA_CHECK(metric != nullptr);
        // Note [An inference batch that leaves out inputs]: the slot still holds an earlier batch's.
        if (unreached != metricsNotReachedBySlot.end() && unreached->second.count(metric.get()) != 0)
            continue;
        if (std::optional<MetricBatchStatisticTensors> tensors = metric->getMetricBatchStatisticTensorsForSlot(slot))
            statistics.emplace(name, std::move(*tensors));
    }
    return statistics;
}

void StampedNetwork::setActiveTrainingLossRoots(const std::vector<Vexa::Tensor> &rawLossRoots) {
    // A batch that trains the losses of the one before finds them switched already: only this call
    // switches them.
    const auto sameRoot = [](const Vexa::Tensor &a, const Vexa::Tensor &b) {
        return a.isInitialized() && b.isInitialized() && a == b;
    };
    if (std::equal(rawLossRoots.begin(), rawLossRoots.end(), activatedRawLossRoots.begin(), activatedRawLossRoots.end(),
                   sameRoot) &&
        trainingLossRootsSet)
        return;
    std::set<Loss *> activeLosses;
    std::vector<uint64_t> originalIds;
    for (const Vexa::Tensor &rawLossRoot : rawLossRoots) {
        VEXA_CHECK(rawLossRoot.isInitialized());
        const std::string id = std::to_string(rawLossRoot.getOriginalId());
        const auto apiDriver = apiTensorToApiDrivingLayerShared.find(rawLossRoot);
        if (apiTensorToPhysicalDrivingLayerShared.count(rawLossRoot) == 0 || apiDriver == apiTensorToApiDrivingLayerShared.end())
            throw std::runtime_error("Active raw loss tensor with original id " + id +
                                     " is not present in the stamped network.");
        const auto physical = apiLayerToPhysicalLayer.find(apiDriver->second->getId());
        Loss *loss = physical != apiLayerToPhysicalLayer.end() ? dynamic_cast<Loss *>(physical->second) : nullptr;
        if (loss == nullptr)
            throw std::runtime_error("Active raw loss tensor with original id " + id +
                                     " is not driven by a physical loss layer.");
        activeLosses.insert(loss);
        originalIds.push_back(rawLossRoot.getOriginalId());
    }
    for (Layer *layer : otherLayers) {
        auto *loss = dynamic_cast<Loss *>(layer);
        if (loss == nullptr)
            continue;
        if (activeLosses.count(loss) != 0) {
            if (loss->isTrainingBackpropPathPruned())
                throw std::logic_error(
                    "Cannot reactivate a loss after its inactive training backprop path was pruned for this placed "
                    "network.");
            loss->setTrainingBackpropPathActive(true);
        } else {
            loss->setTrainingBackpropPathActive(false);
            loss->pruneTrainingBackpropPathIfInactive();
        }
    }
    activeTrainingRawLossOriginalIds = std::move(originalIds);
    activatedRawLossRoots = rawLossRoots;
    trainingLossRootsSet = true;
}

Event StampedNetwork::sendBatch(std::map<std::string, Tensor> batchInputs, std::map<std::string, Tensor> &outputsOut,
                                std::map<std::string, Event> &outputReadyEvents,
                                const std::map<std::string, Event> &inputReadyEvents, bool inferenceOnly, Event *reuseEvent,
                                bool completionCoversOutputs, BatchSubmissionTiming *timing, std::optional<uint32_t> slot) {
    VEXA_CHECK(physicalBatchCapacity.has_value());
    std::map<std::string, PhysicalBatchInput> physical;
    batchPartitionHostCarriers.clear();
    for (auto &[name, tensor] : batchInputs) {
        if (leftOutInputNames.count(name) != 0)
            continue;
        refuseDenseRaggedValues(name);
        physical.emplace(name, PhysicalBatchInput{std::move(tensor), {}, {}, {}, {}});
    }
    return sendPhysicalBatch(physical, outputsOut, outputReadyEvents, inputReadyEvents, inferenceOnly, reuseEvent,
                             completionCoversOutputs, timing, slot, static_cast<uint32_t>(*physicalBatchCapacity));
}

Event StampedNetwork::sendBatch(std::map<std::string, Tensor> batchInputs, std::map<std::string, Tensor> &outputsOut,
                                std::map<std::string, Event> &outputReadyEvents, bool inferenceOnly, Event *reuseEvent,
                                bool completionCoversOutputs, BatchSubmissionTiming *timing, std::optional<uint32_t> slot) {
    return sendBatch(std::move(batchInputs), outputsOut, outputReadyEvents, std::map<std::string, Event>(), inferenceOnly,
                     reuseEvent, completionCoversOutputs, timing, slot);
}

Event StampedNetwork::sendBatch(const ::Batch &batch, std::map<std::string, Tensor> &outputsOut,
                                std::map<std::string, Event> &outputReadyEvents, bool inferenceOnly, Event *reuseEvent,
                                bool completionCoversOutputs, BatchSubmissionTiming *timing, std::optional<uint32_t> slot) {
    VEXA_CHECK(physicalBatchCapacity.has_value());
    const uint32_t validExampleCount =
        batch.getValidExampleCount().value_or(static_cast<uint32_t>(*physicalBatchCapacity));
    // Refused before a copy plan or a host partition state is written for the batch.
    checkValidExampleCount(validExampleCount);
    std::map<std::string, PhysicalBatchInput> physical;
    std::map<uint64_t, std::vector<uint64_t>> partitionOffsets;
    batchPartitionHostCarriers.clear();
    for (const auto &[name, value] : batch.getValues()) {
        if (leftOutInputNames.count(name) != 0)
            continue;
        std::optional<Vexa::BatchSourceReference> sourceReference;
        if (const Vexa::BatchSourceReference *found = batch.findSourceReference(name))
            sourceReference = *found;
        if (batch.isRaggedTensor(name)) {
            bindRaggedBatchValue(name, batch.getRaggedTensor(name), std::move(sourceReference), physical, partitionOffsets);
            continue;
        }
        refuseDenseRaggedValues(name);
        PhysicalBatchInput input{Tensor(), std::move(sourceReference), {}, {}, {}};
        if (batch.isTensor(name))
            input.payload = batch.getTensor(name);
        else
            input.payload = std::make_shared<Vexa::DeviceBatchReference>(batch.getDeviceBatchReference(name));
        if (!physical.emplace(name, std::move(input)).second)
            throw std::invalid_argument("Batch input '" + name + "' is given twice.");
    }
    addRowPartitionCarrierInputs(std::move(partitionOffsets), validExampleCount, physical);
    return sendPhysicalBatch(physical, outputsOut, outputReadyEvents, std::map<std::string, Event>(), inferenceOnly,
                             reuseEvent, completionCoversOutputs, timing, slot, validExampleCount);
}

void StampedNetwork::checkValidExampleCount(uint32_t validExampleCount) const {
    VEXA_CHECK(physicalBatchCapacity.has_value());
    VEXA_CHECK(*physicalBatchCapacity >= 1);
    VEXA_CHECK(*physicalBatchCapacity <= std::numeric_limits<uint32_t>::max());
    if (validExampleCount == 0 || validExampleCount > *physicalBatchCapacity)
        throw std::invalid_argument("A batch must hold between 1 and " + std::to_string(*physicalBatchCapacity) +
                                    " valid examples, got " + std::to_string(validExampleCount) + ".");
    checkPartialBatchSupport(validExampleCount);
}

void StampedNetwork::checkDenseBatchInputDimensions(const std::string &name, const NetworkInput &input,
                                                    const Tensor &value) const {
    const std::optional<std::vector<uint64_t>> &expected = input.getContentDimensions();
    if (input.isPassThrough() || !expected.has_value() || !value.isInitialized())
        return;
    const std::vector<uint64_t> given = value.getDescriptor().getDimensions();
    if (given == *expected)
        return;
    const bool onlyRowsDiffer = !given.empty() && given.size() == expected->size() &&
                                std::equal(given.begin() + 1, given.end(), expected->begin() + 1);
    if (onlyRowsDiffer)
        throw std::invalid_argument(
            "Batch input '" + name + "' has " + std::to_string(given.front()) + " rows, but the network was placed "
            "with batch size " + std::to_string(expected->front()) + ", so every batch tensor has exactly " +
            std::to_string(expected->front()) + " rows. Split a larger batch; send a smaller one padded to " +
            std::to_string(expected->front()) + " rows in a Batch whose valid example count (setValidExampleCount) "
            "is the number of real rows.");
    throw std::invalid_argument("Batch input '" + name + "' has dimensions " + VexaImplementation::dimensionsText(given) +
                                ", but the network input expects " + VexaImplementation::dimensionsText(*expected) +
                                " (batch first). Send a tensor of the input's dimensions.");
}

void StampedNetwork::checkPartialBatchSupport(uint32_t validExampleCount) const {
    if (validExampleCount == *physicalBatchCapacity)
        return;
    auto check = [](Layer *layer) {
        VEXA_CHECK(layer != nullptr);
        if (layer->supportsPartialBatches())
            return;
        const std::string name = layer->getName().empty() ? "<unnamed>" : layer->getName();
        throw std::logic_error("Layer '" + name + "' of type " + layer->getType() +
                               " does not define exact partial-batch semantics.");
    };
    for (TrainableLayer *layer : trainableLayers)
        check(layer);
    for (Layer *layer : otherLayers)
        check(layer);
}

// Note [One batch through a stamp]
// Every check runs before any input is touched. The batch's work is enqueued by the inputs' forward
// calls (each layer calls on to the next, and a loss starts the backward walk of a training batch,
// which ends with the parameter updates), so once the last input has been sent every layer's queued
// work of this batch is known: the batch-done event waits for all of it on a completion stream.
// A slot's writable events hold back the inputs, so nothing of the batch runs before the slot's
// previous reader is done with it.
Event StampedNetwork::sendPhysicalBatch(const std::map<std::string, PhysicalBatchInput> &batchInputs,
                                        std::map<std::string, Tensor> &outputsOut,
                                        std::map<std::string, Event> &outputReadyEvents,
                                        const std::map<std::string, Event> &inputReadyEvents, bool inferenceOnly,
                                        Event *reuseEvent, bool completionCoversOutputs, BatchSubmissionTiming *timing,
                                        std::optional<uint32_t> slot, uint32_t validExampleCount) {
    const auto submitStart = std::chrono::steady_clock::now();
    if (!inferenceOnly && stampedForInference)
        throw std::invalid_argument(
            "A training batch was sent to a network placed for inference only, which has no backward pass. Place "
            "the network for training to train it, or send the batch as an inference batch.");
    checkValidExampleCount(validExampleCount);
    std::map<std::string, NetworkInput *> managedNamed;
    for (NetworkInput *input : managedPartitionInputs)
        managedNamed[input->getName()] = input;
    for (const auto &[name, input] : batchInputs) {
        const bool offsets = std::holds_alternative<ManagedRowPartitionOffsetsInput>(input.payload);
        if (offsets ? managedNamed.count(name) == 0 : inputNamed.count(name) == 0)
            throw std::runtime_error("Batch input '" + name + "' is not an input of the stamped network.");
    }
    for (const auto &[name, input] : batchInputs)
        if (const auto *tensor = std::get_if<Tensor>(&input.payload);
            tensor != nullptr && !input.rowPartitionDescriptor.has_value())
            checkDenseBatchInputDimensions(name, *inputNamed.at(name), *tensor);
    bool leavesOutInputs = false;
    for (const auto &[name, input] : inputNamed) {
        if (input->isPassThrough() || batchInputs.count(name) != 0)
            continue;
        if (!inferenceOnly)
            throw std::runtime_error("Training batch is missing network input '" + name + "'.");
        leavesOutInputs = true;
    }
    const uint32_t slotIndex = slot.value_or(0);
    for (NetworkOutput *output : outputs)
        if (slotIndex >= output->getNumOutputSlots())
            throw std::invalid_argument("Output slot " + std::to_string(slotIndex) + " of output '" + output->getName() +
                                        "' was not preallocated.");

    std::map<const Metric *, uint64_t> computedBefore;
    for (Metric *metric : distinctMetrics()) {
        metric->setActiveMetricStatisticSlot(slotIndex);
        computedBefore[metric] = metric->getComputedBatchCount();
    }
    for (NetworkOutput *output : outputs)
        output->setActiveOutputSlot(slotIndex);
    std::vector<Event> writable;
    if (auto found = slotWritableEvents.find(slotIndex); found != slotWritableEvents.end()) {
        writable = std::move(found->second);
        slotWritableEvents.erase(found);
    }

    // The partition carriers go first: each publishes its host offsets before anything downstream of
    // it runs, and the layers reading them run only once their last input is in anyway.
    std::vector<const std::pair<const std::string, PhysicalBatchInput> *> ordered;
    for (const auto &entry : batchInputs)
        if (std::holds_alternative<ManagedRowPartitionOffsetsInput>(entry.second.payload))
            ordered.push_back(&entry);
    for (const auto &entry : batchInputs)
        if (!std::holds_alternative<ManagedRowPartitionOffsetsInput>(entry.second.payload))
            ordered.push_back(&entry);
    for (const auto *entry : ordered) {
        const std::string &name = entry->first;
        const PhysicalBatchInput &batchInput = entry->second;
        const auto *partition = std::get_if<ManagedRowPartitionOffsetsInput>(&batchInput.payload);
        NetworkInput *input = partition != nullptr ? managedNamed.at(name) : inputNamed.at(name);
        Stream stream = input->getStream();
        for (const Event &event : writable)
            stream.waitEvent(event);
        if (input->getNumInputSlots() > 0)
            input->setActiveInputSlot(slotIndex % input->getNumInputSlots());
        const auto ready = inputReadyEvents.find(name);
        if (partition != nullptr) {
            if (partition->activeCountOnly)
                input->forwardManagedRowPartitionActiveCount(inferenceOnly, partition->descriptor, validExampleCount,
                                                             partition->hostOffsets, partition->rowPartitionId);
            else
                input->forwardManagedRowPartitionOffsets(inferenceOnly, partition->descriptor, validExampleCount,
                                                         partition->hostOffsets, partition->rowPartitionId);
        } else if (const auto *tensor = std::get_if<Tensor>(&batchInput.payload);
                   tensor != nullptr && batchInput.rowPartitionDescriptor.has_value()) {
            VEXA_CHECK(batchInput.rowPartitionHostOffsets.has_value());
            VEXA_CHECK(batchInput.logicalRowPartitionId.has_value());
            if (ready != inputReadyEvents.end())
                input->forwardWithRowPartitionHostState(inferenceOnly, *tensor, ready->second, validExampleCount,
                                                        *batchInput.rowPartitionDescriptor, *batchInput.logicalRowPartitionId,
                                                        *batchInput.rowPartitionHostOffsets, batchInput.sourceReference);
            else
                input->forwardWithRowPartitionHostState(inferenceOnly, *tensor, validExampleCount, *batchInput.rowPartitionDescriptor,
                                                        *batchInput.logicalRowPartitionId,
                                                        *batchInput.rowPartitionHostOffsets, batchInput.sourceReference);
        } else if (tensor != nullptr) {
            if (ready != inputReadyEvents.end())
                input->forward(*tensor, inferenceOnly, ready->second, validExampleCount, batchInput.sourceReference);
            else
                input->forward(*tensor, inferenceOnly, validExampleCount, batchInput.sourceReference);
        } else {
            const auto &reference = std::get<std::shared_ptr<Vexa::DeviceBatchReference>>(batchInput.payload);
            VEXA_CHECK(reference != nullptr);
            if (ready != inputReadyEvents.end())
                stream.waitEvent(ready->second);
            input->forward(*reference, inferenceOnly, validExampleCount, batchInput.sourceReference);
        }
    }

    // Note [An inference batch that leaves out inputs]
    // A host may infer a network's predictions without the labels its loss and metrics also read.
    // The layers that joined what did arrive forget it, so the next batch is not mixed with this one,
    // and the outputs the batch never reached are left out of its results rather than handing out
    // an earlier batch's values or an event that was never recorded. So are the statistics of the
    // metrics it never reached: their slot keeps what an earlier batch wrote.
    if (leavesOutInputs)
        for (const std::shared_ptr<Layer> &layer : allLayersOnce())
            layer->dropPartialForwardInputs();
    std::set<const Metric *> &unreachedMetrics = metricsNotReachedBySlot[slotIndex];
    unreachedMetrics.clear();
    for (const auto &[metric, before] : computedBefore)
        if (metric->getComputedBatchCount() == before)
            unreachedMetrics.insert(metric);
    const auto reached = [&](NetworkOutput *output) { return !leavesOutInputs || output->wasReachedByActiveBatch(); };
    for (NetworkOutput *output : outputs) {
        if (!reached(output))
            continue;
        std::optional<Tensor> value = output->getFeatureOutputForSlot(slotIndex);
        if (value.has_value())
            outputsOut[output->getName()] = *value;
        outputReadyEvents[output->getName()] = output->getOutputReadyEventForSlot(slotIndex);
    }

    // Note [Where a batch completes]
    // The batch-done event goes where waking the host costs least: on the download stream of the
    // last output the batch reached, behind that output's copy to the host, which is normally the
    // batch's last work. The waits for every other stream go there first; most of that work has
    // long finished when the download stream reaches them, so they cost no hand-off, and the host is
    // woken by the worker that ran the last copy rather than by a further stream's. The next
    // downloads of that output queue behind this batch's end, which they follow anyway. A batch
    // whose outputs download nothing completes on a stream of its own.
    Stream completion;
    for (auto output = outputs.rbegin(); output != outputs.rend() && !completion.isInitialized(); ++output)
        if (reached(*output) && (*output)->getDownloadStream().has_value())
            completion = *(*output)->getDownloadStream();
    if (!completion.isInitialized()) {
        if (!batchCompletionStream.isInitialized())
            batchCompletionStream = Stream(static_cast<int32_t>(gpuNum));
        completion = batchCompletionStream;
    }
    waitForLayerStreamsOn(completion);
    // An output whose ready event this batch recorded on the completion stream itself is covered by
    // stream order.
    if (completionCoversOutputs)
        for (NetworkOutput *output : outputs)
            if (reached(output) && output->getReadyEventStream().getId() != completion.getId())
                completion.waitEvent(output->getOutputReadyEventForSlot(slotIndex));
    Event done;
    if (reuseEvent != nullptr && reuseEvent->isInitialized())
        done = *reuseEvent;
    else if (isOwnDoneEvent(lastBatchDoneEvent))
        // Note [A batch-done event nobody holds]
        done = lastBatchDoneEvent;
    else
        done = Event(static_cast<int32_t>(gpuNum), false, true);
    completion.putEvent(done, false, true);
    lastBatchDoneEvent = done;
    if (reuseEvent != nullptr)
        *reuseEvent = done;
    if (timing != nullptr)
        timing->hostSubmitNanoseconds += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - submitStart).count());
    return done;
}

// Note [A batch-done event nobody holds]
// A batch sent without a reuse event gets a done event of its own, which its caller may keep and
// wait on for as long as it likes. Once every caller has let go of the previous batch's event (an
// inference drops it after waiting), the stamp's copy is its only handle, and recording it again
// for the next batch changes nothing anybody can observe: it spares an inference batch the creation
// and destruction of an event. An event a caller passed in, or one with other flags, is never taken.
bool StampedNetwork::isOwnDoneEvent(const Event &event) const {
    return event.isSoleHandle() && event.getGpuNum() == static_cast<int32_t>(gpuNum) && !event.usesTiming() &&
           event.usesBlockingSync();
}

// Note [The completion stream's waits]
// A batch ends when every layer's streams have run what the batch enqueued. A layer names the
// streams it leaves work on (Layer::getBatchEndStreams), not a side stream whose work it joins into
// another before it returns: a network input's upload stream, shared with other networks' inputs,
// which the input's stream waits for. Layers share streams, so each distinct stream other than the
// completion stream (Note [Where a batch completes]) gets one wait, and the event it waits on
// belongs to the stamp and is recorded again by every batch rather than created and destroyed per
// batch: a stream wait holds the record enqueued before it, so the next batch's record cannot
// disturb this batch's wait.
void StampedNetwork::waitForLayerStreamsOn(Stream &completion) {
    // The completion stream's own work is ordered before the done event already.
    std::vector<uint64_t> waited{completion.getId()};
    auto waitForStreamsOf = [&](Layer &layer) {
        for (Stream &stream : layer.getBatchEndStreams()) {
            if (!stream.isInitialized())
                continue;
            const uint64_t id = stream.getId();
            if (std::find(waited.begin(), waited.end(), id) != waited.end())
                continue;
            waited.push_back(id);
            auto marker = std::find_if(completionWaitEvents.begin(), completionWaitEvents.end(),
                                       [id](const std::pair<uint64_t, Event> &entry) { return entry.first == id; });
            if (marker == completionWaitEvents.end())
                marker = completionWaitEvents.insert(completionWaitEvents.end(), {id, Event()});
            stream.putEvent(marker->second, false, false);
            completion.waitEvent(marker->second);
        }
    };
    // A layer held by two lists finds its streams waited for already the second time, so the lists
    // are walked as they stand rather than gathered into a set of layers first.
    auto walk = [&](const auto &layers) {
        for (const auto &layer : layers)
            if (layer != nullptr)
                waitForStreamsOf(*layer);
    };
    walk(inputsShared);
    walk(managedPartitionInputsShared);
    walk(trainableLayersShared);
    walk(otherLayersShared);
    walk(outputsShared);
}

std::vector<Event> StampedNetwork::getSynchronizeEvents() const {
    std::vector<Event> events;
    for (const std::shared_ptr<Layer> &layer : allLayersOnce())
        for (Event &event : layer->getSynchronizeEvents())
            events.push_back(std::move(event));
    if (lastBatchDoneEvent.isInitialized())
        events.push_back(lastBatchDoneEvent);
    return events;
}

}  // namespace VexaImplementation
