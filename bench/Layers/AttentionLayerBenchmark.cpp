// The placed public attention layer, causal self-attention over S = 1024 tokens of 512 features with
// 8 heads of 64 (projections with biases, fp16), beside two peers in fp32 on the CPU: OpenBLAS's
// sgemm for the four projections around a plain OpenMP attention loop (one query row at a time, the
// whole visible score row kept), and PyTorch's nn.MultiheadAttention. The layer's time is one
// inference batch of the placed network with input and output on the GPU. Each ratio is the peer's
// time over the layer's: above 1 the layer is faster.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using VexaImplementation::DataType;

// A network holding a single attention layer is placed on the GPU and timed through infer, then a
// host version of the same shape is timed on weights drawn separately, so the two outputs are not
// comparable. The host path projects the input to q, k and v, attends into merged and projects
// that into the final output, with one helper doing all four projections. A head is a 64-wide
// slice of each 512-wide row, so head h of token i starts at i * kFeatures + h * kHeadDim. This
// layout needs kHeads to divide kFeatures exactly.
constexpr uint64_t kTokens = 1024, kFeatures = 512, kHeads = 8, kHeadDim = kFeatures / kHeads;

/// y = x W + b for x [kTokens, kFeatures] and W [kFeatures, kFeatures], all row-major.
void project(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &b, std::vector<float> &y) {
    // Every output row is first set to the bias, and the product is then added on top. y must
    // already have room for kTokens * kFeatures floats, as nothing here resizes it.
    for (uint64_t row = 0; row < kTokens; ++row)
        std::copy(b.begin(), b.end(), y.begin() + row * kFeatures);
    // The last scalar, beta, is 1 so that sgemm adds to the bias already in y; with 0 the bias
    // would be overwritten.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(kTokens), int(kFeatures), int(kFeatures), 1.0f, x.data(),
                int(kFeatures), w.data(), int(kFeatures), 1.0f, y.data(), int(kFeatures));
}

void attentionLayerVersusPeers(benchmark::State &state) {
    Vexa::Network network("attention");
    // The dimensions describe one example; the batch size is given to place, and the input tensor
    // below carries it as a leading 1.
    const Vexa::Tensor x = Vexa::NetworkInput::Builder()
                               .network(network)
                               .name("x")
                               .dimensions({kTokens, kFeatures})
                               .dataType(DataType::FP16)
                               .build()
                               .getFeatureOutput()
                               .value();
    // Feeding x as query, key and value makes this self-attention. With as many key/value heads as
    // query heads, no head is shared, which matches the host loop, where each head reads its own
    // slice of k and v.
    const Vexa::Attention layer = Vexa::Attention::Builder()
                                      .network(network)
                                      .queryInput(x)
                                      .keyInput(x)
                                      .valueInput(x)
                                      .numHeads(kHeads)
                                      .numKeyValueHeads(kHeads)
                                      .headDim(kHeadDim)
                                      .valueDim(kHeadDim)
                                      .outputFeatures(kFeatures)
                                      .hasBias(true)
                                      .causal(true)
                                      .build();
    Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(layer.getOutput("feature_output")).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(1, events, true, {}, 0, true);
    // Waiting for the placement events keeps leftover setup work from running into the timed
    // inference.
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    VexaImplementation::Stream stream(0);
    VexaImplementation::Tensor input(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0),
                                     VexaImplementation::TensorDescriptor(DataType::FP16, {1, kTokens, kFeatures}));
    input.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();

    const size_t activations = kTokens * kFeatures, weights = kFeatures * kFeatures;
    std::vector<float> hx(activations), q(activations), k(activations), v(activations), merged(activations), hy(activations);
    std::vector<std::vector<float>> w(4, std::vector<float>(weights)), b(4, std::vector<float>(kFeatures));
    // The fixed seed gives the host path the same data on every run.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> distribution(-0.05f, 0.05f);
    // The distribution spans -0.05 to 0.05, so the factor 20 widens the inputs to -1 to 1, the
    // range also used for the layer's input. The weights and biases keep the narrow range.
    for (float &value : hx)
        value = distribution(random) * 20.0f;
    for (int i = 0; i < 4; ++i) {
        for (float &value : w[i]) value = distribution(random);
        for (float &value : b[i]) value = distribution(random);
    }
    // For a head width of 64 this is 1 / 8 = 0.125.
    const float scale = 1.0f / std::sqrt(float(kHeadDim));
    const auto blasAndLoop = [&] {
        project(hx, w[0], b[0], q);
        project(hx, w[1], b[1], k);
        project(hx, w[2], b[2], v);
#pragma omp parallel for schedule(dynamic, 16)
        // Token i scores i + 1 keys, so a task costs between 1 and 1024 dot products. Handing out
        // chunks of 16 on demand evens out the threads' load, which equal fixed shares would not
        // do as well.
        for (int64_t task = 0; task < int64_t(kHeads * kTokens); ++task) {
            // The flat index walks all tokens of head 0, then head 1 and so on: task 1025 is head
            // 1, token 1.
            const uint64_t head = uint64_t(task) / kTokens, i = uint64_t(task) % kTokens;
            // Sized to the visible tokens only, so causality comes from the loop bounds and no
            // mask is needed.
            std::vector<float> scores(i + 1);
            const float *qRow = q.data() + i * kFeatures + head * kHeadDim;
            float maximum = -std::numeric_limits<float>::infinity();
            for (uint64_t j = 0; j <= i; ++j) {
                const float *kRow = k.data() + j * kFeatures + head * kHeadDim;
                float dot = 0.0f;
                for (uint64_t d = 0; d < kHeadDim; ++d) dot += qRow[d] * kRow[d];
                scores[j] = dot * scale;
                maximum = std::max(maximum, scores[j]);
            }
            float sum = 0.0f;
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on
            // finite scores and the sum is at least 1. Scores 2 and 1 become 1 and 0.368, and
            // dividing by 1.368 gives weights 0.731 and 0.269. The inner assignment stores each
            // value back into scores for the loop below.
            for (float &score : scores) sum += (score = std::exp(score - maximum));
            float *out = merged.data() + i * kFeatures + head * kHeadDim;
            // merged still holds the previous run's result, and the loop below only adds. Each
            // task owns its 64 floats here, so threads never write to the same place.
            std::fill(out, out + kHeadDim, 0.0f);
            for (uint64_t j = 0; j <= i; ++j) {
                const float *vRow = v.data() + j * kFeatures + head * kHeadDim;
                const float p = scores[j] / sum;
                for (uint64_t d = 0; d < kHeadDim; ++d) out[d] += p * vRow[d];
            }
        }
        project(merged, w[3], b[3], hy);
        // Nothing reads the result afterwards, so this keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(hy.data());
    };

    double vexa = 0, blas = 0;
    for (auto _ : state) {
        // The key must equal the name given to the network input above.
        vexa = VexaBench::bestSecondsInTurns({[&] { placed->infer({{"x", input}}); }})[0];
        blas = VexaBench::bestOverOpenBlasThreads("attention as sgemm and loops", blasAndLoop).first;
    }
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["openblas_loop_ms"] = blas * 1e3;
    state.counters["openblas_loop_over_vexa"] = blas / vexa;
    // The mask holds minus infinity strictly above the diagonal and 0 elsewhere, so token i sees
    // tokens 0 to i, as in the host loop.
    const double torch = VexaBench::torchSeconds(
        "torch.set_grad_enabled(False)\n"
        "s,f,h=" + std::to_string(kTokens) + "," + std::to_string(kFeatures) + "," + std::to_string(kHeads) +
            "\nmha=torch.nn.MultiheadAttention(f,h,batch_first=True).eval();x=torch.randn(1,s,f)\n"
            "m=torch.full((s,s),float(\"-inf\")).triu(1)",
        "mha(x,x,x,attn_mask=m,need_weights=False)");
    // A result of zero or less counts as no measurement and leaves both counters out.
    if (torch > 0) {
        state.counters["torch_ms"] = torch * 1e3;
        state.counters["torch_over_vexa"] = torch / vexa;
    }
}
BENCHMARK(attentionLayerVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
