// Packing ragged sequences into the padded [rows][channels][maxLength] form on the stream's GPU (the
// emulated one in emulated builds), beside its peers in one run: a plain OpenMP loop over the same
// packed values in host memory, and PyTorch's CPU padding of the split rows followed by the
// channel-major transpose (Debian's python3-torch under /usr/bin/python3, its fastest thread count). Two shapes:
// 512 rows of 64 fp32 channels (the tiled copy) and 65536 rows of one channel (the row copy), row
// lengths drawn up to maxLength 256. Each ratio is the peer's time over the library's: above 1 the
// library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t kMaxLength = 256;

/// PyTorch's best time to pad `rows` rows of the given lengths' total of [*, channels] fp32 values into
/// [rows, channels, maxLength], or -1 without torch.
double torchSeconds(uint64_t rows, uint64_t channels, uint32_t seed) {
    const std::string setup =
        "import random\n"
        "random.seed(" + std::to_string(seed) + ")\n"
        "lengths=[random.randint(0," + std::to_string(kMaxLength) + ") for _ in range(" + std::to_string(rows) + ")]\n"
        "x=torch.rand(sum(lengths)," + std::to_string(channels) + ")\n"
        "f=lambda: torch.nn.utils.rnn.pad_sequence(list(torch.split(x,lengths)),batch_first=True,"
        "padding_value=0.0).permute(0,2,1).contiguous()";
    return VexaBench::torchSeconds(setup, "f()");
}

/// Pack followed by tail zeroing (the padded form a consumer reads), against the same on the host.
void packVersusPeers(benchmark::State &state) {
    const uint64_t rows = static_cast<uint64_t>(state.range(0)), channels = static_cast<uint64_t>(state.range(1));
    std::mt19937 generator(17);
    std::vector<uint64_t> offsets{0};
    for (uint64_t r = 0; r < rows; ++r)
        offsets.push_back(offsets.back() + generator() % (kMaxLength + 1));
    const uint64_t total = offsets.back();
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor packed(gpu, TensorDescriptor(DataType::FP32, {total, channels}));
    Tensor rowOffsets(gpu, TensorDescriptor(DataType::UINT64, {rows + 1}));
    Tensor padded(gpu, TensorDescriptor(DataType::FP32, {rows * channels * kMaxLength}));
    packed.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    cudaMemcpy(rowOffsets.getMemPtr<void>(), offsets.data(), offsets.size() * 8, cudaMemcpyDefault);
    const PaddedRaggedPackLaunchPlan pack =
        preparePaddedRaggedPackLaunchPlan(rows, total, channels, kMaxLength, DataType::FP32, DataType::UINT64);
    const PaddedRaggedTailZeroLaunchPlan tail =
        preparePaddedRaggedTailZeroLaunchPlan(rows, channels, kMaxLength, DataType::FP32, DataType::UINT64);

    std::vector<float> hostPacked(total * channels), hostPadded(rows * channels * kMaxLength);
    for (size_t i = 0; i < hostPacked.size(); ++i)
        hostPacked[i] = static_cast<float>(i % 1999) * 1e-3f;
    const auto vexa = [&] {
        launchPackedToPaddedRaggedSequence(packed, rowOffsets, padded, pack, stream);
        launchZeroPaddedRaggedSequenceTail(padded, rowOffsets, tail, stream);
        stream.synchronize();
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t begin = offsets[r], length = offsets[r + 1] - begin;
            for (uint64_t c = 0; c < channels; ++c) {
                float *stripe = hostPadded.data() + (r * channels + c) * kMaxLength;
                for (uint64_t s = 0; s < length; ++s)
                    stripe[s] = hostPacked[(begin + s) * channels + c];
                std::fill(stripe + length, stripe + kMaxLength, 0.0f);
            }
        }
        benchmark::DoNotOptimize(hostPadded.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP padded-ragged loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = torchSeconds(rows, channels, 17);
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

}  // namespace

BENCHMARK(packVersusPeers)->Args({512, 64})->Args({65536, 1})->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
