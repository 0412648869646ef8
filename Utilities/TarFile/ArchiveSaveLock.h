// The advisory lock that lets one save at a time write an archive of a given name in a directory.
#pragma once

#include <filesystem>
#include <string>

namespace vexa_file {

/// Held by a save for its whole run: an exclusive lock on the lock file `<name>.vexa.lock` beside
/// the archive, never on a shard. A second save of the same archive, in this or another process,
/// is refused at once while the lock is held. The lock file is removed on release; one left by a
/// process that died is only a file, and the next save takes the lock on it (see Note [The save
/// lock] in ArchiveSaveLock.cpp).
class ArchiveSaveLock {
   public:
    /// Takes the lock of the archive `archiveName` in `directory` (which exists), or throws
    /// std::runtime_error naming the archive when another save holds it.
    ArchiveSaveLock(const std::filesystem::path &directory, const std::string &archiveName);
    /// Removes the lock file and releases the lock; never throws.
    ~ArchiveSaveLock();
    ArchiveSaveLock(const ArchiveSaveLock &) = delete;
    ArchiveSaveLock &operator=(const ArchiveSaveLock &) = delete;

    /// `archiveName` + ".vexa.lock".
    static std::string lockFileName(const std::string &archiveName);

   private:
    std::filesystem::path lockPath;
    int fd = -1;
};

}  // namespace vexa_file
