// Producing a batch of the resident file session from its slot pools, taking slots back when their
// consumers are done, and the outstanding-work events; see DeviceResidentFileNamedBatchSession.h.
#include "DeepLearning/Implementation/Data/BatchCardinality.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

[[noreturn]] void failDeviceResidentFileNamedBatchSessionBatches(const std::string &message) {
    throw std::runtime_error(message);
}
[[noreturn]] void failCancelled() { throw std::runtime_error("DeviceResidentFileNamedBatchSession has been cancelled."); }

// A release may run on the CUDA host-function thread, where no event may be waited for and no
// memory freed: when the session is gone, the reaper waits for the events and drops the slot.
template <typename Slot>
void reapSlot(std::shared_ptr<Slot> slot, std::vector<Event> events) noexcept {
    // The outer try covers a failure to queue the job and the inner one a failed wait on the
    // reaper, so neither lets an exception out of this noexcept function, where it would end the
    // process.
    try {
        runOnBatchReleaseReaper([slot = std::move(slot), events = std::move(events)]() mutable {
            try {
                for (Event &event : events) event.synchronize();
            } catch (...) {
            }
            slot.reset();
        });
    } catch (...) {
    }
}

/// Hands a slot back to the session when it still exists, else to the reaper; the session
/// reference taken here is dropped on the reaper (its destructor waits for events).
template <typename Slot>
std::function<void(std::vector<Event>)> slotRelease(
    std::weak_ptr<DeviceResidentFileNamedBatchSession> weakSession, ExampleType exampleType, std::shared_ptr<Slot> slot,
    void (DeviceResidentFileNamedBatchSession::*release)(ExampleType, std::shared_ptr<Slot>, std::vector<Event>) noexcept,
    std::optional<Event> addedEvent = std::nullopt, std::optional<Event> eventWhenNoneGiven = std::nullopt) {
    // The returned callback is good for one call, because it moves the slot out of its own
    // capture. It holds the session weakly, so a batch still held by a consumer does not keep the
    // session alive.
    return [weakSession, exampleType, slot = std::move(slot), release, addedEvent,
            eventWhenNoneGiven](std::vector<Event> events) mutable {
        // An added event joins whatever the consumer passed. The fallback counts only when there
        // is no added event and the consumer passed none. This matters because a slot released
        // without events goes straight to the free queue, where the next batch could overwrite it
        // while its upload is still running.
        if (addedEvent.has_value())
            events.push_back(*addedEvent);
        else if (events.empty() && eventWhenNoneGiven.has_value())
            events.push_back(*eventWhenNoneGiven);
        std::shared_ptr<DeviceResidentFileNamedBatchSession> session = weakSession.lock();
        if (session == nullptr) {
            reapSlot(std::move(slot), std::move(events));
            return;
        }
        ((*session).*release)(exampleType, std::move(slot), std::move(events));
        // The locked reference may have become the last one by now. Dropping it here would run the
        // session's destructor, which waits for events, on the thread that released the batch.
        runOnBatchReleaseReaper([session = std::move(session)]() mutable { session.reset(); });
    };
}

// A pending slot counts as available although its GPU work may still be running, since takeSlot
// can wait for its events. Callers hold the split's mutex, which guards both queues.
template <typename Slot>
bool poolReady(const std::deque<std::shared_ptr<Slot>> &free, const std::deque<DeviceResidentFilePending<Slot>> &pending) {
    return !free.empty() || !pending.empty();
}

/// Takes the front free slot, else the front pending one after its events (the lock is released
/// while waiting). A failed wait puts the pending slot back as it was.
template <typename Slot>
std::shared_ptr<Slot> takeSlot(std::unique_lock<std::mutex> &lock, std::deque<std::shared_ptr<Slot>> &free,
                               std::deque<DeviceResidentFilePending<Slot>> &pending) {
    if (!free.empty()) {
        std::shared_ptr<Slot> slot = std::move(free.front());
        free.pop_front();
        return slot;
    }
    // The caller must have seen poolReady for this pool. takeSlot waits for the events of a
    // pending slot, but not for a slot to be released.
    VEXA_CHECK(!pending.empty());
    // The record leaves the queue before the lock is dropped, so no other thread can pick the same
    // slot while its events are awaited.
    DeviceResidentFilePending<Slot> record = std::move(pending.front());
    pending.pop_front();
    lock.unlock();
    try {
        for (Event &event : record.events) event.synchronize();
    } catch (...) {
        // The lock is taken again on the failure path as well, so the caller holds it however this
        // function ends and may touch the queues in its own handler. The record still has its
        // events, so a later attempt waits for them again.
        lock.lock();
        pending.push_front(std::move(record));
        throw;
    }
    lock.lock();
    return std::move(record.slot);
}

}  // namespace

/// The slots one acquisition holds until the batch owns them.
struct DeviceResidentFileNamedBatchSession::TakenSlots {
    // A null member means that the batch does not need this kind of slot, or that the slot has
    // already been moved on to its new owner. Cleanup can therefore pass on all three members
    // without returning a slot twice.
    std::shared_ptr<DeviceResidentFileSelectionSlot> selection;
    std::shared_ptr<DeviceResidentFileDirectSlot> direct;
    std::shared_ptr<DeviceResidentFileRaggedSlot> ragged;
};

// Cleanup for an acquisition that fails after its slots were taken. It puts one event on each of
// the split's two streams, behind all work enqueued so far, and releases every slot with both.
// Members that were already handed to the batch are null, and releasing null does nothing.
void DeviceResidentFileNamedBatchSession::returnTakenSlots(ExampleType exampleType, TakenSlots &taken) noexcept {
    // GPU work may already read or write the slots: they come back behind the session's streams.
    std::vector<Event> events;
    try {
        SplitRuntime &runtime = runtimeFor(exampleType);
        events.push_back(runtime.uploadStream.putEvent());
        events.push_back(runtime.materializationStream.putEvent());
    } catch (...) {
    }
    releaseSelectionSlot(exampleType, std::move(taken.selection), events);
    releaseDirectSlot(exampleType, std::move(taken.direct), events);
    releaseRaggedSlot(exampleType, std::move(taken.ragged), events);
}

// Packs the window plans behind the row indices in the one metadata buffer, counted in 64-bit
// words. With 10 valid rows and a plan of 16 bytes per row, the plan has 2 words per row and fills
// words 10 to 29. A second plan would start at word 30, and without one metadataBytesUsed becomes
// 240. The rows must be in rowIndicesHost before this runs, because the plans are staged from
// them.
void DeviceResidentFileNamedBatchSession::stageWindowPlans(DeviceResidentFileSelectionState &state,
                                                           uint32_t validExampleCount) const {
    const DeviceResidentNamedDataset &dataset = residentDataset();
    // The plans start right after the valid rows, not after batchSize words. In a short batch they
    // therefore reuse the tail of the row index views, and only the first validExampleCount
    // entries of those views are row indices.
    uint64_t metadataWordsUsed = validExampleCount;
    const uint64_t metadataCapacityWords = state.metadataHost.getTotalNumElements();
    for (const std::string &plan : state.windowPlanNames) {
        const uint64_t bytesPerRow = dataset.compactWindowPlanBytesPerRow(plan);
        VEXA_CHECK(bytesPerRow % sizeof(uint64_t) == 0);
        const uint64_t wordsPerRow = bytesPerRow / 8;
        // Keeps the product on the next line from wrapping around. The test for zero comes first
        // because the limit is found by dividing by the row count.
        VEXA_CHECK(validExampleCount == 0 || wordsPerRow <= std::numeric_limits<uint64_t>::max() / validExampleCount);
        const uint64_t planWords = wordsPerRow * validExampleCount;
        // A plan without words is refused, so a session with window plans needs at least one valid
        // row in every batch.
        VEXA_CHECK(planWords > 0);
        // This check has to precede the next one: the subtraction there is unsigned and would wrap
        // to a huge capacity if more words were used than exist.
        VEXA_CHECK(metadataWordsUsed <= metadataCapacityWords);
        VEXA_CHECK(planWords <= metadataCapacityWords - metadataWordsUsed);
        // The host and device views share one offset and length, so a single upload of the
        // buffer's used part puts every plan where its device view expects it.
        Tensor hostView = state.metadataHost.aliasView({planWords}, {1}, metadataWordsUsed);
        state.windowPlansHost.at(plan) = hostView;
        state.windowPlansDevice.at(plan) = state.metadataDevice.aliasView({planWords}, {1}, metadataWordsUsed);
        dataset.stageCompactWindowPlan(plan, state.rowIndicesHost, validExampleCount, hostView);
        metadataWordsUsed += planWords;
    }
    VEXA_CHECK(metadataWordsUsed <= std::numeric_limits<uint64_t>::max() / sizeof(uint64_t));
    // acquireBatch uploads exactly this many bytes, so words beyond the last plan are not copied.
    state.metadataBytesUsed = metadataWordsUsed * sizeof(uint64_t);
}

// Reads the fields that are not resident on the GPU into the slot's host tensors. The rows come
// from the host copy of the selection, so these values belong to the same examples as the fields
// gathered on the GPU.
void DeviceResidentFileNamedBatchSession::readCpuDirectFields(SplitRuntime &runtime,
                                                              const DeviceResidentFileSelectionState &state,
                                                              DeviceResidentFileDirectSlot &directSlot) const {
    // Held from the first load through the drain, so two batches of one split cannot mix their
    // loads in the shared reader session. The split's main mutex is not held meanwhile, and other
    // threads can still take or return slots.
    std::lock_guard<std::mutex> readerLock(runtime.readerMutex);
    // One entry per reader tensor, indexed by the reader's ordinal. Entries of tensors that this
    // session does not read on the host stay null.
    std::vector<uint8_t *> destinations(reader->getTensorCount(), nullptr);
    for (const DatasetLayout::TensorSpec &tensor : datasetDescription.layout.tensors())
        if (cpuDirectFieldNames.count(tensor.name) != 0)
            destinations[reader->getLayoutTensorOrdinal(tensor.name)] = static_cast<uint8_t *>(directSlot.hostTensors.at(tensor.name).getMemPtr<void>());
    VEXA_CHECK(runtime.readerSession != nullptr);
    const uint64_t *rows = state.rowIndicesHost.getMemPtr<uint64_t>();
    // The example at rows[i] goes to batch position i, which keeps the order of the selection.
    // Positions from validExampleCount on are not loaded here.
    for (uint32_t i = 0; i < state.validExampleCount; ++i) runtime.readerSession->loadDirectExampleInto(rows[i], i, destinations);
    runtime.readerSession->drain();
}

// Works in two phases. Under the split's mutex it takes the slots, the batch number and the rows,
// and stages the window plans. After unlocking it reads files, enqueues the GPU work and builds
// the batch. It waits on the host for pool slots and for the events of reused slots, but not for
// the work of the new batch, which is ordered by events.
Batch DeviceResidentFileNamedBatchSession::acquireBatch(ExampleType exampleType, uint64_t &batchNum) {
    if (cancelled) failCancelled();
    SplitRuntime &runtime = runtimeFor(exampleType);
    std::unique_lock<std::mutex> lock(runtime.mutex);
    if (runtime.numExamples() == 0)
        failDeviceResidentFileNamedBatchSessionBatches(
            "DeviceResidentFileNamedBatchSession cannot get a batch from an empty split.");
    const bool needDirect = !cpuDirectFieldNames.empty();
    const bool needRagged = !raggedFieldNames.empty();
    // Waits until every pool this batch needs has a slot, so an acquisition does not sit on one
    // slot while waiting for another to be released. Cancellation also satisfies the condition,
    // hence the check that follows.
    runtime.slotAvailable.wait(lock, [&] {
        return cancelled || (poolReady(runtime.freeSelectionSlots, runtime.pendingSelections) &&
                             (!needDirect || poolReady(runtime.freeDirectSlots, runtime.pendingDirectSlots)) &&
                             (!needRagged || poolReady(runtime.freeRaggedSlots, runtime.pendingRaggedSlots)));
    });
    if (cancelled) failCancelled();

    TakenSlots taken;
    try {
        taken.selection = takeSlot(lock, runtime.freeSelectionSlots, runtime.pendingSelections);
        if (needDirect) taken.direct = takeSlot(lock, runtime.freeDirectSlots, runtime.pendingDirectSlots);
        if (needRagged) taken.ragged = takeSlot(lock, runtime.freeRaggedSlots, runtime.pendingRaggedSlots);
    } catch (...) {
        // Slots taken before a failed wait go back as they were: nothing used them.
        if (taken.selection != nullptr) runtime.freeSelectionSlots.push_front(std::move(taken.selection));
        // A ragged slot needs no handling here: it is taken last, so if taking it fails, none is
        // held. takeSlot returns with the lock held after a failed wait, which makes these queue
        // changes legal.
        if (taken.direct != nullptr) runtime.freeDirectSlots.push_front(std::move(taken.direct));
        runtime.slotAvailable.notify_one();
        throw;
    }
    // takeSlot drops the lock while it waits for events, so the session may have been cancelled
    // since the last check. The slots have finished their old work and nothing new has used them,
    // so they go back as free.
    if (cancelled) {
        runtime.freeSelectionSlots.push_front(std::move(taken.selection));
        if (taken.direct != nullptr) runtime.freeDirectSlots.push_front(std::move(taken.direct));
        if (taken.ragged != nullptr) runtime.freeRaggedSlots.push_front(std::move(taken.ragged));
        failCancelled();
    }

    try {
        const DeviceResidentNamedDataset &dataset = residentDataset();
        DeviceResidentFileSelectionState &state = *taken.selection->state;
        batchNum = runtime.nextBatchNum;
        // The number wraps at the end of an epoch: with 4 batches per epoch, 3 is followed by 0.
        // Reading and advancing it under the lock, together with picking the rows, gives
        // concurrent callers different turns.
        runtime.nextBatchNum = (runtime.nextBatchNum + 1) % runtime.batchesPerEpoch;
        // In the wrapped mode every batch counts as full. Otherwise the count depends on the batch
        // number and may be smaller than the batch size, although the tensors keep their full
        // shape.
        const uint32_t validExampleCount = static_cast<uint32_t>(
            getBatchTailMode() == BatchTailMode::LEGACY_WRAPPED
                ? fullBatchValidExampleCount(getBatchSize())
                : validExamplesForBatch(batchNum, runtime.numExamples(), getBatchSize()));
        fillRowIndexTensor(runtime, *taken.selection, validExampleCount);
        stageWindowPlans(state, validExampleCount);
        // From here on the slots belong to this call alone, so the file reads and GPU submissions
        // below need not block threads that acquire or release other slots.
        lock.unlock();

        if (taken.direct != nullptr) readCpuDirectFields(runtime, state, *taken.direct);
        if (taken.ragged != nullptr) {
            for (const std::string &name : raggedFieldNames) {
                const uint64_t id = datasetDescription.schema.getField(name).id;
                const RaggedTensorDescriptor &descriptor = fieldRequirements.at(id).raggedDescriptor.value();
                const RowPartitionDescriptor &partition = descriptor.getRowPartition();
                // The offsets are worked out on the host from the selected rows and checked
                // against the field's limits for total values and values per row, before any GPU
                // work of this batch is enqueued. The same offsets then serve the host side of the
                // row partition and, through the staging tensor, its device side.
                std::vector<uint64_t> hostOffsets = dataset.validateCompactRaggedBatchCapacity(
                    name, state.rowIndicesHost, validExampleCount, partition.getMaxTotalValues(), partition.getMaxValuesPerRow());
                taken.ragged->raggedTensors.at(name).getRowPartitionRuntime().setHostOffsets(hostOffsets);
                stageRaggedOffsets(taken.ragged->hostOffsetTensors.at(name), hostOffsets);
            }
        }

        state.metadataHost.uploadSection(state.metadataDevice, runtime.uploadStream, 0, 0, state.metadataBytesUsed);
        if (taken.ragged != nullptr)
            for (auto &[name, ragged] : taken.ragged->raggedTensors) {
                Tensor offsets = ragged.getRowPartitionRuntime().getOffsets();
                if (!offsets.isInitialized())
                    failDeviceResidentFileNamedBatchSessionBatches(
                        "RowPartitionRuntime has no device offsets representation.");
                offsets.copyFromAsync(taken.ragged->hostOffsetTensors.at(name), runtime.uploadStream);
            }
        // Placed after the metadata and all ragged offsets on the same stream, so this single
        // event covers both. An earlier position would let a kernel start on old offsets.
        state.rowsReadyEvent = runtime.uploadStream.putEvent();

        std::optional<Event> raggedReadyEvent;
        if (taken.ragged != nullptr) {
            // The order is kept between the two streams, without blocking this thread.
            runtime.materializationStream.waitEvent(state.rowsReadyEvent);
            for (auto &[name, ragged] : taken.ragged->raggedTensors) {
                // Applied again for each field because the setting belongs to the stream: a field
                // without a lease clears the window that the previous field left behind.
                applyWindowL2CachePolicyForField(name, runtime.materializationStream);
                dataset.enqueueCompactRaggedFieldMaterialization(name, state.rowIndicesDevice, validExampleCount, ragged,
                                                                 runtime.materializationStream);
            }
            // Recorded after the last ragged field, so one event stands for all of them.
            taken.ragged->readyEvent = runtime.materializationStream.putEvent();
            raggedReadyEvent = taken.ragged->readyEvent;
        }

        Batch batch;
        for (const BatchFieldSpec &spec : fieldSpecs) {
            // The shape uses the full batch size even for a short batch. How many leading examples
            // count is told separately through setValidExampleCount.
            const TensorDescriptor expected(spec.dataType, residentBatchDimensions(spec.dimensions, getBatchSize()));
            if (compactResidentFieldNames.count(spec.name) == 0) {
                VEXA_CHECK(taken.direct != nullptr);
                batch.insert(spec.name, taken.direct->hostTensors.at(spec.name));
                continue;
            }
            // Nothing is gathered yet. The materializer shares the selection state and reads its
            // device rows when the consumer enqueues it, which is why the selection slot must not
            // be refilled before the consumer's events have completed.
            auto materializer = std::make_shared<CompactResidentFieldMaterializer>(
                lease.dataset, spec.name, taken.selection->state, expected, windowL2CacheLeaseForField(spec.name));
            batch.insert(spec.name, Vexa::DeviceBatchReference(std::move(materializer),
                                                               static_cast<uint32_t>(fullBatchValidExampleCount(getBatchSize()))));
        }
        if (taken.ragged != nullptr)
            for (const std::string &name : raggedFieldNames) batch.insert(name, taken.ragged->raggedTensors.at(name));
        if (validExampleCount < getBatchSize()) batch.setValidExampleCount(validExampleCount);

        // The session must be owned by a shared_ptr for this to work. Only the weak reference goes
        // into the release callbacks.
        const std::shared_ptr<DeviceResidentFileNamedBatchSession> sharedSelf =
            std::dynamic_pointer_cast<DeviceResidentFileNamedBatchSession>(shared_from_this());
        VEXA_CHECK(sharedSelf != nullptr);
        const std::weak_ptr<DeviceResidentFileNamedBatchSession> weakSelf = sharedSelf;
        if (taken.direct != nullptr) {
            // Moving the slot out leaves the member in taken null. If a later step throws, the
            // handler then does not release a slot that has passed to the batch's source owner.
            auto slot = std::move(taken.direct);
            batch.addSourceResource(cpuDirectFieldNames,
                                    Vexa::BatchSourceOwner(slotRelease(weakSelf, exampleType, std::move(slot),
                                                                       &DeviceResidentFileNamedBatchSession::releaseDirectSlot)));
        }
        if (taken.ragged != nullptr) {
            VEXA_CHECK(raggedReadyEvent.has_value());
            auto slot = std::move(taken.ragged);
            batch.addSourceResource(raggedFieldNames,
                                    Vexa::BatchSourceOwner(slotRelease(weakSelf, exampleType, std::move(slot),
                                                                       &DeviceResidentFileNamedBatchSession::releaseRaggedSlot),
                                                           *raggedReadyEvent));
        }
        if (!compactResidentFieldNames.empty()) {
            // The materializers read the selection's device rows and plans when their consumers
            // enqueue them, so it returns with the batch's consumption events.
            auto slot = std::move(taken.selection);
            // The ragged kernels read the same device rows, so their ready event is added whatever
            // the consumer reports. Without ragged fields, the upload event protects the slot when
            // the batch is dropped unused. Consumers that did materialise a field waited for that
            // upload on their own stream.
            batch.addSourceResource(
                compactResidentFieldNames,
                Vexa::BatchSourceOwner(slotRelease(weakSelf, exampleType, std::move(slot),
                                                   &DeviceResidentFileNamedBatchSession::releaseSelectionSlot,
                                                   raggedReadyEvent, std::optional<Event>(state.rowsReadyEvent))));
        } else {
            // Without compact fields no consumer reads the selection later, so it is returned at
            // once behind the last work that uses it: the ragged kernels if there are any,
            // otherwise the upload.
            std::vector<Event> events{raggedReadyEvent.has_value() ? *raggedReadyEvent : state.rowsReadyEvent};
            releaseSelectionSlot(exampleType, std::move(taken.selection), std::move(events));
        }
        validateReturnedBatch(batch);
        return batch;
    } catch (...) {
        // The lock is still held if the failure came before the unlock above. std::mutex is not
        // recursive, so it must be free before the cleanup calls the release methods.
        if (lock.owns_lock()) lock.unlock();
        returnTakenSlots(exampleType, taken);
        throw;
    }
}

// The split argument is unused because each release callback carries its own split and slot.
// Dropping the source resources is what sends the slots back.
void DeviceResidentFileNamedBatchSession::recycleBatch(ExampleType, Batch &&batch) {
    // After cancellation the check is skipped, so a batch of unexpected shape can still give up
    // its resources. Before it, a mismatch throws and the release below is not reached.
    if (!cancelled) validateReturnedBatch(batch);
    batch.releaseSourceResourcesExcept({});
    batch.strip();
}

// Applied both to a new batch before it is handed out and to one that comes back. A consumer must
// therefore return the batch with its original kinds of values: one that replaced a device
// reference with the materialised tensor is refused.
void DeviceResidentFileNamedBatchSession::validateReturnedBatch(const Batch &batch) const {
    const DeviceResidentNamedDataset &dataset = residentDataset();
    if (batch.getValues().size() != fieldSpecs.size() + raggedFieldNames.size())
        failDeviceResidentFileNamedBatchSessionBatches(
            "DeviceResidentFileNamedBatchSession returned batch has wrong field count.");
    for (const BatchFieldSpec &spec : fieldSpecs) {
        const std::string &name = spec.name;
        if (!batch.contains(name))
            failDeviceResidentFileNamedBatchSessionBatches(
                "DeviceResidentFileNamedBatchSession returned batch is missing field '" + name + "'.");
        // The slots return through these source references, so a field without one has lost its
        // link to its slot.
        if (batch.findSourceReference(name) == nullptr)
            failDeviceResidentFileNamedBatchSessionBatches("DeviceResidentFileNamedBatchSession returned field '" +
                                                           name + "' is missing its source-resource reference.");
        const TensorDescriptor expected(spec.dataType, residentBatchDimensions(spec.dimensions, getBatchSize()));
        if (compactResidentFieldNames.count(name) != 0) {
            if (!batch.isDeviceBatchReference(name))
                failDeviceResidentFileNamedBatchSessionBatches(
                    "DeviceResidentFileNamedBatchSession returned resident field '" + name +
                    "' is not a device reference.");
            const Vexa::DeviceBatchReference &reference = batch.getDeviceBatchReference(name);
            if (!reference.isInitialized() || reference.getBatchCapacity() != getBatchSize() ||
                !(reference.getOutputPlacement() == dataset.getPlacement()) || !(reference.getOutputDescriptor() == expected))
                failDeviceResidentFileNamedBatchSessionBatches(
                    "DeviceResidentFileNamedBatchSession returned resident field '" + name +
                    "' has the wrong reference metadata.");
        } else {
            if (!batch.isTensor(name))
                failDeviceResidentFileNamedBatchSessionBatches(
                    "DeviceResidentFileNamedBatchSession returned direct field '" + name + "' is not a tensor.");
            const Tensor &tensor = batch.getTensor(name);
            if (!tensor.isInitialized() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU ||
                !(tensor.getDescriptor() == expected))
                failDeviceResidentFileNamedBatchSessionBatches(
                    "DeviceResidentFileNamedBatchSession returned direct field '" + name +
                    "' has the wrong placement or descriptor.");
        }
    }
    for (const std::string &name : raggedFieldNames) {
        if (!batch.contains(name) || !batch.isRaggedTensor(name) || batch.findSourceReference(name) == nullptr)
            failDeviceResidentFileNamedBatchSessionBatches(
                "DeviceResidentFileNamedBatchSession returned ragged field '" + name +
                "' with the wrong value/source kind.");
        const RaggedTensor &ragged = batch.getRaggedTensor(name);
        const RaggedTensorDescriptor &descriptor =
            fieldRequirements.at(datasetDescription.schema.getField(name).id).raggedDescriptor.value();
        // The descriptor is put together again from the values and the row partition and compared
        // as a whole, so a change in either part is noticed. The initialised test comes first, as
        // the later terms read the tensor's parts.
        const bool matches = ragged.isInitialized() && ragged.getValues().getPlacement() == dataset.getPlacement() &&
                             RaggedTensorDescriptor(ragged.getValues().getDescriptor(),
                                                    ragged.getRowPartitionRuntime().getDescriptor()) == descriptor;
        if (!matches)
            failDeviceResidentFileNamedBatchSessionBatches(
                "DeviceResidentFileNamedBatchSession returned ragged field '" + name +
                "' with the wrong placement or descriptor.");
    }
}

// Returns markers behind everything enqueued so far on the upload and materialisation streams of
// each split that has examples, without waiting for them. Fields that consumers materialise on
// their own streams are not covered.
std::vector<Event> DeviceResidentFileNamedBatchSession::getSynchronizeEvents() const {
    std::vector<Event> events;
    for (const auto &[exampleType, runtime] : runtimes) {
        if (runtime == nullptr || runtime->numExamples() == 0) continue;
        std::lock_guard<std::mutex> lock(runtime->mutex);
        events.push_back(runtime->uploadStream.putEvent());
        events.push_back(runtime->materializationStream.putEvent());
    }
    return events;
}

}  // namespace VexaImplementation
