// Stamped arg-max reductions on the stream's GPU (the emulated one in emulated builds) beside their
// peers in one run: a plain OpenMP loop over the same fp32 values in host memory and PyTorch's CPU
// argmax (Debian's python3-torch under /usr/bin/python3, its fastest thread count). One shape per kernel
// family: the argmax of 2^24 values (CUB's device reduce), of every row of [4096, 4096] (contiguous
// segments), of every row of [256, 10] and [4096, 10] (short segments: the accuracy over ten
// classes), of every column of [4096, 4096] (cooperative tiles) and over the middle axis of
// [16384, 64, 4] (async narrow tiles). Each ratio is the peer's time over the library's: above 1
// the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubArgReduction.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

/// The peer loop: argmax over the middle axis of [outer][rows][inner], parallel over (slice,
/// 256-column block), or over chunks of one long run when there is a single output.
void hostArgMax(const std::vector<float> &x, uint64_t outer, uint64_t rows, uint64_t inner, std::vector<uint32_t> &out,
                int threads) {
    if (outer * inner == 1) {
        std::vector<float> bestValue(threads, -1e30f);
        std::vector<uint32_t> bestIndex(threads, 0);
#pragma omp parallel num_threads(threads)
        {
            float value = -1e30f;
            uint32_t index = 0;
#pragma omp for schedule(static)
            for (uint64_t i = 0; i < rows; ++i)
                if (x[i] > value) {
                    value = x[i];
                    index = static_cast<uint32_t>(i);
                }
            bestValue[omp_get_thread_num()] = value;
            bestIndex[omp_get_thread_num()] = index;
        }
        for (int t = 1; t < threads; ++t)
            if (bestValue[t] > bestValue[0])
                bestValue[0] = bestValue[t], bestIndex[0] = bestIndex[t];
        out[0] = bestIndex[0];
        return;
    }
    const uint64_t blocksPerSlice = (inner + 255) / 256;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (uint64_t b = 0; b < outer * blocksPerSlice; ++b) {
        const uint64_t o = b / blocksPerSlice, first = (b % blocksPerSlice) * 256;
        const uint64_t width = inner - first < 256 ? inner - first : 256;
        float best[256];
        uint32_t index[256] = {};
        for (uint64_t c = 0; c < width; ++c)
            best[c] = -1e30f;
        for (uint64_t r = 0; r < rows; ++r) {
            const float *row = x.data() + (o * rows + r) * inner + first;
            for (uint64_t c = 0; c < width; ++c)
                if (row[c] > best[c]) {
                    best[c] = row[c];
                    index[c] = static_cast<uint32_t>(r);
                }
        }
        for (uint64_t c = 0; c < width; ++c)
            out[o * inner + first + c] = index[c];
    }
}

/// Argmax over axis 1 of [outer, rows, inner] (a full reduction when outer and inner are 1).
void argMaxVersusPeers(benchmark::State &state) {
    const uint64_t outer = static_cast<uint64_t>(state.range(0)), rows = static_cast<uint64_t>(state.range(1)),
                   inner = static_cast<uint64_t>(state.range(2));
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor input(gpu, TensorDescriptor(DataType::FP32, {outer, rows, inner}));
    input.fillRandom(-1.0, 1.0, stream);
    const CubArgReduction reduction(CubArgReductionOp::ArgMax, 1u,
                                    CubArgReductionOutputOptions{false, true, std::nullopt, DataType::UINT32});
    const std::shared_ptr<StampedCubArgReduction> stamped = reduction.stamp(input, stream);
    stream.synchronize();

    std::vector<float> host(outer * rows * inner);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>((i * 7919) % 1999) * 1e-3f - 1.0f;
    std::vector<uint32_t> indices(outer * inner);
    const auto vexa = [&] {
        stamped->run();
        stream.synchronize();
    };
    const auto openmp = [&] {
        hostArgMax(host, outer, rows, inner, indices, omp_get_max_threads());
        benchmark::DoNotOptimize(indices.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP arg-max", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "x=torch.rand(" + std::to_string(outer) + "," + std::to_string(rows) + "," + std::to_string(inner) + ")",
        outer * inner == 1 ? "x.argmax()" : "x.argmax(dim=1)");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

}  // namespace

BENCHMARK(argMaxVersusPeers)
    ->ArgNames({"outer", "rows", "inner"})
    ->Args({1, int64_t(1) << 24, 1})
    ->Args({4096, 4096, 1})
    ->Args({256, 10, 1})
    ->Args({4096, 10, 1})
    ->Args({1, 4096, 4096})
    ->Args({16384, 64, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
