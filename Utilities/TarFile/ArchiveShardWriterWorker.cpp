// The shard writer: the tar stream of one shard assembled in registered buffers and written in
// whole 4096-byte units.
#include "Utilities/TarFile/ArchiveShardWriterWorker.h"

#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"
#include "Utilities/TarFile/TarSeparator.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace vexa_file {

using VexaImplementation::Stream;
using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;
using VexaImplementation::UringDirect;

namespace {

constexpr uint64_t fourKLeftoverMask = 4095;
constexpr uint64_t fourKBMask = 4095;
constexpr uint64_t fiveHundredMB = maxArchivePieceBytes;
// Room kept free in the current buffer before a separator or the end-of-archive run is built there.
constexpr uint64_t separatorRoom = VexaImplementation::tarScratchBytes;

}  // namespace

// Note [Shard stream]
// The write buffers hold the stream in order. The current buffer starts at a 4096-aligned file
// offset (fileBase); `fill` bytes of it are valid. When it is full, or when a separator needs more
// room than is left, its whole 4096-byte units are written and the unaligned rest moves to the front
// of the next buffer. Separators are built in place: the 32 KiB starting at the last 4096 boundary
// serve as the scratch buffer, with the unaligned tail already at its start. Buffers are used in
// turn, so the buffer needed next is always the oldest one in flight.
class ArchiveShardWriterWorker::ShardStream {
   public:
    ShardStream(UringDirect &io, uint8_t *memory) : io(io), memory(memory) {}

    uint8_t *current() { return memory + currentBuffer * writeBufferBytes; }
    uint64_t currentOffsetInBuffers() const { return currentBuffer * writeBufferBytes + fill; }
    uint64_t streamOffset() const { return fileBase + fill; }
    uint64_t room() const { return writeBufferBytes - fill; }

    /// Makes at least `bytes` of room in the current buffer, moving on to the next one if needed.
    void reserve(uint64_t bytes) {
        if (room() < bytes)
            rotate();
    }

    /// Writes the whole 4096-byte units of the current buffer and continues in the next buffer.
    void rotate() {
        const uint64_t num4kSegmentedBytes = fill & ~fourKLeftoverMask;
        VEXA_CHECK(num4kSegmentedBytes > 0);
        submitWrite(num4kSegmentedBytes);
        const uint32_t nextBuffer = (currentBuffer + 1) % writeBufferCount;
        if (inFlight.size() == writeBufferCount)
            waitOldest();
        const uint64_t numTailBytes = fill - num4kSegmentedBytes;
        std::memcpy(memory + nextBuffer * writeBufferBytes, current() + num4kSegmentedBytes, numTailBytes);
        fileBase += num4kSegmentedBytes;
        fill = numTailBytes;
        currentBuffer = nextBuffer;
    }

    /// Writes what the current buffer holds (a multiple of 4096) and waits for every write.
    void finish() {
        const uint64_t numTailPadAndHeaderBytes = fill;
        VEXA_CHECK((numTailPadAndHeaderBytes & fourKLeftoverMask) == 0);
        if (fill > 0)
            submitWrite(fill);
        fileBase += fill;
        fill = 0;
        while (!inFlight.empty())
            waitOldest();
    }

    uint64_t fill = 0;

   private:
    void submitWrite(uint64_t bytes) {
        VEXA_CHECK((fileBase & fourKLeftoverMask) == 0);
        VEXA_CHECK((bytes & fourKLeftoverMask) == 0);
        while (!io.submitWriteFixed(currentBuffer, 0, fileBase, bytes)) {
            VEXA_CHECK(!inFlight.empty());
            waitOldest();
        }
        io.submit();
        inFlight.push_back(currentBuffer);
    }

    void waitOldest() {
        io.waitCompletionsInOrder(1);
        inFlight.pop_front();
    }

    UringDirect &io;
    uint8_t *memory;
    uint32_t currentBuffer = 0;
    uint64_t fileBase = 0;
    std::deque<uint32_t> inFlight;
};

ArchiveShardWriterWorker::ArchiveShardWriterWorker()
    : requestedBackend(UringDirect::ioBackendFromEnv("VEXA_TAR_WRITE_IO_BACKEND")) {
    writeBuffers = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                          VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8,
                                                               {writeBufferCount * writeBufferBytes}),
                          4096);
    startEngine();
}

void ArchiveShardWriterWorker::startEngine() {
    io.reset();
    io = std::make_unique<UringDirect>(64, requestedBackend);
    std::vector<UringDirect::BufferDesc> buffers;
    auto *memory = static_cast<uint8_t *>(writeBuffers.getMemPtr<void>());
    for (uint32_t i = 0; i < writeBufferCount; ++i)
        buffers.push_back(UringDirect::BufferDesc{memory + i * writeBufferBytes, writeBufferBytes});
    io->registerReusableBuffers(buffers);
}

ArchiveShardWriterWorker::~ArchiveShardWriterWorker() = default;

uint64_t ArchiveShardWriterWorker::computePlannedTarBytes(const std::vector<ArchivePlanEntry> &plan) {
    VEXA_CHECK(!plan.empty());
    uint8_t scratch[VexaImplementation::tarScratchBytes];
    uint64_t dumpedBytes = 0;
    uint32_t tailBytes = 0;
    uint64_t previousSize = 0;
    for (const ArchivePlanEntry &entry : plan) {
        const uint32_t headerEnd = VexaImplementation::createTarSeparator(entry.path, entry.numBytes, previousSize,
                                                                         tailBytes, scratch, sizeof(scratch));
        const uint64_t streamBytes = headerEnd + entry.numBytes;
        dumpedBytes += streamBytes & ~fourKBMask;
        tailBytes = uint32_t(streamBytes & fourKBMask);
        previousSize = entry.numBytes;
    }
    dumpedBytes += VexaImplementation::appendTarEndOfArchive(previousSize, tailBytes, scratch, sizeof(scratch));
    VEXA_CHECK((dumpedBytes & uint64_t(fourKBMask)) == 0);
    return dumpedBytes;
}

void ArchiveShardWriterWorker::copyFromTensor(Tensor tensor, uint64_t offset, uint64_t numBytes,
                                              uint64_t destinationOffset) {
    if (numBytes == 0)
        return;
    auto *destination = static_cast<uint8_t *>(writeBuffers.getMemPtr<void>()) + destinationOffset;
    if (tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU) {
        std::memcpy(destination, static_cast<const uint8_t *>(tensor.getMemPtr<void>()) + offset, numBytes);
        return;
    }
    const int32_t gpu = tensor.getPlacement().getDeviceNum();
    auto stream = downloadStreams.find(gpu);
    if (stream == downloadStreams.end())
        stream = downloadStreams.emplace(gpu, Stream(gpu)).first;
    writeBuffers.downloadSection(tensor, stream->second, offset, destinationOffset, numBytes);
    stream->second.synchronize();
}

std::vector<ArchivePieceRecord> ArchiveShardWriterWorker::writeShard(const ArchiveShardPlan &shard,
                                                                     const std::filesystem::path &directory) {
    const std::vector<ArchivePlanEntry> &plan = shard.entries;
    const uint64_t plannedTarBytes = computePlannedTarBytes(plan);
    const std::string path = (directory / shard.fileName).string();
    if (!io)
        startEngine();
    state = WriterState::WRITING;
    std::vector<ArchivePieceRecord> records;
    try {
        io->registerDumpFile(path);
        ShardStream stream(*io, static_cast<uint8_t *>(writeBuffers.getMemPtr<void>()));
        uint64_t previousSize = 0;
        for (const ArchivePlanEntry &entry : plan) {
            VEXA_CHECK(entry.numBytes <= fiveHundredMB);
            stream.reserve(separatorRoom);
            const uint64_t aligned = stream.fill & ~fourKLeftoverMask;
            const uint32_t tail = uint32_t(stream.fill & fourKLeftoverMask);
            stream.fill = aligned + VexaImplementation::createTarSeparator(entry.path, entry.numBytes, previousSize, tail,
                                                                          stream.current() + aligned,
                                                                          uint32_t(separatorRoom));
            ArchivePieceRecord record;
            record.path = entry.path;
            record.archiveShard = shard.shardIndex;
            record.fileDataOffset = stream.streamOffset();
            record.tensorDataOffset = entry.tensorOffsetBytes;
            record.size = entry.numBytes;
            uint32_t crc = archiveCrcSeed;
            for (uint64_t copied = 0; copied < entry.numBytes;) {
                if (stream.room() < 4096)
                    stream.rotate();
                const uint64_t chunk = std::min(stream.room(), entry.numBytes - copied);
                copyFromTensor(entry.tensor, entry.tensorOffsetBytes + copied, chunk, stream.currentOffsetInBuffers());
                crc = archiveCrc32(crc, stream.current() + stream.fill, chunk);
                stream.fill += chunk;
                copied += chunk;
            }
            record.crc = crc;
            records.push_back(record);
            previousSize = entry.numBytes;
        }
        stream.reserve(separatorRoom);
        const uint64_t aligned = stream.fill & ~fourKLeftoverMask;
        stream.fill = aligned + VexaImplementation::appendTarEndOfArchive(
                                    previousSize, uint32_t(stream.fill & fourKLeftoverMask), stream.current() + aligned,
                                    uint32_t(separatorRoom));
        stream.finish();
        const uint64_t dumpedFileOffsetBytes = stream.streamOffset();
        VEXA_CHECK(dumpedFileOffsetBytes == plannedTarBytes);
        io->finishDumpedFile();
        io->closeRegisteredFile();
    } catch (...) {
        // Transfers may still be in flight: a fresh engine replaces this one (its destructor waits
        // for them), so the worker stays usable and the buffers are never reused under a transfer.
        // The next shard starts one if this fails.
        state = WriterState::IDLE;
        try {
            startEngine();
        } catch (...) {
            io.reset();
        }
        throw;
    }
    state = WriterState::POST;
    VEXA_CHECK(state == WriterState::POST);
    return records;
}

}  // namespace vexa_file
