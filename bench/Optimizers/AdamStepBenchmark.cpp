// One Adam step (the standalone plan) over a 16M-element fp32 parameter beside its peers in one run:
// the same update as a plain OpenMP loop at its fastest thread count, and torch.optim.Adam's step on the CPU
// (Debian's python3-torch under /usr/bin/python3, its fastest thread count; -1 when it is not installed). Each
// ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"

#include "Support/DeviceAdam.h"
#include "Support/PeerTiming.h"

#include <cuda_runtime_api.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t elements = uint64_t{1} << 24;
constexpr float alpha = 1e-3f, beta1 = 0.9f, beta2 = 0.999f, epsilon = 1e-8f;
constexpr uint32_t batchSize = 32;

void adamStepVersusPeers(benchmark::State &state) {
    VexaBench::DeviceAdam device({4096, 4096}, alpha, beta1, beta2, epsilon);
    Adam &adam = device.adam;
    Stream &stream = device.stream;

    std::vector<float> w(elements, 0.5f), g(elements, 0.25f), m(elements, 0.0f), v(elements, 0.0f);
    int openMpStep = 0;
    const auto vexa = [&] {
        adam.updateWeights(batchSize);
        stream.synchronize();
    };
    const auto openmp = [&] {
        const int t = ++openMpStep;
        const float alphaT = static_cast<float>(alpha * std::sqrt(1.0 - std::pow(beta2, t)) / (1.0 - std::pow(beta1, t)));
        const float scale = 1.0f / batchSize;
#pragma omp parallel for schedule(static)
        for (uint64_t i = 0; i < elements; ++i) {
            const float gi = g[i] * scale;
            m[i] = beta1 * m[i] + (1.0f - beta1) * gi;
            v[i] = beta2 * v[i] + (1.0f - beta2) * gi * gi;
            w[i] -= alphaT * m[i] / (std::sqrt(v[i]) + epsilon);
        }
        benchmark::DoNotOptimize(w.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP Adam step", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "p=torch.nn.Parameter(torch.full((16777216,),0.5))\np.grad=torch.full((16777216,),0.25/32)\n"
        "opt=torch.optim.Adam([p],lr=1e-3)",
        "opt.step()");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("Adam step, fp32 [4096, 4096]; peers: OpenMP loop, torch.optim.Adam CPU");
}

}  // namespace

BENCHMARK(adamStepVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
