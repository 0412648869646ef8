// Child-process runner of the emulated run-time compiler: posix_spawn with an argument vector, never
// a shell, so no part of a source, option or path is ever interpreted as a command.
#include "Rtc/RtcProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

// Runs one program to completion and gathers what it prints. The argument and environment arrays
// only borrow strings that exist already, the spawn file actions wire the child's streams, and a
// single pipe carries its output back. After the spawn the order matters: drop the parent's write
// end, read to end of file, then reap the child. A failed pipe, spawn or wait is described in the
// result's output.
extern char **environ;

namespace VexaEmulation {

namespace {

// Variables through which the environment could add headers, libraries or programs to a compile.
bool influencesCompiler(std::string_view entry) {
    // The trailing '=' makes the prefix test match whole names: CPATH=/x is dropped,
    // CPATH_EXTRA=/x is kept.
    static constexpr std::string_view names[] = {
        "CPATH=", "C_INCLUDE_PATH=", "CPLUS_INCLUDE_PATH=", "OBJC_INCLUDE_PATH=", "LIBRARY_PATH=",
        "GCC_EXEC_PREFIX=", "COMPILER_PATH=", "DEPENDENCIES_OUTPUT=", "SUNPRO_DEPENDENCIES=",
        "GCC_COMPARE_DEBUG=", "SOURCE_DATE_EPOCH="};
    for (std::string_view name : names) {
        if (entry.substr(0, name.size()) == name) return true;
    }
    return false;
}

// Sole owner of a descriptor, so every return path closes it; a copy would close the same number
// twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string> &argv, const std::string &workingDirectory) {
    ProcessResult result;
    // A relative program path would be looked up after the child has changed directory.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        result.output = "the compiler path must be absolute";
        return result;
    }
    int pipeEnds[2];
    // Close-on-exec keeps a child spawned meanwhile by another thread from holding the write end
    // open, which would delay end of file here.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe failed: ") + std::strerror(errno);
        return result;
    }
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);

    std::vector<char *> arguments;
    for (const std::string &argument : argv) arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char *> environment;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!influencesCompiler(*entry)) environment.push_back(*entry);
    }
    environment.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates made by dup2 lack close-on-exec, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // Nothing else of the host process reaches the compiler.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal dispositions and an empty mask, whatever the host
    // program has set up for itself.
    sigset_t defaults;
    sigset_t empty;
    sigfillset(&defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    const int spawnError =
        posix_spawn(&child, arguments[0], &actions, &attributes, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent held its own write end, the read loop below would never see end of file.
    writeEnd.reset();
    if (spawnError != 0) {
        result.output = "cannot start " + argv[0] + ": " + std::strerror(spawnError);
        return result;
    }
    result.started = true;

    char buffer[16384];
    // Drained before waiting, since a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (count > 0) {
            result.output.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // An interrupted wait is retried; on any other failure exitStatus stays -1 although started is
    // true.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            result.output += std::string("\nwaitpid failed: ") + std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: SIGKILL, signal 9, gives 137.
        result.exitStatus = 128 + WTERMSIG(status);
        result.output += "\nthe compiler was terminated by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

}  // namespace VexaEmulation
