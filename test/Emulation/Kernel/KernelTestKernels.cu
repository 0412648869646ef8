// Kernels behind KernelTestKernels.h.
#include "KernelTestKernels.h"

#include <VexaPlatform/KernelLaunch.h>

namespace KernelTest {

__global__ void incrementKernel(int *counter) { atomicAdd(counter, 1); }

__global__ void sharedTouchKernel(int *intact, int bytes) {
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, shared);
    for (int i = threadIdx.x; i < bytes; i += blockDim.x) shared[i] = static_cast<unsigned char>(i * 7);
    __syncthreads();
    int good = 0;
    for (int i = threadIdx.x; i < bytes; i += blockDim.x) good += shared[i] == static_cast<unsigned char>(i * 7);
    atomicAdd(intact, good);
}

void launchIncrement(dim3 grid, dim3 block, int *counter) { vexaLaunch(incrementKernel, grid, block, 0, nullptr, counter); }

VEXA_EMULATION_REGISTER_KERNEL(incrementKernel);
VEXA_EMULATION_REGISTER_KERNEL(sharedTouchKernel);

}  // namespace KernelTest
