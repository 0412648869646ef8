// The work of a kernel node: the stored launch (or, for library calls, the captured operation) and
// the launch as the graph queries report it.
#pragma once

#include "Kernel/KernelLaunchEngine.h"
#include "Runtime/StreamOperation.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <memory>
#include <utility>
#include <vector>

namespace VexaEmulation {

struct DeviceNodeSlot;

/// One kernel launch held by a graph node. Immutable once built: an update builds a new one.
struct KernelNodeWork {
    /// The stored launch with its own copy of the parameter values; null for library calls.
    std::shared_ptr<const KernelLaunchDescription> launch;
    int device = 0;
    /// The launch as cudaGraphKernelNodeGetParams reports it (`kernelParams` points into `launch`).
    cudaKernelNodeParams params{};
    /// False for driver-module kernels and library calls: the runtime query answers
    /// cudaErrorInvalidDeviceFunction for them, as the real runtime does.
    bool hasRuntimeEntry = false;
    /// A library call's kernels, run as captured.
    StreamOperation operation;
};

/// A kernel a node may launch: a runtime kernel, or a kernel of a loaded module together with a
/// share of that module (the node keeps the module loaded).
struct NodeKernel {
    std::shared_ptr<const KernelEntry> entry;
    int device = 0;
};

/// The kernel behind a runtime function address or entry handle, or a driver function handle of a
/// loaded module; a null entry when it is neither.
NodeKernel resolveNodeKernel(const void *functionOrHandle);

/// Builds the work of a kernel node (checks the configuration against the device and copies the
/// parameters, given as a `void**` array or in the driver's `extra` form).
cudaError_t makeKernelNodeWork(const NodeKernel &kernel, dim3 grid, dim3 block, unsigned sharedBytes,
                               void **kernelParams, void **extra, std::shared_ptr<KernelNodeWork> &work);
/// The work of a captured kernel launch (`launch` is the operation's description).
std::shared_ptr<KernelNodeWork> kernelNodeWorkOf(std::shared_ptr<const KernelLaunchDescription> launch, int device);
/// Bytes of the parameter buffer of `entry` (parameters at their aligned offsets).
size_t parameterBufferBytes(const KernelEntry &entry);

/// Runs a kernel node on the calling thread inside the run of `executable`, with the device-side
/// changes held by `slot` (null for ordinary kernel nodes). A disabled node does nothing.
cudaError_t runKernelWork(const KernelNodeWork &work, DeviceNodeSlot *slot, const void *executable);

}  // namespace VexaEmulation
