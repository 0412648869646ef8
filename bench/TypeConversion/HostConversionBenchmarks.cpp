// Host conversion speed against memcpy moving the same bytes (the conversion reads n source elements
// and writes n destination elements; the copy moves half that many bytes, read once and written
// once) on the same number of threads, split into the same chunks. Each run times both back to back
// and prints speed_vs_memcpy = memcpy time / conversion time (1 means as fast as the copy).
// A second benchmark runs a parallel conversion while one core is kept busy by a spinning thread,
// with the library's host loop and with an OpenMP loop over the same chunks, and prints both.
#include "Utilities/Common/HostParallelLoop.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversions.h"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <benchmark/benchmark.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using VexaImplementation::HostParallelLoop;
using VexaImplementation::TypeConverter;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// memcpy of `bytes` split into `threads * 4` chunks on `threads` threads (the conversion's split).
void parallelCopy(unsigned char *dest, const unsigned char *source, size_t bytes, unsigned threads) {
    if (threads <= 1) {
        std::memcpy(dest, source, bytes);
        return;
    }
    const size_t chunk = (bytes + threads * 4 - 1) / (threads * 4);
    HostParallelLoop::run(static_cast<int64_t>((bytes + chunk - 1) / chunk), threads, [&](int64_t k, unsigned) {
        const size_t begin = static_cast<size_t>(k) * chunk;
        std::memcpy(dest + begin, source + begin, std::min(bytes, begin + chunk) - begin);
    });
}

/// Arguments: element count, threads (0: all the processors).
template <typename From, typename To>
void convertAgainstMemcpy(benchmark::State &state) {
    const int64_t n = state.range(0);
    const unsigned threads = state.range(1) == 0 ? unsigned(omp_get_num_procs()) : unsigned(state.range(1));
    // The conversion's split: its own threshold decides whether it goes parallel.
    const unsigned conversionThreads = unsigned(std::clamp<int64_t>(n / 500000, 1, threads));
    omp_set_num_threads(int(threads));
    std::vector<From> source(n);
    std::vector<To> dest(n);
    std::memset(static_cast<void *>(source.data()), 0x3C, sizeof(From) * n);
    const size_t copyBytes = (sizeof(From) + sizeof(To)) * size_t(n) / 2;
    std::vector<unsigned char> copySource(copyBytes, 0x3C), copyDest(copyBytes);
    double convertSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        TypeConverter::cpuConvertTypeImpl(source.data(), dest.data(), n);
        benchmark::ClobberMemory();
        convertSeconds += secondsSince(start);
        const Clock::time_point middle = Clock::now();
        parallelCopy(copyDest.data(), copySource.data(), copyBytes, conversionThreads);
        benchmark::ClobberMemory();
        copySeconds += secondsSince(middle);
    }
    const double bytes = double(state.iterations()) * double(n) * double(sizeof(From) + sizeof(To));
    state.counters["threads"] = conversionThreads;
    state.counters["convert_GBps"] = bytes / convertSeconds / 1e9;
    state.counters["memcpy_GBps"] = bytes / copySeconds / 1e9;
    state.counters["speed_vs_memcpy"] = copySeconds / convertSeconds;
    state.SetLabel(VexaImplementation::HostConversion::halfInstructionSetName(
        VexaImplementation::HostConversion::bestHalfInstructionSet()));
    omp_set_num_threads(omp_get_num_procs());
}

// One thread below the parallel threshold and at 2^24; all threads at 2^24.
#define VEXA_CONVERSION_CASES ->Args({1 << 18, 1})->Args({1 << 24, 1})->Args({1 << 24, 0})->UseRealTime()

BENCHMARK(convertAgainstMemcpy<float, __half>) VEXA_CONVERSION_CASES;
BENCHMARK(convertAgainstMemcpy<__half, float>) VEXA_CONVERSION_CASES;
BENCHMARK(convertAgainstMemcpy<float, __nv_bfloat16>) VEXA_CONVERSION_CASES;
BENCHMARK(convertAgainstMemcpy<__nv_bfloat16, float>) VEXA_CONVERSION_CASES;
BENCHMARK(convertAgainstMemcpy<float, int32_t>) VEXA_CONVERSION_CASES;

/// fp32 -> fp16 of 2^22 elements on every processor while another thread keeps one core busy:
/// the library's host loop against an OpenMP loop over the same chunks (median of the repetitions).
void parallelConversionBesideABusyCore(benchmark::State &state) {
    const int64_t n = 1 << 22;
    const unsigned threads = unsigned(omp_get_num_procs());
    std::vector<float> source(n, 1.5f);
    std::vector<__half> dest(n);
    std::atomic<bool> stop{false};
    std::thread neighbour([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const int64_t chunk = (n + threads * 4 - 1) / (threads * 4);
    const int64_t chunks = (n + chunk - 1) / chunk;
    auto convertChunk = [&](int64_t k) {
        const int64_t begin = k * chunk, end = std::min(n, begin + chunk);
        VexaImplementation::HostConversion::convertFloatToHalf(source.data() + begin,
                                                              reinterpret_cast<uint16_t *>(dest.data()) + begin,
                                                              end - begin, false);
    };
    std::vector<double> hostLoop, openMp;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        HostParallelLoop::run(chunks, threads, [&](int64_t k, unsigned) { convertChunk(k); });
        hostLoop.push_back(secondsSince(start));
        start = Clock::now();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t k = 0; k < chunks; ++k)
            convertChunk(k);
        openMp.push_back(secondsSince(start));
        // A gap between loops, as between the library's calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    neighbour.join();
    std::sort(hostLoop.begin(), hostLoop.end());
    std::sort(openMp.begin(), openMp.end());
    state.counters["host_loop_ms"] = hostLoop[hostLoop.size() / 2] * 1e3;
    state.counters["openmp_ms"] = openMp[openMp.size() / 2] * 1e3;
    state.counters["openmp_over_host_loop"] = openMp[openMp.size() / 2] / hostLoop[hostLoop.size() / 2];
}
BENCHMARK(parallelConversionBesideABusyCore)->Iterations(100)->UseRealTime();

}  // namespace
