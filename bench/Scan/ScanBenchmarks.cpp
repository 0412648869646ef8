// Scans on the stream's GPU (the emulated one in emulated builds) beside their peers in one run: a
// plain C++ loop over the same fp32 values in host memory, and PyTorch's CPU cumsum (Debian's
// python3-torch under /usr/bin/python3, on every core). Two shapes: the inclusive sum of 2^24
// values (device scan), and row-wise inclusive sums of a [4096, 1024] matrix (uniform segmented
// scan). Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubScan.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr int kRepetitions = 5;

double secondsOf(const std::function<void()> &path) {
    const auto start = std::chrono::steady_clock::now();
    path();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The best time of each path over rounds that run every path once, so load changes hit all alike.
std::vector<double> bestSecondsInTurns(const std::vector<std::function<void()>> &paths) {
    std::vector<double> best(paths.size(), 1e30);
    for (const auto &path : paths)
        path();
    for (int r = 0; r < kRepetitions; ++r)
        for (size_t i = 0; i < paths.size(); ++i)
            best[i] = std::min(best[i], secondsOf(paths[i]));
    return best;
}

/// PyTorch's best time for `expression` over x = a [rows, cols] fp32 tensor, or -1 without torch.
double torchSeconds(uint64_t rows, uint64_t cols, const char *expression) {
    const std::string script =
        "import os,sys,time\n"
        "try:\n import torch\nexcept ImportError:\n print(-1); sys.exit(0)\n"
        "torch.set_num_threads(os.cpu_count())\n"
        "x=torch.rand(" + std::to_string(rows) + "," + std::to_string(cols) + ")\n" + expression + "\nbest=1e30\n"
        "for _ in range(" + std::to_string(kRepetitions) + "):\n"
        " t=time.perf_counter();" + expression + ";best=min(best,time.perf_counter()-t)\n"
        "print(best)\n";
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

/// Row-wise inclusive sums of a [rows, cols] fp32 matrix (rows 1: one device-wide scan).
void scanVersusPeers(benchmark::State &state) {
    const uint64_t rows = static_cast<uint64_t>(state.range(0)), cols = static_cast<uint64_t>(state.range(1));
    const uint64_t n = rows * cols;
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor input(gpu, TensorDescriptor(DataType::FP32, {n}));
    Tensor output(gpu, TensorDescriptor(DataType::FP32, {n}));
    input.fillRandom(-1.0, 1.0, stream);
    std::function<void()> vexa;
    Tensor workspace;
    if (rows == 1) {
        const CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, n, CubScanOp::Sum, CubScanMode::Inclusive,
                                                            CubScanDirection::Forward);
        workspace = Tensor(gpu, TensorDescriptor(DataType::UINT8, {plan.tempStorageBytes}));
        vexa = [&, plan] {
            cubDeviceScan(plan, workspace, input, output, stream);
            stream.synchronize();
        };
    } else {
        const CubDeviceSegmentedUniformScanPlan plan = prepareCubDeviceSegmentedUniformScan(
            input, output, n, rows, cols, CubScanOp::Sum, CubScanMode::Inclusive, CubScanDirection::Forward);
        workspace = Tensor(gpu, TensorDescriptor(DataType::UINT8, {plan.tempStorageBytes}));
        vexa = [&, plan] {
            cubDeviceSegmentedUniformScan(plan, workspace, input, output, stream);
            stream.synchronize();
        };
    }
    stream.synchronize();

    std::vector<float> host(n), scanned(n);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>(i % 1999) * 1e-3f - 1.0f;
    const auto loop = [&] {
        for (uint64_t r = 0; r < rows; ++r) {
            float running = 0;
            for (uint64_t c = 0; c < cols; ++c) {
                running += host[r * cols + c];
                scanned[r * cols + c] = running;
            }
        }
        benchmark::DoNotOptimize(scanned.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, loop});
        state.SetIterationTime(best[0]);
    }
    const double torch = torchSeconds(rows, cols, "torch.cumsum(x, dim=1)");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["loop_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_loop"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

}  // namespace

BENCHMARK(scanVersusPeers)->Args({1, int64_t(1) << 24})->Args({4096, 1024})->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
