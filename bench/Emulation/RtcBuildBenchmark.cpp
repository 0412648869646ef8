// Run-time module build time on the emulated platform: a generated fused kernel compiled, linked
// and loaded as the equation compiler does it, cold (a source the compile cache has not seen; the
// precompiled prelude is ready) and cached (the same source again). The peers, timed in the same
// run: the host compiler building the same loop written as plain C++ into a shared object (cold),
// and opening and closing that shared object (cached); peer_over_build = peer time / build time.
#include "RtcModuleBuild.h"

#include <benchmark/benchmark.h>

#include <cuda.h>
#include <nvJitLink.h>
#include <nvrtc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using RtcBenchmark::buildModule;
using RtcBenchmark::driver;

// The benchmark's own cache directory, removed at exit, unless one is configured.
class BenchmarkCache {
  public:
    BenchmarkCache() {
        if (std::getenv("VEXA_EMULATION_RTC_CACHE_DIR") != nullptr) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-rtc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        directory_ = pattern;
        ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", directory_.c_str(), 1);
    }
    ~BenchmarkCache() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

  private:
    std::string directory_;
};

BenchmarkCache benchmarkCache;

std::string fusedSource(uint64_t variant) {
    return "// variant " + std::to_string(variant) + " of process " + std::to_string(::getpid()) +
           "\n#include <cuda_fp16.h>\n"
           "extern \"C\" __global__ void fused_kernel(const float *__restrict__ in0, const __half *__restrict__ in1,\n"
           "                                        float *__restrict__ out0, float alpha, unsigned long long numel) {\n"
           "    const unsigned long long stride = (unsigned long long)gridDim.x * blockDim.x;\n"
           "    for (unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; i < numel;\n"
           "         i += stride) {\n"
           "        const float x0 = in0[i];\n"
           "        const float x1 = __half2float(in1[i]);\n"
           "        out0[i] = fmaf(alpha, x0, x1) * x0 - tanhf(x1);\n"
           "    }\n"
           "}\n";
}

// The peer: the fused loop as plain C++, compiled by the host compiler into a shared object.
struct PlainPeer {
    std::string directory;
    std::string library;
    bool ready = false;
};

std::string plainSource(uint64_t variant) {
    return "// variant " + std::to_string(variant) +
           "\n#include <cmath>\n#include <cstdint>\n#include <cstring>\n"
           "static float halfToFloat(uint16_t h) {\n"
           "    const uint32_t sign = uint32_t(h & 0x8000u) << 16, bits = uint32_t(h & 0x7FFFu) << 13;\n"
           "    uint32_t f = sign | (bits + (112u << 23));\n"
           "    float value;\n"
           "    std::memcpy(&value, &f, 4);\n"
           "    return value;\n"
           "}\n"
           "extern \"C\" void fused_loop(const float *__restrict in0, const uint16_t *__restrict in1,\n"
           "                           float *__restrict out0, float alpha, unsigned long long numel) {\n"
           "    for (unsigned long long i = 0; i < numel; ++i) {\n"
           "        const float x0 = in0[i];\n"
           "        const float x1 = halfToFloat(in1[i]);\n"
           "        out0[i] = std::fma(alpha, x0, x1) * x0 - std::tanh(x1);\n"
           "    }\n"
           "}\n";
}

/// Compiles plainSource(variant) with the host compiler; false when it fails.
bool compilePlain(const PlainPeer &peer, uint64_t variant) {
    const std::string source = peer.directory + "/plain.cpp";
    std::ofstream(source) << plainSource(variant);
    const char *compiler = "c++";
    std::vector<std::string> arguments{compiler, "-O3", "-std=c++20", "-shared", "-fPIC", "-o", peer.library, source};
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, compiler, nullptr, nullptr, argv.data(), ::environ) != 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PlainPeer &plainPeer() {
    static PlainPeer peer = [] {
        PlainPeer result;
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-rtc-peer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return result;
        result.directory = pattern;
        result.library = result.directory + "/plain.so";
        result.ready = compilePlain(result, 0);
        return result;
    }();
    return peer;
}

struct PlainPeerCleanup {
    ~PlainPeerCleanup() {
        std::error_code ignored;
        if (!plainPeer().directory.empty()) std::filesystem::remove_all(plainPeer().directory, ignored);
    }
} plainPeerCleanup;

/// Opens the peer's shared object, finds its loop and closes it again; false when that fails.
bool loadPlain() {
    void *library = ::dlopen(plainPeer().library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const bool found = ::dlsym(library, "fused_loop") != nullptr;
    ::dlclose(library);
    return found;
}

/// Runs `peer` as many times as the benchmark ran the build (at most 20) and reports both.
void reportPeer(benchmark::State &state, double buildSeconds, const char *peerName, bool (*peer)(uint64_t)) {
    if (!plainPeer().ready) {
        state.SetLabel("peer unavailable: the host compiler could not build the plain loop");
        return;
    }
    const int runs = int(std::min<int64_t>(state.iterations(), 20));
    static std::atomic<uint64_t> peerVariant{1};
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run)
        if (!peer(peerVariant++)) {
            state.SetLabel("peer failed");
            return;
        }
    const double peerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    const double buildMean = buildSeconds / double(state.iterations());
    state.counters["build_ms"] = buildMean * 1e3;
    state.counters["peer_ms"] = peerSeconds * 1e3;
    state.counters["peer_over_build"] = peerSeconds / buildMean;
    state.SetLabel(peerName);
}

bool prepare(benchmark::State &state) {
    if (!driver().ready) {
        state.SkipWithError("the emulated driver could not be opened");
        return false;
    }
    // Builds the precompiled prelude outside the measurement.
    if (const std::string failure = buildModule(fusedSource(0)); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return false;
    }
    return true;
}

void RtcModuleBuildCold(benchmark::State &state) {
    if (!prepare(state)) return;
    static std::atomic<uint64_t> variant{1};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (const std::string failure = buildModule(fusedSource(variant++)); !failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportPeer(state, seconds, "host compiler building the plain loop",
               [](uint64_t peerVariant) { return compilePlain(plainPeer(), peerVariant); });
}
BENCHMARK(RtcModuleBuildCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void RtcModuleBuildCached(benchmark::State &state) {
    if (!prepare(state)) return;
    const std::string source = fusedSource(0);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (const std::string failure = buildModule(source); !failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportPeer(state, seconds, "dlopen and dlclose of the plain loop's shared object", [](uint64_t) { return loadPlain(); });
}
BENCHMARK(RtcModuleBuildCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
