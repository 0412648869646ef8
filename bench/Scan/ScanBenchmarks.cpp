// Scans on the stream's GPU (the emulated one in emulated builds) beside their peers in one run: a
// plain C++ loop over the same fp32 values in host memory, and PyTorch's CPU cumsum (Debian's
// python3-torch under /usr/bin/python3, its fastest thread count). Two shapes: the inclusive sum of 2^24
// values (device scan), and row-wise inclusive sums of a [4096, 1024] matrix (uniform segmented
// scan). Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubScan.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

/// PyTorch's best time for `expression` over x = a [rows, cols] fp32 tensor, or -1 without torch.
double torchSeconds(uint64_t rows, uint64_t cols, const char *expression) {
    return VexaBench::torchSeconds("x=torch.rand(" + std::to_string(rows) + "," + std::to_string(cols) + ")",
                                   expression);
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
        best = VexaBench::bestSecondsInTurns({vexa, loop});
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
