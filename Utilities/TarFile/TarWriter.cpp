// Planning an archive and writing it: pieces and shards, the writer pool, index and footer, and the
// replacement of an existing archive.
#include "Utilities/TarFile/TarWriter.h"

#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"
#include "Utilities/TarFile/ArchiveId.h"
#include "Utilities/TarFile/ArchiveSaveLock.h"
#include "Utilities/TarFile/ArchiveShardWriterWorker.h"
#include "Utilities/TarFile/TarReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vexa_file {

using VexaImplementation::Tensor;

namespace {

uint64_t roundUp512(uint64_t bytes) { return (bytes + 511) / 512 * 512; }

/// Writes all of `bytes`, retrying short and interrupted writes.
bool writeAll(int fd, const void *bytes, size_t length) {
    const auto *cursor = static_cast<const uint8_t *>(bytes);
    while (length > 0) {
        const ssize_t written = ::write(fd, cursor, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return false;
        cursor += written;
        length -= size_t(written);
    }
    return true;
}

/// Appends the index and the footer to one finished tar part and syncs the file.
void appendIndexAndFooter(const std::string &path, const std::string &json) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("createArchive: failed to reopen shard for append: " + path + " (" +
                                 std::strerror(errno) + ")");
    ArchiveFooter footer{};
    std::memcpy(footer.magic, archiveFooterMagic, sizeof(footer.magic));
    footer.jsonLength = json.size();
    footer.jsonCrc = archiveCrc32(archiveCrcSeed, json.data(), json.size());
    footer.reserved = 0;
    std::string failure;
    if (!writeAll(fd, json.data(), json.size()))
        failure = "createArchive: failed writing JSON to: " + path + " (" + std::strerror(errno) + ")";
    else if (!writeAll(fd, &footer, sizeof(footer)))
        failure = "createArchive: failed writing footer to: " + path + " (" + std::strerror(errno) + ")";
    else if (::fsync(fd) != 0)
        failure = "createArchive: flush failed: " + path + " (" + std::strerror(errno) + ")";
    if (::close(fd) != 0 && failure.empty())
        failure = "createArchive: flush failed: " + path + " (" + std::strerror(errno) + ")";
    if (!failure.empty())
        throw std::runtime_error(failure);
}

/// The shard files of `archiveName` already in `directory`, sorted by name.
std::vector<std::filesystem::path> findExistingShards(const std::filesystem::path &directory,
                                                      const std::string &archiveName) {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(directory)) {
        if (isArchiveShardName(entry.path().filename().string(), archiveName))
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

void syncDirectory(const std::filesystem::path &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("createArchive: failed to open directory for sync: " + directory.string() + " (" +
                                 std::strerror(errno) + ")");
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced)
        throw std::runtime_error("createArchive: directory fsync failed: " + directory.string() + " (" +
                                 std::strerror(error) + ")");
}

std::function<void(const std::string &)> &replacementStepHook() {
    static std::function<void(const std::string &)> hook;
    return hook;
}

void replacementStep(const std::string &step) {
    if (replacementStepHook())
        replacementStepHook()(step);
}

void renameShard(const std::filesystem::path &from, const std::filesystem::path &to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("createArchive: rename failed: " + from.string() + " -> " + to.string() + " (" +
                                 std::strerror(errno) + ")");
}

void removeShard(const std::filesystem::path &path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        throw std::runtime_error("TarWriter: failed to remove existing shard: " + path.string());
}

/// Completes a replacement that a crash interrupted after its commit (the archive then opens only
/// with some shards under their pending names): those are renamed into place. Then every leftover
/// pending shard of `archiveName` is removed. Runs under the save lock, so every pending file found
/// is a leftover of a save that ended.
void finishInterruptedReplacement(const std::filesystem::path &directory, const std::string &archiveName) {
    std::vector<std::string> pending;
    uint32_t numShards = 0;
    try {
        const TarReader reader(archiveName, directory);
        numShards = reader.getNumShards();
        for (const std::string &name : reader.getShardFileNames())
            if (isPendingShardName(name, archiveName))
                pending.push_back(name);
    } catch (const std::exception &) {
        // No complete archive to keep (none yet, or a damaged one the save replaces).
    }
    for (const std::string &name : pending)
        renameShard(directory / name, directory / finalShardName(name, numShards));
    if (!pending.empty())
        syncDirectory(directory);
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(directory)) {
        std::error_code error;
        if (isPendingShardName(entry.path().filename().string(), archiveName) &&
            !std::filesystem::is_directory(entry.symlink_status(error)))
            removeShard(entry.path());
    }
}

/// Removes the files a failed save wrote; never throws, so that the save's own failure is the one
/// reported.
void removePendingShards(const std::vector<ArchiveShardPlan> &plans, const std::filesystem::path &directory) {
    for (const ArchiveShardPlan &plan : plans) {
        std::error_code ignored;
        std::filesystem::remove(directory / plan.fileName, ignored);
    }
}

/// Runs every shard plan on a pool of writer workers; the first failure stops the pool and is
/// rethrown once every thread has ended.
std::vector<ArchivePieceRecord> writeShards(const std::vector<ArchiveShardPlan> &plans,
                                            const std::filesystem::path &directory) {
    std::atomic<size_t> nextPlan{0};
    std::atomic<bool> failed{false};
    std::mutex resultMutex;
    std::exception_ptr firstFailure;
    std::vector<ArchivePieceRecord> records;
    auto workerLoop = [&] {
        try {
            ArchiveShardWriterWorker worker;
            for (size_t plan = nextPlan++; plan < plans.size() && !failed; plan = nextPlan++) {
                std::vector<ArchivePieceRecord> written = worker.writeShard(plans[plan], directory);
                std::lock_guard<std::mutex> lock(resultMutex);
                records.insert(records.end(), written.begin(), written.end());
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(resultMutex);
            if (!firstFailure)
                firstFailure = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < archiveWriterThreadCount(plans.size()); ++i)
        threads.emplace_back(workerLoop);
    for (std::thread &thread : threads)
        thread.join();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    return records;
}

}  // namespace

void setArchiveReplacementStepHookForTesting(std::function<void(const std::string &step)> hook) {
    replacementStepHook() = std::move(hook);
}

uint32_t archiveWriterThreadCount(size_t numShardPlans) {
    return uint32_t(std::clamp<size_t>(numShardPlans, 1, 3));
}

TarWriter::TarWriter(std::string archiveName, uint64_t maxShardBytes, uint64_t maxPieceBytes)
    : archiveName(std::move(archiveName)), maxShardBytes(maxShardBytes), maxPieceBytes(maxPieceBytes) {
    if (this->archiveName.empty() || this->archiveName.find('/') != std::string::npos)
        throw std::invalid_argument("TarWriter: the archive name must be a non-empty file-name prefix without '/', got '" +
                                    this->archiveName + "'");
    if (maxPieceBytes == 0 || maxPieceBytes > maxArchivePieceBytes)
        throw std::invalid_argument("TarWriter: the maximum piece size must be between 1 and " +
                                    std::to_string(maxArchivePieceBytes) + " bytes, got " +
                                    std::to_string(maxPieceBytes));
}

TarWriter::~TarWriter() = default;

void TarWriter::addArchiveFile(const std::string &path, Tensor tensor) {
    const std::string cleaned = cleanTarPath(path);
    if (!tensor.isInitialized())
        throw std::invalid_argument("addArchiveFile: the tensor for '" + cleaned + "' is not initialized");
    if (!tensor.isDenseContiguous())
        throw std::invalid_argument("addArchiveFile: the tensor for '" + cleaned +
                                    "' is a strided view; archive a dense copy of it");
    if (plannedPaths.count(cleaned) != 0)
        throw std::runtime_error("addArchiveFile: the archive already holds a file at '" + cleaned + "' (added as '" +
                                 path + "')");
    plannedPaths.insert(cleaned);
    const uint64_t totalBytes = tensor.getArraySizeInBytes();
    uint64_t offset = 0;
    do {
        const uint64_t pieceBytes = std::min(maxPieceBytes, totalBytes - offset);
        const uint64_t cost = roundUp512(pieceBytes) + 512;
        if (shardPlans.empty() || shardPlans.back().plannedTarBytes + cost > maxShardBytes) {
            ArchiveShardPlan shard;
            shard.shardIndex = uint32_t(shardPlans.size());
            shard.fileName = sharedPendingShardName(archiveName, shard.shardIndex);
            shardPlans.push_back(std::move(shard));
        }
        ArchiveShardPlan &shard = shardPlans.back();
        ArchivePlanEntry entry;
        entry.tensor = tensor;
        entry.tensorOffsetBytes = offset;
        entry.numBytes = pieceBytes;
        entry.path = cleaned;
        entry.shardIndex = shard.shardIndex;
        shard.entries.push_back(std::move(entry));
        shard.plannedTarBytes += cost;
        offset += pieceBytes;
    } while (offset < totalBytes);
}

std::string TarWriter::createArchive(std::filesystem::path directory, bool overwriteIfExists) {
    if (shardPlans.empty())
        throw std::runtime_error(
            "Error: Archive creation request received, but no content has been registered to archive " +
            directory.string() + "/" + archiveName);
    const std::string archiveId = make_archive_id_sha32();
    if (directory.empty())
        directory = ".";
    std::filesystem::create_directories(directory);

    const ArchiveSaveLock lock(directory, archiveName);
    finishInterruptedReplacement(directory, archiveName);
    const std::vector<std::filesystem::path> existing = findExistingShards(directory, archiveName);
    if (!existing.empty() && !overwriteIfExists)
        throw std::runtime_error("TarWriter: archive already exists for prefix '" + archiveName +
                                 "' (found shard file: " + existing.front().string() +
                                 "). Set overwriteIfExists=true to overwrite or move it out of the way or choose a "
                                 "different archive name.");
    for (const std::filesystem::path &path : existing) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
        if (error)
            throw std::runtime_error("TarWriter: symlink_status failed for: " + path.string());
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status))
            throw std::runtime_error("TarWriter: cannot overwrite non-file shard path: " + path.string() +
                                     " move it out of the way or choose a different archive name");
    }

    // This save's files carry its archive id, so they are new files that no other save names.
    std::vector<ArchiveShardPlan> plans = shardPlans;
    for (ArchiveShardPlan &plan : plans)
        plan.fileName = pendingShardName(archiveName, plan.shardIndex, archiveId);
    const uint32_t numShards = uint32_t(plans.size());
    // Until the first step that changes the old archive, a failure removes everything this save
    // wrote; after it, the pending shards belong to the archive readers see.
    bool committed = false;
    try {
        std::vector<ArchivePieceRecord> records = writeShards(plans, directory);
        std::sort(records.begin(), records.end(), [](const ArchivePieceRecord &a, const ArchivePieceRecord &b) {
            return std::tie(a.path, a.tensorDataOffset) < std::tie(b.path, b.tensorDataOffset);
        });

        nlohmann::json index = nlohmann::json::object();
        index["format_version"] = 1;
        index["checksum_alg"] = "crc32_ieee";
        index["archive_id"] = archiveId;
        index["num_shards"] = numShards;
        nlohmann::json files = nlohmann::json::object();
        for (const ArchivePieceRecord &record : records) {
            files[record.path].push_back({{"archive_shard", record.archiveShard},
                                          {"file_data_offset", record.fileDataOffset},
                                          {"tensor_data_offset", record.tensorDataOffset},
                                          {"size", record.size},
                                          {"crc", record.crc}});
        }
        index["files"] = std::move(files);
        for (const ArchiveShardPlan &shard : plans) {
            index["shard_index"] = shard.shardIndex;
            appendIndexAndFooter((directory / shard.fileName).string(), index.dump());
        }

        // Note [Replacing an archive]
        // An archive of several shards cannot be replaced by renames one at a time alone: a crash
        // between two renames would leave shards of two archives, and neither would load. The first
        // shard is the commit point instead. Every new shard is complete and synced, under its
        // pending name, before anything of the old archive is touched. Then the new first shard is
        // renamed into place (after removing the old first shard when the two differ in name, a
        // one-shard and a numbered archive); from that moment the reader takes any further shard of
        // the new archive from its pending name, which the new first shard's archive id gives, while
        // the final name still holds the old archive's shard or nothing. The remaining renames and
        // the removal of old shards that no new shard replaces follow. The directory is synced after
        // each step whose order matters, and a later save first finishes an interrupted replacement.
        //
        // What a reader opening the archive meanwhile can see: for a one-shard archive replaced by
        // one, the old file or the new one, whole (one rename). Otherwise it may find the first
        // shard missing while the one-shard and the numbered first shard trade places (it then
        // looks for the pending first shard), or open the old first shard and then a shard of the
        // new archive; it then opens again (Note [Opening an archive that is being replaced] in
        // TarReader.cpp). A reader that has opened an archive holds its shard files open, so the
        // replacement never changes what it reads.
        syncDirectory(directory);
        std::vector<std::filesystem::path> finalPaths;
        for (const ArchiveShardPlan &shard : plans)
            finalPaths.push_back(directory / finalShardName(shard.fileName, numShards));
        std::vector<std::filesystem::path> removed;
        for (const std::filesystem::path &path : existing) {
            const bool oldFirstShard = path.filename() == singleShardName(archiveName) ||
                                       path.filename() == numberedShardName(archiveName, 0);
            if (oldFirstShard && path != finalPaths.front()) {
                replacementStep("remove " + path.string());
                removeShard(path);
                committed = true;
                removed.push_back(path);
                syncDirectory(directory);
            }
        }
        for (uint32_t i = 0; i < numShards; ++i) {
            replacementStep("rename " + finalPaths[i].string());
            renameShard(directory / plans[i].fileName, finalPaths[i]);
            committed = true;
            if (i == 0)
                syncDirectory(directory);
        }
        for (const std::filesystem::path &path : existing) {
            if (std::find(finalPaths.begin(), finalPaths.end(), path) != finalPaths.end() ||
                std::find(removed.begin(), removed.end(), path) != removed.end())
                continue;
            replacementStep("remove " + path.string());
            removeShard(path);
        }
        syncDirectory(directory);
    } catch (...) {
        if (!committed)
            removePendingShards(plans, directory);
        throw;
    }
    return archiveId;
}

}  // namespace vexa_file
