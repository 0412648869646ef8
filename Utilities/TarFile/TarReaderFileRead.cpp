// Reading one stored file into a tensor: fragments read in parallel chunks with direct I/O,
// checksummed, and uploaded when the tensor is on a GPU.
#include "Utilities/TarFile/TarReader.h"

#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveShardFile.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace vexa_file {

using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;
using VexaImplementation::UringDirect;

namespace {

constexpr uint64_t readChunkBytes = uint64_t(4) << 20;
constexpr uint32_t maxReadThreads = 4;

struct ReadChunk {
    size_t fragment = 0;
    uint64_t offsetInFragment = 0;
    uint64_t bytes = 0;
    uint32_t crc = 0;
};

constexpr uint64_t directAlignment = 4096;
constexpr uint32_t readQueueDepth = 64;
// Registered buffers are pinned memory, which runtimes often limit to a few MiB per process; each
// reader thread pins at most this much, cut into this many reads in flight.
constexpr uint64_t maxBufferBytes = uint64_t(1) << 20;
constexpr uint32_t readSlots = 4;

uint64_t roundUpToAlignment(uint64_t bytes) { return (bytes + directAlignment - 1) & ~(directAlignment - 1); }

/// One reader thread's direct I/O engine over the archive's shard files. O_DIRECT wants aligned
/// file offsets, lengths and memory, so each read covers the 4096-byte blocks around the wanted
/// bytes, lands in a slot of a registered aligned buffer and is copied out from there; the reads
/// of the slots are in flight together, and each is copied out as it completes while the others
/// still run. In a well-formed archive the blocks stay inside the shard's tar part, which is a
/// whole number of blocks.
class ShardReadEngine {
   public:
    ShardReadEngine(UringDirect::IoBackend backend, const std::vector<std::shared_ptr<const ArchiveShardFile>> &shards,
                    uint64_t largestReadBytes)
        : shards(shards),
          slotBytes(std::min(roundUpToAlignment(largestReadBytes) + directAlignment, maxBufferBytes / readSlots)),
          buffer(static_cast<uint8_t *>(std::aligned_alloc(directAlignment, slotBytes * readSlots))),
          io(readQueueDepth, backend) {
        if (buffer == nullptr)
            throw std::bad_alloc();
        io.registerReusableBuffers({buffer.get()}, {slotBytes * readSlots});
    }

    void read(uint32_t shard, uint8_t *destination, uint64_t bytes, uint64_t fileOffset, const std::string &file) {
        if (bytes > 0 && shard != registeredShard) {
            // The shard the scan opened, whatever stands at its name now.
            try {
                io.registerLoadFileImpl(shards[shard]->reopenPath(), true);
            } catch (const std::runtime_error &error) {
                throw std::runtime_error("TarReader: cannot open " + shards[shard]->path() + " to read " + file + ": " +
                                         error.what());
            }
            registeredShard = shard;
        }
        struct InFlight {
            uint8_t *destination;
            const uint8_t *source;
            uint64_t bytes;
            uint64_t alignedBytes;
        };
        std::deque<InFlight> inFlight;
        uint32_t nextSlot = 0;
        while (bytes > 0 || !inFlight.empty()) {
            // Slots are taken in turn and completions come back in order, so the slot taken next is
            // the one copied out last.
            while (bytes > 0 && inFlight.size() < readSlots) {
                const uint64_t alignedStart = fileOffset & ~(directAlignment - 1);
                const uint64_t alignedBytes = std::min(roundUpToAlignment(fileOffset + bytes) - alignedStart, slotBytes);
                const uint64_t pieceBytes = std::min(bytes, alignedStart + alignedBytes - fileOffset);
                if (!io.submitReadFixed(0, nextSlot * slotBytes, alignedStart, alignedBytes))
                    break;
                inFlight.push_back(
                    {destination, buffer.get() + nextSlot * slotBytes + (fileOffset - alignedStart), pieceBytes, alignedBytes});
                nextSlot = (nextSlot + 1) % readSlots;
                destination += pieceBytes;
                fileOffset += pieceBytes;
                bytes -= pieceBytes;
            }
            io.submit();
            VEXA_CHECK(!inFlight.empty());
            const UringDirect::Completion completion = io.waitCompletionInOrder();
            if (completion.responseCode < 0)
                throw std::runtime_error("TarReader: reading " + file + " from " + shards[shard]->path() +
                                         " failed: " + std::strerror(-completion.responseCode));
            const InFlight done = inFlight.front();
            inFlight.pop_front();
            VEXA_CHECK(uint64_t(completion.responseCode) == done.alignedBytes);
            std::memcpy(done.destination, done.source, done.bytes);
        }
    }

   private:
    struct FreeAligned {
        void operator()(uint8_t *memory) const { std::free(memory); }
    };
    const std::vector<std::shared_ptr<const ArchiveShardFile>> &shards;
    uint64_t slotBytes;
    /// Declared before the engine, whose destructor waits for the reads still landing in it.
    std::unique_ptr<uint8_t, FreeAligned> buffer;
    UringDirect io;
    uint32_t registeredShard = UINT32_MAX;
};

}  // namespace

void TarReader::readFile(const std::string &path, Tensor destination) const {
    const uint64_t fileBytes = getFileSize(path);
    const std::string cleaned = cleanTarPath(path);
    if (!destination.isInitialized())
        throw std::invalid_argument("TarReader::readFile: the destination tensor for " + cleaned + " is not initialized");
    if (!destination.isDenseContiguous())
        throw std::invalid_argument("TarReader::readFile: the destination tensor for " + cleaned + " is a strided view");
    if (destination.getArraySizeInBytes() != fileBytes)
        throw std::runtime_error("TarReader::readFile: " + cleaned + " holds " + std::to_string(fileBytes) +
                                 " bytes but the destination tensor holds " +
                                 std::to_string(destination.getArraySizeInBytes()) + " bytes");
    const std::vector<EntryInfo> &fragments = getFileShards(path);

    std::vector<ReadChunk> chunks;
    for (size_t f = 0; f < fragments.size(); ++f) {
        uint64_t offset = 0;
        do {
            const uint64_t bytes = std::min(readChunkBytes, fragments[f].size - offset);
            chunks.push_back(ReadChunk{f, offset, bytes, 0});
            offset += bytes;
        } while (offset < fragments[f].size);
    }

    const bool onHost = destination.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU;
    auto *hostBytes = onHost ? static_cast<uint8_t *>(destination.getMemPtr<void>()) : nullptr;
    const UringDirect::IoBackend backend = UringDirect::ioBackendFromEnv("VEXA_TAR_READ_IO_BACKEND");
    uint64_t largestChunkBytes = 0;
    for (const ReadChunk &chunk : chunks)
        largestChunkBytes = std::max(largestChunkBytes, chunk.bytes);

    std::atomic<size_t> nextChunk{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    std::mutex failureMutex;
    auto readLoop = [&] {
        try {
            ShardReadEngine engine(backend, shardFiles, largestChunkBytes);
            Tensor staging;
            VexaImplementation::Stream stream;
            if (!onHost) {
                staging = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                 VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {readChunkBytes}));
                stream = VexaImplementation::Stream(destination.getPlacement());
            }
            for (size_t c = nextChunk++; c < chunks.size() && !failed; c = nextChunk++) {
                ReadChunk &chunk = chunks[c];
                const EntryInfo &fragment = fragments[chunk.fragment];
                const uint64_t tensorOffset = fragment.tensor_data_offset + chunk.offsetInFragment;
                uint8_t *target = onHost ? hostBytes + tensorOffset : static_cast<uint8_t *>(staging.getMemPtr<void>());
                engine.read(fragment.archive_shard, target, chunk.bytes, fragment.file_data_offset + chunk.offsetInFragment,
                            cleaned);
                chunk.crc = archiveCrc32(chunk.offsetInFragment == 0 ? archiveCrcSeed : 0, target, chunk.bytes);
                if (!onHost && chunk.bytes > 0) {
                    staging.uploadSection(destination, stream, 0, tensorOffset, chunk.bytes);
                    stream.synchronize();
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!firstFailure)
                firstFailure = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    const size_t threadCount = std::min<size_t>(maxReadThreads, chunks.size());
    for (size_t i = 1; i < threadCount; ++i)
        threads.emplace_back(readLoop);
    readLoop();
    for (std::thread &thread : threads)
        thread.join();
    if (firstFailure)
        std::rethrow_exception(firstFailure);

    // Each fragment's checksum is its chunks' checksums joined in order.
    uint32_t crc = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
        const ReadChunk &chunk = chunks[c];
        crc = chunk.offsetInFragment == 0 ? chunk.crc : archiveCrc32Combine(crc, chunk.crc, chunk.bytes);
        const bool lastOfFragment = c + 1 == chunks.size() || chunks[c + 1].fragment != chunk.fragment;
        if (!lastOfFragment)
            continue;
        const EntryInfo &fragment = fragments[chunk.fragment];
        if (crc != fragment.crc)
            throw std::runtime_error("TarReader::readFile: checksum mismatch in " + cleaned + " (shard " +
                                     shardFiles[fragment.archive_shard]->path() + ", bytes " +
                                     std::to_string(fragment.tensor_data_offset) + " to " +
                                     std::to_string(fragment.tensor_data_offset + fragment.size) +
                                     "): expected=" + std::to_string(fragment.crc) + " got=" + std::to_string(crc));
    }
}

}  // namespace vexa_file
