// The save lock: flock on a lock file beside the archive, removed again when the save ends.
#include "Utilities/TarFile/ArchiveSaveLock.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa_file {

// Note [The save lock]
// Two saves of one archive must not interleave: each would take the other's files for leftovers of
// a crash, and the commit of one could publish shards of the other. The lock is flock on a separate
// file, so that no shard is ever created, opened for writing or truncated to take it, and so that
// it is released by the kernel when its holder dies. flock locks belong to an open file
// description, so two saves in one process exclude each other as well.
//
// The holder removes the lock file before it lets go, so that a directory of archives does not
// fill with lock files. A save that opened the file just before its removal can then lock an
// unlinked file while a third save locks a new one under the same name; each save therefore
// checks, once it holds the lock, that the name still refers to the file it locked, and starts
// over when it does not.

std::string ArchiveSaveLock::lockFileName(const std::string &archiveName) { return archiveName + ".vexa.lock"; }

ArchiveSaveLock::ArchiveSaveLock(const std::filesystem::path &directory, const std::string &archiveName)
    : lockPath(directory / lockFileName(archiveName)) {
    const std::string archive = (directory / archiveName).string();
    for (;;) {
        // O_NOFOLLOW: a link standing at the lock's name is never followed to create or lock a file
        // elsewhere.
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            throw std::runtime_error("TarWriter: cannot open the save lock " + lockPath.string() + " of the archive " +
                                     archive + ": " + std::strerror(errno));
        int status;
        do {
            status = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            const int error = errno;
            ::close(fd);
            fd = -1;
            if (error == EWOULDBLOCK)
                throw std::runtime_error("TarWriter: another save of the archive " + archive +
                                         " is in progress (it holds " + lockPath.string() +
                                         "); this save was refused and changed nothing. Save again once the other "
                                         "save has finished, or save under another name or directory.");
            throw std::runtime_error("TarWriter: cannot lock the save lock " + lockPath.string() + " of the archive " +
                                     archive + ": " + std::strerror(error));
        }
        struct stat locked {}, named {};
        const bool lockedKnown = ::fstat(fd, &locked) == 0;
        const bool namedKnown = ::lstat(lockPath.c_str(), &named) == 0;
        const int error = errno;
        if (lockedKnown && namedKnown && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return;
        ::close(fd);
        fd = -1;
        if (!lockedKnown || (!namedKnown && error != ENOENT))
            throw std::runtime_error("TarWriter: cannot check the save lock " + lockPath.string() + " of the archive " +
                                     archive + ": " + std::strerror(error));
    }
}

ArchiveSaveLock::~ArchiveSaveLock() {
    if (fd < 0)
        return;
    ::unlink(lockPath.c_str());
    ::close(fd);
}

}  // namespace vexa_file
