// The background side of the batch assembler: the assembler thread that starts batches and
// publishes them in order, the load workers that read records into the batch buffers, and the
// capture of background failures.
#include "Utilities/Data/Assembly/IndexedBatchAssembler.h"
#include "Utilities/Data/Assembly/IndexedBatchAssemblerTiming.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>

using VexaImplementation::DataType;
using VexaImplementation::RaggedTensor;
using VexaImplementation::RowPartitionRuntime;
using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;
using namespace IndexedBatchAssemblerTiming;

namespace {

// A plain function rather than a macro, so the condition is evaluated on each call. That matters
// because some callers pass conditions with side effects, such as the emplace into pendingBatches
// in startNextBatch or the markBatchLoaded call in markAvailableCompletedBatches.
void checkIndexedBatchAssemblerLoading(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, "Utilities/Data/Assembly/IndexedBatchAssembler", __LINE__,
                                                        function);
}

// Stores one offset in the element type the partition asks for; index counts elements, not bytes.
// A UINT32 value is range-checked before the cast because 4294967296 would otherwise wrap to 0 and
// make the row boundaries run backwards. Dtypes other than UINT32 and UINT64 throw.
void writeRaggedOffset(void *offsets, DataType dataType, uint64_t index, uint64_t value) {
    checkIndexedBatchAssemblerLoading(offsets != nullptr, "offsets != nullptr", "writeRaggedOffset");
    if (dataType == DataType::UINT32) {
        if (value >= 4294967296ull)
            throw std::runtime_error("IndexedBatchAssembler ragged UINT32 offset is outside uint32_t range.");
        static_cast<uint32_t *>(offsets)[index] = uint32_t(value);
    } else if (dataType == DataType::UINT64) {
        static_cast<uint64_t *>(offsets)[index] = value;
    } else {
        throw std::runtime_error("IndexedBatchAssembler ragged offsets dtype must be UINT32 or UINT64.");
    }
}

// Adds two counts and throws instead of wrapping, so that a later bound check never compares a
// wrapped total. The label is turned into a string only on failure, which keeps the call cheap
// inside the per-row loops of materializeRaggedBatch.
uint64_t checkedSum(uint64_t a, uint64_t b, const char *label) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::runtime_error(std::string(label) + " overflows uint64_t.");
    return sum;
}

// The multiplying twin of checkedSum, used to turn a value count into a byte offset before it is
// added to a destination pointer.
uint64_t checkedProduct(uint64_t a, uint64_t b, const char *label) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(std::string(label) + " overflows uint64_t.");
    return product;
}

}  // namespace

// Thread entry that lets no exception escape, since one leaving a thread function would terminate
// the process. An unexpected return of the main loop is turned into an exception here and takes
// the same path as a real failure.
void IndexedBatchAssembler::batchAssemblerThread() {
    try {
        batchAssemblerThreadMain();
        // The loop ends on its own only when its queues were closed; anything else would leave the
        // consumer waiting for batches that never come.
        if (!closing.load())
            throw std::runtime_error("IndexedBatchAssembler assembler thread stopped unexpectedly.");
    } catch (...) {
        // If a load worker's failure closed the queues and so ended this loop, that failure was
        // already stored and stays the one reported, because recordWorkerException keeps the first
        // exception only.
        recordWorkerException(std::current_exception());
    }
}

// Note [Reading ahead within a budget]
// The assembler keeps up to its queue depth of batches loaded or loading, and an endless stream
// means that it starts the next one whenever a buffer comes back. A run that knows how many batches
// it will take of the split (a fit: its epochs' batches) would otherwise end with a queue depth of
// batches it never takes still being read, and closing the session waits for the reads already
// started: at batch 4096 of 784 floats that is 12.8 MB a batch, some 4-6 ms of a one-epoch fit.
// So a session may be given a budget: the assembler starts no batch past it until a consumer asks
// for one. A consumer that asks for more than the budget still gets its batches, each loaded once
// it is asked for, so a budget that is too small costs speed, never a batch. Past its first depth of
// batches the assembler starts one only when a buffer has come back, and checks the budget then, so
// a budget given before the first lease holds exactly; batches started before it are not recalled.

void IndexedBatchAssembler::limitReadAhead(uint64_t batches) {
    {
        // The budget changes under the mutex that the waiting assembler holds while it tests its
        // condition. Without it the change could fall between the test and the sleep, and the
        // notification would be lost.
        std::lock_guard<std::mutex> lock(readAheadMutex);
        readAheadBudget = batches;
    }
    readAheadChanged.notify_all();
}

// Ordinals count started batches across epochs, so the budget covers the whole run and not one
// epoch. With a budget of 10, ordinal 9 may start at once, while ordinal 10 has to wait until
// batchesAskedFor reaches 11.
bool IndexedBatchAssembler::mayStartBatch(uint64_t batchOrdinal) {
    std::lock_guard<std::mutex> lock(readAheadMutex);
    return batchOrdinal < readAheadBudget || batchOrdinal < batchesAskedFor;
}

// Sleeps until the next batch is allowed and each buffer queue has room, or until the assembler
// closes. True sends the main loop round again, where it repeats the checks before starting; false
// ends the thread.
bool IndexedBatchAssembler::waitUntilBatchMayStart() {
    std::unique_lock<std::mutex> lock(readAheadMutex);
    readAheadChanged.wait(lock, [this] {
        // The budget test of mayStartBatch is written out here because the lock is already held:
        // calling that method would lock the same non-recursive mutex twice. Whatever can turn
        // this condition true has to notify readAheadChanged, or the thread sleeps on.
        return closing.load() || ((nextBatchOrdinal < readAheadBudget || nextBatchOrdinal < batchesAskedFor) &&
                                  canStartNextBatchWithoutBlocking());
    });
    return !closing.load();
}

// Each pass takes the first step that applies: start a batch, publish finished ones, wait for a
// load to finish, or wait for permission to start. Starting comes first to keep the load workers
// supplied, and the thread blocks only when neither starting nor publishing got anywhere.
void IndexedBatchAssembler::batchAssemblerThreadMain() {
    while (true) {
        uint64_t pending;
        {
            std::lock_guard<std::mutex> lock(pendingBatchesMutex);
            pending = pendingBatches.size();
        }
        // Batches started but not yet published are capped at batchQueueDepth. The buffer check
        // comes before startNextBatch because a wait for a buffer inside it would keep this thread
        // from publishing batches that are already loaded.
        if (pending < batchQueueDepth && canStartNextBatchWithoutBlocking() && mayStartBatch(nextBatchOrdinal)) {
            if (!startNextBatch())
                return;
            publishCompletedBatches();
            continue;
        }
        if (publishCompletedBatches())
            continue;
        {
            // The size is read again because publishCompletedBatches removes a batch from the map
            // before handing it over, so the count may have dropped even when it returned false.
            std::lock_guard<std::mutex> lock(pendingBatchesMutex);
            pending = pendingBatches.size();
        }
        if (pending > 0) {
            if (!waitForCompletedBatch())
                return;
            continue;
        }
        // Nothing is loading: wait for a buffer to come back, the budget to grow or a consumer to
        // ask, and decide only then, so that the budget a run sets before its first lease holds.
        if (!waitUntilBatchMayStart())
            return;
    }
}

// A batch takes one buffer from each of these queues, so a single full queue is enough to hold it
// back.
bool IndexedBatchAssembler::canStartNextBatchWithoutBlocking() {
    for (auto *queues : {&batchTensorQueues, &raggedValuesQueues, &raggedOffsetsQueues})
        for (auto &[name, queue] : *queues)
            if (queue->isFull())
                return false;
    return true;
}

// Sets up one batch in a fixed order: number it, take its buffers, choose its examples, register
// it as pending, then queue its load work. Returns false only when a queue was closed on the way,
// which ends the assembler thread; broken bindings throw instead.
bool IndexedBatchAssembler::startNextBatch() {
    counters.startBatchCalls += 1;
    auto state = std::make_shared<IndexedBatchState>();
    // Two numbers identify a batch. The ordinal keeps rising and fixes the publishing order and
    // the budget; batchNum is the position in the epoch and wraps. With 3 batches per epoch,
    // batchNum 2 is followed by 0 while the ordinal simply goes up by one.
    state->batchOrdinal = nextBatchOrdinal++;
    state->batchNum = nextBatchToStart;
    state->validExampleCount = validRowsOfBatch(state->batchNum);
    state->expectedRecords = state->validExampleCount;
    state->expectedLoadChunks = 1;
    // These arrays are indexed by the reader's ordinals, not by layout position, and start out
    // null so that the checks below can tell a missing binding from a double one.
    state->tensorBasePointers.assign(reader->getTensorCount(), nullptr);
    state->windowedTensorBasePointers.assign(reader->getWindowedTensorCount(), nullptr);
    state->windowedMaskBasePointers.assign(reader->getWindowedTensorCount(), nullptr);
    // One reference per batch slot, sized up front. The reader receives raw pointers into these
    // vectors through raggedReferenceBasePointers, so they must not be resized while the batch is
    // loading.
    state->raggedReferences.assign(reader->getRaggedTensorCount(), std::vector<IndexedRaggedTensorReference>(batchSize));
    for (auto &references : state->raggedReferences)
        state->raggedReferenceBasePointers.push_back(references.data());
    state->globalExampleIndices.reserve(state->expectedRecords);
    state->createdAt = std::chrono::steady_clock::now();
    nextBatchToStart = (nextBatchToStart + 1) % numBatchesPerEpoch;

    const Clock::time_point acquireStart = diagnosticNow();
    // Returns false once the queue is closed. The result goes into open, which leaves the current
    // loop and also keeps the following acquisition loops from running.
    auto take = [&](const std::string &name, Tensor &buffer) { return batchTensorQueues.at(name)->getBufferToLoad(buffer); };
    bool open = true;
    for (size_t i = 0; open && i < layout.tensors().size(); ++i) {
        const auto &tensor = layout.tensors()[i];
        Tensor buffer;
        if (!(open = take(tensor.name, buffer)))
            break;
        const uint64_t ordinal = readerTensorOrdinals[i];
        checkIndexedBatchAssemblerLoading(ordinal < state->tensorBasePointers.size(),
                                          "readerOrdinal < batchState->tensorBasePointers.size()", "startNextBatch");
        // A slot that is already filled means two layout tensors map to the same reader ordinal;
        // the second would silently replace the first buffer as the load target.
        checkIndexedBatchAssemblerLoading(state->tensorBasePointers.at(ordinal) == nullptr,
                                          "batchState->tensorBasePointers.at(readerOrdinal) == nullptr",
                                          "startNextBatch");
        state->tensorBasePointers[ordinal] = static_cast<uint8_t *>(buffer.getMemPtr<void>());
        state->tensors.emplace(tensor.name, buffer);
    }
    for (size_t i = 0; open && i < layout.windowedTensors().size(); ++i) {
        const auto &windowed = layout.windowedTensors()[i];
        Tensor buffer;
        if (!(open = take(windowed.name, buffer)))
            break;
        const uint64_t ordinal = readerWindowedTensorOrdinals[i];
        checkIndexedBatchAssemblerLoading(ordinal < state->windowedTensorBasePointers.size(),
                                          "readerOrdinal < batchState->windowedTensorBasePointers.size()",
                                          "startNextBatch");
        checkIndexedBatchAssemblerLoading(state->windowedTensorBasePointers.at(ordinal) == nullptr,
                                          "batchState->windowedTensorBasePointers.at(readerOrdinal) == nullptr",
                                          "startNextBatch");
        state->windowedTensorBasePointers[ordinal] = static_cast<uint8_t *>(buffer.getMemPtr<void>());
        state->tensors.emplace(windowed.name, buffer);
        // The mask is optional. Without a mask name the pointer for this ordinal stays null, which
        // is why the completeness check further down looks at the mask only where the layout names
        // one.
        if (windowed.mask_name.has_value()) {
            Tensor mask;
            if (!(open = take(*windowed.mask_name, mask)))
                break;
            checkIndexedBatchAssemblerLoading(state->windowedMaskBasePointers.at(ordinal) == nullptr,
                                              "batchState->windowedMaskBasePointers.at(readerOrdinal) == nullptr",
                                              "startNextBatch");
            state->windowedMaskBasePointers[ordinal] = static_cast<uint8_t *>(mask.getMemPtr<void>());
            state->tensors.emplace(*windowed.mask_name, mask);
        }
    }
    for (auto it = raggedTensorDescriptors.begin(); open && it != raggedTensorDescriptors.end(); ++it) {
        Tensor values, offsets;
        if (!(open = raggedValuesQueues.at(it->first)->getBufferToLoad(values)))
            break;
        if (!(open = raggedOffsetsQueues.at(it->first)->getBufferToLoad(offsets)))
            break;
        // The buffers must match the descriptor exactly, since the row limits and the offset dtype
        // used in materializeRaggedBatch are taken from it and not from the buffers.
        checkIndexedBatchAssemblerLoading(values.getDescriptor() == it->second.getValuesDescriptor(),
                                          "values.getDescriptor() == descriptor.getValuesDescriptor()",
                                          "startNextBatch");
        checkIndexedBatchAssemblerLoading(
            offsets.getDescriptor() == it->second.getRowPartition().getOffsetsDescriptor(),
            "offsets.getDescriptor() == descriptor.getOffsetsDescriptor()", "startNextBatch");
        state->raggedTensors.emplace(it->first, RaggedTensor(values, RowPartitionRuntime(offsets, it->second.getRowPartition())));
    }
    if (!open) {
        counters.startBatchTensorAcquireNs += diagnosticElapsedNanoseconds(acquireStart);
        return false;
    }
    // Load workers write straight through these pointers, so an unbound ordinal has to stop the
    // batch here, before any work is queued for it.
    for (uint8_t *pointer : state->tensorBasePointers)
        if (pointer == nullptr)
            throw std::runtime_error("IndexedBatchAssembler failed to bind every reader tensor ordinal to a batch tensor.");
    for (size_t i = 0; i < layout.windowedTensors().size(); ++i) {
        const uint64_t ordinal = readerWindowedTensorOrdinals[i];
        if (state->windowedTensorBasePointers[ordinal] == nullptr)
            throw std::runtime_error(
                "IndexedBatchAssembler failed to bind every reader windowed tensor ordinal to a batch tensor.");
        if (layout.windowedTensors()[i].mask_name.has_value() && state->windowedMaskBasePointers[ordinal] == nullptr)
            throw std::runtime_error(
                "IndexedBatchAssembler failed to bind every reader windowed mask ordinal to a batch tensor.");
    }
    counters.startBatchTensorAcquireNs += diagnosticElapsedNanoseconds(acquireStart);

    const Clock::time_point planStart = diagnosticNow();
    // Examples are chosen on this single thread, in batch order and before a worker sees the
    // batch. Which worker finishes first therefore has no influence on which examples a batch
    // holds or on their slots.
    for (uint32_t row = 0; row < state->validExampleCount; ++row)
        state->globalExampleIndices.push_back(indices->at(nextLogicalSplitPosition()));
    checkIndexedBatchAssemblerLoading(!state->globalExampleIndices.empty(), "!batchState->globalExampleIndices.empty()",
                                      "startNextBatch");
    checkIndexedBatchAssemblerLoading(state->globalExampleIndices.size() == state->expectedRecords,
                                      "batchState->globalExampleIndices.size() == batchState->expectedRecords",
                                      "startNextBatch");
    counters.startBatchPlanningNs += diagnosticElapsedNanoseconds(planStart);
    counters.recordsRequested += state->globalExampleIndices.size();
    counters.logicalBytesRequested += state->globalExampleIndices.size() * recordSizeBytes;
    {
        // The batch must be in the map before its work is queued. The work items carry only a raw
        // pointer, so the map's shared_ptr keeps the state alive after this method returns, and a
        // completion is looked up here by ordinal.
        std::lock_guard<std::mutex> lock(pendingBatchesMutex);
        checkIndexedBatchAssemblerLoading(pendingBatches.emplace(state->batchOrdinal, state).second, "inserted",
                                          "startNextBatch");
    }
    // Note [A large batch loads in chunks]
    // One load worker reads a batch's records at a few GB/s, so a batch of 4096 examples of 784 floats
    // (12.8 MB) takes some 4 ms, and the first batch of a run, which nothing overlaps, costs a fit all
    // of it. A batch of more than `leastChunkBytes` per part is cut into as many parts of consecutive
    // slots as there are load workers, each its own work item, and is complete when its last part is.
    // Ragged values are packed once per batch after the reads, so a batch with ragged tensors stays
    // one item.
    constexpr uint64_t leastChunkBytes = uint64_t(2) << 20;
    const uint64_t records = state->expectedRecords;
    // 4096 records of 3136 bytes are 12845056 bytes, which holds 6 whole units of 2 MiB; with 4
    // workers that is capped to 4 chunks of 1024 slots. A batch below 2 MiB divides to 0 and is
    // raised to 1. The cap by records keeps each chunk non-empty, and std::clamp needs that upper
    // limit to be at least 1.
    if (raggedTensorDescriptors.empty())
        state->expectedLoadChunks =
            std::clamp<uint64_t>(records * recordSizeBytes / leastChunkBytes, 1, std::min(loadWorkerCount, records));
    const uint64_t chunks = state->expectedLoadChunks;
    // Multiplying before dividing makes neighbouring chunks meet exactly and spreads the
    // remainder: 10 records in 3 chunks give slots 0-3, 3-6 and 6-10, each end exclusive. The
    // chunk count is fixed before the first push because workers compare against it.
    for (uint64_t chunk = 0; chunk < chunks; ++chunk)
        if (!pushLoadWorkWithDrain(
                {state.get(), state->batchOrdinal, records * chunk / chunks, records * (chunk + 1) / chunks}))
            return false;
    return true;
}

// Queues one work item without ever blocking on the full work queue. While it waits for room it
// goes on taking completions and publishing, so workers that wait to hand over a completion can
// move on and free space. Returns false once the work queue is closed.
bool IndexedBatchAssembler::pushLoadWorkWithDrain(const IndexedBatchLoadWork &work) {
    checkIndexedBatchAssemblerLoading(work.batchState != nullptr, "work.batchState != nullptr",
                                      "pushLoadWorkWithDrain");
    checkIndexedBatchAssemblerLoading(work.slotBegin < work.slotEnd, "work.slotBegin < work.slotEnd",
                                      "pushLoadWorkWithDrain");
    const Clock::time_point start = diagnosticNow();
    while (true) {
        if (loadWorkQueue.tryPush(work)) {
            counters.pushLoadWorkWaitNs += diagnosticElapsedNanoseconds(start);
            return true;
        }
        if (!loadWorkQueue.isOpen()) {
            counters.pushLoadWorkWaitNs += diagnosticElapsedNanoseconds(start);
            return false;
        }
        // Yields only when there was nothing to publish; after a publish it retries at once.
        if (!publishCompletedBatches())
            sched_yield();
    }
}

// Flags the batch as loaded but leaves it in the map, since an earlier ordinal may still be
// loading. Returns false for an ordinal that is not pending; both callers treat that as an error.
bool IndexedBatchAssembler::markBatchLoaded(uint64_t batchOrdinal) {
    std::lock_guard<std::mutex> lock(pendingBatchesMutex);
    const auto found = pendingBatches.find(batchOrdinal);
    if (found == pendingBatches.end())
        return false;
    checkIndexedBatchAssemblerLoading(found->second != nullptr, "batchIt->second != nullptr", "markBatchLoaded");
    found->second->loaded = true;
    found->second->loadedAt = std::chrono::steady_clock::now();
    return true;
}

// Takes the completions that are there right now and never waits for more, which lets
// publishCompletedBatches run from the retry loop of pushLoadWorkWithDrain.
void IndexedBatchAssembler::markAvailableCompletedBatches() {
    IndexedCompletedBatch completed;
    while (completedBatchQueue.tryPop(completed))
        checkIndexedBatchAssemblerLoading(markBatchLoaded(completed.batchOrdinal),
                                          "markBatchLoaded(completed.batchOrdinal)", "markAvailableCompletedBatches");
}

// Blocks until a load worker reports a batch. The main loop calls it only while at least one batch
// is pending, as otherwise no completion would be due. Returns false when the completion queue was
// closed.
bool IndexedBatchAssembler::waitForCompletedBatch() {
    counters.waitCompletedCalls += 1;
    const Clock::time_point start = diagnosticNow();
    IndexedCompletedBatch completed;
    const bool popped = completedBatchQueue.pop(completed);
    counters.waitCompletedNs += diagnosticElapsedNanoseconds(start);
    if (!popped)
        return false;
    // A completion for no pending batch would end the thread and leave the consumer waiting forever.
    if (!markBatchLoaded(completed.batchOrdinal))
        throw std::runtime_error("IndexedBatchAssembler received a completion for no pending batch.");
    publishCompletedBatches();
    return true;
}

// Hands loaded batches to the consumer strictly by ordinal. If ordinal 6 finishes before 5, it
// stays in the map until 5 is loaded, and then one call publishes both. Returns true if at least
// one batch went out.
bool IndexedBatchAssembler::publishCompletedBatches() {
    const Clock::time_point start = diagnosticNow();
    counters.publishCalls += 1;
    markAvailableCompletedBatches();
    bool published = false;
    while (true) {
        std::shared_ptr<IndexedBatchState> state;
        {
            std::lock_guard<std::mutex> lock(pendingBatchesMutex);
            const auto found = pendingBatches.find(nextOrdinalToPublish);
            // Stops at the first gap: the next ordinal has not been started or is still loading. A
            // null entry is let through so that the check below reports it instead of the loop
            // treating it as unfinished.
            if (found == pendingBatches.end() || (found->second != nullptr && !found->second->loaded))
                break;
            checkIndexedBatchAssemblerLoading(found->second != nullptr, "batchState != nullptr",
                                              "publishCompletedBatches");
            state = found->second;
            pendingBatches.erase(found);
        }
        bool open = true;
        // All tensor buffers are released to their queues before the ready entry is pushed, so a
        // consumer that sees the entry finds its tensors already marked as loaded. Once one queue
        // is closed, open stays false and the remaining hand-overs are skipped.
        for (auto &[name, queue] : batchTensorQueues)
            open = open && queue->bufferLoaded(state->tensors.at(name));
        for (auto &[name, ragged] : state->raggedTensors) {
            open = open && raggedValuesQueues.at(name)->bufferLoaded(ragged.getValues());
            open = open && raggedOffsetsQueues.at(name)->bufferLoaded(ragged.getRowPartitionRuntime().getOffsets());
        }
        // On a closed queue the batch has already left the map and is dropped;
        // nextOrdinalToPublish does not advance, so no later batch is published after it.
        if (!open || !readyBatchQueue.push(IndexedReadyBatch{state->batchNum, state->validExampleCount}))
            break;
        const uint64_t assembled = ++counters.batchesAssembled;
        ++nextOrdinalToPublish;
        published = true;
        // Reports the first three batches and then one in each statsLoggingEvery() batches; with
        // an interval of 100 that is 1, 2, 3, 100, 200 and so on.
        if (assembled <= 3 || assembled % statsLoggingEvery() == 0)
            emitStatsIfEnabled("assembled_batch", state->batchNum);
    }
    counters.publishNs += diagnosticElapsedNanoseconds(start);
    return published;
}

// Runs one worker with a reader session of its own. The session is declared outside the try block
// so that the handler can still finish its reads when the main loop throws.
void IndexedBatchAssembler::loadWorkerThread(uint64_t) {
    std::unique_ptr<IndexedDatasetReader::Session> session;
    try {
        session = reader->createSession(readerQueueDepth);
        loadWorkerThreadMain(*session);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Reads still in flight write into batch buffers that close() releases: finish them (and
        // close the session's files) before the failure lets the other threads tear down.
        if (session != nullptr) {
            // An error while draining is swallowed because the failure that led here was captured
            // above and is the one to report.
            try {
                session->drain();
            } catch (...) {
            }
            session.reset();
        }
        recordWorkerException(failure);
    }
}

// Handles one work item at a time: check it, read its slots, wait for the reads, pack ragged
// values, count the chunk. The order matters, because a chunk may count as done only when its
// bytes are in the batch buffers.
void IndexedBatchAssembler::loadWorkerThreadMain(IndexedDatasetReader::Session &session) {
    while (true) {
        Clock::time_point start = diagnosticNow();
        IndexedBatchLoadWork work;
        const bool popped = loadWorkQueue.pop(work);
        counters.loadWorkPopWaitNs += diagnosticElapsedNanoseconds(start);
        counters.loadWorkPopCalls += 1;
        // The pop fails once the queue is closed, which is the normal way for a worker to end.
        if (!popped) {
            session.drain();
            mergeSessionStats(session);
            return;
        }
        const Clock::time_point active = diagnosticNow();
        IndexedBatchState *state = work.batchState;
        checkIndexedBatchAssemblerLoading(state != nullptr, "work.batchState != nullptr", "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(work.batchOrdinal == state->batchOrdinal,
                                          "work.batchOrdinal == work.batchState->batchOrdinal", "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(work.slotBegin < work.slotEnd, "work.slotBegin < work.slotEnd",
                                          "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(work.slotEnd <= state->expectedRecords,
                                          "work.slotEnd <= work.batchState->expectedRecords", "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(
            state->globalExampleIndices.size() == state->expectedRecords,
            "work.batchState->globalExampleIndices.size() == work.batchState->expectedRecords", "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(state->tensorBasePointers.size() == reader->getTensorCount(),
                                          "work.batchState->tensorBasePointers.size() == reader->getTensorCount()",
                                          "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(
            state->windowedTensorBasePointers.size() == reader->getWindowedTensorCount(),
            "work.batchState->windowedTensorBasePointers.size() == reader->getWindowedTensorCount()",
            "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(
            state->windowedMaskBasePointers.size() == reader->getWindowedTensorCount(),
            "work.batchState->windowedMaskBasePointers.size() == reader->getWindowedTensorCount()",
            "loadWorkerThreadMain");
        checkIndexedBatchAssemblerLoading(
            state->raggedReferenceBasePointers.size() == reader->getRaggedTensorCount(),
            "work.batchState->raggedReferenceBasePointers.size() == reader->getRaggedTensorCount()",
            "loadWorkerThreadMain");
        start = diagnosticNow();
        // A closing assembler delivers no batch any more, so the rest of this one is not read: the
        // close that joins this worker waits for the reads already started only.
        bool abandoned = false;
        // Chunks of one batch cover separate slot ranges, so several workers can fill the same
        // buffers without a lock between them.
        for (uint64_t slot = work.slotBegin; slot < work.slotEnd && !abandoned; ++slot) {
            session.loadExampleInto(state->globalExampleIndices[slot], slot, state->tensorBasePointers,
                                    state->windowedTensorBasePointers, state->windowedMaskBasePointers,
                                    state->raggedReferenceBasePointers);
            // Relaxed order is enough because the flag only cuts work short and no other data is
            // read on the strength of it. It is tested after each example, so a close is noticed
            // within one record.
            abandoned = closing.load(std::memory_order_relaxed);
        }
        counters.loadWorkerSubmitNs += diagnosticElapsedNanoseconds(start);
        start = diagnosticNow();
        // Also needed after an abandoned chunk: reads already started still write into the batch
        // buffers. For a complete chunk it makes sure that the bytes and the ragged references
        // have arrived before materializeRaggedBatch uses them.
        session.drain();
        counters.loadWorkerDrainNs += diagnosticElapsedNanoseconds(start);
        mergeSessionStats(session);
        // Leaves without counting the chunk, so a partly read batch can never reach its expected
        // count and be published.
        if (abandoned)
            return;
        materializeRaggedBatch(session, *state);
        if (beforeBatchCompletesForTesting)
            beforeBatchCompletesForTesting(work.batchOrdinal);
        start = diagnosticNow();
        const uint64_t completed = ++state->completedChunks;
        checkIndexedBatchAssemblerLoading(completed <= state->expectedLoadChunks,
                                          "completedChunks <= work.batchState->expectedLoadChunks",
                                          "loadWorkerThreadMain");
        // Only the chunk that brings the count to expectedLoadChunks sends the completion: with 4
        // chunks, counts 1 to 3 send nothing and 4 does. The other chunks count as pushed, so
        // their workers carry on with the next item.
        const bool pushed = completed != state->expectedLoadChunks ||
                            completedBatchQueue.push(IndexedCompletedBatch{work.batchOrdinal});
        counters.loadWorkerCompletePushWaitNs += diagnosticElapsedNanoseconds(start);
        // Counts work items, so a batch cut into 4 chunks adds 4.
        counters.loadWorkerBatches += 1;
        counters.loadWorkerActiveNs += diagnosticElapsedNanoseconds(active);
        if (!pushed)
            return;
    }
}

// Packs the variable-length rows of one batch in two passes for each ragged tensor: the first
// checks the references and writes the row offsets, the second reads the values into one dense
// block. It looks at the rows of the whole batch, so it relies on startNextBatch keeping ragged
// batches in a single chunk.
void IndexedBatchAssembler::materializeRaggedBatch(IndexedDatasetReader::Session &session,
                                                   IndexedBatchState &batchState) const {
    if (raggedTensorDescriptors.empty())
        return;
    checkIndexedBatchAssemblerLoading(batchState.raggedReferences.size() == reader->getRaggedTensorCount(),
                                      "batchState.raggedReferences.size() == reader->getRaggedTensorCount()",
                                      "materializeRaggedBatch");
    checkIndexedBatchAssemblerLoading(batchState.raggedTensors.size() == raggedTensorDescriptors.size(),
                                      "batchState.raggedTensors.size() == raggedTensorDescriptors.size()",
                                      "materializeRaggedBatch");
    // Rows from here up to batchSize carry no values of their own. With legacyWrappedTail all
    // batchSize rows are treated as real.
    const uint64_t logicalRows = legacyWrappedTail ? batchSize : batchState.validExampleCount;
    checkIndexedBatchAssemblerLoading(logicalRows <= batchSize, "logicalRows <= batchSize", "materializeRaggedBatch");
    for (size_t i = 0; i < layout.raggedTensors().size(); ++i) {
        const DatasetLayout::RaggedTensorSpec &spec = layout.raggedTensors()[i];
        // A ragged field of the layout without a descriptor has no buffers in this batch and is
        // passed over.
        if (raggedTensorDescriptors.count(spec.name) == 0)
            continue;
        const uint64_t ordinal = readerRaggedTensorOrdinals[i];
        const auto raggedIt = batchState.raggedTensors.find(spec.name);
        checkIndexedBatchAssemblerLoading(raggedIt != batchState.raggedTensors.end(),
                                          "raggedIt != batchState.raggedTensors.end()", "materializeRaggedBatch");
        const Tensor &values = raggedIt->second.getValues();
        const Tensor &offsetsTensor = raggedIt->second.getRowPartitionRuntime().getOffsets();
        checkIndexedBatchAssemblerLoading(values.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU,
                                          "values.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU",
                                          "materializeRaggedBatch");
        checkIndexedBatchAssemblerLoading(
            offsetsTensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU,
            "offsets.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU", "materializeRaggedBatch");
        const std::vector<IndexedRaggedTensorReference> &references = batchState.raggedReferences[ordinal];
        checkIndexedBatchAssemblerLoading(references.size() == batchSize, "references.size() == batchSize",
                                          "materializeRaggedBatch");
        const uint64_t stored = spec.storedValueCount();
        const auto &partition = raggedIt->second.getRowPartitionRuntime().getDescriptor();
        const uint64_t maxTotal = partition.getMaxTotalValues();
        const uint64_t maxPerRow = partition.getMaxValuesPerRow();
        const DataType offsetsType = partition.getOffsetsDataType();
        void *offsets = const_cast<Tensor &>(offsetsTensor).getMemPtr<void>();
        // A 64-bit copy of the offsets, kept whatever dtype the tensor uses. It has batchSize + 1
        // entries because row r spans the values from offset r up to offset r + 1.
        std::vector<uint64_t> hostOffsets(batchSize + 1, 0);
        writeRaggedOffset(offsets, offsetsType, 0, 0);
        uint64_t active = 0;
        for (uint64_t r = 0; r < logicalRows; ++r) {
            const uint64_t start = references[r].startValue, count = references[r].valueCount;
            // Written as a subtraction because start + count could wrap. With 10 stored values, a
            // row that starts at 8 may hold 2 values; a count of 3 exceeds 10 - 8 and throws.
            if (start > stored || count > stored - start)
                throw std::runtime_error("IndexedBatchAssembler ragged field '" + spec.name + "' row " + std::to_string(r) +
                                         " references values outside the sidecar.");
            // A maxValuesPerRow of 0 means there is no limit per row; the total limit below
            // applies in any case.
            if (maxPerRow != 0 && count > maxPerRow)
                throw std::runtime_error("IndexedBatchAssembler ragged field '" + spec.name + "' row " + std::to_string(r) +
                                         " has length " + std::to_string(count) + ", exceeding maxValuesPerRow=" +
                                         std::to_string(maxPerRow) + ".");
            active = checkedSum(active, count, "IndexedBatchAssembler ragged active value count");
            // Tested before the offset is written and before any value is read, so the second pass
            // cannot run past the maximum the values buffer is described with.
            if (active > maxTotal)
                throw std::runtime_error("IndexedBatchAssembler ragged field '" + spec.name + "' requires " +
                                         std::to_string(active) + " active values at row " + std::to_string(r) +
                                         ", exceeding maxTotalValues=" + std::to_string(maxTotal) + ".");
            hostOffsets[r + 1] = active;
            writeRaggedOffset(offsets, offsetsType, r + 1, active);
        }
        // Unused rows repeat the last offset and so have length zero, which keeps the partition at
        // batchSize rows. Lengths 3, 0 and 2 in a batch of 4 give the offsets 0, 3, 3, 5, 5.
        for (uint64_t r = logicalRows; r < batchSize; ++r) {
            hostOffsets[r + 1] = active;
            writeRaggedOffset(offsets, offsetsType, r + 1, active);
        }

        const uint64_t valueBytes = expectedOptionalShapeNumBytes(spec.value_shape, spec.data_type, spec.name);
        uint8_t *destination = static_cast<uint8_t *>(const_cast<Tensor &>(values).getMemPtr<void>());
        uint64_t dest = 0;
        uint64_t r = 0;
        // Joins rows whose values lie next to each other in the source into one read. For (start,
        // count) pairs (10, 3), (0, 0), (13, 2), (40, 1) it reads 5 values from 10 to position 0,
        // then 1 value from 40 to position 5.
        while (r < logicalRows) {
            if (references[r].valueCount == 0) {
                ++r;
                continue;
            }
            const uint64_t runStart = references[r].startValue;
            uint64_t length = references[r].valueCount;
            uint64_t end = checkedSum(dest, length, "IndexedBatchAssembler ragged destination value count");
            ++r;
            while (r < logicalRows) {
                const uint64_t count = references[r].valueCount;
                // An empty row never ends a run: it adds nothing to the length, and its start
                // value is ignored. A row with values must begin exactly where the run so far
                // ends.
                if (count != 0 && references[r].startValue !=
                                      checkedSum(runStart, length, "IndexedBatchAssembler ragged contiguous source range"))
                    break;
                length = checkedSum(length, count, "IndexedBatchAssembler ragged contiguous read size");
                end = checkedSum(end, count, "IndexedBatchAssembler ragged destination value count");
                ++r;
            }
            const uint64_t byteOffset =
                checkedProduct(dest, valueBytes, "IndexedBatchAssembler ragged destination byte offset");
            session.loadRaggedValuesInto(ordinal, runStart, length, destination + byteOffset);
            dest = end;
        }
        // Both passes must arrive at the same total; otherwise the offsets would describe values
        // that were not read, or miss some that were.
        checkIndexedBatchAssemblerLoading(dest == active, "destinationValue == activeValueCount",
                                          "materializeRaggedBatch");
        // Consumers that size their work from the host offsets (packed stages, the device copy of a
        // batch) read them from the partition, as they do for device-resident batches.
        raggedIt->second.getRowPartitionRuntime().setHostOffsets(std::move(hostOffsets));
    }
}

// Stores the failure first and closes the queues second, so a thread woken by the closing already
// finds the cause through throwIfWorkerFailed. Later exceptions, often mere results of the
// closing, do not replace the first.
void IndexedBatchAssembler::recordWorkerException(std::exception_ptr exception) {
    {
        std::lock_guard<std::mutex> lock(workerExceptionMutex);
        if (workerException == nullptr)
            workerException = exception;
    }
    // Called after the lock is released, so that threads woken by the closing can record their own
    // exceptions without waiting for it to finish.
    closeQueues();
}

// Rethrows the stored background failure in the calling thread and does nothing if there is none.
// The exception is not cleared, so each later call throws it again.
void IndexedBatchAssembler::throwIfWorkerFailed() const {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(workerExceptionMutex);
        // Copies the pointer under the lock and rethrows after releasing it, so the mutex is not
        // held while the exception unwinds the caller.
        failure = workerException;
    }
    if (failure != nullptr)
        std::rethrow_exception(failure);
}
