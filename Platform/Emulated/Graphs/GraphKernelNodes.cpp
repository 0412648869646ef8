// Kernel-node parameters through the driver API (cuGraphKernelNodeGetParams_v2 and
// cuGraphExecKernelNodeSetParams_v2 forward here).
#include "Graphs/GraphKernelNodes.h"
#include "Graphs/GraphLaunch.h"
#include "Graphs/KernelNodeWork.h"

namespace VexaEmulation {

namespace {

CUresult driverResult(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return CUDA_SUCCESS;
        case cudaErrorInvalidDeviceFunction:
        case cudaErrorInvalidResourceHandle: return CUDA_ERROR_INVALID_HANDLE;
        case cudaErrorNotSupported: return CUDA_ERROR_NOT_SUPPORTED;
        // The driver reports bad launch geometry and shared-memory sizes as invalid values.
        default: return CUDA_ERROR_INVALID_VALUE;
    }
}

}  // namespace

CUresult graphKernelNodeGetDriverParams(CUgraphNode node, CUDA_KERNEL_NODE_PARAMS_v2 *params) {
    std::lock_guard lock(graphMutex());
    if (!isLiveNode(node) || node->type != cudaGraphNodeTypeKernel) return CUDA_ERROR_INVALID_VALUE;
    const auto *kernel = std::get_if<std::shared_ptr<KernelNodeWork>>(&node->work);
    // Library calls record kernels of their own, which have no handle the driver could give out.
    if (!kernel || !(*kernel)->launch) return CUDA_ERROR_NOT_SUPPORTED;
    const KernelLaunchDescription &launch = *(*kernel)->launch;
    *params = CUDA_KERNEL_NODE_PARAMS_v2{};
    params->func = reinterpret_cast<CUfunction>(const_cast<KernelEntry *>(launch.entry));
    params->gridDimX = launch.grid.x;
    params->gridDimY = launch.grid.y;
    params->gridDimZ = launch.grid.z;
    params->blockDimX = launch.block.x;
    params->blockDimY = launch.block.y;
    params->blockDimZ = launch.block.z;
    params->sharedMemBytes = static_cast<unsigned>(launch.dynamicSharedBytes);
    params->kernelParams = const_cast<void **>(launch.arguments.pointers());
    return CUDA_SUCCESS;
}

CUresult graphExecKernelNodeSetDriverParams(CUgraphExec exec, CUgraphNode node, const CUDA_KERNEL_NODE_PARAMS_v2 *params) {
    std::lock_guard lock(graphMutex());
    auto executable = findExecutable(exec);
    if (!executable) return CUDA_ERROR_INVALID_VALUE;
    // `kern` names the kernel only when `func` is null; the emulation's handles are the same kind.
    const void *function = params->func ? static_cast<const void *>(params->func) : static_cast<const void *>(params->kern);
    std::shared_ptr<KernelNodeWork> work;
    if (cudaError_t error = makeKernelNodeWork(resolveNodeKernel(function),
                                               dim3(params->gridDimX, params->gridDimY, params->gridDimZ),
                                               dim3(params->blockDimX, params->blockDimY, params->blockDimZ),
                                               params->sharedMemBytes, params->kernelParams, params->extra, work);
        error != cudaSuccess)
        return driverResult(error);
    return driverResult(replaceExecKernelWork(*executable, node, std::move(work)));
}

}  // namespace VexaEmulation
