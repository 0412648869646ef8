// Reading one stored file into a tensor: fragments read in parallel chunks, checksummed, and
// uploaded when the tensor is on a GPU.
#include "Utilities/TarFile/TarReader.h"

#include "Utilities/TarFile/ArchiveChecksum.h"

#include "Utilities/Common/Stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vexa_file {

using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;

namespace {

constexpr uint64_t readChunkBytes = uint64_t(4) << 20;
constexpr uint32_t maxReadThreads = 4;

struct ReadChunk {
    size_t fragment = 0;
    uint64_t offsetInFragment = 0;
    uint64_t bytes = 0;
    uint32_t crc = 0;
};

/// Opened shard files, closed on every exit.
class ShardFiles {
   public:
    ShardFiles(const std::filesystem::path &directory, const std::vector<std::string> &names) {
        for (const std::string &name : names)
            paths.push_back((directory / name).string());
        fds.assign(names.size(), -1);
    }
    ~ShardFiles() {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    ShardFiles(const ShardFiles &) = delete;
    ShardFiles &operator=(const ShardFiles &) = delete;

    int open(uint32_t shard) {
        if (fds[shard] < 0) {
            fds[shard] = ::open(paths[shard].c_str(), O_RDONLY | O_CLOEXEC);
            if (fds[shard] < 0)
                throw std::runtime_error("TarReader: failed to open shard: " + paths[shard] + " (" +
                                         std::strerror(errno) + ")");
        }
        return fds[shard];
    }
    const std::string &path(uint32_t shard) const { return paths[shard]; }

   private:
    std::vector<std::string> paths;
    std::vector<int> fds;
};

void readExactly(int fd, uint8_t *destination, uint64_t bytes, uint64_t fileOffset, const std::string &shardPath,
                 const std::string &file) {
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, destination, bytes, off_t(fileOffset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("TarReader: reading " + file + " from " + shardPath + " failed: " + std::strerror(errno));
        if (got == 0)
            throw std::runtime_error("TarReader: " + shardPath + " ended before the bytes of " + file);
        destination += got;
        bytes -= uint64_t(got);
        fileOffset += uint64_t(got);
    }
}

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
    ShardFiles files(directory, shardFileNames);
    for (const EntryInfo &fragment : fragments)
        files.open(fragment.archive_shard);

    std::atomic<size_t> nextChunk{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    std::mutex failureMutex;
    auto readLoop = [&] {
        try {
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
                readExactly(files.open(fragment.archive_shard), target, chunk.bytes,
                            fragment.file_data_offset + chunk.offsetInFragment, files.path(fragment.archive_shard), cleaned);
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
                                     files.path(fragment.archive_shard) + ", bytes " +
                                     std::to_string(fragment.tensor_data_offset) + " to " +
                                     std::to_string(fragment.tensor_data_offset + fragment.size) +
                                     "): expected=" + std::to_string(fragment.crc) + " got=" + std::to_string(crc));
    }
}

}  // namespace vexa_file
