// A runtime kernel of the graph-wrapper tests; see CudaGraphTestKernels.h.
#include "CudaGraphTestKernels.h"

#include <VexaPlatform/KernelLaunch.h>

namespace {

__global__ void storeValueKernel(unsigned *out, unsigned value) {
    if (threadIdx.x == 0 && blockIdx.x == 0)
        *out = value;
}

}  // namespace

namespace CudaGraphTestKernels {

void launchStoreValue(unsigned *out, unsigned value, cudaStream_t stream) {
    vexaLaunch(storeValueKernel, dim3(1), dim3(1), 0, stream, out, value);
}

const void *storeValueKernelAddress() { return reinterpret_cast<const void *>(&storeValueKernel); }

}  // namespace CudaGraphTestKernels
