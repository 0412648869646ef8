// Runs the configured host compiler as a child process, without a shell.
#pragma once

#include <string>
#include <vector>

namespace VexaEmulation {

struct ProcessResult {
    bool started = false;   ///< false when the program could not be started (see output)
    int exitStatus = -1;    ///< exit code, or 128 + signal number when it was killed
    std::string output;     ///< standard output and standard error, interleaved
};

/// Runs `argv` (argv[0] is the absolute path of the program) with `workingDirectory` as its
/// current directory, standard input from /dev/null and both output streams captured. The
/// environment is the caller's minus the variables that would change what the compiler reads
/// (include, library and executable search paths of the toolchain), so a compile depends only on its
/// arguments. Blocks until the child exits.
ProcessResult runProcess(const std::vector<std::string> &argv, const std::string &workingDirectory);

}  // namespace VexaEmulation
