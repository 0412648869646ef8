// Glorot-uniform initialisation of an [8192, 8192] fp32 parameter on the stream's GPU (the emulated
// one in emulated builds): the library's host fill on all cores followed by the upload, against
// PyTorch's torch.nn.init.xavier_uniform_ on the CPU and a plain OpenMP loop with one std::mt19937
// per thread, which does not upload. Each ratio is the peer's time over the library's: above 1 the
// library is faster.
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

constexpr uint64_t kRows = 8192, kColumns = 8192;

void BM_GlorotUniform8192Squared(benchmark::State &state) {
    VexaImplementation::Stream stream(0);
    Tensor weights(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, {kRows, kColumns}));
    const std::shared_ptr<VexaImplementation::Initializer> initializer = Vexa::Glorot(Vexa::Glorot::Mode::UNIFORM).stamp();
    initializer->compile(weights, kRows, kColumns);
    std::vector<float> host(kRows * kColumns);
    const float limit = static_cast<float>(std::sqrt(6.0 / double(kRows + kColumns)));

    const auto library = [&] {
        initializer->initialize(stream);
        stream.synchronize();
    };
    const auto openMpLoop = [&] {
#pragma omp parallel
        {
            const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
            const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
            const uint64_t chunk = (host.size() + threads - 1) / threads;
            const uint64_t begin = std::min<uint64_t>(host.size(), t * chunk);
            const uint64_t end = std::min<uint64_t>(host.size(), begin + chunk);
            std::mt19937 generator(static_cast<uint32_t>(t * 7919 + 1));
            std::uniform_real_distribution<float> uniform(-limit, limit);
            for (uint64_t i = begin; i < end; ++i)
                host[i] = uniform(generator);
        }
        benchmark::DoNotOptimize(host.data());
    };
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns({library, VexaBench::OpenMpPeer{"the OpenMP Glorot fill", openMpLoop}});
        state.SetIterationTime(best[0]);
        state.counters["vexa_ms"] = best[0] * 1e3;
        state.counters["openmp_loop_ms"] = best[1] * 1e3;
        state.counters["openmp_loop_over_vexa"] = best[1] / best[0];
    }
    const double torch = VexaBench::torchSeconds("w=torch.empty(8192,8192)", "torch.nn.init.xavier_uniform_(w)");
    state.counters["torch_ms"] = torch * 1e3;
    if (torch > 0)
        state.counters["torch_over_vexa"] = torch / (state.counters["vexa_ms"] / 1e3);
}

BENCHMARK(BM_GlorotUniform8192Squared)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
