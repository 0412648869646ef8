// The host toolchain of emulated run-time compilation and its precompiled prelude.
#pragma once

#include <string>
#include <vector>

namespace VexaEmulation {

/// Where the compiler, the prelude and the emulation library are, fixed for the process.
struct RtcToolchain {
    std::string compiler;          ///< absolute path of the configured kernel compiler
    bool clang = false;            ///< the compiler is clang (its own precompiled headers and flags)
    std::vector<std::string> passPlugins;  ///< the pass plugins the compiler loads (none: no pass)
    /// Resolved path, size and modification time of the compiler, plus the plugins' content hashes:
    /// what a cached prelude or module was built by.
    std::string compilerIdentity;
    std::string prelude;           ///< the device prelude header
    std::string moduleSupport;     ///< RtcModuleSupport.h
    std::string emulationLibrary;  ///< the loaded libVexaEmulatedCuda, which modules link against
    std::vector<std::string> includeArguments;
};

/// The process's toolchain (built on first use).
const RtcToolchain &rtcToolchain();

/// Host-compiler arguments shared by the precompiled prelude and every module: position-independent
/// code with hidden symbols, no colours, the device flags of the library's own .cu files, the include
/// directories of the emulation, plus `codeGenerationArguments` (see RtcTranslatedOptions).
std::vector<std::string> rtcCommonArguments(const std::vector<std::string> &codeGenerationArguments);

/// A ready precompiled prelude.
struct RtcPrelude {
    /// The arguments that make a module start from the prelude: -include of a header whose .gch lies
    /// beside it (GCC finds it there), or -include-pch of clang's precompiled header.
    std::vector<std::string> includeArguments;
    std::string version;  ///< hash of every file the prelude was built from
};

/// The precompiled prelude for `commonArguments` under the cache root `cacheRoot`, built when missing
/// or stale. Returns false with the compiler's output in `error` when the prelude does not compile.
bool prepareRtcPrelude(const std::string &cacheRoot, const std::vector<std::string> &commonArguments,
                       RtcPrelude &prelude, std::string &error);

}  // namespace VexaEmulation
