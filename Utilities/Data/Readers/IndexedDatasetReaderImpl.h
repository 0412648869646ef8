// The reader's read plan and the session's state, shared by the reader's source files only.
#pragma once

#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Data/Storage/DatasetShard.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>

struct IndexedDatasetReader::Impl {
    struct ShardInfo {
        std::filesystem::path path;
        std::string file;
        uint64_t globalStart = 0;
        uint64_t numExamples = 0;
        std::shared_ptr<DatasetShard> shard;
    };
    /// One piece of a record, read straight into its destination.
    struct RecordReadSpan {
        enum class Kind : uint32_t { Tensor = 0, WindowedReference = 1, RaggedReference = 2 };
        Kind kind = Kind::Tensor;
        uint64_t sourceOffset = 0;
        uint64_t numBytes = 0;
        uint64_t ordinal = 0;
    };
    struct WindowedSourceReadSpec {
        DatasetLayout::WindowedTensorSourceSpec spec;
        std::filesystem::path path;
        std::map<std::string, DatasetLayout::WindowedTensorSourceSequence> sequencesByKey;
    };
    struct WindowedTensorReadSpec {
        DatasetLayout::WindowedTensorSpec spec;
        uint64_t sourceOrdinal = 0;
        uint64_t referenceBufferOffset = 0;
    };
    struct RaggedReadSpec {
        DatasetLayout::RaggedTensorSpec spec;
        std::filesystem::path path;
    };
    struct AffineWindowReference {
        std::string keyHex;
        int64_t base = 0;
        int64_t stride = 1;
        int64_t fieldOffset = 0;
    };
    struct AffineWindowReferenceSegment {
        uint64_t rowStart = 0;
        uint64_t count = 0;
        std::vector<AffineWindowReference> references;
    };

    static std::unique_ptr<Impl> openDataset(const std::filesystem::path &directory, const DatasetLayout *requested);

    std::filesystem::path datasetDirectory;
    DatasetLayout layout;
    std::vector<ShardInfo> shards;
    std::vector<RecordReadSpan> recordReadSpans;
    std::vector<DatasetLayout::TensorSpec> tensorSpecs;
    std::vector<WindowedSourceReadSpec> windowSourceReadSpecs;
    std::vector<WindowedTensorReadSpec> windowedTensorReadSpecs;
    std::vector<RaggedReadSpec> raggedReadSpecs;
    std::vector<AffineWindowReferenceSegment> affineSegments;
    std::map<std::string, uint64_t> tensorOrdinals;
    std::map<std::string, uint64_t> windowedTensorOrdinals;
    std::map<std::string, uint64_t> raggedTensorOrdinals;
    uint64_t windowedReferenceBufferBytes = 0;
    uint64_t numExamples = 0;
};

namespace VexaImplementation::IndexedReading {

/// a + b, a × b and base + stride × row + fieldOffset with the reader's overflow wording.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *label);
uint64_t checkedMul(uint64_t a, uint64_t b, const char *label);
int64_t checkedAffineStart(int64_t base, int64_t stride, int64_t fieldOffset, uint64_t row, const std::string &name);
/// Reads exactly `n` bytes at `offset`; `what` begins every message.
void preadExact(int fd, void *destination, uint64_t n, uint64_t offset, const std::string &what);

using Clock = std::chrono::steady_clock;
bool diagnosticsTimingEnabled();
inline Clock::time_point diagnosticNow() {
    return diagnosticsTimingEnabled() ? Clock::now() : Clock::time_point{};
}
inline uint64_t diagnosticElapsedNanoseconds(Clock::time_point start) {
    if (!diagnosticsTimingEnabled())
        return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace VexaImplementation::IndexedReading

struct IndexedDatasetReader::Session::Impl {
    struct SourceFileContext {
        SourceFileContext(int fd, std::string path) : fd(fd), path(std::move(path)) {}
        ~SourceFileContext();
        SourceFileContext(const SourceFileContext &) = delete;
        SourceFileContext &operator=(const SourceFileContext &) = delete;
        int fd = -1;
        std::string path;
    };
    struct PendingReadRequest {
        bool active = false;
        bool materializeWindowed = false;
        uint64_t batchSlot = 0;
        uint64_t globalExampleIndex = 0;
        std::vector<uint8_t *> windowedTensorBasePointers;
        std::vector<uint8_t *> windowedMaskBasePointers;
        /// The records the slot's read covers (Note [Consecutive records are read together]) and
        /// their bytes.
        uint64_t recordCount = 0;
        uint64_t byteCount = 0;
        void reset() { *this = PendingReadRequest{}; }
    };
    /// The read a context is still gathering records into, not yet handed to its engine.
    struct OpenRun {
        uint64_t slot = 0;
        uint64_t fileOffset = 0;
        uint64_t nextFileOffset = 0;
        uint64_t nextBatchSlot = 0;
    };
    struct IoContext {
        IoContext(uint64_t queueDepth, uint64_t recordSpanCount, uint64_t windowedReferenceBufferBytes);
        bool hasFreeSlot() const;
        /// A free slot, made on first use.
        uint64_t takeSlot();
        uint64_t slotCapacity = 1;
        uint64_t spanCount = 1;
        uint64_t referenceBufferBytes = 0;
        std::string shardPath;
        std::vector<std::vector<iovec>> iovecs;
        std::vector<std::vector<uint8_t>> windowedReferenceBuffers;
        std::vector<PendingReadRequest> pendingRequests;
        std::deque<uint64_t> freeSlots;
        std::deque<uint64_t> inFlightSlots;
        uint64_t inFlightCount = 0;
        std::optional<OpenRun> openRun;
        // Last, so it is destroyed first: its destructor waits for the reads still in flight, which
        // write through the vectors above into the caller's buffers.
        VexaImplementation::UringDirect io;
    };

    Impl(std::shared_ptr<IndexedDatasetReader> owner, uint64_t queueDepth);

    void loadFull(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors,
                  const std::vector<uint8_t *> &windowed, const std::vector<uint8_t *> &masks,
                  const std::vector<IndexedRaggedTensorReference *> &ragged);
    void loadDirect(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors);
    /// The shard index and local row of a global row.
    std::pair<uint64_t, uint64_t> resolveShard(uint64_t globalIndex);
    IoContext &contextFor(uint64_t shardIndex);
    void readShardRow(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors,
                      const std::vector<uint8_t *> &windowed, const std::vector<uint8_t *> &masks,
                      const std::vector<IndexedRaggedTensorReference *> &ragged, bool materializeWindowed);
    void readRecord(IoContext &context, uint64_t fileOffset, uint64_t globalIndex, uint64_t batchSlot,
                    const std::vector<uint8_t *> &tensors, const std::vector<uint8_t *> &windowed,
                    const std::vector<uint8_t *> &masks, const std::vector<IndexedRaggedTensorReference *> &ragged,
                    bool materializeWindowed);
    /// Appends the record's pieces to `vector`, each joined to the one before when it continues it.
    void appendRecordVector(IoContext &context, uint64_t slot, std::vector<iovec> &vector, uint64_t batchSlot,
                            const std::vector<uint8_t *> &tensors,
                            const std::vector<IndexedRaggedTensorReference *> &ragged);
    /// Adds the record to the context's open run when it continues it; false when it cannot.
    bool extendOpenRun(IoContext &context, uint64_t fileOffset, uint64_t batchSlot,
                       const std::vector<uint8_t *> &tensors,
                       const std::vector<IndexedRaggedTensorReference *> &ragged);
    /// Hands the context's open run, if any, to its engine.
    void queueOpenRun(IoContext &context);
    void completeOne(IoContext &context);
    void drain();
    void loadRaggedValues(uint64_t raggedOrdinal, uint64_t startValue, uint64_t valueCount, void *destination);
    void materializeWindowedTensorsForRow(uint64_t globalIndex, uint64_t batchSlot,
                                          const std::vector<uint8_t *> &windowedTensorBasePointers,
                                          const std::vector<uint8_t *> &windowedMaskBasePointers,
                                          const std::vector<uint8_t> *referenceBuffer);
    int sourceContextFor(uint64_t sourceOrdinal);
    int raggedSourceContextFor(uint64_t raggedOrdinal);

    std::shared_ptr<IndexedDatasetReader> owner;
    std::map<uint64_t, IoContext> contexts;
    std::map<uint64_t, SourceFileContext> windowSourceFiles;
    std::map<uint64_t, SourceFileContext> raggedSourceFiles;
    Stats stats;
    std::set<std::string> resolvedIoBackends;
    uint64_t queueDepth = 1;
};
