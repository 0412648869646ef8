// The read side of a dataset directory: the manifest turned into an immutable read plan, and the
// per-thread sessions that move records straight into batch buffers.
#pragma once

#include "Utilities/Data/Storage/DatasetLayout.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// The 16-byte ragged reference of a record: the first value and the number of values.
struct IndexedRaggedTensorReference {
    uint64_t startValue = 0;
    uint64_t valueCount = 0;
};
static_assert(sizeof(IndexedRaggedTensorReference) == 16);

/// A dataset opened for reading. Immutable once open: any number of threads may use its const
/// operations and their own sessions at once. Always owned by a std::shared_ptr (sessions keep it
/// alive through one).
class IndexedDatasetReader : public std::enable_shared_from_this<IndexedDatasetReader> {
   public:
    struct Impl;
    class Session;

    /// Reads directory / "manifest.json", opens every record shard and checks every file and number
    /// against the layout. Throws std::runtime_error naming the first problem.
    static std::shared_ptr<IndexedDatasetReader> openDataset(const std::filesystem::path &directory);
    /// As above; the manifest's layout must equal `requested` exactly.
    static std::shared_ptr<IndexedDatasetReader> openDataset(const std::filesystem::path &directory,
                                                             const DatasetLayout &requested);

    explicit IndexedDatasetReader(std::unique_ptr<Impl> impl);
    ~IndexedDatasetReader();
    IndexedDatasetReader(const IndexedDatasetReader &) = delete;
    IndexedDatasetReader &operator=(const IndexedDatasetReader &) = delete;

    const DatasetLayout &getLayout() const;
    uint64_t getNumExamples() const;
    uint64_t getRecordSizeBytes() const;
    uint64_t getTensorCount() const;
    uint64_t getWindowedTensorCount() const;
    uint64_t getRaggedTensorCount() const;
    /// Positions in the layout's lists; destination pointer lists are indexed by them.
    uint64_t getLayoutTensorOrdinal(std::string_view name) const;
    uint64_t getLayoutWindowedTensorOrdinal(std::string_view name) const;
    uint64_t getLayoutRaggedTensorOrdinal(std::string_view name) const;
    /// Throws "IndexedDatasetReader <label> index is outside dataset row count." past the last row.
    void validateGlobalIndex(uint64_t index, const char *label) const;

    /// A session for one thread; up to `queueDepth` record reads in flight per shard (0 means 1).
    std::unique_ptr<Session> createSession(uint64_t queueDepth);

    const Impl &implementation() const { return *impl; }

   private:
    std::unique_ptr<Impl> impl;
};

/// Reads rows of the dataset for one thread. Loads only start the reads: a row's dense tensors and
/// ragged references land by the time the next drain() returns, and its windowed tensors and masks
/// are written inside drain(). Destination buffers hold one region per batch slot and must stay
/// alive and untouched until then. Destroying a session waits for its reads still in flight.
class IndexedDatasetReader::Session {
   public:
    struct Impl;

    /// Counters since the last takeStats(); fields ending in Ns grow only while diagnostics timing
    /// is on (VEXA_INDEXED_DATASET_READER_DIAGNOSTICS or VEXA_TRAINING_QUEUE_DIAGNOSTICS).
    struct Stats {
        uint64_t readCallsSubmitted = 0;
        uint64_t readBytesSubmitted = 0;
        uint64_t readCallsCompleted = 0;
        uint64_t readBytesCompleted = 0;
        uint64_t windowSourceReads = 0;
        uint64_t windowSourceReadBytes = 0;
        uint64_t readvSubmitNs = 0;
        uint64_t readvBackpressure = 0;
        uint64_t readvBackpressureNs = 0;
        uint64_t readvCompletionWaitCalls = 0;
        uint64_t readvCompletionWaitNs = 0;
        uint64_t drainCalls = 0;
        uint64_t drainNs = 0;
        uint64_t drainContexts = 0;
        uint64_t drainSubmitCalls = 0;
        uint64_t drainSubmitNs = 0;
        uint64_t drainWaitLoopNs = 0;
        uint64_t drainCompletionProcessNs = 0;
        uint64_t drainCompletions = 0;
        uint64_t drainMaxInflight = 0;
        uint64_t shardOpens = 0;
        uint64_t maxOpenShards = 0;
        uint64_t loadExampleCalls = 0;
        uint64_t loadExampleNs = 0;
        uint64_t resolveNs = 0;
        uint64_t contextLookupCalls = 0;
        uint64_t contextHits = 0;
        uint64_t contextMisses = 0;
        uint64_t contextLookupNs = 0;
        uint64_t shardRequestNs = 0;
        uint64_t iovecAcquireNs = 0;
        uint64_t iovecFillNs = 0;
        uint64_t submitCallNs = 0;
        /// "<backend>_readv" of every shard engine, sorted, each once.
        std::vector<std::string> resolvedIoBackends;
    };

    Session(std::shared_ptr<IndexedDatasetReader> owner, uint64_t queueDepth);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void loadExampleInto(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensorBasePointers,
                         const std::vector<uint8_t *> &windowedTensorBasePointers,
                         const std::vector<uint8_t *> &windowedMaskBasePointers,
                         const std::vector<IndexedRaggedTensorReference *> &raggedReferenceBasePointers);
    void loadExampleInto(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensorBasePointers,
                         const std::vector<uint8_t *> &windowedTensorBasePointers,
                         const std::vector<uint8_t *> &windowedMaskBasePointers);
    void loadExampleInto(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensorBasePointers);
    /// Dense tensors only; refused for layouts with ragged tensors.
    void loadDirectExampleInto(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensorBasePointers);
    /// Reads `valueCount` logical values from `startValue` of a ragged tensor's sidecar (synchronous).
    void loadRaggedValuesInto(uint64_t raggedOrdinal, uint64_t startValue, uint64_t valueCount, void *destination);
    /// Completes every read started on the session, in submission order.
    void drain();
    /// drain(), then the counters, which are reset.
    Stats takeStats();

   private:
    std::unique_ptr<Impl> impl;
};
