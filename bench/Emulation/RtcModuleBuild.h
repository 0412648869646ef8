// Building and loading run-time compiled modules in the emulation benchmarks, as the equation
// compiler does it: NVRTC to LTO-IR, nvJitLink to an image, then the emulated driver, opened the way
// the library opens it.
#pragma once

#include <cuda.h>

#include <string>

namespace RtcBenchmark {

/// The emulated driver's entry points the benchmarks use, with the primary context of device 0
/// current; `ready` is false when the driver could not be opened.
struct Driver {
    CUresult (*load)(CUmodule *, const void *) = nullptr;
    CUresult (*unload)(CUmodule) = nullptr;
    CUresult (*getFunction)(CUfunction *, CUmodule, const char *) = nullptr;
    CUresult (*launch)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, CUstream,
                       void **, void **) = nullptr;
    bool ready = false;
};

const Driver &driver();

/// One full build of `source` and its load. With `kept` null the module is unloaded again, else it
/// is stored there for the caller to unload. Returns an empty string on success, else what failed.
std::string buildModule(const std::string &source, CUmodule *kept = nullptr);

}  // namespace RtcBenchmark
