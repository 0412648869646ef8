// Device code of the graph-condition kernel: sets a conditional node's value from a device bool.
#pragma once

#include <cuda_runtime.h>

namespace VexaImplementation {

/// One acting thread (thread 0 of block 0) sets `handle` from `*predicate`, in graph order.
__global__ void setCudaGraphConditionalFromBoolKernel(cudaGraphConditionalHandle handle, const bool *predicate) {
    if (threadIdx.x != 0 || threadIdx.y != 0 || threadIdx.z != 0 || blockIdx.x != 0 || blockIdx.y != 0 ||
        blockIdx.z != 0)
        return;
    cudaGraphSetConditional(handle, *predicate ? 1u : 0u);
}

}  // namespace VexaImplementation
