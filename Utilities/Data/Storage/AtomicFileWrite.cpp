// See AtomicFileWrite.h. Note [Atomic replacement]: the rename is atomic on POSIX file systems, and
// the fsync of the file before it and of the folder after it make the new name and content durable
// in that order.
#include "Utilities/Data/Storage/AtomicFileWrite.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VexaImplementation {

namespace {

bool writeAll(int fd, std::string_view contents) {
    const char *data = contents.data();
    size_t remaining = contents.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        remaining -= static_cast<size_t>(written);
    }
    return true;
}

bool syncFolder(const std::filesystem::path &folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path &path, std::string_view contents, const std::string &openFailure,
                         const std::string &writeFailure) {
    const std::filesystem::path folder = path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(openFailure);
    const std::string temporary(name.data());

    bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
    // A new file from mkostemp is private (0600); a manifest is read by anyone who may read the folder.
    written = written && ::fchmod(fd, 0644) == 0;
    written = ::close(fd) == 0 && written;
    written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        throw std::runtime_error(writeFailure);
    }
    if (!syncFolder(folder))
        throw std::runtime_error(writeFailure);
}

}  // namespace VexaImplementation
