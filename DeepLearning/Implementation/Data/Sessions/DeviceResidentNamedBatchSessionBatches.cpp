// Producing a batch on the GPU from a free tensor set, taking sets back when their consumers are
// done, cancellation and destruction of the resident batch session; see
// DeviceResidentNamedBatchSession.h.
#include "DeepLearning/Implementation/Data/BatchCardinality.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedGatherKernel.h"
#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_runtime_api.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds batches by gathering rows of a GPU-resident dataset into a tensor set taken from a
// per-split ring. acquireBatch takes a free set, or waits for the consumer events of the oldest
// pending one, fills it through fillRowIndexTensor and gatherBatch, and attaches an owner callback
// that hands the set back through releaseBatchTensorSet. Sets released with outstanding events
// queue in pendingBatches, the others go straight to freeStorage. The runtime mutex guards both
// queues and the batch counter, while the cancelled flag ends waits and sends later releases to
// the reaper thread.
[[noreturn]] void failCancelled() { throw std::runtime_error("DeviceResidentNamedBatchSession has been cancelled."); }

// The first event that fails ends the loop, and its exception stays here so that the caller can go
// on to drop the set.
void synchronizeUntilFirstFailure(std::vector<Event> &events) {
    try {
        for (Event &event : events) event.synchronize();
    } catch (...) {
    }
}

// The releasing thread may be the CUDA host-function thread, where no event may be waited for: the
// wait and the drop of the set happen on the reaper thread.
void reapTensorSet(std::shared_ptr<DeviceResidentNamedBatchSession::SplitRuntime::BatchStorage> storage,
                   std::vector<Event> events) noexcept {
    // The function is noexcept and runs inside release callbacks, so an exception from building or
    // queueing the task must not leave it.
    try {
        runOnBatchReleaseReaper([storage = std::move(storage), events = std::move(events)]() mutable {
            synchronizeUntilFirstFailure(events);
            // The reset comes after the wait because this may be the last reference to tensors
            // that the GPU was still reading.
            storage.reset();
        });
    } catch (...) {
    }
}

}  // namespace

// Copies the host offsets into a one-dimensional CPU tensor with exactly one element per offset,
// in the dtype the device offsets use, so that gatherBatch can upload them with a plain
// asynchronous copy.
void stageRaggedOffsets(Tensor &staging, const std::vector<uint64_t> &hostOffsets) {
    VEXA_CHECK(staging.isInitialized());
    VEXA_CHECK(staging.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(staging.getDimensions().size() == 1);
    VEXA_CHECK(staging.getDimensions().front() == hostOffsets.size());
    if (staging.getDataType() == DataType::UINT32) {
        uint32_t *destination = staging.getMemPtr<uint32_t>();
        for (size_t i = 0; i < hostOffsets.size(); ++i) {
            // Narrowing must not wrap: 4294967295 still fits in UINT32, while 4294967296 would
            // become 0 and fails the check instead.
            VEXA_CHECK(hostOffsets[i] <= std::numeric_limits<uint32_t>::max());
            destination[i] = static_cast<uint32_t>(hostOffsets[i]);
        }
    } else if (staging.getDataType() == DataType::UINT64) {
        std::memcpy(staging.getMemPtr<void>(), hostOffsets.data(), hostOffsets.size() * sizeof(uint64_t));
    } else {
        throw std::runtime_error("Device-resident ragged offsets staging requires UINT32 or UINT64 dtype.");
    }
}

// Writes the source rows of the next batch to the front of rowIndicesHost. The count must lie
// between 1 and the batch size, and gatherBatch later uploads and reads only that many entries.
void DeviceResidentNamedBatchSession::fillRowIndexTensor(SplitRuntime &runtime, uint32_t validExampleCount) {
    VEXA_CHECK(runtime.numExamples() > 0);
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= getBatchSize());
    nextResidentSourceRows(runtime, runtime.rowIndicesHost.getMemPtr<uint64_t>(), validExampleCount,
                           lease->getNumExamples());
}

// Fills the set in two phases: ragged offsets are computed and checked on the host, then all GPU
// work is queued on the split's one stream, whose order lets each step rely on those before it.
// Needs the row indices already written by fillRowIndexTensor.
void DeviceResidentNamedBatchSession::gatherBatch(SplitRuntime &runtime, SplitRuntime::BatchStorage &storage,
                                                  uint32_t validExampleCount) {
    const DeviceResidentNamedDataset *dataset = lease.get();
    for (const auto &[id, requirement] : fieldRequirements) {
        if (!requirement.raggedDescriptor.has_value()) continue;
        const std::string name = fieldNameOf(id);
        const RowPartitionDescriptor &partition = requirement.raggedDescriptor->getRowPartition();
        // The capacity check runs before any GPU work is queued, so a batch with too many ragged
        // values fails while the stream is still untouched.
        std::vector<uint64_t> hostOffsets = dataset->validateSnapshotRaggedBatchCapacity(
            name, runtime.rowIndicesHost, validExampleCount, partition.getMaxTotalValues(), partition.getMaxValuesPerRow());
        storage.raggedTensors.at(name).getRowPartitionRuntime().setHostOffsets(hostOffsets);
        stageRaggedOffsets(storage.raggedOffsetStaging.at(name), hostOffsets);
    }
    Stream &stream = runtime.stream;
    // The error word is shared by every gather of this split, so it is cleared first; otherwise a
    // bad row in an earlier batch would also fail this one.
    if (cudaMemsetAsync(runtime.rowErrorWordDevice.getMemPtr<void>(), 0, sizeof(uint32_t), stream.getStream()) !=
        cudaSuccess)
        throw std::runtime_error("DeviceResidentNamedBatchSession could not clear its row error word.");
    // Only the valid rows are sent, at 8 bytes per index: 5 valid examples upload 40 bytes, and
    // the rest of the device tensor keeps its old content.
    runtime.rowIndicesHost.uploadSection(runtime.rowIndicesDevice, stream, 0, 0, uint64_t{validExampleCount} * 8);
    for (auto &[name, ragged] : storage.raggedTensors) {
        Tensor offsets = ragged.getRowPartitionRuntime().getOffsets();
        if (!offsets.isInitialized()) throw std::runtime_error("RowPartitionRuntime has no device offsets representation.");
        // The offsets have to reach the device before the ragged materialization queued below on
        // the same stream.
        offsets.copyFromAsync(storage.raggedOffsetStaging.at(name), stream);
    }
    for (const BatchTensorSpec &spec : denseSpecs)
        launchDeviceResidentNamedGatherKernel(dataset->tensor(spec.name), storage.tensors.at(spec.name),
                                              runtime.rowIndicesDevice, validExampleCount, stream,
                                              &runtime.rowErrorWordDevice);
    for (auto &[name, ragged] : storage.raggedTensors)
        dataset->enqueueSnapshotRaggedFieldMaterialization(name, runtime.rowIndicesDevice, validExampleCount, ragged, stream,
                                                           &runtime.rowErrorWordDevice);
    // Queued behind all the kernels, so the host copy holds what any of them wrote to the error
    // word.
    runtime.rowErrorWordHost.copyFromAsync(runtime.rowErrorWordDevice, stream);
    // The wait makes the error word readable and also lets the next batch overwrite the host row
    // indices and offset staging, which the queued copies read from.
    stream.synchronize();
    if (*runtime.rowErrorWordHost.getMemPtr<uint32_t>() != 0)
        throw std::runtime_error("DeviceResidentNamedBatchSession gathered rows outside the resident dataset.");
}

// Returns one batch and its number, blocking until a set is free or pending. The runtime mutex is
// held through the gather, so batches of one split are produced one at a time and in order.
Batch DeviceResidentNamedBatchSession::acquireBatch(ExampleType exampleType, uint64_t &batchNum) {
    if (cancelled) failCancelled();
    SplitRuntime &runtime = runtimeFor(exampleType);
    std::unique_lock<std::mutex> lock(runtime.mutex);
    if (runtime.numExamples() == 0)
        throw std::runtime_error("DeviceResidentNamedBatchSession cannot get a batch from an empty split.");
    // A pending set is enough to go on, because this thread can wait for its events itself; no
    // other thread moves pending sets to the free list.
    runtime.storageAvailable.wait(
        lock, [&] { return cancelled || !runtime.freeStorage.empty() || !runtime.pendingBatches.empty(); });
    if (cancelled) failCancelled();

    SplitRuntime::BatchStorage storage;
    if (!runtime.freeStorage.empty()) {
        storage = std::move(runtime.freeStorage.front());
        runtime.freeStorage.pop_front();
    } else {
        VEXA_CHECK(!runtime.pendingBatches.empty());
        SplitRuntime::PendingBatch pending = std::move(runtime.pendingBatches.front());
        runtime.pendingBatches.pop_front();
        // The wait for the GPU runs unlocked so that releases and cancel() can take the mutex
        // meanwhile. The set has already left the queue, so no other acquire can pick it.
        lock.unlock();
        try {
            for (Event &event : pending.events) event.synchronize();
        } catch (...) {
            // The GPU may still use the set: it goes back as it was, so the next acquire waits again
            // and the ring keeps every set.
            lock.lock();
            runtime.pendingBatches.push_front(std::move(pending));
            throw;
        }
        lock.lock();
        storage = std::move(pending.storage);
    }

    // From here a failure returns the set to the ring, so repeated failures never drain it.
    try {
        // Cancellation may have come while the mutex was released for the event wait, so the flag
        // is tested again before any work is queued.
        if (cancelled) failCancelled();
        batchNum = runtime.nextBatchNum;
        const uint32_t validExampleCount = static_cast<uint32_t>(
            getBatchTailMode() == BatchTailMode::LEGACY_WRAPPED
                ? fullBatchValidExampleCount(getBatchSize())
                : validExamplesForBatch(batchNum, runtime.numExamples(), getBatchSize()));
        // Batch numbers wrap at the epoch end: with 4 batches per epoch, number 3 is followed by
        // 0.
        runtime.nextBatchNum = (batchNum + 1) % runtime.batchesPerEpoch;
        fillRowIndexTensor(runtime, validExampleCount);
        gatherBatch(runtime, storage, validExampleCount);

        Batch batch;
        for (const auto &[name, tensor] : storage.tensors) batch.insert(name, tensor);
        for (const auto &[name, ragged] : storage.raggedTensors) batch.insert(name, ragged);
        if (validExampleCount < getBatchSize()) batch.setValidExampleCount(validExampleCount);
        validateReturnedBatch(batch);

        // The owner is registered for every field name, which is what recycleBatch later checks
        // through allFieldsHaveSourceReferences.
        std::set<std::string> names;
        for (const auto &[name, value] : batch.getValues()) names.insert(name);
        const std::shared_ptr<DeviceResidentNamedBatchSession> sharedSelf =
            std::dynamic_pointer_cast<DeviceResidentNamedBatchSession>(shared_from_this());
        VEXA_CHECK(sharedSelf != nullptr);
        // A weak reference keeps an outstanding batch from prolonging the session's life; if the
        // session is gone, the callback sends the set to the reaper.
        std::weak_ptr<DeviceResidentNamedBatchSession> weakSelf = sharedSelf;
        // The callback gets its own copy, leaving storage intact for the catch block below to put
        // back.
        auto sharedStorage = std::make_shared<SplitRuntime::BatchStorage>(storage);
        Vexa::BatchSourceOwner owner([weakSelf, exampleType, sharedStorage](std::vector<Event> events) mutable {
            std::shared_ptr<DeviceResidentNamedBatchSession> session = weakSelf.lock();
            if (session == nullptr) {
                reapTensorSet(std::move(sharedStorage), std::move(events));
                return;
            }
            session->releaseBatchTensorSet(exampleType, std::move(sharedStorage), std::move(events));
            // This may be the last reference, and the destructor waits for events: it must not run
            // on the releasing thread.
            runOnBatchReleaseReaper([session = std::move(session)]() mutable { session.reset(); });
        });
        batch.addSourceResource(std::move(names), std::move(owner));
        ++runtime.batchesGathered;
        return batch;
    } catch (...) {
        runtime.freeStorage.push_front(std::move(storage));
        runtime.storageAvailable.notify_one();
        throw;
    }
}

// Puts a set back into its split's ring, or hands it to the reaper when the session is cancelled
// or the split has no runtime. It never waits for an event, since it may run on the CUDA
// host-function thread.
void DeviceResidentNamedBatchSession::releaseBatchTensorSet(ExampleType exampleType,
                                                            std::shared_ptr<SplitRuntime::BatchStorage> storage,
                                                            std::vector<Event> events) noexcept {
    if (storage == nullptr) return;
    const auto found = runtimes.find(exampleType);
    if (found == runtimes.end() || found->second == nullptr || cancelled) {
        reapTensorSet(std::move(storage), std::move(events));
        return;
    }
    SplitRuntime &runtime = *found->second;
    try {
        {
            std::lock_guard<std::mutex> lock(runtime.mutex);
            // Set and events are copied, not moved, so that if the push throws, the catch block
            // still has both to give to the reaper.
            if (events.empty())
                runtime.freeStorage.push_back(*storage);
            else
                runtime.pendingBatches.push_back({*storage, events});
            ++runtime.batchesReturned;
        }
        runtime.storageAvailable.notify_one();
    } catch (...) {
        reapTensorSet(std::move(storage), std::move(events));
    }
}

// A batch with source owners goes back through their callbacks, which carry the events. One
// without them has its tensors collected field by field into a new set that is treated as free at
// once.
void DeviceResidentNamedBatchSession::recycleBatch(ExampleType exampleType, Batch &&batch) {
    if (batch.hasSourceResources()) {
        VEXA_CHECK(batch.allFieldsHaveSourceReferences());
        validateReturnedBatch(batch);
        batch.releaseSourceResourcesExcept({});
        batch.strip();
        return;
    }
    if (cancelled) return;
    SplitRuntime &runtime = runtimeFor(exampleType);
    validateReturnedBatch(batch);
    SplitRuntime::BatchStorage storage;
    for (const BatchTensorSpec &spec : denseSpecs) storage.tensors.emplace(spec.name, batch.getTensor(spec.name));
    for (const auto &[id, requirement] : fieldRequirements) {
        if (!requirement.raggedDescriptor.has_value()) continue;
        const std::string name = fieldNameOf(id);
        storage.raggedTensors.emplace(name, batch.getRaggedTensor(name));
        // The batch carries no staging tensors, so a rebuilt set needs new ones before gatherBatch
        // can look them up by name.
        storage.raggedOffsetStaging.emplace(name, allocateRaggedOffsetStaging(*requirement.raggedDescriptor));
    }
    {
        std::lock_guard<std::mutex> lock(runtime.mutex);
        runtime.freeStorage.push_back(std::move(storage));
        ++runtime.batchesReturned;
    }
    runtime.storageAvailable.notify_one();
}

void DeviceResidentNamedBatchSession::cancel() {
    if (cancelled.exchange(true)) return;
    for (auto &[exampleType, runtime] : runtimes) {
        // Taking the mutex before notifying closes the gap in which a waiter has tested the flag
        // but is not asleep yet and would miss the wake-up.
        std::lock_guard<std::mutex> lock(runtime->mutex);
        runtime->storageAvailable.notify_all();
    }
}

// Collects one event for the work queued so far on each non-empty split's stream, plus the
// consumer events of its pending sets.
std::vector<Event> DeviceResidentNamedBatchSession::getSynchronizeEvents() const {
    std::vector<Event> events;
    events.reserve(runtimes.size());
    for (const auto &[exampleType, runtime] : runtimes) {
        if (runtime->numExamples() == 0) continue;
        std::lock_guard<std::mutex> lock(runtime->mutex);
        events.push_back(runtime->stream.putEvent());
        for (const SplitRuntime::PendingBatch &pending : runtime->pendingBatches)
            events.insert(events.end(), pending.events.begin(), pending.events.end());
    }
    return events;
}

DeviceResidentNamedBatchSession::~DeviceResidentNamedBatchSession() {
    cancel();
    for (auto &[exampleType, runtime] : runtimes) {
        std::lock_guard<std::mutex> lock(runtime->mutex);
        try {
            // Pending sets may still be in use by their consumers on the GPU, so their events are
            // waited for before the members holding the tensors are destroyed.
            for (SplitRuntime::PendingBatch &pending : runtime->pendingBatches)
                for (Event &event : pending.events) event.synchronize();
        } catch (...) {
        }
    }
}

}  // namespace VexaImplementation
