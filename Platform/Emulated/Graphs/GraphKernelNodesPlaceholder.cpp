// Stand-in for the graph kernel-node parameter calls until graphs are implemented: every call is
// reported as not supported.
#include "Graphs/GraphKernelNodes.h"

namespace VexaEmulation {

CUresult graphKernelNodeGetDriverParams(CUgraphNode, CUDA_KERNEL_NODE_PARAMS_v2 *) { return CUDA_ERROR_NOT_SUPPORTED; }

CUresult graphExecKernelNodeSetDriverParams(CUgraphExec, CUgraphNode, const CUDA_KERNEL_NODE_PARAMS_v2 *) {
    return CUDA_ERROR_NOT_SUPPORTED;
}

}  // namespace VexaEmulation
