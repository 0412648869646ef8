// Copying 256 MiB of training state between two placed networks (parameter storage device to device
// on an upload stream), beside a plain memcpy of the same bytes. Counter memcpy_over_copy: above
// 0.8 is the goal (the copy keeps within a fifth of the bare memory bandwidth).
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using VexaImplementation::DataType;

constexpr uint64_t kElements = 64ull << 20;  // 256 MiB of fp32

// Describes the single large parameter on the API side. Its id and parameter specification are
// what placedWith uses; the network's physical side is put together there, which is why stamp can
// return null.
class Weights : public Vexa::TrainableLayer {
   public:
    Weights() {
        Vexa::ParameterSpecification::Builder builder;
        builder.name("w").shape({kElements}).dtype(DataType::FP32).initializer(std::make_shared<Vexa::Glorot>()).trainable(true);
        addParameter(std::make_shared<Vexa::ParameterSpecification>(builder.build()));
        // The four-element tensors only give the layer an input and an output; the copied bytes
        // come from the parameter alone.
        featureInputs = {Vexa::Tensor(DataType::FP32, {4})};
        featureOutputs = {Vexa::Tensor(DataType::FP32, {4})};
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Weights>(*this); }
    std::string getLayerType() const override { return "Weights"; }
    nlohmann::json architectureJson() const override { return TrainableLayer::architectureJson(); }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Vexa::Layer>,
                                                     Vexa::Tensor, bool) const override {
        return nullptr;
    }
};

// A physical layer that only carries parameters: both passes are empty because the benchmark runs
// neither of them.
class Holder : public VexaImplementation::Layer, public VexaImplementation::Parameterizable {
   protected:
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

/// A placed network whose one parameter lives on GPU 0, placed by hand.
std::shared_ptr<Vexa::PlacedNetwork> placedWith(const Vexa::Network &network, const Weights &layer) {
    auto holder = std::make_shared<Holder>();
    // Each call stamps a fresh physical parameter from the shared specification and gives it its
    // own GPU tensor, so source and destination do not share storage.
    auto parameter = layer.getParameters().at(0)->stamp();
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    parameter->compileStorage(VexaImplementation::Tensor(gpu, VexaImplementation::TensorDescriptor(DataType::FP32, {kElements})));
    holder->addParameter(parameter);
    VexaImplementation::StampedNetwork stamp;
    // The map is keyed by the API layer's id. Both placed networks are built from the same layer
    // object, so their holders sit under the same key.
    stamp.apiLayerToPhysicalLayerShared[layer.getId()] = holder;
    return std::make_shared<Vexa::PlacedNetwork>("bench", network, std::vector<VexaImplementation::StampedNetwork>{stamp});
}

void BM_CopyTrainingStateBesideMemcpy(benchmark::State &state) {
    Vexa::Network network("bench");
    Weights layer;
    layer.addToNetwork(&network);
    auto source = placedWith(network, layer);
    auto destination = placedWith(network, layer);
    // Both vectors are filled on construction, so their pages are already touched and the memcpy
    // time does not include first-touch page faults.
    std::vector<float> from(kElements, 1.0f), to(kElements);
    for (auto _ : state) {
        // Results come back in the order of the lambdas: index 0 is the training-state copy, index
        // 1 the memcpy.
        const std::vector<double> best = VexaBench::bestSecondsInTurns(
            {[&] { destination->copyTrainingStateFrom(*source); },
             [&] {
                 // The clobber that follows makes the compiler assume the destination is read, so
                 // the copy cannot be dropped as dead code.
                 std::memcpy(to.data(), from.data(), kElements * sizeof(float));
                 benchmark::ClobberMemory();
             }});
        state.counters["copy_ms"] = best[0] * 1e3;
        state.counters["memcpy_ms"] = best[1] * 1e3;
        // Memcpy time over copy time: 20 ms against 25 ms gives 0.8, the edge of the goal.
        state.counters["memcpy_over_copy"] = best[1] / best[0];
    }
}
BENCHMARK(BM_CopyTrainingStateBesideMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
