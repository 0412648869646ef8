// The driver's kernel-node parameter calls, under the versioned names that take the version-2
// parameter record; graphs themselves live in the emulation library.
#include "Driver/DriverState.h"

#include "Graphs/GraphKernelNodes.h"

using namespace VexaEmulatedDriver;

#define VEXA_DRIVER_API extern "C" __attribute__((visibility("default")))

VEXA_DRIVER_API CUresult cuGraphKernelNodeGetParams_v2(CUgraphNode hNode, CUDA_KERNEL_NODE_PARAMS_v2 *nodeParams) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (nodeParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return VexaEmulation::graphKernelNodeGetDriverParams(hNode, nodeParams);
}

VEXA_DRIVER_API CUresult cuGraphExecKernelNodeSetParams_v2(CUgraphExec hGraphExec, CUgraphNode hNode,
                                                           const CUDA_KERNEL_NODE_PARAMS_v2 *nodeParams) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (nodeParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return VexaEmulation::graphExecKernelNodeSetDriverParams(hGraphExec, hNode, nodeParams);
}
