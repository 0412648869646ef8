// The emulated kernel engine's speed against plain C++ doing the same work in the same run: each
// benchmark times the kernel (with cudaDeviceSynchronize) and its peer back to back and prints both
// and peer_over_kernel = peer time / kernel time (1 means as fast as the peer, above 1 faster).
//   - element-wise a*x+y (a kernel of the library, and one of a run-time compiled module launched
//     through the emulated driver, as the fused kernels are): an OpenMP loop over host arrays of the
//     kernel's length, whose result is checked as the kernel's is;
//   - an empty launch of many blocks: an OpenMP loop calling an empty function once per CUDA thread;
//   - block reductions (shuffles, __syncthreads trees): a single-thread sum loop over the same data;
//   - barrier and shuffle rounds of one block: a single-thread loop doing the same number of steps.
// The OpenMP loops run on every processor but one (Note [OpenMP peer team]).
#include "KernelBenchmarkKernels.h"
#include "RtcModuleBuild.h"

#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Arrays {
    explicit Arrays(size_t n) : n(n) {
        cudaMalloc(&x, n * sizeof(float));
        cudaMalloc(&y, n * sizeof(float));
        cudaMalloc(&out, n * sizeof(float));
        cudaMemset(out, 0, n * sizeof(float));  // a kernel that skipped elements shows in their check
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

/// Times `kernel` (launch and synchronise) in the benchmark's iterations, then `peer` as many times
/// (at most 200 runs or about a second), and reports both. The two are not interleaved: an OpenMP
/// runtime's threads spin for several milliseconds after a loop (libgomp's default wait) and would
/// take the processors from the launches that follow, so the peer's threads are also given time to
/// go to sleep before the next kernel runs (Google Benchmark calls this function several times).
void timeAgainstPeer(benchmark::State &state, const std::function<void()> &kernel, const std::function<void()> &peer,
                     const char *peerName) {
    double kernelSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        kernel();
        cudaDeviceSynchronize();
        kernelSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double kernelMean = kernelSeconds / double(state.iterations());
    const int peerRuns = int(std::clamp<double>(std::min<double>(double(state.iterations()), 1.0 / kernelMean), 1, 200));
    peer();  // warm-up: the peer's threads and pages
    const Clock::time_point start = Clock::now();
    for (int run = 0; run < peerRuns; ++run) {
        peer();
        benchmark::ClobberMemory();
    }
    const double peerMean = std::chrono::duration<double>(Clock::now() - start).count() / peerRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.counters["kernel_us"] = kernelMean * 1e6;
    state.counters["peer_us"] = peerMean * 1e6;
    state.counters["peer_over_kernel"] = peerMean / kernelMean;
    state.SetLabel(peerName);
    if (cudaGetLastError() != cudaSuccess) state.SkipWithError("a kernel failed");
}

// Note [OpenMP peer team]: an OpenMP region ends at a barrier every thread of its team must reach,
// and libgomp's threads spin while they wait there (GOMP_SPINCOUNT), each on its own processor. A
// team with a thread on every processor leaves none for any other thread of the machine (a
// compiler, a shell, a debugger): the scheduler puts that thread beside a team thread, the two take
// turns in time slices, and every region waits a slice at its barrier. On 15 processors with one
// other busy thread, a 15-thread loop took 8 ms whether it covered 2^10, 2^16 or 2^24 floats (the
// same loop on 14 threads: some 7 us and 0.6 to 0.9 ms), for each of the 201 loops of each of the
// runs Google Benchmark makes of a benchmark: the peers' figures measured the scheduler, and those
// loops were most of the time of a run (the a*x+y benchmarks: 30 s, against 11 s with one thread
// fewer). One thread fewer keeps a processor for the rest of the machine. The kernel engine needs
// no such margin: a launch waits only for the blocks its workers claimed, not for a worker that was
// not scheduled.

/// Threads of the OpenMP peers' teams (Note [OpenMP peer team]).
int peerThreads() { return std::max(1, omp_get_num_procs() - 1); }

void openMpAxpy(float a, const float *x, const float *y, float *out, size_t n) {
#pragma omp parallel for schedule(static) num_threads(peerThreads())
    for (size_t i = 0; i < n; ++i) out[i] = a * x[i] + y[i];
}

/// The inputs and outputs of an a*x+y benchmark, of one length: device arrays for the kernel and
/// host arrays for its OpenMP peer, both computing 2 * 1 + 1 in every element. (The peer over 2^24
/// floats may beat what memory delivers for larger arrays: its static schedule hands each thread the
/// same slice every run, so the caches near each processor serve much of it again.)
struct AxpyArrays {
    explicit AxpyArrays(size_t n) : device(n), hostX(n, 1.0f), hostY(n, 1.0f), hostOut(n, 0.0f) {}
    void runPeer() { openMpAxpy(2.0f, hostX.data(), hostY.data(), hostOut.data(), device.n); }
    Arrays device;
    std::vector<float> hostX, hostY, hostOut;
};

/// Fails the benchmark unless the kernel and the peer both wrote a*x+y to every element: figures of
/// work left undone (or optimised away) are not worth comparing.
void checkAxpyResults(benchmark::State &state, const AxpyArrays &arrays) {
    const auto allAxpy = [](const std::vector<float> &out) {
        return std::all_of(out.begin(), out.end(), [](float value) { return value == 3.0f; });
    };
    std::vector<float> kernelOut(arrays.device.n);
    cudaMemcpy(kernelOut.data(), arrays.device.out, kernelOut.size() * sizeof(float), cudaMemcpyDeviceToHost);
    if (!allAxpy(kernelOut)) state.SkipWithError("the kernel's a*x+y result is wrong");
    else if (!allAxpy(arrays.hostOut)) state.SkipWithError("the OpenMP peer's a*x+y result is wrong");
}

float singleThreadSum(const float *in, size_t n, float *out, size_t groups) {
    const size_t perGroup = n / groups;
    for (size_t g = 0; g < groups; ++g) {
        float sum = 0.0f;
        for (size_t i = 0; i < perGroup; ++i) sum += in[g * perGroup + i];
        out[g] = sum;
    }
    return out[0];
}

constexpr char peerLabel[] = "OpenMP loop, all processors but one";

void BM_AxpyOnePerThread(benchmark::State &state) {
    AxpyArrays arrays(size_t(state.range(0)));
    const Arrays &device = arrays.device;
    timeAgainstPeer(
        state,
        [&] { KernelBenchmark::launchAxpyOnePerThread(2.0f, device.x, device.y, device.out, device.n, nullptr); },
        [&] { arrays.runPeer(); }, peerLabel);
    checkAxpyResults(state, arrays);
}
BENCHMARK(BM_AxpyOnePerThread)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

constexpr char moduleAxpySource[] =
    "extern \"C\" __global__ void axpy_one_per_thread(float a, const float *x, const float *y, float *out,\n"
    "                                                 unsigned long long n) {\n"
    "    const unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
    "    if (i < n) out[i] = a * x[i] + y[i];\n"
    "}\n";

void BM_ModuleAxpyOnePerThread(benchmark::State &state) {
    const RtcBenchmark::Driver &driver = RtcBenchmark::driver();
    if (!driver.ready) {
        state.SkipWithError("the emulated driver could not be opened");
        return;
    }
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    if (const std::string failure = RtcBenchmark::buildModule(moduleAxpySource, &module); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    if (driver.getFunction(&function, module, "axpy_one_per_thread") != CUDA_SUCCESS) {
        state.SkipWithError("the module has no axpy_one_per_thread");
        driver.unload(module);
        return;
    }
    AxpyArrays arrays(size_t(state.range(0)));
    float a = 2.0f;
    const float *x = arrays.device.x, *y = arrays.device.y;
    float *out = arrays.device.out;
    unsigned long long n = arrays.device.n;
    void *params[] = {&a, &x, &y, &out, &n};
    const unsigned blocks = unsigned((n + 255) / 256);
    timeAgainstPeer(
        state, [&] { driver.launch(function, blocks, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr); },
        [&] { arrays.runPeer(); }, peerLabel);
    checkAxpyResults(state, arrays);
    driver.unload(module);
}
BENCHMARK(BM_ModuleAxpyOnePerThread)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

void BM_AxpyFourPerThread(benchmark::State &state) {
    AxpyArrays arrays(size_t(state.range(0)));
    const Arrays &device = arrays.device;
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchAxpy(2.0f, device.x, device.y, device.out, device.n, nullptr); },
        [&] { arrays.runPeer(); }, peerLabel);
    checkAxpyResults(state, arrays);
}
BENCHMARK(BM_AxpyFourPerThread)->Arg(1 << 16)->Arg(1 << 24)->UseRealTime();

__attribute__((noinline)) void emptyThreadBody(size_t index) { asm volatile("" ::"r"(index)); }

/// Arguments: blocks, threads per block.
void BM_EmptyLaunch(benchmark::State &state) {
    const dim3 grid(unsigned(state.range(0))), block(unsigned(state.range(1)));
    const size_t calls = size_t(state.range(0)) * size_t(state.range(1));
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchEmpty(grid, block, nullptr); },
        [&] {
#pragma omp parallel for schedule(static) num_threads(peerThreads())
            for (size_t i = 0; i < calls; ++i) emptyThreadBody(i);
        },
        "OpenMP loop of one empty call per CUDA thread");
}
BENCHMARK(BM_EmptyLaunch)->Args({1, 1})->Args({1, 256})->Args({64, 256})->Args({1024, 256})->UseRealTime();

/// Arguments: blocks of 256 threads, and a pause in microseconds before each launch, long enough for
/// the pool's workers (and the OpenMP team of the peer) to fall asleep: what waking them costs.
void BM_EmptyLaunchAfterPause(benchmark::State &state) {
    const dim3 grid(unsigned(state.range(0))), block(256);
    const auto pause = std::chrono::microseconds(state.range(1));
    const size_t calls = size_t(state.range(0)) * 256;
    const auto secondsAfterPause = [&](const auto &work) {
        std::this_thread::sleep_for(pause);
        const Clock::time_point start = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The peer runs after every launch is timed: its team's threads poll for a while after each region
    // and would otherwise share the processors with the launches.
    double kernelSeconds = 0, peerSeconds = 0;
    for (auto _ : state)
        kernelSeconds += secondsAfterPause([&] {
            KernelBenchmark::launchEmpty(grid, block, nullptr);
            cudaDeviceSynchronize();
        });
    for (int64_t run = 0; run < state.iterations(); ++run)
        peerSeconds += secondsAfterPause([&] {
#pragma omp parallel for schedule(static) num_threads(peerThreads())
            for (size_t i = 0; i < calls; ++i) emptyThreadBody(i);
        });
    state.counters["kernel_us"] = kernelSeconds / double(state.iterations()) * 1e6;
    state.counters["peer_us"] = peerSeconds / double(state.iterations()) * 1e6;
    state.counters["peer_over_kernel"] = peerSeconds / kernelSeconds;
    state.SetLabel("OpenMP loop of one empty call per CUDA thread, after the same pause");
    if (cudaGetLastError() != cudaSuccess) state.SkipWithError("a kernel failed");
}
BENCHMARK(BM_EmptyLaunchAfterPause)->Args({1024, 2000})->Iterations(200)->UseRealTime();

/// Argument: blocks of 256 threads, each summing 256 floats with a __syncthreads per tree level.
void BM_TreeSumWithBarriers(benchmark::State &state) {
    const unsigned blocks = unsigned(state.range(0));
    Arrays arrays(size_t(blocks) * 256);
    std::vector<float> hostIn(arrays.n, 1.0f), hostOut(blocks);
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchTreeSum(arrays.x, arrays.out, blocks, nullptr); },
        [&] { benchmark::DoNotOptimize(singleThreadSum(hostIn.data(), arrays.n, hostOut.data(), blocks)); },
        "single-thread sum loop");
}
BENCHMARK(BM_TreeSumWithBarriers)->Arg(1024)->Arg(65536)->UseRealTime();

/// Argument: items of 4096 floats, one 256-thread block each (shuffles and one barrier).
void BM_ShuffleBlockSum(benchmark::State &state) {
    const unsigned perItem = 4096, items = unsigned(state.range(0));
    Arrays arrays(size_t(perItem) * items);
    std::vector<float> hostIn(arrays.n, 1.0f), hostOut(items);
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchBlockSum(arrays.x, arrays.out, perItem, items, nullptr); },
        [&] { benchmark::DoNotOptimize(singleThreadSum(hostIn.data(), arrays.n, hostOut.data(), items)); },
        "single-thread sum loop");
}
BENCHMARK(BM_ShuffleBlockSum)->Arg(256)->Arg(2048)->UseRealTime();

/// One block of `threads` threads passing 100 barriers, against a single-thread loop that does the
/// same number of thread steps (one store and a load per thread per round).
void BM_BlockBarrier(benchmark::State &state) {
    int *sink = nullptr;
    cudaMalloc(&sink, sizeof(int));
    const int rounds = 100;
    const unsigned threads = unsigned(state.range(0));
    std::vector<int> shared(threads);
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchBarriers(threads, rounds, sink, nullptr); },
        [&] {
            for (int round = 0; round < rounds; ++round)
                for (unsigned t = 0; t < threads; ++t) {
                    shared[t] = round;
                    benchmark::DoNotOptimize(shared[(t + 1) % threads]);
                }
        },
        "single-thread loop of the same thread steps");
    state.counters["ns_per_thread_barrier"] = state.counters["kernel_us"] * 1e3 / (double(threads) * rounds);
    cudaFree(sink);
}
BENCHMARK(BM_BlockBarrier)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime();

/// One block of `threads` threads doing 100 full-warp shuffles, against a single-thread loop that
/// exchanges the same values in an array.
void BM_WarpShuffle(benchmark::State &state) {
    int *sink = nullptr;
    cudaMalloc(&sink, sizeof(int));
    const int rounds = 100;
    const unsigned threads = unsigned(state.range(0));
    std::vector<int> values(threads), next(threads);
    timeAgainstPeer(
        state, [&] { KernelBenchmark::launchShuffles(threads, rounds, sink, nullptr); },
        [&] {
            for (unsigned t = 0; t < threads; ++t) values[t] = int(t);
            for (int round = 0; round < rounds; ++round) {
                for (unsigned t = 0; t < threads; ++t) next[t] = values[t] + values[t ^ 1];
                values.swap(next);
            }
            benchmark::DoNotOptimize(values.data());
        },
        "single-thread loop of the same exchanges");
    state.counters["ns_per_lane_shuffle"] = state.counters["kernel_us"] * 1e3 / (double(threads) * rounds);
    cudaFree(sink);
}
BENCHMARK(BM_WarpShuffle)->Arg(32)->Arg(256)->UseRealTime();

}  // namespace

