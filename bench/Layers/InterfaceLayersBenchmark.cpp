// The interface convolution and activation layers stamped in a network on the GPU (the emulated one
// here) beside their peers in one run: a Convolution2d of [32, 64, 56, 56] fp32 with 64 3x3 SAME
// filters, bias and a fused Relu (peers: oneDNN's convolution with bias and a ReLU post-op, reorders
// outside the timing, and PyTorch's relu(conv2d)), and a standalone Gelu over 2^24 fp32 (peers: a
// plain OpenMP erf loop and torch gelu). The layer figures are whole network batches: the input is
// staged from host memory into the stamp and the output stays on the GPU; "staging_ms" is the same
// batch through a network without the layer, which the layer figure includes. Each ratio is the
// peer's time over the layer's: above 1 the layer is faster.
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "Support/OneDnnConvolution.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using VexaImplementation::DataType;

void recordPeer(benchmark::State &state, const char *name, double peer, double layer) {
    if (peer <= 0)
        return;
    state.counters[std::string(name) + "_ms"] = peer * 1e3;
    state.counters[std::string(name) + "_over_layer"] = peer / layer;
}

/// One network input "x" of `dims`, the layers `addLayers` builds on it, one output kept on GPU 0.
class StampedLayerNetwork {
   public:
    StampedLayerNetwork(std::vector<uint64_t> dims, uint32_t batch, const std::function<Vexa::Tensor(Vexa::Network &, Vexa::Tensor)> &addLayers)
        : batch(batch) {
        const Vexa::Tensor x = Vexa::NetworkInput::Builder().network(network).name("x").dimensions(dims).dataType(DataType::FP32).build()
                                   .getFeatureOutput().value();
        Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(addLayers(network, x)).dataType(DataType::FP32).build();
        network.connect(true);
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        network.stampNetwork(0, events, batch, stamps, pool, true, true);
        for (auto &event : events)
            event.synchronize();
        stamps.at(0).preallocateInputSlots(1);
        stamps.at(0).preallocateOutputSlots(1);
        dims.insert(dims.begin(), batch);
        input = VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                           VexaImplementation::TensorDescriptor(DataType::FP32, dims));
        float *values = input.getMemPtr<float>();
        for (uint64_t i = 0; i < input.getArraySizeInBytes() / sizeof(float); ++i)
            values[i] = static_cast<float>(static_cast<int64_t>(i % 97) - 48) / 24.0f;
    }
    ~StampedLayerNetwork() {
        for (auto &stamp : stamps) {
            for (auto &event : stamp.getSynchronizeEvents())
                event.synchronize();
            stamp.clear();
        }
    }
    void runBatch() {
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, VexaImplementation::Event> ready;
        stamps.at(0).sendBatch({{"x", input}}, outputs, ready, true, nullptr, true).synchronize();
    }

   private:
    Vexa::Network network{"bench"};
    uint32_t batch;
    std::vector<VexaImplementation::StampedNetwork> stamps;
    VexaImplementation::Tensor input;
};

void convolution2dLayerVersusPeers(benchmark::State &state) {
    const int64_t n = 32, c = 64, h = 56, w = 56, k = 64;
    StampedLayerNetwork layer({uint64_t(c), uint64_t(h), uint64_t(w)}, uint32_t(n), [&](Vexa::Network &network, Vexa::Tensor x) {
        Vexa::Convolution2d::Builder builder;
        builder.network(network).featureInput(x).numOutputChannels(uint32_t(k)).filterHeight(3).filterWidth(3);
        return builder.samePadding().hasBias(true).activation(Vexa::Relu::Builder().build()).build().getFeatureOutputs().at(0);
    });

    VexaBench::OneDnnConvolution3x3Relu onednnConvolution(n, c, h, w, k);

    StampedLayerNetwork staging({uint64_t(c), uint64_t(h), uint64_t(w)}, uint32_t(n), [](Vexa::Network &, Vexa::Tensor x) { return x; });
    double vexa = 0, onednn = 0, staged = 0;
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns(
            {[&] { layer.runBatch(); }, [&] { staging.runBatch(); },
             [&] { onednnConvolution.run(); }});
        vexa = best[0];
        staged = best[1];
        onednn = best[2];
    }
    state.counters["layer_ms"] = vexa * 1e3;
    state.counters["staging_ms"] = staged * 1e3;
    state.counters["layer_gflops"] = 2.0 * n * k * h * w * c * 9 / vexa / 1e9;
    recordPeer(state, "onednn", onednn, vexa);
    recordPeer(state, "torch",
               VexaBench::torchSeconds("x=torch.rand(32,64,56,56);w=torch.rand(64,64,3,3);b=torch.rand(64)",
                                       "torch.relu(torch.nn.functional.conv2d(x,w,b,padding=1))"),
               vexa);
}
BENCHMARK(convolution2dLayerVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void geluLayerVersusPeers(benchmark::State &state) {
    constexpr uint64_t count = uint64_t(1) << 24;
    StampedLayerNetwork layer({count}, 1, [](Vexa::Network &network, Vexa::Tensor x) {
        return Vexa::Gelu::Builder().network(network).featureInput(x).build()->getFeatureOutput().value();
    });
    std::vector<float> in(count), out(count);
    for (uint64_t i = 0; i < count; ++i)
        in[i] = static_cast<float>(static_cast<int64_t>(i % 97) - 48) / 24.0f;
    const auto openMpLoop = [&] {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(count); ++i)
            out[size_t(i)] = 0.5f * in[size_t(i)] * std::erfc(-in[size_t(i)] * 0.70710678f);
        benchmark::DoNotOptimize(out.data());
    };
    StampedLayerNetwork staging({count}, 1, [](Vexa::Network &, Vexa::Tensor x) { return x; });
    double vexa = 0, openMp = 0, staged = 0;
    for (auto _ : state) {
        const std::vector<double> best =
            VexaBench::bestSecondsInTurns({[&] { layer.runBatch(); }, [&] { staging.runBatch(); }, VexaBench::OpenMpPeer{"the OpenMP interface-layer loop", openMpLoop}});
        vexa = best[0];
        staged = best[1];
        openMp = best[2];
    }
    state.counters["layer_ms"] = vexa * 1e3;
    state.counters["staging_ms"] = staged * 1e3;
    recordPeer(state, "openmp_loop", openMp, vexa);
    recordPeer(state, "torch", VexaBench::torchSeconds("x=torch.rand(1<<24)", "torch.nn.functional.gelu(x)"), vexa);
}
BENCHMARK(geluLayerVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
