// Kernels behind KernelBenchmarkKernels.h.
#include "KernelBenchmarkKernels.h"

#include <VexaPlatform/KernelLaunch.h>

namespace KernelBenchmark {

__global__ void axpyKernel(float a, const float *x, const float *y, float *out, size_t n) {
    const size_t first = size_t(blockIdx.x) * blockDim.x * 4 + threadIdx.x;
    for (int k = 0; k < 4; ++k) {
        const size_t i = first + size_t(k) * blockDim.x;
        if (i < n) out[i] = a * x[i] + y[i];
    }
}

__global__ void blockSumKernel(const float *in, float *out, unsigned perItem) {
    __shared__ float warpTotals[8];
    const float *item = in + size_t(blockIdx.x) * perItem;
    float sum = 0.0f;
    for (unsigned i = threadIdx.x; i < perItem; i += 256) sum += item[i];
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
    if (threadIdx.x % 32 == 0) warpTotals[threadIdx.x / 32] = sum;
    __syncthreads();
    if (threadIdx.x < 32) {
        sum = threadIdx.x < 8 ? warpTotals[threadIdx.x] : 0.0f;
        for (int offset = 4; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
        if (threadIdx.x == 0) out[blockIdx.x] = sum;
    }
}

__global__ void axpyOnePerThreadKernel(float a, const float *x, const float *y, float *out, size_t n) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) out[i] = a * x[i] + y[i];
}

__global__ void treeSumKernel(const float *in, float *out) {
    __shared__ float partial[256];
    partial[threadIdx.x] = in[size_t(blockIdx.x) * 256 + threadIdx.x];
    __syncthreads();
    for (unsigned stride = 128; stride > 0; stride /= 2) {
        if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

__global__ void emptyKernel() {}

__global__ void barrierKernel(int rounds, int *sink) {
    __shared__ int value;
    for (int round = 0; round < rounds; ++round) {
        if (threadIdx.x == round % blockDim.x) value = round;
        __syncthreads();
    }
    if (threadIdx.x == 0) *sink = value;
}

__global__ void shuffleKernel(int rounds, int *sink) {
    int value = int(threadIdx.x);
    for (int round = 0; round < rounds; ++round) value += __shfl_xor_sync(0xffffffffu, value, 1);
    if (threadIdx.x == 0) *sink = value;
}

void launchAxpy(float a, const float *x, const float *y, float *out, size_t n, cudaStream_t stream) {
    const unsigned blocks = unsigned((n + 1023) / 1024);
    vexaLaunch(axpyKernel, dim3(blocks), dim3(256), 0, stream, a, x, y, out, n);
}

void launchBlockSum(const float *in, float *out, unsigned perItem, unsigned items, cudaStream_t stream) {
    vexaLaunch(blockSumKernel, dim3(items), dim3(256), 0, stream, in, out, perItem);
}

void launchAxpyOnePerThread(float a, const float *x, const float *y, float *out, size_t n, cudaStream_t stream) {
    vexaLaunch(axpyOnePerThreadKernel, dim3(unsigned((n + 255) / 256)), dim3(256), 0, stream, a, x, y, out, n);
}

void launchTreeSum(const float *in, float *out, unsigned blocks, cudaStream_t stream) {
    vexaLaunch(treeSumKernel, dim3(blocks), dim3(256), 0, stream, in, out);
}

void launchEmpty(dim3 grid, dim3 block, cudaStream_t stream) { vexaLaunch(emptyKernel, grid, block, 0, stream); }

void launchBarriers(unsigned threads, int rounds, int *sink, cudaStream_t stream) {
    vexaLaunch(barrierKernel, dim3(1), dim3(threads), 0, stream, rounds, sink);
}

void launchShuffles(unsigned threads, int rounds, int *sink, cudaStream_t stream) {
    vexaLaunch(shuffleKernel, dim3(1), dim3(threads), 0, stream, rounds, sink);
}

}  // namespace KernelBenchmark
