// Large and small copies of the emulated runtime beside their peers in one run: cudaMemcpyAsync from
// page-locked host memory to the device, from pageable host memory to the device (staged at call
// time), and device to device, each followed by a stream synchronize, at 64 KiB to 12.8 MB (the
// [4096, 784] fp32 input batch of the demo network). Peers: one std::memcpy on one thread, and the
// same bytes split into equal chunks that an OpenMP loop copies side by side (its thread count
// swept, the fastest kept). Each ratio is the peer's time over the runtime's: above 1 the runtime is
// faster.
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <omp.h>

#include <cstring>
#include <vector>

namespace {

enum class Source { PageLocked, Pageable, Device };

/// The OpenMP peer: `bytes` in one chunk per thread of the team.
void chunkedHostCopy(char *dst, const char *src, size_t bytes) {
#pragma omp parallel
    {
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        const size_t chunk = (bytes + threads - 1) / threads;
        const size_t first = chunk * static_cast<size_t>(omp_get_thread_num());
        if (first < bytes)
            std::memcpy(dst + first, src + first, std::min(chunk, bytes - first));
    }
}

void copyVersusPeers(benchmark::State &state) {
    const auto source = static_cast<Source>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1));
    cudaStream_t stream = nullptr;
    char *device = nullptr, *deviceSource = nullptr, *pinned = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess || cudaMalloc(&device, bytes) != cudaSuccess ||
        cudaMalloc(&deviceSource, bytes) != cudaSuccess || cudaMallocHost(&pinned, bytes) != cudaSuccess) {
        state.SkipWithError("the runtime refused the benchmark's stream or buffers");
        return;
    }
    std::vector<char> pageable(bytes, 1), hostDestination(bytes);
    std::memset(pinned, 2, bytes);
    cudaMemset(deviceSource, 3, bytes);
    const char *from = source == Source::PageLocked ? pinned : source == Source::Pageable ? pageable.data() : deviceSource;
    const cudaMemcpyKind kind = source == Source::Device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
    bool failed = false;
    const auto vexa = [&] {
        failed |= cudaMemcpyAsync(device, from, bytes, kind, stream) != cudaSuccess;
        failed |= cudaStreamSynchronize(stream) != cudaSuccess;
    };
    const auto plain = [&] {
        std::memcpy(hostDestination.data(), pageable.data(), bytes);
        benchmark::DoNotOptimize(hostDestination.data());
    };
    const auto openmp = [&] {
        chunkedHostCopy(hostDestination.data(), pageable.data(), bytes);
        benchmark::DoNotOptimize(hostDestination.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, plain, VexaBench::OpenMpPeer{"the chunked OpenMP copy", openmp}});
        state.SetIterationTime(best[0]);
    }
    if (failed)
        state.SkipWithError("a copy failed");
    state.counters["vexa_us"] = best[0] * 1e6;
    state.counters["memcpy_us"] = best[1] * 1e6;
    state.counters["openmp_us"] = best[2] * 1e6;
    state.counters["vexa_GBps"] = double(bytes) / best[0] * 1e-9;
    state.counters["vexa_vs_memcpy"] = best[1] / best[0];
    state.counters["vexa_vs_openmp"] = best[2] / best[0];
    cudaFreeHost(pinned);
    cudaFree(deviceSource);
    cudaFree(device);
    cudaStreamDestroy(stream);
}

}  // namespace

BENCHMARK(copyVersusPeers)
    ->ArgNames({"source", "bytes"})
    ->ArgsProduct({{int64_t(Source::PageLocked), int64_t(Source::Pageable), int64_t(Source::Device)},
                   {64 << 10, 256 << 10, 1 << 20, 2 << 20, 3 << 20, 4 << 20, 4096 * 784 * 4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
