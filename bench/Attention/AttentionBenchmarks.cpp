// Scaled-dot-product attention stamped from an equation and run on the stream's GPU (the emulated one
// in emulated builds), beside its peers in one run: a plain OpenMP loop over the same shape in host
// fp32 memory (one query row at a time, the whole score row kept) and PyTorch on the CPU (Debian's
// python3-torch under /usr/bin/python3, its fastest thread count) as two matmuls around a softmax.
// Forward of B=2, H=8, S=1024, D=64 (fp16 for the library, fp32 for the peers), causal and not. Each
// ratio is the peer's time over the library's: above 1 the library is faster.
#include "Support/PeerTiming.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t kBatch = 2, kHeads = 8, kLength = 1024, kDim = 64;

void forwardVersusPeers(benchmark::State &state) {
    const bool causal = state.range(0) != 0;
    AttentionOptions options;
    if (causal) options.mask_kind = AttentionMaskKind::Causal;
    const Expression y =
        Expression::scaledDotProductAttention(Expression::input("q"), Expression::input("k"), Expression::input("v"), options);
    const FusedEquation equation = FusedEquation::compile(Expression::outputs({{"y", y}}).physicalOutputs(), 0);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const std::vector<uint64_t> dims{kBatch, kHeads, kLength, kDim};
    Tensor q(gpu, TensorDescriptor(DataType::FP16, dims)), k(gpu, TensorDescriptor(DataType::FP16, dims)),
        v(gpu, TensorDescriptor(DataType::FP16, dims));
    for (Tensor *t : {&q, &k, &v}) t->fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    StampedExecutionPlan plan = equation.stamp({{"q", q}, {"k", k}, {"v", v}}, stream);

    const size_t elements = kBatch * kHeads * kLength * kDim;
    std::vector<float> hq(elements, 0.25f), hk(elements, 0.5f), hv(elements, 0.75f), ho(elements);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kDim));
    const auto vexa = [&] {
        plan.runOn(stream);
        stream.synchronize();
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(dynamic, 16)
        for (uint64_t row = 0; row < kBatch * kHeads * kLength; ++row) {
            const uint64_t i = row % kLength, head = row / kLength;
            const uint64_t visible = causal ? i + 1 : kLength;
            std::vector<float> scores(visible);
            float maximum = -std::numeric_limits<float>::infinity();
            for (uint64_t j = 0; j < visible; ++j) {
                float dot = 0.0f;
                for (uint64_t d = 0; d < kDim; ++d) dot += hq[row * kDim + d] * hk[(head * kLength + j) * kDim + d];
                scores[j] = dot * scale;
                maximum = std::max(maximum, scores[j]);
            }
            float sum = 0.0f;
            for (float &score : scores) sum += (score = std::exp(score - maximum));
            float *out = ho.data() + row * kDim;
            std::fill(out, out + kDim, 0.0f);
            for (uint64_t j = 0; j < visible; ++j)
                for (uint64_t d = 0; d < kDim; ++d) out[d] += scores[j] / sum * hv[(head * kLength + j) * kDim + d];
        }
        benchmark::DoNotOptimize(ho.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP attention loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    // The installed torch predates its fused attention call: the same attention as matmuls and a softmax.
    const double torch = VexaBench::torchSeconds(
        "q=torch.rand(2,8,1024,64);k=torch.rand(2,8,1024,64);v=torch.rand(2,8,1024,64)\n"
        "m=torch.full((1024,1024),float(\"-inf\")).triu(1)",
        std::string("torch.softmax(q@k.transpose(-1,-2)*0.125") + (causal ? "+m" : "") + ",-1)@v");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

BENCHMARK(forwardVersusPeers)->Arg(0)->Arg(1)->ArgName("causal")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
