// Reader sessions: one vectored read per record straight into the batch buffers, completed in
// submission order, and synchronous reads of ragged values.
#include "Utilities/Data/Readers/IndexedDatasetReaderImpl.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

using namespace VexaImplementation::IndexedReading;
using VexaImplementation::UringDirect;
using SessionImpl = IndexedDatasetReader::Session::Impl;

namespace {

[[noreturn]] void failIndexedDatasetReaderSession(const std::string &message) { throw std::runtime_error(message); }

// `text` and `function` tell one failed check from another, because `__LINE__` expands inside this
// helper and so does not point at the caller.
void check(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, "Utilities/Data/Readers/IndexedDatasetReader", __LINE__,
                                                        function);
}

// Keeps the later cast to `uint32_t` from cutting the depth short. Subtracting one first lets a
// single comparison cover both ends: 0 wraps to the largest `uint64_t` and is refused, 4294967295
// becomes 4294967294 and passes, 4294967296 becomes 4294967295 and is refused.
uint64_t checkedQueueDepth(uint64_t queueDepth) {
    if (queueDepth - 1 > 4294967294u)
        failIndexedDatasetReaderSession("IndexedDatasetReader queue depth is outside unsigned range.");
    return queueDepth;
}

}  // namespace

// The object owns its descriptor, and copying is deleted so that two objects cannot close the same
// one. A negative value means there is nothing to close.
SessionImpl::SourceFileContext::~SourceFileContext() {
    if (fd >= 0)
        ::close(fd);
}

// The vectors start empty and `slotCapacity` caps how far takeSlot() may grow them, so no more
// reads are outstanding than the depth the engine was built with. Members are initialised in
// declaration order, so `io` comes last here for the same reason that it is destroyed first.
SessionImpl::IoContext::IoContext(uint64_t queueDepth, uint64_t recordSpanCount, uint64_t windowedReferenceBufferBytes)
    : slotCapacity(queueDepth), spanCount(recordSpanCount), referenceBufferBytes(windowedReferenceBufferBytes),
      io(uint32_t(checkedQueueDepth(queueDepth)), UringDirect::ioBackendFromEnv("VEXA_DATASET_IO_BACKEND")) {
    // An open run must hold at least one piece, because extendOpenRun() looks at the last element
    // of its vector without testing for an empty one.
    check(recordSpanCount > 0, "recordSpanCount > 0", "IoContext");
}

// A slot is made the first time it is needed, and a free slot is reused before a new one is made:
// a context whose reads are long runs of records (Note [Consecutive records are read together])
// uses a few of its thousands of slots, and a session opened for a batch of 4096 rows no longer
// allocates and frees 4096 vectors per load worker and split.
bool SessionImpl::IoContext::hasFreeSlot() const { return !freeSlots.empty() || iovecs.size() < slotCapacity; }

// The slot number indexes `iovecs`, `windowedReferenceBuffers` and `pendingRequests` alike, so the
// three must grow together. Growing them moves the inner vectors but leaves their heap storage
// where it is, so addresses already given to the engine stay valid. References to elements of the
// outer vectors do not survive the growth and must be taken after this call.
uint64_t SessionImpl::IoContext::takeSlot() {
    check(hasFreeSlot(), "hasFreeSlot()", "takeSlot");
    if (!freeSlots.empty()) {
        const uint64_t slot = freeSlots.front();
        freeSlots.pop_front();
        return slot;
    }
    iovecs.emplace_back();
    // Room for one record's pieces. A run may outgrow it, which is harmless while the run is still
    // open, since the engine has not yet been given the address of the array.
    iovecs.back().reserve(spanCount);
    // One scratch area per slot holds the window references of the record being read;
    // `referenceBufferOffset` gives a windowed tensor's place in it.
    windowedReferenceBuffers.emplace_back(referenceBufferBytes, 0);
    pendingRequests.emplace_back();
    return iovecs.size() - 1;
}

// A depth of 0 is raised to 1, so a context can hold at least one read. The upper limit is tested
// later, when the first context is built.
SessionImpl::Impl(std::shared_ptr<IndexedDatasetReader> readerOwner, uint64_t depth)
    : owner(std::move(readerOwner)), queueDepth(std::max<uint64_t>(depth, 1)) {
    check(owner != nullptr, "this->owner != nullptr", "Impl");
}

IndexedDatasetReader::Session::Session(std::shared_ptr<IndexedDatasetReader> owner, uint64_t queueDepth)
    : impl(std::make_unique<Impl>(std::move(owner), queueDepth)) {}

// The contexts' engines wait for the reads still in flight before their vectors go away; callers
// that want the data drain first.
IndexedDatasetReader::Session::~Session() = default;

// Returning does not mean the row has arrived: its read may still be in flight or waiting in an
// open run. The destination buffers must stay alive and in place, and their contents must not be
// relied on, until drain() has returned. An error thrown here can belong to an earlier row, whose
// completion this call had to wait for.
void IndexedDatasetReader::Session::loadExampleInto(
    uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors, const std::vector<uint8_t *> &windowed,
    const std::vector<uint8_t *> &masks, const std::vector<IndexedRaggedTensorReference *> &ragged) {
    check(impl != nullptr, "impl != nullptr", "loadExampleInto");
    check(impl->owner != nullptr, "impl->owner != nullptr", "loadExampleInto");
    impl->loadFull(globalIndex, batchSlot, tensors, windowed, masks, ragged);
}

// Ragged layouts are refused here with a message that says what is needed; otherwise the empty
// list passed on would fail the count comparison in loadFull().
void IndexedDatasetReader::Session::loadExampleInto(uint64_t globalIndex, uint64_t batchSlot,
                                                    const std::vector<uint8_t *> &tensors,
                                                    const std::vector<uint8_t *> &windowed,
                                                    const std::vector<uint8_t *> &masks) {
    check(impl != nullptr, "impl != nullptr", "loadExampleInto");
    check(impl->owner != nullptr, "impl->owner != nullptr", "loadExampleInto");
    if (impl->owner->getRaggedTensorCount() > 0)
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session ragged layouts require ragged reference destination pointers.");
    impl->loadFull(globalIndex, batchSlot, tensors, windowed, masks, {});
}

void IndexedDatasetReader::Session::loadExampleInto(uint64_t globalIndex, uint64_t batchSlot,
                                                    const std::vector<uint8_t *> &tensors) {
    check(impl != nullptr, "impl != nullptr", "loadExampleInto");
    check(impl->owner != nullptr, "impl->owner != nullptr", "loadExampleInto");
    if (impl->owner->getWindowedTensorCount() > 0)
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session windowed layouts require windowed tensor destination pointers.");
    if (impl->owner->getRaggedTensorCount() > 0)
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session ragged layouts require ragged reference destination pointers.");
    impl->loadFull(globalIndex, batchSlot, tensors, {}, {}, {});
}

// Fills the plain tensors and leaves windowed ones alone. If the layout has window references they
// are still read, because they are part of the record, but they stay in the slot's scratch buffer
// and no window is cut from them.
void IndexedDatasetReader::Session::loadDirectExampleInto(uint64_t globalIndex, uint64_t batchSlot,
                                                          const std::vector<uint8_t *> &tensors) {
    check(impl != nullptr, "impl != nullptr", "loadDirectExampleInto");
    check(impl->owner != nullptr, "impl->owner != nullptr", "loadDirectExampleInto");
    impl->loadDirect(globalIndex, batchSlot, tensors);
}

// Unlike the example loads this is synchronous: the values are in `destination` on return and no
// drain is needed. `startValue` and `valueCount` count values, not bytes.
void IndexedDatasetReader::Session::loadRaggedValuesInto(uint64_t raggedOrdinal, uint64_t startValue,
                                                         uint64_t valueCount, void *destination) {
    check(impl != nullptr, "impl != nullptr", "loadRaggedValuesInto");
    check(impl->owner != nullptr, "impl->owner != nullptr", "loadRaggedValuesInto");
    impl->loadRaggedValues(raggedOrdinal, startValue, valueCount, destination);
}

void IndexedDatasetReader::Session::drain() {
    check(impl != nullptr, "impl != nullptr", "drain");
    impl->drain();
}

// Draining first lets the completion counters catch up with the submitted ones before the copy is
// taken. If the drain throws, the statistics are kept for a later call. Backend names are recorded
// when a context is made, so after this reset the next result lists those of contexts opened
// since.
IndexedDatasetReader::Session::Stats IndexedDatasetReader::Session::takeStats() {
    check(impl != nullptr, "impl != nullptr", "takeStats");
    impl->drain();
    Stats result = impl->stats;
    result.resolvedIoBackends.assign(impl->resolvedIoBackends.begin(), impl->resolvedIoBackends.end());
    impl->stats = Stats{};
    impl->resolvedIoBackends.clear();
    return result;
}

// The counts are compared before anything is counted or read, since the pointer lists are later
// indexed by layout ordinal without a bounds test.
void SessionImpl::loadFull(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors,
                           const std::vector<uint8_t *> &windowed, const std::vector<uint8_t *> &masks,
                           const std::vector<IndexedRaggedTensorReference *> &ragged) {
    if (tensors.size() != owner->getTensorCount())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session destination tensor count does not match layout tensor count.");
    if (windowed.size() != owner->getWindowedTensorCount())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session windowed destination tensor count does not match layout windowed tensor "
            "count.");
    if (masks.size() != owner->getWindowedTensorCount())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session windowed mask destination tensor count does not match layout windowed "
            "tensor count.");
    if (ragged.size() != owner->getRaggedTensorCount())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session ragged reference destination count does not match layout ragged tensor "
            "count.");
    const Clock::time_point start = diagnosticNow();
    stats.loadExampleCalls += 1;
    owner->validateGlobalIndex(globalIndex, "load");
    // With no record spans there are no bytes to fetch from a shard, so no context or slot is
    // used. The windowed tensors are produced before returning, and the null reference buffer
    // tells the materialisation that no references were read for this row.
    if (owner->implementation().recordReadSpans.empty()) {
        materializeWindowedTensorsForRow(globalIndex, batchSlot, windowed, masks, nullptr);
        stats.loadExampleNs += diagnosticElapsedNanoseconds(start);
        return;
    }
    readShardRow(globalIndex, batchSlot, tensors, windowed, masks, ragged, true);
    stats.loadExampleNs += diagnosticElapsedNanoseconds(start);
}

void SessionImpl::loadDirect(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors) {
    if (owner->getRaggedTensorCount() > 0)
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session direct loads do not materialize ragged fields; use the indexed batch "
            "assembler.");
    if (tensors.size() != owner->getTensorCount())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader::Session direct destination tensor count does not match layout tensor count.");
    const Clock::time_point start = diagnosticNow();
    stats.loadExampleCalls += 1;
    owner->validateGlobalIndex(globalIndex, "direct load");
    // A layout without plain tensors gives a direct load nothing to fill. The index has been
    // validated by now, so a bad row is still reported.
    if (owner->getTensorCount() == 0) {
        stats.loadExampleNs += diagnosticElapsedNanoseconds(start);
        return;
    }
    readShardRow(globalIndex, batchSlot, tensors, {}, {}, {}, false);
    stats.loadExampleNs += diagnosticElapsedNanoseconds(start);
}

// Relies on the shards being sorted by `globalStart`. The search finds the first shard that starts
// after the index, and the one before it holds the row. With starts 0, 100 and 250, index 249
// finds the shard at 250 and steps back to the one at 100, giving local row 149; index 100 gives
// local row 0 of that same shard. An empty shard shares its start with the next one and is stepped
// over.
std::pair<uint64_t, uint64_t> SessionImpl::resolveShard(uint64_t globalIndex) {
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    if (globalIndex >= reader.numExamples)
        failIndexedDatasetReaderSession("IndexedDatasetReader global index outside dataset row count.");
    const auto after = std::upper_bound(
        reader.shards.begin(), reader.shards.end(), globalIndex,
        [](uint64_t index, const IndexedDatasetReader::Impl::ShardInfo &info) { return index < info.globalStart; });
    if (after == reader.shards.begin())
        failIndexedDatasetReaderSession("IndexedDatasetReader failed to resolve global index to a shard.");
    const auto &info = *(after - 1);
    check(globalIndex >= info.globalStart, "globalExampleIndex >= info.globalStart", "resolveShard");
    const uint64_t local = globalIndex - info.globalStart;
    // Catches a shard table with a gap, where the shard before the index ends too early to hold
    // it.
    check(local < info.numExamples, "localExampleIndex < info.numExamples", "resolveShard");
    return {uint64_t(after - 1 - reader.shards.begin()), local};
}

// A shard gets its context on first use and keeps it for later rows. The map does not move its
// elements when it grows, so the returned reference stays valid while other shards are opened.
SessionImpl::IoContext &SessionImpl::contextFor(uint64_t shardIndex) {
    const Clock::time_point start = diagnosticNow();
    stats.contextLookupCalls += 1;
    auto found = contexts.find(shardIndex);
    if (found != contexts.end()) {
        stats.contextHits += 1;
        stats.contextLookupNs += diagnosticElapsedNanoseconds(start);
        return found->second;
    }
    stats.contextMisses += 1;
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    auto [position, inserted] = contexts.try_emplace(shardIndex, queueDepth, reader.recordReadSpans.size(),
                                                     reader.windowedReferenceBufferBytes);
    check(inserted, "inserted", "contextFor");
    IoContext &context = position->second;
    context.shardPath = reader.shards[shardIndex].path.string();
    try {
        context.io.registerLoadFileImpl(context.shardPath, false);
    } catch (...) {
        // Without this erase a context with no file registered would stay in the map, and the next
        // row of the shard would find it and count as a hit.
        contexts.erase(position);
        throw;
    }
    resolvedIoBackends.insert(std::string(UringDirect::backendName(context.io.getActiveBackend())) + "_readv");
    stats.shardOpens += 1;
    stats.maxOpenShards = std::max<uint64_t>(stats.maxOpenShards, contexts.size());
    stats.contextLookupNs += diagnosticElapsedNanoseconds(start);
    return context;
}

void SessionImpl::readShardRow(uint64_t globalIndex, uint64_t batchSlot, const std::vector<uint8_t *> &tensors,
                               const std::vector<uint8_t *> &windowed, const std::vector<uint8_t *> &masks,
                               const std::vector<IndexedRaggedTensorReference *> &ragged, bool materializeWindowed) {
    Clock::time_point start = diagnosticNow();
    const auto [shardIndex, local] = resolveShard(globalIndex);
    stats.resolveNs += diagnosticElapsedNanoseconds(start);
    IoContext &context = contextFor(shardIndex);
    start = diagnosticNow();
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    const ExampleReadRequest request = reader.shards[shardIndex].shard->getExampleReadRequest(ExampleType::TRAIN, local);
    stats.shardRequestNs += diagnosticElapsedNanoseconds(start);
    // The read vector is built from the layout and its length is counted in layout record sizes,
    // so a shard with another record size would shift the bytes of the following pieces and
    // records.
    if (request.numBytes != reader.layout.recordSizeBytes())
        failIndexedDatasetReaderSession(
            "IndexedDatasetReader shard read request size does not match layout record size.");
    readRecord(context, request.fileOffsetBytes, globalIndex, batchSlot, tensors, windowed, masks, ragged,
               materializeWindowed);
}

// Note [Consecutive records are read together]
// A vectored read per record costs the kernel one request per record: reading the demo's 3 KB
// records one request each took a load worker ~1.8 ms per 4 MB of a batch, four times as long as
// reading 64 of them per request. So a record that follows the context's last record in the file,
// lands in the next batch slot and has no windowed tensors to cut out joins that record's read: its
// pieces are appended to the read's vector, a piece that continues the one before it in memory
// lengthening it instead, up to IOV_MAX pieces and `maxRunBytes`. Until it goes to the engine the
// read is the context's open run; it goes when a record cannot join it, when a slot is needed and
// none is free, and in drain(). Every record still lands straight in its batch slots, and the
// statistics still count records; one completion covers the run.
namespace {
// Linux allows 1024 pieces in one vectored call.
constexpr uint64_t maxRunPieces = 1024;
// The limit is tested when a record wants to join, so a record larger than 1 MiB is still read, on
// its own. With 3072-byte records a run stops at 341: they take 1047552 bytes, and one more would
// make 1050624, above 1048576.
constexpr uint64_t maxRunBytes = uint64_t(1) << 20;
}  // namespace

// A vectored read fills its pieces in order from one file offset, and `sourceOffset` is not
// consulted here. The spans must therefore be listed in file order and cover the record without
// gaps, or bytes would land in the wrong tensor.
void SessionImpl::appendRecordVector(IoContext &context, uint64_t slot, std::vector<iovec> &vector, uint64_t batchSlot,
                                     const std::vector<uint8_t *> &tensors,
                                     const std::vector<IndexedRaggedTensorReference *> &ragged) {
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    const auto append = [&vector](void *base, uint64_t bytes) {
        // For a layout with one 512-byte tensor, batch slot 4 covers bytes 2048 to 2560 of the
        // destination and slot 5 begins at 2560, so both records become a single piece of 1024
        // bytes. With several tensors in separate buffers the destinations alternate and the
        // pieces stay apart.
        if (!vector.empty() && static_cast<uint8_t *>(vector.back().iov_base) + vector.back().iov_len == base)
            vector.back().iov_len += bytes;
        else
            vector.push_back({base, bytes});
    };
    using Kind = IndexedDatasetReader::Impl::RecordReadSpan::Kind;
    for (const auto &span : reader.recordReadSpans) {
        if (span.kind == Kind::Tensor) {
            const DatasetLayout::TensorSpec &spec = reader.tensorSpecs[span.ordinal];
            check(span.numBytes == spec.num_bytes, "span.numBytes == spec.numBytes", "readRecord");
            uint8_t *base = tensors[span.ordinal];
            if (base == nullptr)
                failIndexedDatasetReaderSession(
                    "IndexedDatasetReader::Session received a null destination tensor pointer.");
            // The product is tested for overflow, but nothing here knows how many rows the
            // destination holds; the caller must pass a batch slot that lies inside it.
            append(base + checkedMul(batchSlot, spec.num_bytes, "IndexedDatasetReader destination tensor slot"),
                   spec.num_bytes);
        } else if (span.kind == Kind::WindowedReference) {
            const auto &spec = reader.windowedTensorReadSpecs[span.ordinal];
            check(span.numBytes == spec.spec.reference_num_bytes, "span.numBytes == spec.spec.referenceNumBytes",
                  "readRecord");
            // References go to the slot's scratch buffer instead of the caller's memory, because
            // they are input for cutting the windows once the read has completed.
            append(context.windowedReferenceBuffers[slot].data() + spec.referenceBufferOffset,
                   spec.spec.reference_num_bytes);
        } else {
            const auto &spec = reader.raggedReadSpecs[span.ordinal];
            check(span.numBytes == spec.spec.reference_num_bytes, "span.numBytes == spec.spec.referenceNumBytes",
                  "readRecord");
            // The bytes are read straight over the struct with no decoding, so the stored
            // reference must have exactly its size.
            check(span.numBytes == sizeof(IndexedRaggedTensorReference),
                  "span.numBytes == sizeof(IndexedRaggedTensorReference)", "readRecord");
            IndexedRaggedTensorReference *base = ragged[span.ordinal];
            if (base == nullptr)
                failIndexedDatasetReaderSession(
                    "IndexedDatasetReader::Session received a null ragged reference destination pointer.");
            append(base + batchSlot, sizeof(IndexedRaggedTensorReference));
        }
    }
}

// Leaves the run as it was when it returns false or throws, so readRecord() can still queue it.
bool SessionImpl::extendOpenRun(IoContext &context, uint64_t fileOffset, uint64_t batchSlot,
                                const std::vector<uint8_t *> &tensors,
                                const std::vector<IndexedRaggedTensorReference *> &ragged) {
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    // Layouts with windowed tensors are excluded because a slot has one reference buffer and
    // remembers one batch slot and one global index; a second record would overwrite the first
    // one's references.
    if (!context.openRun.has_value() || !reader.windowedTensorReadSpecs.empty() ||
        context.openRun->nextFileOffset != fileOffset || context.openRun->nextBatchSlot != batchSlot)
        return false;
    const uint64_t recordSize = reader.layout.recordSizeBytes();
    PendingReadRequest &pending = context.pendingRequests[context.openRun->slot];
    if (pending.byteCount + recordSize > maxRunBytes)
        return false;
    std::vector<iovec> &vector = context.iovecs[context.openRun->slot];
    // Both the size and a copy of the last piece are needed to undo the append, since the new
    // record may have lengthened that piece. If it grew from 512 to 1024 bytes and no piece was
    // added, resizing alone would change nothing and the read would run 512 bytes too far.
    const size_t before = vector.size();
    const iovec last = vector.back();
    try {
        appendRecordVector(context, context.openRun->slot, vector, batchSlot, tensors, ragged);
    } catch (...) {
        // A null destination can be found halfway through the record, after some of its pieces
        // were added. The records gathered earlier must not be lost or shifted by that.
        vector.resize(before);
        vector.back() = last;
        throw;
    }
    // The number of pieces is known only after merging, so the record is appended first and taken
    // back if it does not fit. It then starts a run of its own.
    if (vector.size() > maxRunPieces) {
        vector.resize(before);
        vector.back() = last;
        return false;
    }
    // Updated only once the pieces are accepted: `byteCount` must equal the sum of the piece
    // lengths, because completeOne() compares it with the bytes the engine reports.
    pending.recordCount += 1;
    pending.byteCount += recordSize;
    context.openRun->nextFileOffset += recordSize;
    context.openRun->nextBatchSlot += 1;
    return true;
}

void SessionImpl::readRecord(IoContext &context, uint64_t fileOffset, uint64_t globalIndex, uint64_t batchSlot,
                             const std::vector<uint8_t *> &tensors, const std::vector<uint8_t *> &windowed,
                             const std::vector<uint8_t *> &masks,
                             const std::vector<IndexedRaggedTensorReference *> &ragged, bool materializeWindowed) {
    check(owner != nullptr, "owner != nullptr", "readRecord");
    const IndexedDatasetReader::Impl &reader = owner->implementation();
    check(tensors.size() == reader.tensorSpecs.size(), "tensorBasePointers.size() == tensorCount", "readRecord");
    check(ragged.size() == reader.raggedReadSpecs.size(), "raggedReferenceBasePointers.size() == raggedCount",
          "readRecord");
    // A direct load passes empty windowed and mask lists, and the checks make sure the flag and
    // the lists agree.
    if (materializeWindowed) {
        check(windowed.size() == reader.windowedTensorReadSpecs.size(),
              "windowedTensorBasePointers.size() == windowedCount", "readRecord");
        check(masks.size() == reader.windowedTensorReadSpecs.size(), "windowedMaskBasePointers.size() == windowedCount",
              "readRecord");
    } else {
        check(windowed.empty(), "windowedTensorBasePointers.empty()", "readRecord");
        check(masks.empty(), "windowedMaskBasePointers.empty()", "readRecord");
    }
    const uint64_t recordSize = reader.layout.recordSizeBytes();
    // The byte count is narrowed to `uint32_t` when the read is queued. A run that has been joined
    // stays within `maxRunBytes`, so a single large record is the case to guard against.
    if (recordSize < 1 || recordSize > 4294967295u)
        failIndexedDatasetReaderSession("IndexedDatasetReader record size is outside uint32_t range.");

    Clock::time_point start = diagnosticNow();
    const bool joined = extendOpenRun(context, fileOffset, batchSlot, tensors, ragged);
    stats.iovecFillNs += diagnosticElapsedNanoseconds(start);
    if (!joined) {
        // The old run has to be queued before a new one replaces it in `openRun`, or its records
        // would not be read. It also means that no slot is held by an open run when a free one is
        // looked for below.
        queueOpenRun(context);
        start = diagnosticNow();
        // With a depth of 1, the run just queued holds the only slot, so it is submitted and
        // waited for before this record can take that slot. The wait is for the oldest read, and
        // if that read failed its error comes out here, before the current row has taken a slot.
        if (!context.hasFreeSlot()) {
            context.io.submit();
            completeOne(context);
        }
        if (!context.hasFreeSlot())
            failIndexedDatasetReaderSession("IndexedDatasetReader async readv iovec slot pool is empty after draining.");
        const uint64_t n = context.takeSlot();
        stats.iovecAcquireNs += diagnosticElapsedNanoseconds(start);

        // Taken after takeSlot(), which may have moved the elements of `pendingRequests`.
        PendingReadRequest &pending = context.pendingRequests[n];
        check(!pending.active, "!pendingRequest.active", "readRecord");
        pending.active = true;
        pending.materializeWindowed = materializeWindowed;
        pending.batchSlot = batchSlot;
        pending.globalExampleIndex = globalIndex;
        // The pointer lists are copied because the windows are cut at completion, when the
        // caller's own lists may be gone.
        pending.windowedTensorBasePointers = windowed;
        pending.windowedMaskBasePointers = masks;
        pending.recordCount = 1;
        pending.byteCount = recordSize;

        start = diagnosticNow();
        std::vector<iovec> &vector = context.iovecs[n];
        // A reused slot still holds the pieces of its last read; clearing drops them and keeps the
        // memory.
        vector.clear();
        appendRecordVector(context, n, vector, batchSlot, tensors, ragged);
        stats.iovecFillNs += diagnosticElapsedNanoseconds(start);
        // The last two values are what the next record must match to join. A 3072-byte record at
        // offset 6144 for batch slot 2 is continued by a record at 9216 for slot 3.
        context.openRun = OpenRun{n, fileOffset, fileOffset + recordSize, batchSlot + 1};
        // A row whose windowed tensors are cut out when it completes is read alone.
        if (!reader.windowedTensorReadSpecs.empty())
            queueOpenRun(context);
    }
    // Counted when the record is gathered, so these figures can include records whose run has not
    // yet gone to the engine.
    stats.readCallsSubmitted += 1;
    stats.readBytesSubmitted += recordSize;
}

void SessionImpl::queueOpenRun(IoContext &context) {
    if (!context.openRun.has_value())
        return;
    // The run is closed before its vector is handed over: from then on the engine may use the
    // array, so no further record may be appended to it.
    const OpenRun run = *context.openRun;
    context.openRun.reset();
    const uint64_t n = run.slot;
    std::vector<iovec> &vector = context.iovecs[n];
    PendingReadRequest &pending = context.pendingRequests[n];
    check(pending.active, "pendingRequest.active", "queueOpenRun");
    const Clock::time_point loopStart = diagnosticNow();
    // When the engine has no room, the reads queued so far are submitted, the oldest is completed
    // and the same run is tried again.
    while (true) {
        const Clock::time_point callStart = diagnosticNow();
        // The engine is given the address of the piece array as well as the buffers, so the slot
        // must not be reused before its completion.
        const bool queued = context.io.submitReadvCached(run.fileOffset, vector.data(), uint32_t(vector.size()),
                                                         uint32_t(pending.byteCount));
        stats.submitCallNs += diagnosticElapsedNanoseconds(callStart);
        if (queued)
            break;
        stats.readvBackpressure += 1;
        context.io.submit();
        // With nothing in flight there is no completion that could make room, and the loop would
        // spin forever. The slot is given back and the whole run is dropped, so the error covers
        // every record gathered in it.
        if (context.inFlightCount == 0) {
            pending.reset();
            context.freeSlots.push_front(n);
            failIndexedDatasetReaderSession(
                "IndexedDatasetReader async readv submission failed with no in-flight reads to drain.");
        }
        const Clock::time_point waitStart = diagnosticNow();
        completeOne(context);
        stats.readvBackpressureNs += diagnosticElapsedNanoseconds(waitStart);
    }
    stats.readvSubmitNs += diagnosticElapsedNanoseconds(loopStart);
    // Recorded after the engine has accepted the read, in the same order, because completeOne()
    // pairs the next completion with the front of this queue. A completion handled inside the loop
    // above therefore cannot be mistaken for this run.
    context.inFlightSlots.push_back(n);
    context.inFlightCount += 1;
    stats.drainMaxInflight = std::max(stats.drainMaxInflight, context.inFlightCount);
}

// Finishes the oldest read and frees its slot. A failure is kept as text until the slot has been
// released and is thrown after that.
void SessionImpl::completeOne(IoContext &context) {
    if (context.inFlightCount == 0)
        return;
    stats.drainMaxInflight = std::max(stats.drainMaxInflight, context.inFlightCount);
    const Clock::time_point waitStart = diagnosticNow();
    UringDirect::Completion completion;
    std::string failure;
    // An exception from the wait is turned into a message so that the slot bookkeeping below still
    // runs for this read.
    try {
        completion = context.io.waitCompletionInOrder();
    } catch (const std::exception &error) {
        // The engine's own message lacks the file: name the shard.
        failure = "IndexedDatasetReader async readv failed for shard '" + context.shardPath + "': " + error.what();
    }
    stats.readvCompletionWaitCalls += 1;
    stats.readvCompletionWaitNs += diagnosticElapsedNanoseconds(waitStart);
    const Clock::time_point processStart = diagnosticNow();
    // A negative response is a negated errno value: -5 is reported with the text for error 5.
    if (failure.empty() && completion.responseCode < 0)
        failure = "IndexedDatasetReader async readv failed for shard '" + context.shardPath +
                  "': " + std::strerror(-completion.responseCode);
    if (context.inFlightSlots.empty())
        failIndexedDatasetReaderSession("IndexedDatasetReader async readv completion without an iovec slot.");
    const uint64_t n = context.inFlightSlots.front();
    context.inFlightSlots.pop_front();
    // The slot's read is over either way (the engine counts a failed read as handed back), so a
    // failed read releases its slot too: the session stays usable for the rows that follow.
    context.inFlightCount -= 1;
    PendingReadRequest &pending = context.pendingRequests[n];
    // A short read counts as a failure, since the pieces at the end would keep old bytes. A run of
    // 64 records of 3072 bytes must report exactly 196608. The test for an earlier failure comes
    // first, so a negative response is not converted to unsigned here.
    if (failure.empty() && uint64_t(completion.responseCode) != (pending.active ? pending.byteCount : owner->getRecordSizeBytes()))
        failure = "IndexedDatasetReader async readv completed with an unexpected byte count for shard '" +
                  context.shardPath + "'.";
    // A run succeeds or fails as a whole, so one bad read loses all the rows gathered in it, and
    // the message names the shard instead of the rows.
    if (!failure.empty()) {
        pending.reset();
        context.freeSlots.push_back(n);
        failIndexedDatasetReaderSession(failure);
    }
    if (!pending.active)
        failIndexedDatasetReaderSession("IndexedDatasetReader missing pending request for completed read.");
    if (pending.materializeWindowed) {
        // A row the materialisation refuses (a bad window key) releases its slot as a failed read
        // does, so the rows after it still read.
        try {
            materializeWindowedTensorsForRow(pending.globalExampleIndex, pending.batchSlot,
                                             pending.windowedTensorBasePointers, pending.windowedMaskBasePointers,
                                             &context.windowedReferenceBuffers[n]);
        } catch (...) {
            pending.reset();
            context.freeSlots.push_back(n);
            throw;
        }
    }
    // Read before the reset, which sets `recordCount` back to 0. The slot is released after the
    // windows are cut, because they are cut from the slot's own reference buffer.
    stats.readCallsCompleted += pending.recordCount;
    pending.reset();
    context.freeSlots.push_back(n);
    stats.readBytesCompleted += uint64_t(completion.responseCode);
    stats.drainCompletions += 1;
    stats.drainCompletionProcessNs += diagnosticElapsedNanoseconds(processStart);
}

// Works in three passes over the shards: queue the open runs, submit, then wait. Submitting for
// all busy shards before the first wait lets their reads proceed side by side. If a read fails the
// error leaves at once and later reads stay in flight, and another drain() picks them up.
void SessionImpl::drain() {
    const Clock::time_point start = diagnosticNow();
    stats.drainCalls += 1;
    // Done before the busy shards are listed, because a shard whose only rows sit in an open run
    // has nothing in flight until now.
    for (auto &[index, context] : contexts)
        queueOpenRun(context);
    std::vector<uint64_t> busy;
    for (auto &[index, context] : contexts) {
        if (context.inFlightCount > 0) {
            busy.push_back(index);
            stats.drainContexts += 1;
            stats.drainMaxInflight = std::max(stats.drainMaxInflight, context.inFlightCount);
        }
    }
    for (uint64_t index : busy) {
        auto found = contexts.find(index);
        check(found != contexts.end(), "context != nullptr", "drain");
        const Clock::time_point submitStart = diagnosticNow();
        found->second.io.submit();
        stats.drainSubmitCalls += 1;
        stats.drainSubmitNs += diagnosticElapsedNanoseconds(submitStart);
    }
    const Clock::time_point loopStart = diagnosticNow();
    // Completions are taken shard by shard, and within a shard in submission order, so a slow
    // first shard delays the processing of the others but not their reads.
    for (uint64_t index : busy) {
        IoContext &context = contexts.at(index);
        while (context.inFlightCount > 0)
            completeOne(context);
    }
    stats.drainWaitLoopNs += diagnosticElapsedNanoseconds(loopStart);
    stats.drainNs += diagnosticElapsedNanoseconds(start);
}

// The file is opened on first use and its descriptor is kept in the map, which owns it and closes
// it with the session. Callers must not close the returned value.
int SessionImpl::raggedSourceContextFor(uint64_t raggedOrdinal) {
    const auto found = raggedSourceFiles.find(raggedOrdinal);
    if (found != raggedSourceFiles.end())
        return found->second.fd;
    check(owner != nullptr, "owner != nullptr", "raggedSourceContextFor");
    const std::string path = owner->implementation().raggedReadSpecs.at(raggedOrdinal).path.string();
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failIndexedDatasetReaderSession("IndexedDatasetReader failed to open ragged values sidecar '" + path +
                                        "': " + std::strerror(errno));
    const bool inserted = raggedSourceFiles.try_emplace(raggedOrdinal, fd, path).second;
    check(inserted, "inserted", "raggedSourceContextFor");
    return fd;
}

void SessionImpl::loadRaggedValues(uint64_t raggedOrdinal, uint64_t startValue, uint64_t valueCount, void *destination) {
    const DatasetLayout &layout = owner->getLayout();
    if (raggedOrdinal >= layout.raggedTensors().size())
        failIndexedDatasetReaderSession("IndexedDatasetReader ragged tensor ordinal is outside the layout.");
    const DatasetLayout::RaggedTensorSpec &spec = layout.raggedTensors()[raggedOrdinal];
    const uint64_t stored = spec.storedValueCount();
    // Comparing with the remainder avoids the sum `startValue + valueCount`, which could wrap
    // round and pass. With 100 stored values, a start of 90 and a count of 20 are refused because
    // 20 exceeds the 10 left. A start of 100 is accepted with a count of 0.
    if (startValue > stored || valueCount > stored - startValue)
        failIndexedDatasetReaderSession("IndexedDatasetReader ragged tensor '" + spec.name +
                                        "' reference is outside its values sidecar.");
    // An empty row ends here, before the null test and before the file is opened, so it may come
    // with a null destination.
    if (valueCount == 0)
        return;
    if (destination == nullptr)
        failIndexedDatasetReaderSession("IndexedDatasetReader ragged values destination is null for '" + spec.name +
                                        "'.");
    const uint64_t valueBytes = spec.valueNumBytes();
    // Values are turned into bytes here: with 4-byte values, start 10 and count 5 read 20 bytes
    // from offset 40.
    const uint64_t offset = checkedMul(startValue, valueBytes, "IndexedDatasetReader ragged values offset");
    const uint64_t bytes = checkedMul(valueCount, valueBytes, "IndexedDatasetReader ragged values byte count");
    const int fd = raggedSourceContextFor(raggedOrdinal);
    preadExact(fd, destination, bytes, offset, "IndexedDatasetReader ragged values read for '" + spec.name + "'");
}
