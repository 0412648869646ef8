// Modules loaded from run-time images and their kernels: what the emulated driver's CUmodule and
// CUfunction handles stand for. Lives in the emulation library so that graphs can resolve driver
// function handles too.
#pragma once

#include "Kernel/KernelLaunchEngine.h"

#include <cuda.h>

#include <memory>

namespace VexaEmulation {

// Note [Driver module handles]
// A loaded module's kernels are registered with the kernel engine (registerModuleKernel); a
// CUfunction is the address of the kernel's KernelEntry, as the engine's handles are. The module's
// code stays loaded while anything holds a ModuleKernel of it: the module handle itself (until
// cuModuleUnload), every submitted launch that has not run, and every graph node that keeps one.
// cuModuleUnload invalidates the module's handles at once; the kernels are unregistered and the
// shared object closed when the last holder lets go.

/// A kernel of a loaded module, sharing ownership of the module.
struct ModuleKernel {
    std::shared_ptr<const KernelEntry> entry;  ///< null when the handle was not a live kernel
    int device = -1;                           ///< device of the context the module was loaded in
};

/// Loads a linked image (Note [Run-time image format]) for `device`: the shared object is opened from
/// a private in-memory copy (Note [Run-time module files]), so every load is independent (its own
/// __device__ variables) and nothing is left on disk. Returns CUDA_ERROR_INVALID_IMAGE for anything that is not a well-formed linked
/// module, CUDA_ERROR_NO_BINARY_FOR_GPU when it was linked for a newer architecture than the device's.
CUresult loadRtcModule(const void *image, int device, CUmodule *module);

/// Unloads `module` (see Note [Driver module handles]); CUDA_ERROR_INVALID_HANDLE for an unknown one.
CUresult unloadRtcModule(CUmodule module);

/// Looks a kernel up by name: CUDA_ERROR_INVALID_HANDLE for an unknown module, CUDA_ERROR_NOT_FOUND
/// for a name the module lacks.
CUresult getRtcModuleFunction(CUmodule module, const char *name, CUfunction *function);

/// The kernel behind a driver function handle of a module that is still loaded; `entry` is null
/// otherwise.
ModuleKernel acquireModuleKernel(CUfunction function);

}  // namespace VexaEmulation
