// Launching kernels of run-time modules through the kernel engine.
#pragma once

#include "Rtc/RtcModules.h"

#include <cuda.h>
#include <cuda_runtime.h>

namespace VexaEmulation {

struct ModuleLaunch {
    dim3 grid;
    dim3 block;
    unsigned sharedBytes = 0;
    cudaStream_t stream = nullptr;
    /// Element i points at the value of parameter i; the values are copied before the call returns.
    void **kernelParams = nullptr;
    /// The device-updatable-kernel-node launch attribute: graph capture makes the node
    /// device-updatable and writes its device handle through `deviceNode`.
    bool deviceUpdatable = false;
    CUgraphDeviceNode *deviceNode = nullptr;
};

/// Validates the launch like the runtime does and submits it in stream order (or to the capture of a
/// capturing stream). The launch's description keeps the kernel's module loaded for as long as it
/// exists (Note [Driver module handles]). Returns the runtime error code of the launch itself, never
/// the kernel's: cudaErrorInvalidResourceHandle for an unknown stream or one of another device than
/// the module's, the engine's validation errors, cudaErrorInvalidValue for a device-updatable launch
/// on a stream that is not capturing.
cudaError_t launchModuleKernel(const ModuleKernel &kernel, const ModuleLaunch &launch);

/// Resident blocks per multiprocessor of `kernel` under the engine's resource model.
cudaError_t moduleKernelOccupancy(const ModuleKernel &kernel, int blockSize, size_t dynamicSharedBytes, int *blocks);

}  // namespace VexaEmulation
