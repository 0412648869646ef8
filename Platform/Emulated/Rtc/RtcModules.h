// Modules loaded from run-time images and their kernels: what the emulated driver's CUmodule and
// CUfunction handles stand for. Lives in the emulation library so that graphs can resolve driver
// function handles too.
#pragma once

#include "Rtc/RtcModuleSupport.h"

#include <cuda.h>

#include <memory>
#include <string>
#include <vector>

namespace VexaEmulation {

/// One kernel of a loaded module.
struct ModuleKernel {
    std::string name;
    RtcModuleEntry entry;  ///< the module's own description: invoke, parameter count and sizes
    int device = 0;        ///< device of the context the module was loaded in
    CUfunction handle = nullptr;  ///< the driver handle that names this kernel
};

/// Loads a linked image (Note [Run-time image format]) for `device`: the shared object is opened from
/// a private in-memory copy, so every load is independent (its own __device__ variables) and nothing
/// is left on disk. Returns CUDA_ERROR_INVALID_IMAGE for anything that is not a well-formed linked
/// module, CUDA_ERROR_NO_BINARY_FOR_GPU when it was linked for a newer architecture than the device's.
CUresult loadRtcModule(const void *image, int device, CUmodule *module);

/// Unloads `module`; its handles become invalid at once. Work already submitted, and graphs that hold
/// its kernels, keep the code loaded until they release it. CUDA_ERROR_INVALID_HANDLE for an unknown
/// module.
CUresult unloadRtcModule(CUmodule module);

/// Looks a kernel up by name: CUDA_ERROR_INVALID_HANDLE for an unknown module, CUDA_ERROR_NOT_FOUND
/// for a name the module lacks.
CUresult getRtcModuleFunction(CUmodule module, const char *name, CUfunction *function);

/// The kernel behind a driver function handle, sharing ownership of its module (so its code stays
/// loaded while the caller holds it), or null when `function` is not a live handle.
std::shared_ptr<const ModuleKernel> acquireModuleKernel(CUfunction function);

}  // namespace VexaEmulation
