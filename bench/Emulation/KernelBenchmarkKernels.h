// Kernels measured by KernelBenchmarks.cpp, with their launchers.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace KernelBenchmark {
/// out[i] = a * x[i] + y[i] over n elements, four per thread (the library's element-wise shape).
void launchAxpy(float a, const float *x, const float *y, float *out, size_t n, cudaStream_t stream);
/// One 256-thread block per item: shuffles plus shared memory reduce each item to out[item].
void launchBlockSum(const float *in, float *out, unsigned perItem, unsigned items, cudaStream_t stream);
/// out[i] = a * x[i] + y[i], one element per thread in 256-thread blocks.
void launchAxpyOnePerThread(float a, const float *x, const float *y, float *out, size_t n, cudaStream_t stream);
/// One 256-thread block per 256 inputs: a shared-memory tree with a __syncthreads per level.
void launchTreeSum(const float *in, float *out, unsigned blocks, cudaStream_t stream);
/// A kernel that does nothing, with the given geometry.
void launchEmpty(dim3 grid, dim3 block, cudaStream_t stream);
/// One block of `threads` threads passing `rounds` block barriers.
void launchBarriers(unsigned threads, int rounds, int *sink, cudaStream_t stream);
/// One block of `threads` threads doing `rounds` full-warp shuffles.
void launchShuffles(unsigned threads, int rounds, int *sink, cudaStream_t stream);
}  // namespace KernelBenchmark
