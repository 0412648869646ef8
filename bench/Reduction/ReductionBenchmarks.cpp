// Stamped reductions on the stream's GPU (the emulated one in emulated builds) beside their peers in
// one run: a plain OpenMP loop over the same fp32 values in host memory, and PyTorch's CPU reduction
// (Debian's python3-torch under /usr/bin/python3, its fastest thread count). Sum and maximum over 2^26 values,
// and over each axis of a [4096, 4096] matrix; sums over the middle axis of [outer, reduction, inner]
// tensors whose shapes pick the staged row kernels, the shard ranges and the row split. Each ratio is the peer's time over the library's:
// above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaBench::bestSecondsInTurns;

/// range(0): 0 sum, 1 maximum; range(1) x range(2) fp32 matrix; range(3): the reduced axis, or 2 for
/// every axis.
void reductionVersusPeers(benchmark::State &state) {
    const bool maximum = state.range(0) == 1;
    const uint64_t rows = static_cast<uint64_t>(state.range(1)), cols = static_cast<uint64_t>(state.range(2));
    const int64_t axis = state.range(3);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor input(gpu, TensorDescriptor(DataType::FP32, {rows, cols}));
    input.fillRandom(-1.0, 1.0, stream);
    const std::vector<uint32_t> axes = axis == 2 ? std::vector<uint32_t>{0, 1}
                                                 : std::vector<uint32_t>{static_cast<uint32_t>(axis)};
    const CubReduction reduction(maximum ? CubReductionOp::Max : CubReductionOp::Sum, axes, std::nullopt, 1.0f);
    const std::shared_ptr<StampedCubReduction> stamped = reduction.stamp(input, stream);
    stream.synchronize();

    std::vector<float> host(rows * cols);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>(i % 1999) * 1e-3f - 1.0f;
    std::vector<float> results(std::max(rows, cols));
    const auto vexa = [&] {
        stamped->run();
        stream.synchronize();
    };
    const auto openmp = [&] {
        if (axis == 2) {
            float total = maximum ? -INFINITY : 0.0f;
            if (maximum) {
#pragma omp parallel for reduction(max : total) schedule(static)
                for (uint64_t i = 0; i < host.size(); ++i)
                    total = std::max(total, host[i]);
            } else {
#pragma omp parallel for reduction(+ : total) schedule(static)
                for (uint64_t i = 0; i < host.size(); ++i)
                    total += host[i];
            }
            results[0] = total;
        } else if (axis == 1) {
#pragma omp parallel for schedule(static)
            for (uint64_t r = 0; r < rows; ++r) {
                const float *row = host.data() + r * cols;
                float s = maximum ? -INFINITY : 0.0f;
                for (uint64_t c = 0; c < cols; ++c)
                    s = maximum ? std::max(s, row[c]) : s + row[c];
                results[r] = s;
            }
        } else {
            // Column reductions: each thread owns a band of columns and walks the rows in order.
#pragma omp parallel
            {
                const int t = omp_get_thread_num(), n = omp_get_num_threads();
                const uint64_t begin = cols * t / n, end = cols * (t + 1) / n;
                for (uint64_t c = begin; c < end; ++c)
                    results[c] = maximum ? -INFINITY : 0.0f;
                for (uint64_t r = 0; r < rows; ++r) {
                    const float *row = host.data() + r * cols;
                    for (uint64_t c = begin; c < end; ++c)
                        results[c] = maximum ? std::max(results[c], row[c]) : results[c] + row[c];
                }
            }
        }
        benchmark::DoNotOptimize(results.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP reduction", openmp}});
        state.SetIterationTime(best[0]);
    }
    const std::string call = maximum ? (axis == 2 ? "x.max()" : "x.amax(dim=" + std::to_string(axis) + ")")
                                     : (axis == 2 ? "x.sum()" : "x.sum(dim=" + std::to_string(axis) + ")");
    const double torch =
        VexaBench::torchSeconds("x=torch.rand(" + std::to_string(rows) + "," + std::to_string(cols) + ")", call);
    state.SetLabel(std::string(maximum ? "max" : "sum") + (axis == 2 ? " all" : " axis " + std::to_string(axis)));
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}


/// Sum over the middle axis of a dense fp32 [outer, reduction, inner] tensor: range(0..2) are the
/// three extents. The shapes pick the staged narrow, wide and grouped kernels, the shard ranges and
/// the row split.
void middleAxisSumVersusPeers(benchmark::State &state) {
    const uint64_t outer = static_cast<uint64_t>(state.range(0)), reduction = static_cast<uint64_t>(state.range(1)),
                   inner = static_cast<uint64_t>(state.range(2));
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor input(gpu, TensorDescriptor(DataType::FP32, {outer, reduction, inner}));
    input.fillRandom(-1.0, 1.0, stream);
    const CubReduction sum(CubReductionOp::Sum, {1}, std::nullopt, 1.0f);
    const std::shared_ptr<StampedCubReduction> stamped = sum.stamp(input, stream);
    stream.synchronize();

    std::vector<float> host(outer * reduction * inner);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>(i % 1999) * 1e-3f - 1.0f;
    std::vector<float> results(outer * inner);
    const auto vexa = [&] {
        stamped->run();
        stream.synchronize();
    };
    const auto openmp = [&] {
        // Each thread owns whole (outer index, column band) pairs and walks their rows in order.
        const uint64_t band = 256, bands = (inner + band - 1) / band;
#pragma omp parallel for schedule(static)
        for (uint64_t unit = 0; unit < outer * bands; ++unit) {
            const uint64_t o = unit / bands, begin = (unit % bands) * band, end = std::min(inner, begin + band);
            float *out = results.data() + o * inner;
            for (uint64_t c = begin; c < end; ++c)
                out[c] = 0.0f;
            for (uint64_t r = 0; r < reduction; ++r) {
                const float *row = host.data() + (o * reduction + r) * inner;
                for (uint64_t c = begin; c < end; ++c)
                    out[c] += row[c];
            }
        }
        benchmark::DoNotOptimize(results.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP reduction", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds("x=torch.rand(" + std::to_string(outer) + "," +
                                                     std::to_string(reduction) + "," + std::to_string(inner) + ")",
                                                 "x.sum(dim=1)");
    state.SetLabel("sum axis 1 of [" + std::to_string(outer) + "," + std::to_string(reduction) + "," +
                   std::to_string(inner) + "]");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

}  // namespace

BENCHMARK(reductionVersusPeers)
    ->Args({0, 1, int64_t(1) << 26, 2})
    ->Args({0, 4096, 4096, 0})
    ->Args({0, 4096, 4096, 1})
    ->Args({1, 1, int64_t(1) << 26, 2})
    ->Args({1, 4096, 4096, 0})
    ->Args({1, 4096, 4096, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(middleAxisSumVersusPeers)
    ->Args({16384, 64, 8})
    ->Args({2048, 64, 100})
    ->Args({256, 64, 1000})
    ->Args({64, 32, 10000})
    ->Args({4, 65536, 64})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
