// Shard files held open by the archive reader.
#include "Utilities/TarFile/ArchiveShardFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa_file {

// Opens a shard once and keeps its descriptor, size, device and inode, so that later positioned
// reads and identity checks concern that one file even after another is renamed over its path. The
// destructor closes the descriptor.
std::shared_ptr<const ArchiveShardFile> ArchiveShardFile::open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        throw std::runtime_error("TarReader::scan: failed to open shard: " + path + " (" + std::strerror(errno) + ")");
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("TarReader::scan: failed to open shard: " + path + " (" + std::strerror(error) + ")");
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const ArchiveShardFile>(
        new ArchiveShardFile(path, fd, uint64_t(status.st_size), uint64_t(status.st_dev), uint64_t(status.st_ino)));
}

ArchiveShardFile::ArchiveShardFile(std::string path, int fd, uint64_t size, uint64_t device, uint64_t inode)
    : filePath(std::move(path)), fd(fd), fileSize(size), device(device), inode(inode) {}

ArchiveShardFile::~ArchiveShardFile() { ::close(fd); }

bool ArchiveShardFile::readAt(void *destination, uint64_t bytes, uint64_t offset) const {
    auto *cursor = static_cast<uint8_t *>(destination);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, cursor, bytes, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means end of file; bytes already copied stay in the destination on failure.
        if (got <= 0)
            return false;
        // A short read continues where it stopped: 1000 of 4096 bytes leaves 3096 at offset +
        // 1000.
        cursor += got;
        offset += uint64_t(got);
        bytes -= uint64_t(got);
    }
    return true;
}

// Valid only within this process and while this object lives, since the number may be reused after
// close.
std::string ArchiveShardFile::reopenPath() const { return "/proc/self/fd/" + std::to_string(fd); }

bool ArchiveShardFile::isAt(const std::string &path) const {
    struct stat status {};
    // The open descriptor keeps the inode from being recycled, so a match cannot be a newer file.
    return ::stat(path.c_str(), &status) == 0 && uint64_t(status.st_dev) == device && uint64_t(status.st_ino) == inode;
}

}  // namespace vexa_file
