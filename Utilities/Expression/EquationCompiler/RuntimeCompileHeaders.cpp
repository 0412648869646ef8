// The header folders handed to NVRTC; see Note [Run-time compilation headers].
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// Note [Run-time compilation headers]
// Generated kernels include only the toolkit's own headers (cuda_fp16.h, cuda_bf16.h, CCCL). NVRTC
// is given the toolkit's include folder and its CCCL folder: the ones the library was configured
// with (CUDA_HOME), unless VEXA_CUDA_INCLUDE_DIR / VEXA_CUDA_CCCL_INCLUDE_DIR name the toolkit's
// folders of this machine. No header folder is ever created, and a folder that another user could
// write to is refused: a header planted there would be compiled into every kernel.

namespace VexaImplementation {

namespace {

std::string environmentValue(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// True when some other user than the owner can change what `path` holds: a group- or world-writable
// folder (without the sticky bit for a parent folder, which keeps others from replacing entries), or
// one owned by another user than root and ourselves.
bool writableByOthers(const struct stat &status, bool isParent) {
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return true;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return false;
    return !(isParent && (status.st_mode & S_ISVTX) != 0);
}

void requireTrustedHeaderFolder(const std::string &folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw std::runtime_error("Run-time compilation header folder " + folder + " does not exist or is not a folder.");
    char *resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        throw std::runtime_error("Run-time compilation header folder " + folder + " does not exist or is not a folder.");
    std::string path(resolved);
    std::free(resolved);
    bool isParent = false;
    while (true) {
        if (::stat(path.c_str(), &status) != 0 || writableByOthers(status, isParent))
            throw std::runtime_error("Run-time compilation header folder " + folder +
                                     " can be written by other users; refusing to compile with it.");
        if (path == "/")
            return;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
        isParent = true;
    }
}

}  // namespace

std::string EquationCompiler::getCudaIncludeDir() {
    const std::string configured = environmentValue("VEXA_CUDA_INCLUDE_DIR");
    return configured.empty() ? std::string(VEXA_TOOLKIT_CUDA_INCLUDE_DIR) : configured;
}

std::vector<std::string> EquationCompiler::getCudaIncludeDirs() {
    std::vector<std::string> folders;
    const auto append = [&folders](const std::string &folder) {
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    };
    append(getCudaIncludeDir());
    append(environmentValue("VEXA_CUDA_CCCL_INCLUDE_DIR"));
    append(VEXA_TOOLKIT_CCCL_INCLUDE_DIR);
    return folders;
}

std::vector<std::string> EquationCompiler::nvrtcCompileOptions(const EquationSignature &signature) {
    std::vector<std::string> opts = {
        "--gpu-architecture=compute_" + std::to_string(signature.computeCapabilityMajor) +
            std::to_string(signature.computeCapabilityMinor),
        "-dlto",
        // The newest dialect NVRTC 13.0 accepts.
        "--std=c++20",
        "-fmad=true",
    };
    for (const std::string &folder : getCudaIncludeDirs()) {
        requireTrustedHeaderFolder(folder);
        opts.push_back("--include-path=" + folder);
    }
    if (signature.useFastMath)
        opts.push_back("--use_fast_math");
    return opts;
}

}  // namespace VexaImplementation
