// The demo's one kernel: a grid-stride a*x+y.
#include "demo/DemoKernels.h"

#include <VexaPlatform/KernelLaunch.h>

namespace {

__global__ void demoSaxpyKernel(float a, const float *x, float *y, size_t count) {
    const size_t stride = static_cast<size_t>(gridDim.x) * blockDim.x;
    for (size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride)
        y[i] = a * x[i] + y[i];
}

}  // namespace

cudaError_t launchDemoSaxpy(float a, const float *x, float *y, size_t count, cudaStream_t stream) {
    constexpr unsigned threads = 256;
    const size_t blocks = (count + threads - 1) / threads;
    const unsigned grid = static_cast<unsigned>(blocks < 1024 ? (blocks == 0 ? 1 : blocks) : 1024);
    vexaLaunch(demoSaxpyKernel, dim3(grid), dim3(threads), 0, stream, a, x, y, count);
    return cudaGetLastError();
}
