// The work of a kernel node: the launch as the graph APIs show it, and how to run it.
#pragma once

#include "Runtime/StreamOperation.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <memory>

namespace VexaEmulation {

/// One kernel launch held by a graph node.
struct KernelNodeWork {
    /// The launch as cudaGraphKernelNodeGetParams reports it; `func` is the runtime entry, or
    /// null for kernels that have none (driver-module and library kernels).
    cudaKernelNodeParams params{};
    /// False for driver-module and library kernels: the runtime query answers
    /// cudaErrorInvalidDeviceFunction for them, as the real runtime does.
    bool hasRuntimeEntry = false;
    /// The driver function, for driver-module kernels.
    CUfunction driverFunction = nullptr;
    /// The captured operation, run as captured when nothing about the launch has changed.
    StreamOperation operation;
};

/// Runs a kernel node on the calling thread with `grid` (the node's own grid unless a device-side
/// update changed it).
cudaError_t runKernelWork(const KernelNodeWork &work, dim3 grid);

}  // namespace VexaEmulation
