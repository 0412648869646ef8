// Stamped reductions on the stream's GPU (the emulated one in emulated builds) beside their peers in
// one run: a plain OpenMP loop over the same fp32 values in host memory, and PyTorch's CPU sum
// (Debian's python3-torch under /usr/bin/python3, on every core). Two shapes: the sum of 2^26
// values, and the row sums of a [4096, 4096] matrix. Each ratio is the peer's time over the
// library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaBench::bestSecondsInTurns;

/// Sums over axis `axis` of a [rows, cols] fp32 matrix (axis 1: one sum per row; rows 1: one sum).
void reductionVersusPeers(benchmark::State &state) {
    const uint64_t rows = static_cast<uint64_t>(state.range(0)), cols = static_cast<uint64_t>(state.range(1));
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor input(gpu, TensorDescriptor(DataType::FP32, {rows, cols}));
    input.fillRandom(-1.0, 1.0, stream);
    const CubReduction reduction(CubReductionOp::Sum, rows == 1 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{1},
                                 std::nullopt, 1.0f);
    const std::shared_ptr<StampedCubReduction> stamped = reduction.stamp(input, stream);
    stream.synchronize();

    std::vector<float> host(rows * cols);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>(i % 1999) * 1e-3f - 1.0f;
    std::vector<float> rowSums(rows);
    const int threads = omp_get_num_procs();
    const auto vexa = [&] {
        stamped->run();
        stream.synchronize();
    };
    const auto openmp = [&] {
        if (rows == 1) {
            float total = 0;
#pragma omp parallel for reduction(+ : total) num_threads(threads) schedule(static)
            for (uint64_t i = 0; i < cols; ++i)
                total += host[i];
            rowSums[0] = total;
        } else {
#pragma omp parallel for num_threads(threads) schedule(static)
            for (uint64_t r = 0; r < rows; ++r) {
                float s = 0;
                const float *row = host.data() + r * cols;
                for (uint64_t c = 0; c < cols; ++c)
                    s += row[c];
                rowSums[r] = s;
            }
        }
        benchmark::DoNotOptimize(rowSums.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, openmp});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds("x=torch.rand(" + std::to_string(rows) + "," + std::to_string(cols) + ")",
                                                 rows == 1 ? "x.sum()" : "x.sum(dim=1)");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

}  // namespace

BENCHMARK(reductionVersusPeers)->Args({1, int64_t(1) << 26})->Args({4096, 4096})->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
