// The emulated kernel engine's speed: an element-wise kernel against the same loop in plain C++
// (the ratio is the engine's overhead per element), a shuffle-and-barrier block reduction, and the
// cost of one launch.
#include "KernelBenchmarkKernels.h"

#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <chrono>
#include <vector>

namespace {

struct Arrays {
    explicit Arrays(size_t n) : n(n) {
        cudaMalloc(&x, n * sizeof(float));
        cudaMalloc(&y, n * sizeof(float));
        cudaMalloc(&out, n * sizeof(float));
        std::vector<float> ones(n, 1.0f);
        cudaMemcpy(x, ones.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        cudaMemcpy(y, ones.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~Arrays() {
        cudaFree(x);
        cudaFree(y);
        cudaFree(out);
    }
    size_t n;
    float *x = nullptr, *y = nullptr, *out = nullptr;
};

void plainAxpy(float a, const float *x, const float *y, float *out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = a * x[i] + y[i];
}

void BM_ElementwiseKernel(benchmark::State &state) {
    Arrays arrays(size_t(state.range(0)));
    for (auto _ : state) {
        KernelBenchmark::launchAxpy(2.0f, arrays.x, arrays.y, arrays.out, arrays.n, nullptr);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ElementwiseKernel)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

void BM_ElementwisePlainLoop(benchmark::State &state) {
    Arrays arrays(size_t(state.range(0)));
    for (auto _ : state) {
        plainAxpy(2.0f, arrays.x, arrays.y, arrays.out, arrays.n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ElementwisePlainLoop)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

/// Both forms timed back to back; "kernel_over_loop" is the kernel's time per element over the loop's
/// (below 1 when the worker pool outruns a single-threaded loop).
void BM_ElementwiseKernelOverLoop(benchmark::State &state) {
    Arrays arrays(size_t(state.range(0)));
    double kernelSeconds = 0, loopSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        KernelBenchmark::launchAxpy(2.0f, arrays.x, arrays.y, arrays.out, arrays.n, nullptr);
        cudaDeviceSynchronize();
        auto middle = std::chrono::steady_clock::now();
        plainAxpy(2.0f, arrays.x, arrays.y, arrays.out, arrays.n);
        benchmark::ClobberMemory();
        auto end = std::chrono::steady_clock::now();
        kernelSeconds += std::chrono::duration<double>(middle - start).count();
        loopSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["kernel_over_loop"] = loopSeconds > 0 ? kernelSeconds / loopSeconds : 0;
}
BENCHMARK(BM_ElementwiseKernelOverLoop)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

void BM_BlockReduceKernel(benchmark::State &state) {
    const unsigned perItem = 4096, items = unsigned(state.range(0));
    Arrays arrays(size_t(perItem) * items);
    for (auto _ : state) {
        KernelBenchmark::launchBlockSum(arrays.x, arrays.out, perItem, items, nullptr);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * perItem * items);
}
BENCHMARK(BM_BlockReduceKernel)->Arg(16)->Arg(256)->Arg(2048)->UseRealTime();

void BM_LaunchOverhead(benchmark::State &state) {
    const dim3 grid(unsigned(state.range(0))), block(unsigned(state.range(1)));
    for (auto _ : state) {
        KernelBenchmark::launchEmpty(grid, block, nullptr);
        cudaDeviceSynchronize();
    }
}
/// Cost per CUDA thread per barrier (items = thread-barrier passes).
void BM_BlockBarrier(benchmark::State &state) {
    int *sink = nullptr;
    cudaMalloc(&sink, sizeof(int));
    const int rounds = 100;
    for (auto _ : state) {
        KernelBenchmark::launchBarriers(unsigned(state.range(0)), rounds, sink, nullptr);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * rounds);
    cudaFree(sink);
}
BENCHMARK(BM_BlockBarrier)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime();

/// Cost per lane per shuffle (items = lane-shuffles).
void BM_WarpShuffle(benchmark::State &state) {
    int *sink = nullptr;
    cudaMalloc(&sink, sizeof(int));
    const int rounds = 100;
    for (auto _ : state) {
        KernelBenchmark::launchShuffles(unsigned(state.range(0)), rounds, sink, nullptr);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * rounds);
    cudaFree(sink);
}
BENCHMARK(BM_WarpShuffle)->Arg(32)->Arg(256)->UseRealTime();

BENCHMARK(BM_LaunchOverhead)->Args({1, 1})->Args({1, 256})->Args({64, 256})->UseRealTime();

}  // namespace
