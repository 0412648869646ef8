// Writes named tensors into a sharded network archive: plans the pieces, writes the shards in
// parallel, appends the index and footer and moves the shards into place.
#pragma once

#include "Utilities/TarFile/ArchivePlan.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vexa_file {

/// Collects files (tensors under relative paths) and writes them as one archive. Not thread-safe.
class TarWriter {
   public:
    /// `maxShardBytes` bounds the planned tar bytes of one shard (a piece larger than that still
    /// gets a shard of its own); `maxPieceBytes` (1 to 512 MiB) is the size files are cut into.
    TarWriter(std::string archiveName, uint64_t maxShardBytes, uint64_t maxPieceBytes);
    virtual ~TarWriter();

    /// Plans `tensor`'s bytes as the file cleanTarPath(`path`). The tensor is read by createArchive;
    /// keep it alive and unchanged until then. A second file under the same cleaned path is refused.
    void addArchiveFile(const std::string &path, VexaImplementation::Tensor tensor);

    /// Writes the whole archive into `directory` (created if missing; empty means ".") and returns its
    /// id. Blocks until every shard is written, synced and in place. An existing archive of the same
    /// name is refused unless `overwriteIfExists`; then it is replaced only once the new one is
    /// complete, so a failed write leaves the old archive as it was and removes what this save
    /// wrote, and a crash at any point leaves the old archive or the new one (see Note [Replacing an
    /// archive] in TarWriter.cpp). While another save of the same archive runs, in this process or
    /// another, the save is refused at once and changes nothing (ArchiveSaveLock).
    std::string createArchive(std::filesystem::path directory, bool overwriteIfExists);

    const std::vector<ArchiveShardPlan> &getShardPlans() const { return shardPlans; }

   private:
    std::string archiveName;
    uint64_t maxShardBytes;
    uint64_t maxPieceBytes;
    std::vector<ArchiveShardPlan> shardPlans;
    std::set<std::string> plannedPaths;
};

/// Calls `hook` (empty: none) before each rename or removal that replaces an existing archive, with
/// a short description of the step; a crash test stops the writer there. Not thread-safe.
void setArchiveReplacementStepHookForTesting(std::function<void(const std::string &step)> hook);

/// The worker threads of createArchive for `numShardPlans` shards: one per shard, 1 to 3.
uint32_t archiveWriterThreadCount(size_t numShardPlans);

}  // namespace vexa_file
