// Turns one split of an indexed dataset into an endless stream of host batches: an assembler thread
// plans batches and publishes them in order, load workers read the records into pooled buffers.
#pragma once

#include "DeepLearning/Api/Data/ExampleIndexSet.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Random/FullPeriodRandom.h"
#include "Utilities/WorkQueue/AsyncQueue.h"
#include "Utilities/WorkQueue/AsyncTensorQueue.h"
#include "Utilities/WorkQueue/SmallStackThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct IndexedBatchState;

struct IndexedBatchLoadWork {
    IndexedBatchState *batchState = nullptr;
    uint64_t batchOrdinal = 0;
    uint64_t slotBegin = 0;
    uint64_t slotEnd = 0;
};

struct IndexedCompletedBatch {
    uint64_t batchOrdinal = 0;
};

struct IndexedReadyBatch {
    uint64_t batchNum = 0;
    uint32_t validExampleCount = 0;
};

/// One batch from its start until it is published.
struct IndexedBatchState {
    uint64_t batchOrdinal = 0;
    uint64_t batchNum = 0;
    uint32_t validExampleCount = 0;
    uint64_t expectedRecords = 0;
    uint64_t expectedLoadChunks = 0;
    std::atomic<uint64_t> completedChunks{0};
    bool loaded = false;
    std::map<std::string, VexaImplementation::Tensor> tensors;
    std::map<std::string, VexaImplementation::RaggedTensor> raggedTensors;
    std::vector<std::vector<IndexedRaggedTensorReference>> raggedReferences;
    std::vector<IndexedRaggedTensorReference *> raggedReferenceBasePointers;
    std::vector<uint8_t *> tensorBasePointers;
    std::vector<uint8_t *> windowedTensorBasePointers;
    std::vector<uint8_t *> windowedMaskBasePointers;
    std::vector<uint64_t> globalExampleIndices;
    std::chrono::steady_clock::time_point createdAt{};
    std::chrono::steady_clock::time_point loadedAt{};
};

// The assembler's counters, in the order of the statistics line.
#define VEXA_INDEXED_BATCH_ASSEMBLER_COUNTERS(X)                                                                        \
    X(recordsRequested) X(logicalBytesRequested) X(readCallsSubmitted) X(readBytesSubmitted) X(readCallsCompleted)    \
    X(readBytesCompleted) X(windowSourceReads) X(windowSourceReadBytes) X(batchesAssembled) X(batchesDelivered)        \
    X(batchBuffersReturned) X(loadWorkPopWaitNs) X(loadWorkPopCalls) X(loadWorkerBatches) X(loadWorkerActiveNs)        \
    X(loadWorkerSubmitNs) X(loadWorkerDrainNs) X(loadWorkerCompletePushWaitNs) X(readvSubmitNs) X(readvBackpressure)   \
    X(readvBackpressureNs) X(readvCompletionWaitCalls) X(readvCompletionWaitNs) X(readerDrainCalls) X(readerDrainNs)   \
    X(readerDrainContexts) X(readerDrainSubmitCalls) X(readerDrainSubmitNs) X(readerDrainWaitLoopNs)                   \
    X(readerDrainCompletionProcessNs) X(readerDrainCompletions) X(readerDrainMaxInflight) X(readerShardOpens)          \
    X(readerMaxOpenShards) X(readerLoadExampleCalls) X(readerLoadExampleNs) X(readerResolveNs)                         \
    X(readerContextLookupCalls) X(readerContextHits) X(readerContextMisses) X(readerContextLookupNs)                   \
    X(readerShardRequestNs) X(readerIovecAcquireNs) X(readerIovecFillNs) X(readerSubmitCallNs) X(getBatchCalls)        \
    X(getBatchEmpty) X(getBatchImmediate) X(getBatchWaitNs) X(getBatchTensorWaitNs) X(returnCalls) X(returnWaitNs)     \
    X(startBatchCalls) X(startBatchTensorAcquireNs) X(startBatchPlanningNs) X(pushLoadWorkWaitNs)                      \
    X(waitCompletedCalls) X(waitCompletedNs) X(publishCalls) X(publishNs)

/// A snapshot of the assembler's statistics (counters read one by one, not under one lock).
struct IndexedBatchAssemblerStats {
    std::string split;
#define VEXA_STATS_FIELD(name) uint64_t name = 0;
    VEXA_INDEXED_BATCH_ASSEMBLER_COUNTERS(VEXA_STATS_FIELD)
#undef VEXA_STATS_FIELD
    // Fed by no component of this design; printed as 0.
    uint64_t recordsCopied = 0, copyBytes = 0, copyMemcpyCalls = 0, copyActiveNs = 0, copyWaitNs = 0,
             completedPushWaitNs = 0, completedBatchPushWaitNs = 0, recordBufferPoolSecond = 0,
             recordBufferPoolFirst = 0, completedRecordQueue = 0, copyThreads = 0;
    uint64_t readyBatches = 0;
    uint64_t pendingBatches = 0;
    uint64_t completedBatchQueue = 0;
    uint64_t queueDepth = 0;
    uint64_t shardReadQueueDepth = 0;
    uint64_t loadWorkQueueDepth = 0;
    uint64_t completedBatchQueueDepth = 0;
    uint64_t recordSizeBytes = 0;
    std::string resolvedIoBackend;
    uint64_t pendingLoaded = 0, pendingUnloaded = 0, oldestPendingAgeNs = 0, avgPendingAgeNs = 0;
};

/// All batch memory is allocated when the assembler is built (batchQueueDepth buffers per tensor);
/// batches are published strictly in order whatever order the load workers finish in. A failure
/// of a background thread is stored and rethrown, as the same exception object, by the consumer's
/// next call. close() (or destruction) must not run while another thread is inside acquireBatch or
/// returnBuffers.
class IndexedBatchAssembler {
   public:
    IndexedBatchAssembler(std::shared_ptr<IndexedDatasetReader> reader, DatasetLayout layout,
                          std::shared_ptr<const Vexa::ExampleIndexSet> indices, std::string splitName,
                          uint64_t batchSize, uint64_t batchQueueDepth, bool randomize, std::optional<uint64_t> seed,
                          bool legacyWrappedTail,
                          std::map<std::string, VexaImplementation::RaggedTensorDescriptor> raggedTensorDescriptors);
    ~IndexedBatchAssembler();
    IndexedBatchAssembler(const IndexedBatchAssembler &) = delete;
    IndexedBatchAssembler &operator=(const IndexedBatchAssembler &) = delete;

    /// Stops and joins every thread and frees the pools; waiting consumers are woken.
    void close();
    /// Closes every queue, waking every waiting thread (consumers then fail), but keeps the pools
    /// and threads: safe while other threads are inside acquireBatch or returnBuffers. close() or
    /// destruction follows once they have left.
    void closeQueues();

    uint64_t getNumBatchesPerEpoch() const { return numBatchesPerEpoch; }
    uint64_t getNumExamples() const { return indices->size(); }
    void validateGlobalIndex(uint64_t index, const char *label) const;

    /// The next published batch: handles to the pool buffers (no copy) and its number and rows.
    void acquireBatch(std::map<std::string, VexaImplementation::Tensor> &tensors,
                      std::map<std::string, VexaImplementation::RaggedTensor> &raggedTensors,
                      IndexedReadyBatch &readyBatch);
    /// Gives an acquired batch's buffers back; the maps must be exactly what acquireBatch handed out.
    void returnBuffers(const std::map<std::string, VexaImplementation::Tensor> &tensors,
                       const std::map<std::string, VexaImplementation::RaggedTensor> &raggedTensors);
    uint64_t getNextBatchNum();
    /// The assembler starts no batch past the first `batches` (counted over every epoch) before a
    /// consumer asks for it (Note [Reading ahead within a budget]). Any time; the default is none.
    void limitReadAhead(uint64_t batches);
    uint64_t pendingBatchCount() const;
    IndexedBatchAssemblerStats getStatsSnapshot();
    const std::map<std::string, VexaImplementation::TensorDescriptor> &getOutputTensorDescriptors() const {
        return outputTensorDescriptors;
    }
    uint64_t getReaderQueueDepth() const { return readerQueueDepth; }
    uint64_t getLoadWorkerCount() const { return loadWorkerCount; }
    uint64_t getLoadWorkQueueDepth() const { return loadWorkQueueDepth; }
    uint64_t getCompletedBatchQueueDepth() const { return completedBatchQueueDepth; }

    /// Test hook, set before an assembler is built and cleared after it is gone: a load worker calls
    /// it before reporting the batch of that ordinal loaded, so tests can make batches complete out
    /// of order or fail.
    static inline std::function<void(uint64_t batchOrdinal)> beforeBatchCompletesForTesting;

   private:
    void open();
    uint32_t validRowsOfBatch(uint64_t batchNum) const;
    uint64_t nextLogicalSplitPosition();

    void batchAssemblerThread();
    void batchAssemblerThreadMain();
    bool canStartNextBatchWithoutBlocking();
    bool mayStartBatch(uint64_t batchOrdinal);
    bool waitUntilBatchMayStart();
    bool startNextBatch();
    bool pushLoadWorkWithDrain(const IndexedBatchLoadWork &work);
    bool publishCompletedBatches();
    void markAvailableCompletedBatches();
    bool markBatchLoaded(uint64_t batchOrdinal);
    bool waitForCompletedBatch();
    void loadWorkerThread(uint64_t workerIndex);
    void loadWorkerThreadMain(IndexedDatasetReader::Session &session);
    void materializeRaggedBatch(IndexedDatasetReader::Session &session, IndexedBatchState &batchState) const;
    void mergeSessionStats(IndexedDatasetReader::Session &session);
    void recordWorkerException(std::exception_ptr exception);
    void throwIfWorkerFailed() const;

    void emitStatsIfEnabled(const char *event, uint64_t batch);
    void setResolvedIoBackend(const std::string &name);
    void validateReturnedTensorMapExact(const std::map<std::string, VexaImplementation::Tensor> &tensors) const;
    void validateReturnedRaggedTensorMapExact(
        const std::map<std::string, VexaImplementation::RaggedTensor> &raggedTensors) const;
    void fillPendingBatchAgeStats(IndexedBatchAssemblerStats &stats) const;

    std::shared_ptr<IndexedDatasetReader> reader;
    DatasetLayout layout;
    std::shared_ptr<const Vexa::ExampleIndexSet> indices;
    std::string splitName;
    std::map<std::string, VexaImplementation::TensorDescriptor> outputTensorDescriptors;
    std::map<std::string, std::unique_ptr<VexaImplementation::AsyncTensorQueue>> batchTensorQueues;
    std::map<std::string, VexaImplementation::RaggedTensorDescriptor> raggedTensorDescriptors;
    std::map<std::string, std::unique_ptr<VexaImplementation::AsyncTensorQueue>> raggedValuesQueues;
    std::map<std::string, std::unique_ptr<VexaImplementation::AsyncTensorQueue>> raggedOffsetsQueues;
    std::vector<uint64_t> readerTensorOrdinals;
    std::vector<uint64_t> readerWindowedTensorOrdinals;
    std::vector<uint64_t> readerRaggedTensorOrdinals;
    uint64_t batchSize = 0;
    uint64_t batchQueueDepth = 0;
    uint64_t readerQueueDepth = 0;
    uint64_t loadWorkQueueDepth = 0;
    uint64_t completedBatchQueueDepth = 0;
    uint64_t recordSizeBytes = 0;
    uint64_t numBatchesPerEpoch = 0;
    uint64_t nextBatchToStart = 0;
    uint64_t nextBatchToDeliver = 0;
    uint64_t logicalSplitPosition = 0;
    uint64_t nextBatchOrdinal = 0;
    uint64_t nextOrdinalToPublish = 0;
    bool randomize = false;
    bool legacyWrappedTail = false;
    std::unique_ptr<FullPeriodRandom> randomizer;
    VexaImplementation::AsyncQueue<IndexedBatchLoadWork> loadWorkQueue;
    VexaImplementation::AsyncQueue<IndexedCompletedBatch> completedBatchQueue;
    VexaImplementation::AsyncQueue<IndexedReadyBatch> readyBatchQueue;
    std::vector<VexaImplementation::SmallStackThread> loadWorkerThreads;
    VexaImplementation::SmallStackThread assemblerThread;
    std::map<uint64_t, std::shared_ptr<IndexedBatchState>> pendingBatches;
    mutable std::mutex pendingBatchesMutex;
    struct Counters {
#define VEXA_COUNTER_FIELD(name) std::atomic<uint64_t> name{0};
        VEXA_INDEXED_BATCH_ASSEMBLER_COUNTERS(VEXA_COUNTER_FIELD)
#undef VEXA_COUNTER_FIELD
    } counters;
    std::mutex ioBackendMutex;
    std::string resolvedIoBackend = "unresolved";
    mutable std::mutex workerExceptionMutex;
    std::exception_ptr workerException;
    std::atomic<bool> closing{false};
    /// Guards the read-ahead budget and the count of batches asked for; the assembler thread waits
    /// on `readAheadChanged` for either to grow.
    std::mutex readAheadMutex;
    std::condition_variable readAheadChanged;
    uint64_t readAheadBudget = UINT64_MAX;
    uint64_t batchesAskedFor = 0;
    std::mutex acquireMutex;
    std::mutex returnMutex;
    uint64_t loadWorkerCount = 1;
};
