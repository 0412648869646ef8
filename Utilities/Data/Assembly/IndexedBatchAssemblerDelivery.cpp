// The consumer side of the batch assembler: acquiring and returning batches, the statistics
// snapshot and the statistics line.
#include "Utilities/Data/Assembly/IndexedBatchAssembler.h"
#include "Utilities/Data/Assembly/IndexedBatchAssemblerTiming.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using VexaImplementation::RaggedTensor;
using VexaImplementation::RowPartitionRuntime;
using VexaImplementation::Tensor;
using namespace IndexedBatchAssemblerTiming;

namespace {

// Turns a broken internal rule into a VexaError that carries the text of the condition and the
// name of the calling method. Misuse by a consumer, such as a wrong returned map, is reported as
// std::runtime_error with a readable message instead.
void checkIndexedBatchAssemblerDelivery(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, "Utilities/Data/Assembly/IndexedBatchAssembler", __LINE__,
                                                        function);
}

// Names are tried in order and an empty variable counts as unset, so the search goes on to the
// next name. A value of "0" is not empty: it ends the search and hides the names after it.
const char *firstSet(std::initializer_list<const char *> names) {
    for (const char *name : names) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    // Null means that none of the names holds a value. The callers test for it before they compare
    // or parse.
    return nullptr;
}

}  // namespace

namespace IndexedBatchAssemblerTiming {

// With the assembler's own variable at "0" and the queue-wide one at "1", the first wins and the
// result is false.
bool diagnosticsTimingEnabled() {
    // The static is initialised once, even with several threads calling, so a change to the
    // environment after the first call has no effect.
    static const bool enabled = [] {
        const char *value = firstSet({"VEXA_INDEXED_BATCH_ASSEMBLER_DIAGNOSTICS", "VEXA_TRAINING_QUEUE_DIAGNOSTICS"});
        return value != nullptr && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

// The stats variable is looked up first, so setting it to "0" silences the statistics line even
// while the diagnostics variables are on. Setting it to "1" turns on the line without making
// diagnosticsTimingEnabled true.
bool statsLoggingEnabled() {
    static const bool enabled = [] {
        const char *value = firstSet({"VEXA_INDEXED_BATCH_ASSEMBLER_STATS", "VEXA_INDEXED_BATCH_ASSEMBLER_DIAGNOSTICS",
                                      "VEXA_TRAINING_QUEUE_DIAGNOSTICS"});
        return value != nullptr && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

// The result is at least 1, which acquireBatch and returnBuffers rely on when they take a
// remainder by it.
uint64_t statsLoggingEvery() {
    static const uint64_t every = [] {
        const char *value = firstSet({"VEXA_INDEXED_BATCH_ASSEMBLER_STATS_EVERY", "VEXA_TRAINING_QUEUE_DIAGNOSTICS_EVERY"});
        if (value == nullptr)
            return uint64_t(1);
        char *end = nullptr;
        const unsigned long long parsed = std::strtoull(value, &end, 10);
        // When no digit was read, `end` still equals `value`, so "abc" gives 1, as does "0".
        // Parsing stops at the first other character: "50" gives 50 and "20x" gives 20.
        return end == value || parsed == 0 ? uint64_t(1) : uint64_t(parsed);
    }();
    return every;
}

}  // namespace IndexedBatchAssemblerTiming

// Takes the batch number and row count from the ready queue first, then one buffer from each
// tensor queue. Nothing in the buffers says which batch they belong to: the match rests on all
// queues being in the same order and on `acquireMutex` keeping a second consumer from popping in
// between.
void IndexedBatchAssembler::acquireBatch(std::map<std::string, Tensor> &tensors,
                                         std::map<std::string, RaggedTensor> &raggedTensors, IndexedReadyBatch &readyBatch) {
    // This also protects the remainder by `numBatchesPerEpoch` further down, which would divide by
    // zero.
    if (numBatchesPerEpoch == 0)
        throw std::runtime_error("IndexedBatchAssembler cannot get a batch from an empty split.");
    std::lock_guard<std::mutex> lock(acquireMutex);
    // Checked before the request is counted, so a call that only rethrows a stored failure does
    // not raise `batchesAskedFor`.
    throwIfWorkerFailed();
    {
        // Asking counts before waiting, so that a batch past the read-ahead budget gets started.
        std::lock_guard<std::mutex> askLock(readAheadMutex);
        ++batchesAskedFor;
    }
    // Wakes the assembler thread, which may be waiting for the count of requested batches to grow.
    // Notifying after the lock is released lets it take `readAheadMutex` at once.
    readAheadChanged.notify_all();
    // The maps must be empty because emplace keeps an entry that already exists: a caller reusing
    // its maps would otherwise get the old handles back.
    tensors.clear();
    raggedTensors.clear();
    // Sampled before the pop to sort the call into getBatchEmpty or getBatchImmediate. A batch may
    // be published between the two lines, so a call counted as empty did not necessarily wait
    // long.
    const size_t readyBefore = readyBatchQueue.size();
    Clock::time_point start = diagnosticNow();
    const bool popped = readyBatchQueue.pop(readyBatch);
    counters.getBatchCalls += 1;
    counters.getBatchWaitNs += diagnosticElapsedNanoseconds(start);
    (readyBefore == 0 ? counters.getBatchEmpty : counters.getBatchImmediate) += 1;
    // A failed pop means the queue was closed. A stored background failure explains that better,
    // so it is rethrown first; without one, as after closeQueues, the check below throws.
    if (!popped) {
        throwIfWorkerFailed();
        checkIndexedBatchAssemblerDelivery(false, "readyBatchQueueOpen", "acquireBatch");
    }
    // A partly filled batch is allowed, an empty one is not. With a batchSize of 32, counts from 1
    // to 32 pass these two checks, while 0 and 33 throw.
    checkIndexedBatchAssemblerDelivery(readyBatch.validExampleCount >= 1, "readyBatch.validExampleCount >= 1",
                                       "acquireBatch");
    checkIndexedBatchAssemblerDelivery(readyBatch.validExampleCount <= batchSize,
                                       "readyBatch.validExampleCount <= batchSize", "acquireBatch");
    // The clock is restarted so that waiting for a batch and waiting for its buffers are counted
    // apart, in getBatchWaitNs and getBatchTensorWaitNs.
    start = diagnosticNow();
    for (auto &[name, queue] : batchTensorQueues) {
        Tensor buffer;
        if (!queue->getBufferToUnload(buffer)) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "tensorQueueOpen", "acquireBatch");
        }
        tensors.emplace(name, buffer);
    }
    // A ragged tensor lives in two pools, values and offsets, each with its own queue. One buffer
    // is taken from each for every name, so that both queues advance in step.
    for (const auto &[name, descriptor] : raggedTensorDescriptors) {
        Tensor values, offsets;
        if (!raggedValuesQueues.at(name)->getBufferToUnload(values)) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "valuesQueueOpen", "acquireBatch");
        }
        if (!raggedOffsetsQueues.at(name)->getBufferToUnload(offsets)) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "offsetsQueueOpen", "acquireBatch");
        }
        // Both halves are compared with the descriptor before they are joined, since the offsets
        // are about to be interpreted through the descriptor's row partition.
        checkIndexedBatchAssemblerDelivery(values.getDescriptor() == descriptor.getValuesDescriptor(),
                                           "values.getDescriptor() == descriptor.getValuesDescriptor()",
                                           "acquireBatch");
        checkIndexedBatchAssemblerDelivery(
            offsets.getDescriptor() == descriptor.getRowPartition().getOffsetsDescriptor(),
            "offsets.getDescriptor() == descriptor.getOffsetsDescriptor()", "acquireBatch");
        raggedTensors.emplace(name, RaggedTensor(values, RowPartitionRuntime(offsets, descriptor.getRowPartition())));
    }
    counters.getBatchTensorWaitNs += diagnosticElapsedNanoseconds(start);
    // Batches must arrive in strict order. A skipped or repeated number would mean that the queues
    // have lost step, and the call fails rather than hand out the batch.
    checkIndexedBatchAssemblerDelivery(readyBatch.batchNum == nextBatchToDeliver,
                                       "readyBatch.batchNum == nextBatchToDeliver", "acquireBatch");
    // Wraps at the end of an epoch: with 4 batches per epoch the expected numbers run 0, 1, 2, 3,
    // 0.
    nextBatchToDeliver = (nextBatchToDeliver + 1) % numBatchesPerEpoch;
    const uint64_t delivered = ++counters.batchesDelivered;
    // The first three batches are logged whatever the interval, then each multiple of it: with an
    // interval of 100, batches 1, 2, 3, 100 and 200. `batchesDelivered` runs on across epochs,
    // unlike the batch number.
    if (delivered <= 3 || delivered % statsLoggingEvery() == 0)
        emitStatsIfEnabled("get_batch", readyBatch.batchNum);
}

// Equal sizes plus every expected name being present prove that the two sets of names are the
// same, so an unexpected extra tensor is rejected without a search for it.
void IndexedBatchAssembler::validateReturnedTensorMapExact(const std::map<std::string, Tensor> &tensors) const {
    if (tensors.size() != outputTensorDescriptors.size())
        throw std::runtime_error("IndexedBatchAssembler returned tensor count does not match output tensor count.");
    for (const auto &[name, descriptor] : outputTensorDescriptors) {
        const auto it = tensors.find(name);
        if (it == tensors.end())
            throw std::runtime_error("IndexedBatchAssembler missing returned tensor: " + name);
        checkIndexedBatchAssemblerDelivery(it->second.isInitialized(), "it->second.isInitialized()",
                                           "validateReturnedTensorMapExact");
        if (!(it->second.getDescriptor() == descriptor))
            throw std::runtime_error("IndexedBatchAssembler returned tensor has wrong descriptor for: " + name);
    }
}

// Uses the same size-and-lookup method as the plain tensors, but looks only at the values buffer
// and at the row partition's description; the offsets buffer itself is not examined here.
void IndexedBatchAssembler::validateReturnedRaggedTensorMapExact(
    const std::map<std::string, RaggedTensor> &raggedTensors) const {
    if (raggedTensors.size() != raggedTensorDescriptors.size())
        throw std::runtime_error(
            "IndexedBatchAssembler returned ragged tensor count does not match output ragged tensor count.");
    for (const auto &[name, descriptor] : raggedTensorDescriptors) {
        const auto it = raggedTensors.find(name);
        if (it == raggedTensors.end())
            throw std::runtime_error("IndexedBatchAssembler missing returned ragged tensor: " + name);
        checkIndexedBatchAssemblerDelivery(it->second.getValues().isInitialized(), "it->second.isInitialized()",
                                           "validateReturnedRaggedTensorMapExact");
        // The partition is compared by its four properties: batch size, maximum total values,
        // maximum values per row and offsets type. A difference in one of them is enough to refuse
        // the batch.
        const auto &partition = it->second.getRowPartitionRuntime().getDescriptor();
        const auto &expected = descriptor.getRowPartition();
        if (!(it->second.getValues().getDescriptor() == descriptor.getValuesDescriptor()) ||
            partition.getBatchSize() != expected.getBatchSize() ||
            partition.getMaxTotalValues() != expected.getMaxTotalValues() ||
            partition.getMaxValuesPerRow() != expected.getMaxValuesPerRow() ||
            partition.getOffsetsDataType() != expected.getOffsetsDataType())
            throw std::runtime_error("IndexedBatchAssembler returned ragged tensor has wrong descriptor for: " + name);
    }
}

// Puts each buffer back into the queue it came from, which lets the assembler thread fill it
// again. The caller must be done with the contents by then, because the handles share the pool's
// memory.
void IndexedBatchAssembler::returnBuffers(const std::map<std::string, Tensor> &tensors,
                                          const std::map<std::string, RaggedTensor> &raggedTensors) {
    std::lock_guard<std::mutex> lock(returnMutex);
    throwIfWorkerFailed();
    // Both maps are validated before any queue is touched, so a rejected call gives nothing back
    // and leaves the pools as they were.
    validateReturnedTensorMapExact(tensors);
    validateReturnedRaggedTensorMapExact(raggedTensors);
    counters.returnCalls += 1;
    const Clock::time_point start = diagnosticNow();
    for (auto &[name, queue] : batchTensorQueues) {
        // Looking up by the queue's name needs `batchTensorQueues` to have the same names as
        // `outputTensorDescriptors`, against which the map was just checked.
        if (!queue->bufferUnloaded(tensors.at(name))) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "queueOpen", "returnBuffers");
        }
    }
    // Values and offsets go back separately, mirroring the two pops in acquireBatch. Returning
    // only one would leave the other pool a buffer short.
    for (const auto &[name, ragged] : raggedTensors) {
        if (!raggedValuesQueues.at(name)->bufferUnloaded(ragged.getValues())) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "valuesQueueOpen", "returnBuffers");
        }
        if (!raggedOffsetsQueues.at(name)->bufferUnloaded(ragged.getRowPartitionRuntime().getOffsets())) {
            throwIfWorkerFailed();
            checkIndexedBatchAssemblerDelivery(false, "offsetsQueueOpen", "returnBuffers");
        }
    }
    counters.returnWaitNs += diagnosticElapsedNanoseconds(start);
    {
        // The assembler thread waits for a buffer under this lock (waitUntilBatchMayStart).
        std::lock_guard<std::mutex> wakeLock(readAheadMutex);
    }
    // The empty locked block above closes a gap: the waiting thread either checks after the
    // buffers are back and sees them, or is already asleep and gets this notification. Without the
    // lock, the wake-up could fall between its check and its sleep and be lost.
    readAheadChanged.notify_all();
    const uint64_t returned = ++counters.batchBuffersReturned;
    if (returned <= 3 || returned % statsLoggingEvery() == 0)
        emitStatsIfEnabled("return_batch", 0);
}

// Shares `acquireMutex` with acquireBatch, so it blocks for as long as another consumer is waiting
// there for a batch.
uint64_t IndexedBatchAssembler::getNextBatchNum() {
    std::lock_guard<std::mutex> lock(acquireMutex);
    throwIfWorkerFailed();
    return nextBatchToDeliver;
}

// The count may be out of date as soon as the lock is released, so it suits statistics rather than
// decisions.
uint64_t IndexedBatchAssembler::pendingBatchCount() const {
    std::lock_guard<std::mutex> lock(pendingBatchesMutex);
    return pendingBatches.size();
}

// Collects the names reported by the load workers' sessions into one comma-separated text. The
// first name replaces "unresolved"; after that, reports of "a", "b" and "a" again give "a,b".
void IndexedBatchAssembler::setResolvedIoBackend(const std::string &name) {
    std::lock_guard<std::mutex> lock(ioBackendMutex);
    if (resolvedIoBackend == "unresolved" || resolvedIoBackend == name) {
        resolvedIoBackend = name;
        return;
    }
    if (name.empty() || resolvedIoBackend.find(name) != std::string::npos)
        return;
    resolvedIoBackend += "," + name;
}

// Adds one session's figures to the shared counters. Most are sums, so workers can merge at the
// same time in any order. The peaks, inflight reads and open shards, are combined by maximum, as
// adding peaks of different sessions would give a level that none of them reached.
void IndexedBatchAssembler::mergeSessionStats(IndexedDatasetReader::Session &session) {
    const IndexedDatasetReader::Session::Stats s = session.takeStats();
    auto maximum = [](std::atomic<uint64_t> &counter, uint64_t value) {
        uint64_t current = counter.load();
        // A failed exchange reloads `current`, so the loop ends once the value is stored or
        // another worker has stored one at least as large. Merging 8 and 6 into 5 gives 8 in
        // either order.
        while (value > current && !counter.compare_exchange_weak(current, value)) {
        }
    };
    counters.readCallsSubmitted += s.readCallsSubmitted;
    counters.readBytesSubmitted += s.readBytesSubmitted;
    counters.readCallsCompleted += s.readCallsCompleted;
    counters.readBytesCompleted += s.readBytesCompleted;
    counters.windowSourceReads += s.windowSourceReads;
    counters.windowSourceReadBytes += s.windowSourceReadBytes;
    counters.readvSubmitNs += s.readvSubmitNs;
    counters.readvBackpressure += s.readvBackpressure;
    counters.readvBackpressureNs += s.readvBackpressureNs;
    counters.readvCompletionWaitCalls += s.readvCompletionWaitCalls;
    counters.readvCompletionWaitNs += s.readvCompletionWaitNs;
    counters.readerDrainCalls += s.drainCalls;
    counters.readerDrainNs += s.drainNs;
    counters.readerDrainContexts += s.drainContexts;
    counters.readerDrainSubmitCalls += s.drainSubmitCalls;
    counters.readerDrainSubmitNs += s.drainSubmitNs;
    counters.readerDrainWaitLoopNs += s.drainWaitLoopNs;
    counters.readerDrainCompletionProcessNs += s.drainCompletionProcessNs;
    counters.readerDrainCompletions += s.drainCompletions;
    maximum(counters.readerDrainMaxInflight, s.drainMaxInflight);
    counters.readerShardOpens += s.shardOpens;
    maximum(counters.readerMaxOpenShards, s.maxOpenShards);
    counters.readerLoadExampleCalls += s.loadExampleCalls;
    counters.readerLoadExampleNs += s.loadExampleNs;
    counters.readerResolveNs += s.resolveNs;
    counters.readerContextLookupCalls += s.contextLookupCalls;
    counters.readerContextHits += s.contextHits;
    counters.readerContextMisses += s.contextMisses;
    counters.readerContextLookupNs += s.contextLookupNs;
    counters.readerShardRequestNs += s.shardRequestNs;
    counters.readerIovecAcquireNs += s.iovecAcquireNs;
    counters.readerIovecFillNs += s.iovecFillNs;
    counters.readerSubmitCallNs += s.submitCallNs;
    for (const std::string &name : s.resolvedIoBackends)
        setResolvedIoBackend(name);
}

// Reads `loaded` and the creation times under the lock that guards the map. For two batches aged
// 10 and 30 ns, the oldest age is 30 and the average 20.
void IndexedBatchAssembler::fillPendingBatchAgeStats(IndexedBatchAssemblerStats &stats) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(pendingBatchesMutex);
    uint64_t total = 0;
    for (const auto &entry : pendingBatches) {
        checkIndexedBatchAssemblerDelivery(entry.second != nullptr, "entry.second != nullptr",
                                           "fillPendingBatchAgeStats");
        (entry.second->loaded ? stats.pendingLoaded : stats.pendingUnloaded) += 1;
        const auto created = entry.second->createdAt;
        // `now` is read before the lock is taken, so a batch may have been created after it. Such
        // a batch is skipped, because its negative age would turn into a huge unsigned number; so
        // is one whose creation time is still unset.
        if (created != std::chrono::steady_clock::time_point{} && created <= now) {
            const uint64_t age = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - created).count());
            stats.oldestPendingAgeNs = std::max(stats.oldestPendingAgeNs, age);
            total += age;
        }
    }
    // An empty map leaves the average at 0 and avoids a division by zero. A batch skipped above
    // still counts in the divisor.
    if (!pendingBatches.empty())
        stats.avgPendingAgeNs = total / pendingBatches.size();
}

// Must not take `acquireMutex` or `returnMutex`: acquireBatch and returnBuffers get here through
// emitStatsIfEnabled while holding them, and locking a std::mutex again on the same thread can
// deadlock.
IndexedBatchAssemblerStats IndexedBatchAssembler::getStatsSnapshot() {
    IndexedBatchAssemblerStats stats;
    stats.split = splitName;
// The counter list also generates the fields of the snapshot and the atomics, so a new counter is
// copied here by itself. The statistics line is written out by hand and has to be extended
// separately.
#define VEXA_COPY_COUNTER(name) stats.name = counters.name.load();
    VEXA_INDEXED_BATCH_ASSEMBLER_COUNTERS(VEXA_COPY_COUNTER)
#undef VEXA_COPY_COUNTER
    stats.readyBatches = readyBatchQueue.size();
    // Takes and releases `pendingBatchesMutex`, which fillPendingBatchAgeStats locks again later.
    // The map may change in between, so this count can differ from pendingLoaded plus
    // pendingUnloaded.
    stats.pendingBatches = pendingBatchCount();
    stats.completedBatchQueue = completedBatchQueue.size();
    stats.queueDepth = batchQueueDepth;
    stats.shardReadQueueDepth = readerQueueDepth;
    stats.loadWorkQueueDepth = loadWorkQueueDepth;
    stats.completedBatchQueueDepth = completedBatchQueueDepth;
    stats.recordSizeBytes = recordSizeBytes;
    fillPendingBatchAgeStats(stats);
    std::lock_guard<std::mutex> lock(ioBackendMutex);
    stats.resolvedIoBackend = resolvedIoBackend;
    return stats;
}

// Leaves before taking the snapshot when logging is off, so the usual case costs no locks.
void IndexedBatchAssembler::emitStatsIfEnabled(const char *event, uint64_t batch) {
    if (!statsLoggingEnabled())
        return;
    const IndexedBatchAssemblerStats s = getStatsSnapshot();
    // The snapshot has the depth of this queue but not its current length, so the length is read
    // here.
    const int loadWork = int(loadWorkQueue.size());
    const double avgCopyNs = s.recordsCopied == 0 ? 0.0 : double(s.copyActiveNs) / double(s.recordsCopied);
    const double avgCopyCalls = s.recordsCopied == 0 ? 0.0 : double(s.copyMemcpyCalls) / double(s.recordsCopied);
    // Average bytes per read call, relative to the size of one record: 10 calls that read 15360
    // bytes in all, with records of 1024 bytes, give 1.5. Zero calls or an unknown record size
    // give 0.
    const double amplification = s.readCallsSubmitted == 0 || s.recordSizeBytes == 0
                                     ? 0.0
                                     : double(s.readBytesSubmitted) / (double(s.readCallsSubmitted) * double(s.recordSizeBytes));
    // The comparison comes first because the counters are unsigned and read one after another: a
    // call count above the record count would wrap around to a huge lead.
    const double lead = s.recordsRequested >= s.readCallsSubmitted ? double(s.recordsRequested - s.readCallsSubmitted) : 0.0;
    using U = unsigned long;
    // Arguments are matched to the format by position alone, so a field must be added at the same
    // place in both. The U casts make each 64-bit counter fit its %lu.
    std::fprintf(
        stderr,
        "IndexedNamedBatchSession stats: event=%s split=%s batch=%lu records_requested=%lu logical_bytes_requested=%lu "
        "read_calls_submitted=%lu read_bytes_submitted=%lu read_calls_completed=%lu read_bytes_completed=%lu "
        "records_copied=%lu copy_bytes=%lu copy_memcpy_calls=%lu copy_active_ns=%lu copy_wait_ns=%lu "
        "completed_push_wait_ns=%lu completed_batch_push_wait_ns=%lu avg_copy_ns_per_record=%.1f "
        "avg_copy_calls_per_record=%.1f read_amplification=%.6f planning_lead_records=%.0f batches_assembled=%lu "
        "batches_delivered=%lu batch_buffers_returned=%lu ready_batches=%lu pending_batches=%lu "
        "completed_record_queue=%lu completed_batch_queue=%lu record_buffer_pool=%lu/%lu queue_depth=%lu "
        "shard_read_queue_depth=%lu load_work_queue=%d/%lu load_workers=%lu copy_threads=%lu get_batch_calls=%lu "
        "get_batch_empty=%lu get_batch_immediate=%lu get_batch_wait_ns=%lu get_batch_tensor_wait_ns=%lu "
        "return_calls=%lu return_wait_ns=%lu load_work_pop_calls=%lu load_work_pop_wait_ns=%lu "
        "load_worker_batches=%lu load_worker_active_ns=%lu load_worker_submit_ns=%lu load_worker_drain_ns=%lu "
        "load_worker_complete_push_wait_ns=%lu readv_submit_ns=%lu readv_backpressure=%lu readv_backpressure_ns=%lu "
        "readv_completion_wait_calls=%lu readv_completion_wait_ns=%lu reader_drain_calls=%lu reader_drain_ns=%lu "
        "reader_drain_contexts=%lu reader_drain_submit_calls=%lu reader_drain_submit_ns=%lu "
        "reader_drain_wait_loop_ns=%lu reader_drain_completion_process_ns=%lu reader_drain_completions=%lu "
        "reader_drain_max_inflight=%lu reader_shard_opens=%lu reader_max_open_shards=%lu "
        "reader_load_example_calls=%lu reader_load_example_ns=%lu reader_resolve_ns=%lu "
        "reader_context_lookup_calls=%lu reader_context_hits=%lu reader_context_misses=%lu "
        "reader_context_lookup_ns=%lu reader_shard_request_ns=%lu reader_iovec_acquire_ns=%lu "
        "reader_iovec_fill_ns=%lu reader_submit_call_ns=%lu start_batch_calls=%lu start_batch_tensor_acquire_ns=%lu "
        "start_batch_planning_ns=%lu push_load_work_wait_ns=%lu wait_completed_calls=%lu wait_completed_ns=%lu "
        "publish_calls=%lu publish_ns=%lu pending_loaded=%lu pending_unloaded=%lu oldest_pending_age_ns=%lu "
        "avg_pending_age_ns=%lu resolved_io_backend=%s\n",
        event, s.split.c_str(), U(batch), U(s.recordsRequested), U(s.logicalBytesRequested), U(s.readCallsSubmitted),
        U(s.readBytesSubmitted), U(s.readCallsCompleted), U(s.readBytesCompleted), U(s.recordsCopied), U(s.copyBytes),
        U(s.copyMemcpyCalls), U(s.copyActiveNs), U(s.copyWaitNs), U(s.completedPushWaitNs),
        U(s.completedBatchPushWaitNs), avgCopyNs, avgCopyCalls, amplification, lead, U(s.batchesAssembled),
        U(s.batchesDelivered), U(s.batchBuffersReturned), U(s.readyBatches), U(s.pendingBatches),
        U(s.completedRecordQueue), U(s.completedBatchQueue), U(s.recordBufferPoolFirst), U(s.recordBufferPoolSecond),
        U(s.queueDepth), U(s.shardReadQueueDepth), loadWork, U(loadWorkQueueDepth), U(loadWorkerCount),
        U(s.copyThreads), U(s.getBatchCalls), U(s.getBatchEmpty), U(s.getBatchImmediate), U(s.getBatchWaitNs),
        U(s.getBatchTensorWaitNs), U(s.returnCalls), U(s.returnWaitNs), U(s.loadWorkPopCalls), U(s.loadWorkPopWaitNs),
        U(s.loadWorkerBatches), U(s.loadWorkerActiveNs), U(s.loadWorkerSubmitNs), U(s.loadWorkerDrainNs),
        U(s.loadWorkerCompletePushWaitNs), U(s.readvSubmitNs), U(s.readvBackpressure), U(s.readvBackpressureNs),
        U(s.readvCompletionWaitCalls), U(s.readvCompletionWaitNs), U(s.readerDrainCalls), U(s.readerDrainNs),
        U(s.readerDrainContexts), U(s.readerDrainSubmitCalls), U(s.readerDrainSubmitNs), U(s.readerDrainWaitLoopNs),
        U(s.readerDrainCompletionProcessNs), U(s.readerDrainCompletions), U(s.readerDrainMaxInflight),
        U(s.readerShardOpens), U(s.readerMaxOpenShards), U(s.readerLoadExampleCalls), U(s.readerLoadExampleNs),
        U(s.readerResolveNs), U(s.readerContextLookupCalls), U(s.readerContextHits), U(s.readerContextMisses),
        U(s.readerContextLookupNs), U(s.readerShardRequestNs), U(s.readerIovecAcquireNs), U(s.readerIovecFillNs),
        U(s.readerSubmitCallNs), U(s.startBatchCalls), U(s.startBatchTensorAcquireNs), U(s.startBatchPlanningNs),
        U(s.pushLoadWorkWaitNs), U(s.waitCompletedCalls), U(s.waitCompletedNs), U(s.publishCalls), U(s.publishNs),
        U(s.pendingLoaded), U(s.pendingUnloaded), U(s.oldestPendingAgeNs), U(s.avgPendingAgeNs),
        s.resolvedIoBackend.c_str());
    // Pushes the line out at once even if stderr has been given a buffer, so it is not lost when
    // the process dies soon after.
    std::fflush(stderr);
}
