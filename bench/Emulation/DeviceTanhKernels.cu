// Kernels behind DeviceTanhKernels.h.
#include "DeviceTanhKernels.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cstring>

namespace DeviceTanhBenchmark {

__global__ void tanhOfBitPatternsKernel(uint32_t first, float *out, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const uint32_t bits = first + i;
    float x;
    std::memcpy(&x, &bits, sizeof(x));
    out[i] = tanhf(x);
}

void launchTanhOfBitPatterns(uint32_t first, float *out, unsigned n, cudaStream_t stream) {
    vexaLaunch(tanhOfBitPatternsKernel, dim3((n + 255) / 256), dim3(256), 0, stream, first, out, n);
}

__attribute__((noinline)) float scalarDeviceTanh(float x) { return tanhf(x); }

}  // namespace DeviceTanhBenchmark
