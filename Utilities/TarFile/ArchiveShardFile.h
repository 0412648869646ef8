// One shard file held open by an archive reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexa_file {

/// An open shard file. A reader holds its shards open from the moment it opens them: a save that
/// replaces the archive afterwards renames new files over the names, and the reader keeps reading
/// the files it checked.
class ArchiveShardFile {
   public:
    /// Opens `path` for reading; null when no regular file stands there. Any other failure throws
    /// "TarReader::scan: failed to open shard: <path> (<reason>)".
    static std::shared_ptr<const ArchiveShardFile> open(const std::string &path);
    ~ArchiveShardFile();
    ArchiveShardFile(const ArchiveShardFile &) = delete;
    ArchiveShardFile &operator=(const ArchiveShardFile &) = delete;

    const std::string &path() const { return filePath; }
    uint64_t size() const { return fileSize; }
    /// Reads exactly `bytes` at `offset`; false when the file ends first or the read fails.
    bool readAt(void *destination, uint64_t bytes, uint64_t offset) const;
    /// A name that opens this same file again, with other flags, whatever stands at its path now.
    std::string reopenPath() const;
    /// Whether `path` still names this file.
    bool isAt(const std::string &path) const;

   private:
    ArchiveShardFile(std::string path, int fd, uint64_t size, uint64_t device, uint64_t inode);

    std::string filePath;
    int fd;
    uint64_t fileSize;
    uint64_t device;
    uint64_t inode;
};

}  // namespace vexa_file
