// Kernel-node parameters of graphs through the driver API: the emulated driver's
// cuGraphKernelNodeGetParams_v2 and cuGraphExecKernelNodeSetParams_v2 forward here after their own
// checks (driver initialised, non-null parameter record).
#pragma once

#include <cuda.h>

namespace VexaEmulation {

// In the records, `func` is a driver function handle from cuModuleGetFunction; acquireModuleKernel
// (Rtc/RtcModules.h) resolves it to its kernel and keeps that kernel's module loaded while held.

/// The parameters of kernel node `node` as a driver record. Returns the driver's result codes
/// (CUDA_ERROR_INVALID_VALUE for a node that is not a kernel node, and so on).
CUresult graphKernelNodeGetDriverParams(CUgraphNode node, CUDA_KERNEL_NODE_PARAMS_v2 *params);

/// Replaces the parameters of the kernel node of `exec` instantiated from `node`, as
/// cuGraphExecKernelNodeSetParams_v2 does.
CUresult graphExecKernelNodeSetDriverParams(CUgraphExec exec, CUgraphNode node,
                                            const CUDA_KERNEL_NODE_PARAMS_v2 *params);

}  // namespace VexaEmulation
