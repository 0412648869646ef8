// The cost of one run-time compiled fused element-wise kernel on the emulated device: Adam's update of
// a [784, 128] fp32 parameter (the demo network's first layer, 100,352 elements) through the
// optimizer, beside a plain C++ loop doing the same arithmetic in the same run. The kernels' own run
// time comes from the emulated runtime's operation timeline (launch and wait excluded); the update's
// wall time (submit and synchronise) is printed beside it. Both run on the kernel worker pool and on
// one thread (a child run of this program with VEXA_EMULATION_KERNEL_WORKERS=0); the loop's pool
// figure is an OpenMP loop over the counts of peerThreadCounts(), the fastest kept. Ratios are
// peer time over project time (above 1: the project is faster), in nanoseconds per element.
#include "FusedAdamHostLoop.h"
#include "Support/DeviceAdam.h"
#include "Support/PeerTiming.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t rows = 784, columns = 128, elements = rows * columns;
constexpr float alpha = 1e-3f, beta1 = 0.9f, beta2 = 0.999f, epsilon = 1e-8f;
constexpr uint32_t batchSize = 32;
constexpr int rounds = 200;
constexpr const char *childVariable = "VEXA_BENCH_FUSED_ADAM_CHILD";

struct ProjectTimes {
    double kernelSeconds = 1e30;  // best over rounds of the update's kernels' summed run time
    double updateSeconds = 1e30;  // best over rounds of the update's submission and wait
    size_t kernels = 0;
    std::string labels;
};

ProjectTimes timeProjectUpdate() {
    VexaBench::DeviceAdam device({rows, columns}, alpha, beta1, beta2, epsilon);
    Adam &adam = device.adam;
    Stream &stream = device.stream;
    for (int i = 0; i < 20; ++i)
        adam.updateWeights(batchSize);
    stream.synchronize();

    ProjectTimes times;
    for (int round = 0; round < rounds; ++round) {
        VexaEmulation::startOperationTimeline();
        times.updateSeconds = std::min(times.updateSeconds, VexaBench::secondsOf([&] {
            adam.updateWeights(batchSize);
            stream.synchronize();
        }));
        VexaEmulation::stopOperationTimeline();
        uint64_t kernelNanoseconds = 0;
        size_t kernels = 0;
        std::string labels;
        for (const VexaEmulation::OperationTimelineEntry &entry : VexaEmulation::operationTimeline()) {
            if (std::strcmp(entry.kind, "kernel") != 0)
                continue;
            kernelNanoseconds += entry.ended - entry.started;
            ++kernels;
            labels += std::string(labels.empty() ? "" : "; ") + entry.label;
        }
        times.kernelSeconds = std::min(times.kernelSeconds, double(kernelNanoseconds) * 1e-9);
        times.kernels = kernels;
        times.labels = labels;
    }
    return times;
}

struct HostAdam {
    std::vector<float> w = std::vector<float>(elements, 0.5f), g = std::vector<float>(elements, 0.25f),
                       m = std::vector<float>(elements, 0.0f), v = std::vector<float>(elements, 0.0f);
    int step = 0;

    void range(uint64_t begin, uint64_t end, float alphaT) {
        VexaBench::hostAdamRange(w.data(), g.data(), m.data(), v.data(), begin, end, alphaT, 1.0f / batchSize, beta1, beta2,
                                 epsilon);
    }
    float nextAlpha() {
        const int t = ++step;
        return float(alpha * std::sqrt(1.0 - std::pow(beta2, t)) / (1.0 - std::pow(beta1, t)));
    }
    void oneThread() {
        range(0, elements, nextAlpha());
        benchmark::DoNotOptimize(w.data());
    }
    void openMp() {
        const float alphaT = nextAlpha();
#pragma omp parallel
        {
            const uint64_t team = uint64_t(omp_get_num_threads()), me = uint64_t(omp_get_thread_num());
            // Ranges of whole 64-byte lines, as the kernels' blocks are.
            const uint64_t share = (elements / 16 + team - 1) / team * 16;
            range(std::min(elements, me * share), std::min(elements, (me + 1) * share), alphaT);
        }
        benchmark::DoNotOptimize(w.data());
    }
};

double bestOfRounds(const std::function<void()> &path) {
    path();
    double best = 1e30;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, VexaBench::secondsOf(path));
    return best;
}

/// The loop on the OpenMP thread counts of peerThreadCounts(): the fastest count's time and the count.
std::pair<double, int> bestOpenMpLoop(HostAdam &host) {
    const int previous = omp_get_max_threads();
    double best = 1e30;
    int kept = 0;
    std::string sweep;
    for (int threads : VexaBench::peerThreadCounts()) {
        omp_set_num_threads(threads);
        const double seconds = bestOfRounds([&] { host.openMp(); });
        char entry[48];
        std::snprintf(entry, sizeof(entry), " %d:%.1f us", threads, seconds * 1e6);
        sweep += entry;
        if (seconds < best)
            best = seconds, kept = threads;
    }
    omp_set_num_threads(previous);
    std::fprintf(stderr, "OpenMP loop kept %d thread%s for Adam over %llu floats (swept%s)\n", kept,
                 kept == 1 ? "" : "s", static_cast<unsigned long long>(elements), sweep.c_str());
    return {best, kept};
}

/// The project's times on one kernel worker: this program run again with no workers besides the
/// launching thread, reporting through a file.
ProjectTimes singleThreadProjectUpdate() {
    char path[] = "/tmp/vexa-bench-fused-adam-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    ::close(fd);
    const std::string command = std::string("env VEXA_EMULATION_KERNEL_WORKERS=0 ") + childVariable + "=" + path +
                                " /proc/" + std::to_string(::getpid()) +
                                "/exe --benchmark_filter='^BM_FusedAdamKernel/' >/dev/null 2>&1";
    ProjectTimes times;
    if (std::system(command.c_str()) == 0) {
        if (FILE *file = std::fopen(path, "r")) {
            if (std::fscanf(file, "%lf %lf", &times.kernelSeconds, &times.updateSeconds) != 2)
                times = {};
            std::fclose(file);
        }
    }
    std::remove(path);
    return times;
}

double nsPerElement(double seconds) { return seconds * 1e9 / double(elements); }

void BM_FusedAdamKernel(benchmark::State &state) {
    if (const char *resultFile = std::getenv(childVariable)) {
        const ProjectTimes times = timeProjectUpdate();
        for (auto _ : state) {
        }
        if (FILE *file = std::fopen(resultFile, "w")) {
            std::fprintf(file, "%.9g %.9g\n", times.kernelSeconds, times.updateSeconds);
            std::fclose(file);
        }
        return;
    }
    for (auto _ : state) {
        const ProjectTimes pool = timeProjectUpdate();
        const ProjectTimes single = singleThreadProjectUpdate();
        HostAdam host;
        const double loopOne = bestOfRounds([&] { host.oneThread(); });
        const auto [loopPool, loopThreads] = bestOpenMpLoop(host);
        std::fprintf(stderr, "Adam update over %llu floats: %zu kernels (%s)\n",
                     static_cast<unsigned long long>(elements), pool.kernels, pool.labels.c_str());
        std::fprintf(stderr,
                     "  one thread: kernels %.3f ns/element (update %.3f), loop %.3f: loop over kernels %.3f\n"
                     "  pool:       kernels %.3f ns/element (update %.3f), loop on %d threads %.3f: loop over "
                     "kernels %.3f\n",
                     nsPerElement(single.kernelSeconds), nsPerElement(single.updateSeconds), nsPerElement(loopOne),
                     loopOne / single.kernelSeconds, nsPerElement(pool.kernelSeconds),
                     nsPerElement(pool.updateSeconds), loopThreads, nsPerElement(loopPool),
                     loopPool / pool.kernelSeconds);
        state.counters["one_kernel_ns_per_element"] = nsPerElement(single.kernelSeconds);
        state.counters["one_loop_ns_per_element"] = nsPerElement(loopOne);
        state.counters["one_loop_over_kernel"] = loopOne / single.kernelSeconds;
        state.counters["pool_kernel_ns_per_element"] = nsPerElement(pool.kernelSeconds);
        state.counters["pool_update_ns_per_element"] = nsPerElement(pool.updateSeconds);
        state.counters["pool_loop_ns_per_element"] = nsPerElement(loopPool);
        state.counters["pool_loop_over_kernel"] = loopPool / pool.kernelSeconds;
        state.counters["pool_loop_threads"] = loopThreads;
    }
}
BENCHMARK(BM_FusedAdamKernel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
