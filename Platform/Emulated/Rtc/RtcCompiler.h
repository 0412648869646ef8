// The emulated run-time compiler behind nvrtcCompileProgram: CUDA C++ source in, a loadable host
// shared object (wrapped as the emulation's "LTO-IR" image) out.
#pragma once

#include <nvrtc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VexaEmulation {

// Note [Emulated run-time compilation]
// nvrtcCompileProgram compiles the program's CUDA C++ source with the host compiler the emulation was
// built with, against the device prelude, into a shared object. For every extern "C" __global__
// kernel (Note [Finding run-time kernel entries]) the compiler adds an entry that unpacks the driver's
// void** parameters into the kernel's own parameter types (RtcModuleSupport.h). The NVRTC options are
// translated one by one; an option the emulation cannot honour is rejected with
// NVRTC_ERROR_INVALID_OPTION, as NVRTC rejects options it does not know.
// Two caches keep repeated builds cheap, both under one private directory (VEXA_EMULATION_RTC_CACHE_DIR,
// else $XDG_CACHE_HOME/vexa-emulation, else ~/.cache/vexa-emulation, created with mode 0700 and
// refused when another user could write to it):
//   - the prelude, the module support header and everything they include are precompiled once per
//     option set that affects them; the "prelude version" is a hash of the contents of every file the
//     precompiled header was built from, so any change to a header rebuilds it;
//   - finished images are stored under a hash of the complete key (compiler identity, prelude
//     version, translated options, program name, headers and source). The stored key is compared in
//     full on a hit, so a hash collision can only cost a rebuild, never return foreign code.
// Both are published whole (flushed to disk, then renamed into place) and checked on every read
// against the size and checksum recorded with them; a damaged one is rebuilt (Note [Compile cache
// entries] in RtcCompiler.cpp).
// The compiler runs as a child process with an argument vector (no shell); the source is passed in a
// file of a private scratch directory that is removed afterwards.

struct RtcHeader {
    std::string includeName;
    std::string content;
};

struct RtcCompileRequest {
    std::string programName;
    std::string source;
    std::vector<RtcHeader> headers;
    std::vector<std::string> options;
};

struct RtcCompileOutcome {
    nvrtcResult status = NVRTC_ERROR_INTERNAL_ERROR;
    std::string log;
    /// The compiled-program image (Note [Run-time image format]); empty without -dlto, as NVRTC gives
    /// no LTO-IR then.
    std::vector<char> ltoImage;
};

/// Compiles one program. Blocking; any thread may call it, concurrently.
RtcCompileOutcome compileRtcProgram(const RtcCompileRequest &request);

/// The cache directory a compile would use now (the environment is read on every call).
std::string rtcCacheDirectory();

/// Test hook: the number of module builds that ran the host compiler (cache misses), process-wide.
uint64_t rtcHostCompilationCount();

}  // namespace VexaEmulation
