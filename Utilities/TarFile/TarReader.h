// Opens a network archive: finds its shards, checks the index at the end of every shard and maps
// each stored file to its fragments; reads files into tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa_file {

class ArchiveShardFile;

/// A reader over one archive. Opening checks every shard's index and every fragment's extent, so a
/// reader that exists describes a consistent archive; payload checksums are checked as files are read.
/// The shard files stay open from the scan on, so a save that replaces the archive later never
/// changes what the reader reads (Note [Opening an archive that is being replaced] in TarReader.cpp).
class TarReader {
   public:
    /// One fragment of a stored file.
    struct EntryInfo {
        uint32_t archive_shard = 0;
        uint64_t file_data_offset = 0;
        uint64_t tensor_data_offset = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
    };

    /// Opens the archive `archiveName` in `directory`; every failure of scan() propagates.
    TarReader(std::string archiveName, std::filesystem::path directory);
    virtual ~TarReader();

    /// Opens the shards on disk again and rebuilds the entry table from them.
    void scan();

    bool containsFile(const std::string &path) const;
    /// The fragments of cleanTarPath(`path`), sorted by tensor offset.
    const std::vector<EntryInfo> &getFileShards(const std::string &path) const;
    /// The stored file's size in bytes.
    uint64_t getFileSize(const std::string &path) const;
    std::unordered_map<std::string, std::vector<EntryInfo>> getArchiveEntries() const;

    const std::string &getArchiveId() const { return archiveId; }
    uint32_t getNumShards() const { return numShards; }
    const std::vector<std::string> &getShardFileNames() const { return shardFileNames; }

    /// Reads the stored file into `destination` (host or GPU, dense, exactly the file's size in
    /// bytes), checking every fragment's checksum. Blocks until the bytes are in place.
    void readFile(const std::string &path, VexaImplementation::Tensor destination) const;

    /// Queues a read of the stored file `path` into `destination`, carried out by
    /// executeReadRequests(); a file that is absent or whose size is not the destination's is refused
    /// here, before anything is queued. The destination shares its memory with the caller's tensor.
    /// Not synchronised: register and execute from one thread.
    void registerReadRequest(const std::string &path, VexaImplementation::Tensor &destination);
    /// Carries out the queued reads in registration order (each as readFile) and empties the queue;
    /// the first failing read throws and the reads after it stay queued.
    void executeReadRequests();
    /// Reads every queued file once into host memory of its own, one file at a time, and checks its
    /// checksums, without touching any destination; the queue stays as it is. A caller that must
    /// change nothing when one file is damaged runs this before executeReadRequests().
    void verifyReadRequests() const;
    uint64_t getNumPendingReadRequests() const { return readRequests.size(); }

    static std::string cleanTarPath(const std::string &path);

   private:
    std::filesystem::path directory;
    std::string archiveName;
    std::string archiveId;
    uint32_t numShards = 0;
    std::unordered_map<std::string, std::vector<EntryInfo>> entries;
    std::vector<std::string> shardFileNames;
    std::vector<std::shared_ptr<const ArchiveShardFile>> shardFiles;
    std::deque<std::pair<std::string, VexaImplementation::Tensor>> readRequests;
};

}  // namespace vexa_file
