// The device's own tanhf (Note [The device's own hyperbolic tangent]).
//
// BM_DeviceTanhOnEveryFloat, run once, checks it against the host's tanhf on all 2^32 float bit
// patterns, as a kernel computes it (the vectorised loop over full chunks of threads) and as its
// scalar form computes it, and prints how many results differ in any bit (NaN payloads and signs
// included): both counts must be 0.
//
// BM_FusedTanh times a tanh layer's forward output kernel, y = where(mask > 0, tanh(x), 0) with its
// batch-validity mask per row (every row valid here), as the library's fused kernel, at batch 32
// ([32, 64], the regression network's hidden layer) and at a larger size ([4096, 128]), beside a
// one-thread loop of the host's tanhf, the same loop as OpenMP threads and PyTorch's torch.tanh on the
// CPU (both swept over thread counts, the count kept printed), none of which reads a mask; each ratio
// is the peer's best time over the kernel's (above 1: the project is faster).
#include "DeviceTanhKernels.h"
#include "StampedBinaryKernel.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace VexaImplementation;

/// Results that differ from the host's tanhf, in any bit.
struct Differences {
    std::atomic<uint64_t> kernel{0}, scalar{0};
    std::mutex reporting;
    int reported = 0;

    void report(const char *form, uint32_t bits, float got) {
        const std::lock_guard<std::mutex> lock(reporting);
        if (++reported > 10) return;
        std::fprintf(stderr, "tanhf of 0x%08x (%a): %s 0x%08x, host 0x%08x\n", bits, std::bit_cast<float>(bits), form,
                     std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(tanhf(std::bit_cast<float>(bits))));
    }
};

/// Compares the kernel's results for the bit patterns first .. first + results.size() - 1, and the
/// scalar form's, with the host's, on every core.
void compareChunk(uint32_t first, const std::vector<float> &results, Differences &differences) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    const size_t share = (results.size() + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (unsigned worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
            uint64_t kernel = 0, scalar = 0;
            const size_t end = std::min(results.size(), (worker + 1) * share);
            for (size_t i = worker * share; i < end; ++i) {
                const uint32_t bits = first + uint32_t(i);
                const float x = std::bit_cast<float>(bits);
                const uint32_t host = std::bit_cast<uint32_t>(tanhf(x));
                const float alone = DeviceTanhBenchmark::scalarDeviceTanh(x);
                if (std::bit_cast<uint32_t>(results[i]) != host) {
                    ++kernel;
                    differences.report("kernel", bits, results[i]);
                }
                if (std::bit_cast<uint32_t>(alone) != host) {
                    ++scalar;
                    differences.report("scalar", bits, alone);
                }
            }
            differences.kernel += kernel;
            differences.scalar += scalar;
        });
    for (std::thread &thread : threads)
        thread.join();
}

void BM_DeviceTanhOnEveryFloat(benchmark::State &state) {
    constexpr uint64_t patterns = uint64_t(1) << 32;
    constexpr unsigned chunk = 1u << 24;
    float *device = nullptr;
    if (cudaMalloc(&device, chunk * sizeof(float)) != cudaSuccess) {
        state.SkipWithError("cudaMalloc failed");
        return;
    }
    std::vector<float> results(chunk);
    Differences differences;
    for (auto _ : state)
        for (uint64_t first = 0; first < patterns; first += chunk) {
            DeviceTanhBenchmark::launchTanhOfBitPatterns(uint32_t(first), device, chunk, nullptr);
            if (cudaMemcpy(results.data(), device, chunk * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
                state.SkipWithError("a launch or copy failed");
                break;
            }
            compareChunk(uint32_t(first), results, differences);
        }
    cudaFree(device);
    state.counters["inputs"] = double(patterns);
    state.counters["kernel_differences"] = double(differences.kernel);
    state.counters["scalar_differences"] = double(differences.scalar);
    std::fprintf(stderr, "tanhf over all %llu float bit patterns: %llu kernel and %llu scalar results differ from the host's\n",
                 static_cast<unsigned long long>(patterns), static_cast<unsigned long long>(differences.kernel.load()),
                 static_cast<unsigned long long>(differences.scalar.load()));
    if (differences.kernel != 0 || differences.scalar != 0)
        state.SkipWithError("the device's tanhf differs from the host's");
}
BENCHMARK(BM_DeviceTanhOnEveryFloat)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

/// The host's tanhf over n floats, one thread, and its OpenMP form.
void hostTanhLoop(const float *x, float *y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        y[i] = tanhf(x[i]);
}
void openMpTanhLoop(const float *x, float *y, uint64_t n) {
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < n; ++i)
        y[i] = tanhf(x[i]);
}

/// Arguments: rows and columns.
void BM_FusedTanh(benchmark::State &state) {
    const uint64_t rows = uint64_t(state.range(0)), cols = uint64_t(state.range(1)), n = rows * cols;
    // A tanh layer's pre-activations: mostly in (-3, 3), where every branch of tanhf is taken.
    std::vector<float> hostX(n), mask(rows, 1.0f), hostY(n);
    for (uint64_t i = 0; i < n; ++i)
        hostX[i] = float(i % 1201) * 0.005f - 3.0f;
    VexaBench::StampedBinaryKernel kernel(
        [](const Expression &x, const Expression &mask) { return Expression::where(mask > Expression(0.0), x.tanh(), Expression(0.0)); },
        "mask", {rows, cols}, {rows, 1}, hostX, mask);
    for (auto _ : state)
        kernel.run();
    const std::vector<float> result = kernel.result();
    hostTanhLoop(hostX.data(), hostY.data(), n);
    for (uint64_t i = 0; i < n; ++i)
        if (std::bit_cast<uint32_t>(result[i]) != std::bit_cast<uint32_t>(hostY[i])) {
            state.SkipWithError("the kernel's result differs from the host's tanhf");
            return;
        }
    const std::vector<double> best = VexaBench::bestSecondsInTurns(
        {VexaBench::TimedPath([&] { kernel.run(); }), VexaBench::TimedPath([&] { hostTanhLoop(hostX.data(), hostY.data(), n); }),
         VexaBench::TimedPath(VexaBench::OpenMpPeer{"tanhf over [" + std::to_string(rows) + ", " + std::to_string(cols) + "]",
                                                    [&] { openMpTanhLoop(hostX.data(), hostY.data(), n); }})});
    const std::string shape = std::to_string(rows) + "," + std::to_string(cols);
    const double torch = VexaBench::torchSeconds("x=torch.rand(" + shape + ")*6-3\ny=torch.empty(" + shape + ")",
                                                 "torch.tanh(x,out=y)");
    VexaBench::reportVersusLoopsAndTorch(state, best, torch);
    state.SetLabel("peers: one-thread and OpenMP loops of the host's tanhf, torch.tanh; best of alternated rounds");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_FusedTanh)->Args({32, 64})->Args({4096, 128})->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
