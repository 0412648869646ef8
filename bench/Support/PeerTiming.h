// Timing shared by the benchmarks that run the library beside its peers: the best time of each path
// over rounds that run every path once, and PyTorch's best CPU time for one expression (Debian's
// python3-torch under /usr/bin/python3), each peer swept over 1, 2, 4, 8 and every core with its
// OpenMP and OpenBLAS pools set to the count it runs on, the fastest kept and its count printed.
// OpenMP loops written as peers are swept the same way (OpenMpPeer).
//
// Every benchmark prints its ratios one way: peer time over project time, so a ratio above 1 means
// the project is faster.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace VexaBench {

inline constexpr int kPeerRepetitions = 5;

inline double secondsOf(const std::function<void()> &path) {
    const auto start = std::chrono::steady_clock::now();
    path();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The thread counts a peer is swept over: 1, 2, 4, 8 and every core, none above the core count.
inline std::vector<int> peerThreadCounts() {
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int count : {1, 2, 4, 8, cores})
        if (count <= cores && std::find(counts.begin(), counts.end(), count) == counts.end())
            counts.push_back(count);
    return counts;
}

/// A thread-count setter and getter of the process, looked up by name: absent when no library in
/// the process defines them.
struct ThreadCountSetting {
    int (*get)() = nullptr;
    void (*set)(int) = nullptr;
    ThreadCountSetting(const char *getter, const char *setter)
        : get(reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, getter))),
          set(reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, setter))) {}
    bool present() const { return get != nullptr && set != nullptr; }
};

/// A peer written as OpenMP loops that take the process's thread count (no `num_threads` clause of
/// their own). Timed in turns or by meanSeconds, it runs at every count of peerThreadCounts(), the
/// fastest is kept and the count kept printed under `what`: left on every core, such a loop shares
/// the processors with whatever else runs, and on a busy machine its team's barriers made it twelve
/// times slower than on fewer threads. The process's count is put back after each run, so the
/// library's own paths run as they would without the peer.
struct OpenMpPeer {
    std::string what;
    std::function<void()> run;
};

/// One path timed in turns: the library's, a peer's, or an OpenMP peer to sweep.
struct TimedPath {
    template <typename Path, typename = std::enable_if_t<std::is_invocable_v<Path &>>>
    TimedPath(Path path) : run(std::move(path)) {}
    TimedPath(OpenMpPeer peer) : run(std::move(peer.run)), openMpPeer(std::move(peer.what)) {}
    std::function<void()> run;
    std::optional<std::string> openMpPeer;  // what to print the kept count under, for an OpenMP peer
};

/// `run` on `threads` OpenMP threads, the process's count put back afterwards.
inline std::function<void()> onOpenMpThreads(std::function<void()> run, int threads) {
    static const ThreadCountSetting openMp("omp_get_max_threads", "omp_set_num_threads");
    if (!openMp.present())
        return run;
    return [run = std::move(run), threads] {
        const int previous = openMp.get();
        openMp.set(threads);
        run();
        openMp.set(previous);
    };
}

/// The fastest of `seconds` (one per count of peerThreadCounts()), printed with every count's time.
inline double keptOpenMpSeconds(const std::string &what, const std::vector<double> &seconds) {
    const std::vector<int> counts = peerThreadCounts();
    size_t kept = 0;
    std::string sweep;
    for (size_t i = 0; i < seconds.size(); ++i) {
        char entry[64];
        std::snprintf(entry, sizeof(entry), " %d:%.4g ms", counts[i], seconds[i] * 1e3);
        sweep += entry;
        if (seconds[i] < seconds[kept])
            kept = i;
    }
    std::fprintf(stderr, "OpenMP kept %d thread%s for %s (swept%s)\n", counts[kept], counts[kept] == 1 ? "" : "s",
                 what.c_str(), sweep.c_str());
    return seconds[kept];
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

/// The best over the swept thread counts of the mean time of `runs` runs of `peer`.
inline double meanSeconds(const OpenMpPeer &peer, int runs) {
    std::vector<double> seconds;
    for (int threads : peerThreadCounts())
        seconds.push_back(meanSeconds(onOpenMpThreads(peer.run, threads), runs));
    return keptOpenMpSeconds(peer.what, seconds);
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
inline std::vector<double> bestSecondsInTurns(const std::vector<TimedPath> &paths) {
    // An OpenMP peer becomes one path per thread count, all in the same turns.
    std::vector<std::function<void()>> runs;
    std::vector<size_t> firstRun;
    for (const TimedPath &path : paths) {
        firstRun.push_back(runs.size());
        if (!path.openMpPeer) {
            runs.push_back(path.run);
            continue;
        }
        for (int threads : peerThreadCounts())
            runs.push_back(onOpenMpThreads(path.run, threads));
    }
    std::vector<double> bestOfRun(runs.size(), 1e30);
    for (const auto &run : runs)
        run();
    for (int r = 0; r < kPeerRepetitions; ++r)
        for (size_t i = 0; i < runs.size(); ++i) {
            std::this_thread::sleep_for(kQuietBeforeEachPath);
            runs[i]();
            bestOfRun[i] = std::min(bestOfRun[i], secondsOf(runs[i]));
        }
    std::vector<double> best;
    for (size_t p = 0; p < paths.size(); ++p) {
        const size_t end = p + 1 < paths.size() ? firstRun[p + 1] : runs.size();
        const std::vector<double> ofPath(bestOfRun.begin() + firstRun[p], bestOfRun.begin() + end);
        best.push_back(paths[p].openMpPeer ? keptOpenMpSeconds(*paths[p].openMpPeer, ofPath) : ofPath.front());
    }
    return best;
}

/// The same for paths already held in a vector of another path type (a template, so that a braced
/// list of paths still means the overload above).
template <typename Path>
std::vector<double> bestSecondsInTurns(const std::vector<Path> &paths) {
    return bestSecondsInTurns(std::vector<TimedPath>(paths.begin(), paths.end()));
}

/// Untimed calls before PyTorch is timed. Its first calls on fresh tensors start its thread pool and
/// touch fresh output pages: on a [16384, 64, 8] sum the first four took 236, 28, 20 and 16 ms and the
/// fifth 0.25 ms, so a best of five after one call could still be a warm-up time.
inline constexpr int kTorchWarmUpCalls = 10;

/// The numbers `body` prints (Python statements run after torch is imported and set to `threads`
/// threads), read from a child whose OpenMP and OpenBLAS pools are set to the same count before torch
/// loads: left to its default, OpenBLAS's pool takes every core and spins on a busy machine (a batch-256
/// training step took 160 ms that way and 2.8 ms on one thread). Empty when torch cannot be imported,
/// or when the run outlives `timeLimitSeconds` (0: no limit).
inline std::vector<double> torchRunNumbers(const std::string &body, int threads, double timeLimitSeconds = 0) {
    const std::string count = std::to_string(threads);
    std::string script = "import os,sys,time\n"
                         "try:\n import torch\nexcept ImportError:\n sys.exit(0)\n"
                         "torch.set_num_threads(" + count + ")\n" + body;
    // The script is one shell word in single quotes: each quote inside closes, escapes and reopens it.
    std::string quoted;
    for (char c : script)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string limit =
        timeLimitSeconds > 0 ? "timeout " + std::to_string(int(std::ceil(timeLimitSeconds))) + " " : std::string();
    const std::string command = limit + "env OMP_NUM_THREADS=" + count + " OPENBLAS_NUM_THREADS=" + count +
                                " MKL_NUM_THREADS=" + count + " /usr/bin/python3 -c '" + quoted + "' 2>/dev/null";
    std::vector<double> numbers;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return numbers;
    double number = 0;
    while (std::fscanf(pipe, "%lf", &number) == 1)
        numbers.push_back(number);
    pclose(pipe);
    return numbers;
}

/// A swept run that takes more than this many times the best count's figure (and longer than
/// kSlowestPeerRunSeconds in all, start-up included) is cut short.
inline constexpr double kSlowerThanBestCutOff = 50;
inline constexpr double kSlowestPeerRunSeconds = 60;
/// The same for one call of a peer timed in the process.
inline constexpr double kSlowestPeerCallSeconds = 1;

/// A peer's best over the thread counts of peerThreadCounts(): the numbers of its fastest run (the
/// smallest sum of what it printed, all seconds) and the thread count it ran on.
struct PeerBest {
    std::vector<double> seconds;
    int threads = 0;
    bool found() const { return !seconds.empty(); }
    double first() const { return found() ? seconds.front() : -1; }
};

/// Runs `body` (see torchRunNumbers) on each swept thread count, keeps the fastest, and prints the
/// count kept and every count's time to stderr (stdout may carry the benchmark's JSON) under `what`.
inline PeerBest bestTorchRun(const std::string &what, const std::string &body) {
    PeerBest best;
    double bestSum = 1e300;
    std::string sweep;
    for (int threads : peerThreadCounts()) {
        // A count already far slower than the best one (an oversubscribed pool on a busy machine can
        // be fifty times slower) is cut short rather than waited for: it cannot be the one kept.
        const double limit = best.found() ? std::max(kSlowestPeerRunSeconds, kSlowerThanBestCutOff * bestSum) : 0;
        const std::vector<double> numbers = torchRunNumbers(body, threads, limit);
        if (numbers.empty() && !best.found())
            return PeerBest{};  // no torch: the callers report the peer as absent
        if (numbers.empty()) {
            sweep += " " + std::to_string(threads) + ":cut";
            continue;
        }
        double sum = 0;
        for (double number : numbers)
            sum += number;
        char entry[64];
        std::snprintf(entry, sizeof(entry), " %d:%.4g ms", threads, sum * 1e3);
        sweep += entry;
        if (sum < bestSum) {
            bestSum = sum;
            best.seconds = numbers;
            best.threads = threads;
        }
    }
    std::fprintf(stderr, "PyTorch kept %d thread%s for %s (swept%s)\n", best.threads, best.threads == 1 ? "" : "s",
                 what.c_str(), sweep.c_str());
    return best;
}

/// PyTorch's best time for `expression` after `setup` (Python statements defining x) over the swept
/// thread counts, or -1 when torch cannot be imported.
inline double torchSeconds(const std::string &setup, const std::string &expression) {
    const std::string body = setup + "\nfor _ in range(" + std::to_string(kTorchWarmUpCalls) + "):\n " + expression +
                             "\nbest=1e30\n" + "for _ in range(" + std::to_string(kPeerRepetitions) +
                             "):\n t=time.perf_counter();" + expression +
                             ";best=min(best,time.perf_counter()-t)\nprint(best)\n";
    return bestTorchRun(expression, body).first();
}

/// The best time of `blasPath` (a path calling OpenBLAS directly, perhaps beside an OpenMP loop)
/// over the swept thread counts, OpenBLAS's and OpenMP's both set to the count; each count's time is
/// taken as bestSecondsInTurns takes it. Prints the count kept under `what` and returns the seconds
/// and the count. The library reaches the same OpenBLAS, so the settings are put back at the end.
inline std::pair<double, int> bestOverOpenBlasThreads(const std::string &what, const std::function<void()> &blasPath) {
    static const ThreadCountSetting blas("openblas_get_num_threads", "openblas_set_num_threads");
    static const ThreadCountSetting openMp("omp_get_max_threads", "omp_set_num_threads");
    if (!blas.present())
        return {bestSecondsInTurns({blasPath})[0], 0};
    const int previousBlas = blas.get(), previousOpenMp = openMp.present() ? openMp.get() : 0;
    double best = 1e300;
    int kept = 0;
    std::string sweep;
    for (int threads : peerThreadCounts()) {
        blas.set(threads);
        if (openMp.present())
            openMp.set(threads);
        // As for PyTorch: a count whose first call is already far slower than the best one's time
        // (an oversubscribed pool on a busy machine) is cut short.
        if (kept != 0 && secondsOf(blasPath) > std::max(kSlowestPeerCallSeconds, kSlowerThanBestCutOff * best)) {
            sweep += " " + std::to_string(threads) + ":cut";
            continue;
        }
        const double seconds = bestSecondsInTurns({blasPath})[0];
        char entry[64];
        std::snprintf(entry, sizeof(entry), " %d:%.4g ms", threads, seconds * 1e3);
        sweep += entry;
        if (seconds < best)
            best = seconds, kept = threads;
    }
    blas.set(previousBlas);
    if (openMp.present())
        openMp.set(previousOpenMp);
    std::fprintf(stderr, "OpenBLAS kept %d thread%s for %s (swept%s)\n", kept, kept == 1 ? "" : "s", what.c_str(),
                 sweep.c_str());
    return {best, kept};
}

}  // namespace VexaBench
