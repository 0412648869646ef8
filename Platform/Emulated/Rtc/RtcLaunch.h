// Launching kernels of run-time modules through the kernel engine.
#pragma once

#include "Rtc/RtcModules.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <memory>

namespace VexaEmulation {

struct ModuleLaunch {
    dim3 grid;
    dim3 block;
    unsigned sharedBytes = 0;
    cudaStream_t stream = nullptr;
    /// Element i points at the value of parameter i; the values are copied before the call returns.
    void **kernelParams = nullptr;
    /// Set by the device-updatable-kernel-node launch attribute: graph capture makes the node
    /// device-updatable and writes its device handle through `deviceNode` while the launch is submitted.
    bool deviceUpdatable = false;
    CUgraphDeviceNode *deviceNode = nullptr;
};

/// Validates the launch like the runtime does and submits it in stream order (or to the capture
/// graph of a capturing stream). The kernel's module stays loaded until the launch has run. Returns
/// the runtime error code of the launch itself, never the kernel's.
cudaError_t launchModuleKernel(std::shared_ptr<const ModuleKernel> kernel, const ModuleLaunch &launch);

/// Resident blocks per multiprocessor of `kernel` under the engine's resource model.
cudaError_t moduleKernelOccupancy(const ModuleKernel &kernel, int blockSize, size_t dynamicSharedBytes,
                                  int *blocks);

}  // namespace VexaEmulation
