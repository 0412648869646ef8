// Timing shared by the benchmarks that run the library beside its peers: the best time of each path
// over rounds that run every path once, and PyTorch's best CPU time for one expression (Debian's
// python3-torch under /usr/bin/python3, on every core).
//
// Every benchmark prints its ratios one way: peer time over project time, so a ratio above 1 means
// the project is faster.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace VexaBench {

inline constexpr int kPeerRepetitions = 5;

inline double secondsOf(const std::function<void()> &path) {
    const auto start = std::chrono::steady_clock::now();
    path();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// After one warm-up run, the mean time of `runs` runs of `work` (for peers timed apart from the
/// library's own loop).
inline double meanSeconds(const std::function<void()> &work, int runs) {
    work();  // warm-up: threads and pages
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        work();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

/// The counters of a fused kernel timed beside a one-thread loop and an OpenMP loop: each time in
/// microseconds and both peer / fused ratios (above 1: the fused kernel is faster).
inline void reportFusedVersusLoops(benchmark::State &state, double fused, double single, double openMp) {
    state.counters["fused_us"] = fused * 1e6;
    state.counters["loop_us"] = single * 1e6;
    state.counters["openmp_us"] = openMp * 1e6;
    state.counters["loop_over_fused"] = single / fused;
    state.counters["openmp_over_fused"] = openMp / fused;
}

/// The counters of the library timed beside a one-thread loop, an OpenMP loop and PyTorch: `best`
/// holds the library's, the loop's and the OpenMP loop's seconds, `torch` PyTorch's (-1 without it);
/// each time in milliseconds and each peer / library ratio (-1 for an absent PyTorch).
inline void reportVersusLoopsAndTorch(benchmark::State &state, const std::vector<double> &best, double torch) {
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["loop_ms"] = best[1] * 1e3;
    state.counters["openmp_ms"] = best[2] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_loop"] = best[1] / best[0];
    state.counters["vexa_vs_openmp"] = best[2] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

/// How long the processors are left idle before each timed path. An OpenMP runtime's threads keep
/// spinning for milliseconds after a parallel loop (libgomp's default wait), and a path run straight
/// after one would share every processor with them: each path starts with the others' threads asleep,
/// as in a program that does not alternate between them.
inline constexpr std::chrono::milliseconds kQuietBeforeEachPath{50};

/// After one warm-up round, the best time of each path over rounds that run every path once, so
/// load changes hit all alike. After the quiet, a path runs once untimed and then timed: its own
/// threads are then awake, as in a program that calls it in a loop (and as PyTorch is timed, call
/// after call), while the others' sleep. Timed straight after the quiet, a path also paid the
/// waking of its threads and of idle processors, some 0.4 ms on a virtual machine's 15 cores.
inline std::vector<double> bestSecondsInTurns(const std::vector<std::function<void()>> &paths) {
    std::vector<double> best(paths.size(), 1e30);
    for (const auto &path : paths)
        path();
    for (int r = 0; r < kPeerRepetitions; ++r)
        for (size_t i = 0; i < paths.size(); ++i) {
            std::this_thread::sleep_for(kQuietBeforeEachPath);
            paths[i]();
            best[i] = std::min(best[i], secondsOf(paths[i]));
        }
    return best;
}

/// Untimed calls before PyTorch is timed. Its first calls on fresh tensors start its thread pool and
/// touch fresh output pages: on a [16384, 64, 8] sum the first four took 236, 28, 20 and 16 ms and the
/// fifth 0.25 ms, so a best of five after one call could still be a warm-up time.
inline constexpr int kTorchWarmUpCalls = 10;

/// PyTorch's best time for `expression` after `setup` (Python statements defining x), or -1 when
/// torch cannot be imported.
inline double torchSeconds(const std::string &setup, const std::string &expression) {
    const std::string script =
        "import os,sys,time\n"
        "try:\n import torch\nexcept ImportError:\n print(-1); sys.exit(0)\n"
        "torch.set_num_threads(os.cpu_count())\n" +
        setup + "\nfor _ in range(" + std::to_string(kTorchWarmUpCalls) + "):\n " + expression +
        "\nbest=1e30\n" + "for _ in range(" + std::to_string(kPeerRepetitions) +
        "):\n t=time.perf_counter();" + expression + ";best=min(best,time.perf_counter()-t)\nprint(best)\n";
    const std::string command = "/usr/bin/python3 -c '" + script + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    double seconds = -1;
    if (std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = -1;
    pclose(pipe);
    return seconds;
}

}  // namespace VexaBench
