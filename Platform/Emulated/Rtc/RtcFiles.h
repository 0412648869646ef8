// File-system helpers of the run-time compiler: the private cache directory, atomic writes, scratch
// directories and locks between processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace VexaEmulation {

/// The cache root (absolute) from the environment: VEXA_EMULATION_RTC_CACHE_DIR, else
/// $XDG_CACHE_HOME/vexa-emulation, else $HOME/.cache/vexa-emulation (home from the password
/// database when HOME is unset). Empty when none can be determined.
std::string resolveRtcCacheRoot();

/// Creates `path` and its missing parents with mode 0700, then requires that `path` is a directory
/// owned by the effective user that no other user can write to. Returns false with a sentence in
/// `error` otherwise.
bool ensurePrivateDirectory(const std::string &path, std::string &error);

/// The whole content of a regular file, or nullopt.
std::optional<std::string> readWholeFile(const std::string &path);

/// Writes `content` to `path` through a temporary file in the same directory (mode 0600), flushed to
/// disk, and a rename, so that readers never see a partial file.
bool writeFileAtomically(const std::string &path, std::string_view content, std::string &error);

/// Writes `content` to a new file `path` (mode 0600; fails when it exists).
bool writeNewFile(const std::string &path, std::string_view content, std::string &error);

/// Flushes the file `path` to disk (before it is published by a rename); false when that fails.
bool syncFile(const std::string &path);

/// Removes scratch directories under `parent` that are older than a day (left by processes that died
/// while compiling).
void removeStaleScratchDirectories(const std::string &parent);

/// A private directory created under `parent`, removed with its content on destruction.
class ScratchDirectory {
  public:
    ScratchDirectory(const std::string &parent, std::string &error);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    bool valid() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    /// Keeps the directory (its content was moved elsewhere as a whole).
    void release() { path_.clear(); }

  private:
    std::string path_;
};

/// An exclusive lock between processes on the file `path` (created with mode 0600), held until
/// destruction; the calling process waits for it.
class FileLock {
  public:
    FileLock(const std::string &path, std::string &error);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return descriptor_ >= 0; }

  private:
    int descriptor_ = -1;
};

}  // namespace VexaEmulation
