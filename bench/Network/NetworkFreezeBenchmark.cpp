// Validating and sorting chains of 25,000, 50,000 and 100,000 interface layers: the time per layer
// should stay flat (the graph checks and the sort are linear). Prints the time and the time per
// layer relative to the 25,000-layer chain.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <sstream>

namespace {

using Vexa::Tensor;
using VexaImplementation::DataType;

/// A one-to-one layer; never stamped.
class Link : public Vexa::Layer {
   public:
    // Fills the inherited fields directly and marks the layer initialized itself, since no builder
    // does it here.
    Link(Tensor input, Tensor output) {
        featureInput = input;
        featureOutput = output;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Link>(*this); }
    std::string getLayerType() const override { return "Link"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>,
                                                     std::shared_ptr<Vexa::Layer>, Tensor, bool) const override {
        return nullptr;
    }
};

double secondsToFreezeChain(int64_t layers) {
    Vexa::Network network("chain");
    Tensor t = Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build().getFeatureOutput().value();
    // Starting at 2 leaves room for the input and the stub: for 25,000 layers the loop adds 24,998
    // links, and 1 + 24,998 + 1 = 25,000.
    for (int64_t i = 2; i < layers; ++i) {
        const Tensor next(DataType::FP32, {4});
        Link(t, next).addToNetwork(&network);
        t = next;
    }
    Vexa::Stub::Builder().network(network).inputTensor(t).build();
    std::ostringstream silenced;
    // Text printed while freezing goes to a string, so terminal speed stays out of the
    // measurement.
    std::streambuf *standardOutput = std::cout.rdbuf(silenced.rdbuf());
    const auto start = std::chrono::steady_clock::now();
    // Only this call is timed; building the chain happens before the clock starts.
    network.createDagAndFreeze(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must run before `silenced` is destroyed, or std::cout would keep a pointer to a dead buffer.
    std::cout.rdbuf(standardOutput);
    return seconds;
}

void BM_FreezeChain(benchmark::State &state) {
    // Static so that the 25,000-layer run can hand its result to the later ones. That size has to
    // run first, as the Arg order below arranges; without it the relative counter is 0.
    static double baselinePerLayer = 0;
    const int64_t layers = state.range(0);
    double best = 1e30;
    for (auto _ : state)
        for (int turn = 0; turn < 3; ++turn)
            best = std::min(best, secondsToFreezeChain(layers));
    // Taking 50 ms for 25,000 layers is 2 us per layer. If 100,000 layers take 240 ms, that is 2.4
    // us and a ratio of 1.2, while quadratic work would push the ratio towards 4.
    const double perLayer = best / double(layers);
    if (layers == 25000)
        baselinePerLayer = perLayer;
    state.counters["freeze_ms"] = best * 1e3;
    state.counters["per_layer_vs_25000"] = baselinePerLayer > 0 ? perLayer / baselinePerLayer : 0;
}
BENCHMARK(BM_FreezeChain)->Arg(25000)->Arg(50000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
