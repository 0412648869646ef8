// File-system helpers of the run-time compiler.
#include "Rtc/RtcFiles.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VexaEmulation {

namespace {

// Provides the file-system ground for a per-user cache: choosing its root, creating and checking
// it, and reading, writing, flushing and locking files. Failures come back through the return
// value or an error string; the two holder classes at the end use the string and then own nothing.
// ensurePrivateDirectory has to precede scratch directories and lock files under its path, since
// those create just the last path component. Descriptors are opened close-on-exec, so a child
// program does not inherit them.
std::string environmentValue(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Reads errno, so it has to run before another call can overwrite it.
std::string systemError() { return std::strerror(errno); }

// write may accept part of the data, so the loop resumes at the first unwritten byte: if 4 of 10
// are taken, the next call offers 6 from offset 4.
bool writeAll(int fd, std::string_view content) {
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

std::string resolveRtcCacheRoot() {
    const std::string configured = environmentValue("VEXA_EMULATION_RTC_CACHE_DIR");
    // The compiler runs in a scratch directory, so every path handed to it must be absolute.
    if (!configured.empty()) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(configured, error);
        // Normalising is textual (`/a/x/../b` becomes `/a/b`). If no absolute path can be formed,
        // the configured text is returned unchanged.
        return error ? configured : absolute.lexically_normal().string();
    }
    const std::string xdg = environmentValue("XDG_CACHE_HOME");
    // The XDG rules ignore a relative XDG_CACHE_HOME.
    if (!xdg.empty() && xdg[0] == '/') return xdg + "/vexa-emulation";
    std::string home = environmentValue("HOME");
    if (home.empty()) {
        if (const passwd *entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
            home = entry->pw_dir;
        }
    }
    // Empty means no root was found; ensurePrivateDirectory turns that into an error message.
    if (home.empty()) return {};
    return home + "/.cache/vexa-emulation";
}

bool ensurePrivateDirectory(const std::string &path, std::string &error) {
    if (path.empty()) {
        error = "no directory for the run-time compile cache could be determined (set VEXA_EMULATION_RTC_CACHE_DIR)";
        return false;
    }
    // Create each missing component; existing parents are left as they are.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        // For `/a/b` this gives `/a` and then, with slash at npos, the whole path. Searching from
        // index 1 keeps the leading `/` from being a component.
        const std::string component = path.substr(0, slash);
        // Accepting EEXIST also covers another process creating the same directory at the same
        // moment.
        if (!component.empty() && ::mkdir(component.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create the run-time compile cache directory " + component + ": " + systemError();
            return false;
        }
        if (slash == std::string::npos) break;
    }
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        error = "cannot inspect the run-time compile cache directory " + path + ": " + systemError();
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        error = "the run-time compile cache path " + path + " is not a directory";
        return false;
    }
    // Mode 0755 passes and 0775 does not: others may read the cache but not change what is later
    // loaded from it.
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the run-time compile cache directory " + path +
                " is not private to this user (it must be owned by the user and not writable by others)";
        return false;
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string &path) {
    // O_NOFOLLOW refuses a symbolic link as the last component. The fstat below checks the opened
    // file itself, so a concurrent rename of the path does not matter.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The size is a reservation hint; the loop reads to end of file. An empty file gives an empty
    // string, distinct from nullopt.
    content.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count > 0) {
            content.append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

bool writeFileAtomically(const std::string &path, std::string_view content, std::string &error) {
    // Placed beside the target because rename cannot cross file systems. mkostemp writes the
    // chosen name back into this string for the rename and unlink below.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + systemError();
        return false;
    }
    // On disk before the rename, so that a crash leaves the old file or the whole new one, never a
    // name over missing data.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    const int closeResult = ::close(fd);
    if (!written || closeResult != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Composed before the unlink, which may change errno.
        error = "cannot write " + path + ": " + systemError();
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeNewFile(const std::string &path, std::string_view content, std::string &error) {
    // O_EXCL makes an existing name an error instead of overwriting it. Nothing is flushed here,
    // and a failed write leaves the partial file behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + systemError();
        return false;
    }
    const bool written = writeAll(fd, content);
    // close comes first so that the descriptor is released after a failed write too.
    if (::close(fd) != 0 || !written) {
        error = "cannot write " + path + ": " + systemError();
        return false;
    }
    return true;
}

bool syncFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

void removeStaleScratchDirectories(const std::string &parent) {
    // A day is far longer than any compile; what is older was left by a process that died.
    const auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::error_code error;
    // A missing or unreadable parent yields an end iterator, so the loop does not run.
    for (const auto &entry : std::filesystem::directory_iterator(parent, error)) {
        // Must match the name pattern ScratchDirectory uses; other cache content is left alone.
        if (entry.path().filename().string().rfind("work-", 0) != 0) continue;
        std::error_code ignored;
        if (entry.is_directory(ignored) && entry.last_write_time(ignored) < limit) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// mkdtemp creates the directory with mode 0700 and fills in the name in pattern. On failure path_
// stays empty, so the destructor removes nothing.
ScratchDirectory::ScratchDirectory(const std::string &parent, std::string &error) {
    std::string pattern = parent + "/work-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a scratch directory under " + parent + ": " + systemError();
        return;
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a file-system error from being thrown out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Blocks until the exclusive lock is granted. flock ties the lock to this open of the file, so two
// FileLock objects exclude each other even within one process.
FileLock::FileLock(const std::string &path, std::string &error) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        error = "cannot open the lock file " + path + ": " + systemError();
        return;
    }
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = "cannot lock " + path + ": " + systemError();
        ::close(descriptor);
        return;
    }
    descriptor_ = descriptor;
}

// The lock file is left in place: deleting it would let one process lock a new file of that name
// while another still holds the old one.
FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the lock
}

}  // namespace VexaEmulation
