// The placed public dense layer, gelu(x W + b) in fp32 with bias and GELU fused, x [8192, 1024] and
// W [1024, 1024], beside OpenBLAS's sgemm followed by a plain OpenMP bias-and-GELU loop (the same
// product, the epilogue as a second pass) and PyTorch's gelu(linear) on the CPU. The layer's time is
// one inference batch of the placed network with input and output on the GPU (the input copy into
// the network is included). Each ratio is the peer's time over the layer's: above 1 the layer is
// faster.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using VexaImplementation::DataType;

void fullyConnectedLayerVersusPeers(benchmark::State &state) {
    const uint32_t m = uint32_t(state.range(0));
    const uint64_t k = uint64_t(state.range(1)), n = uint64_t(state.range(2));
    Vexa::Network network("fc");
    const Vexa::Tensor x =
        Vexa::NetworkInput::Builder().network(network).name("x").dimensions({k}).dataType(DataType::FP32).build()
            .getFeatureOutput().value();
    const Vexa::FullyConnected layer =
        Vexa::FullyConnected::Builder().network(network).featureInput(x).numOutputFeatures(uint32_t(n)).hasBias(true).build();
    Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(layer.getFeatureOutputs().at(0))
        .dataType(DataType::FP32).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(m, events, true, {}, 0, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    VexaImplementation::Stream stream(0);
    VexaImplementation::Tensor input(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0),
                                     VexaImplementation::TensorDescriptor(DataType::FP32, {m, k}));
    input.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();

    std::vector<float> hostX(size_t(m) * k), hostW(k * n), hostB(n), hostY(size_t(m) * n);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (std::vector<float> *v : {&hostX, &hostW, &hostB})
        for (float &value : *v)
            value = distribution(random);
    const auto blasThenLoop = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, hostX.data(), int(k),
                    hostW.data(), int(n), 0.0f, hostY.data(), int(n));
#pragma omp parallel for schedule(static)
        for (int64_t row = 0; row < int64_t(m); ++row)
            for (uint64_t j = 0; j < n; ++j) {
                float &y = hostY[size_t(row) * n + j];
                const float z = y + hostB[j];
                y = 0.5f * z * (1.0f + std::erf(z * 0.70710678f));
            }
    };

    double vexa = 0, blas = 0;
    for (auto _ : state) {
        vexa = VexaBench::bestSecondsInTurns({[&] { placed->infer({{"x", input}}); }})[0];
        blas = VexaBench::bestOverOpenBlasThreads("sgemm then bias and GELU", blasThenLoop).first;
    }
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["vexa_gflops"] = 2.0 * m * n * k / vexa / 1e9;
    state.counters["openblas_loop_ms"] = blas * 1e3;
    state.counters["openblas_loop_over_vexa"] = blas / vexa;
    const double torch = VexaBench::torchSeconds(
        "m,n,k=" + std::to_string(m) + "," + std::to_string(n) + "," + std::to_string(k) +
            "\nx=torch.randn(m,k);w=torch.randn(n,k);b=torch.randn(n)",
        "torch.nn.functional.gelu(torch.nn.functional.linear(x,w,b))");
    if (torch > 0) {
        state.counters["torch_ms"] = torch * 1e3;
        state.counters["torch_over_vexa"] = torch / vexa;
    }
}
BENCHMARK(fullyConnectedLayerVersusPeers)->Args({8192, 1024, 1024})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
