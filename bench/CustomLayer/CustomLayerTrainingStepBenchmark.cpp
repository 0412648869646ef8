// One training step (forward, backward, Adam update) of a fully connected custom layer with ReLU,
// batch 256, 1024 to 1024 fp32, stamped once and run repeatedly with a fixed upstream gradient,
// beside PyTorch on the CPU (nn.Linear + ReLU, backward with the same gradient, an Adam step; -1
// when torch is not installed). The fused path runs the update inside the backward plan; the
// unfused path is the same layer applied twice to half batches (clear and accumulate plans, then
// the standalone update). Ratios are the peer's time over the fused path's: above 1 it is faster.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t kBatch = 256, kFeatures = 1024;

/// The consumer of the layer's output: it hands back a fixed gradient tensor.
class GradientSource : public Layer {
   public:
    std::optional<Tensor> connectToPreviousLayer(Layer *, std::optional<Tensor> featureInput, Stream, bool backPropagate,
                                                 int) override {
        gradient = featureInput->clone();
        gradient.fill(0.01, Stream(0));
        return backPropagate ? std::optional<Tensor>(gradient) : std::nullopt;
    }
    void forward(std::optional<Tensor>, bool, uint32_t) override {}
    Tensor gradient;

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

struct TrainedLayer {
    std::vector<std::unique_ptr<GradientSource>> sinks;
    std::unique_ptr<CustomLayer> layer;
    std::vector<Tensor> inputs;

    explicit TrainedLayer(uint32_t applications) {
        const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
        auto weights = std::make_shared<PhysicalParameter>("W", true, std::vector<uint64_t>{kFeatures, kFeatures},
                                                           DataType::FP32);
        auto bias = std::make_shared<PhysicalParameter>("b", true, std::vector<uint64_t>{kFeatures}, DataType::FP32);
        weights->setOptimizer(std::make_shared<Adam>(1, 1e-3f, 0.9f, 0.999f, 1e-8f, false));
        bias->setOptimizer(std::make_shared<Adam>(2, 1e-3f, 0.9f, 0.999f, 1e-8f, false));
        DynamicExpression expression(
            {"feature_input", "W", "b"}, {"feature_output"},
            [](const std::unordered_map<std::string, Tensor> &in, const std::unordered_map<std::string, Tensor> &out,
               Stream &stream) {
                const Expression z =
                    Expression::matmul(Expression::input("feature_input"), Expression::input("W")) + Expression::input("b");
                return DynamicExpressionBuild::compiled(Expression::outputs({{"feature_output", z.relu()}}).physicalOutputs(),
                                                        in, out, stream);
            });
        layer = std::make_unique<CustomLayer>(std::move(expression), gpu,
                                              std::vector<std::shared_ptr<PhysicalParameter>>{weights, bias}, false, 1);
        Stream stream(0);
        for (uint32_t a = 0; a < applications; ++a) {
            inputs.emplace_back(gpu, TensorDescriptor(DataType::FP32, {kBatch / applications, kFeatures}));
            inputs.back().fill(0.5, stream);
            sinks.push_back(std::make_unique<GradientSource>());
            layer->connectToPreviousLayer(nullptr, inputs.back(), stream, false, static_cast<int>(a));
            layer->connectToNextLayer(sinks.back().get(), static_cast<int>(a), 0);
        }
        layer->compile();
        layer->initialize();
        weights->getStorage()->fill(0.001, stream);
        bias->getStorage()->fill(0.0, stream);
        cudaDeviceSynchronize();  // the gradients were filled on streams of their own
    }

    void step() {
        for (const Tensor &input : inputs)
            layer->forward(input, false, 0);
        for (auto &sink : sinks)
            layer->backward(sink->gradient, 0);
        for (Stream &stream : layer->getProcessingStreams())
            stream.synchronize();
    }
};

void customLayerTrainingStepVersusPeers(benchmark::State &state) {
    TrainedLayer fused(1), unfused(2);
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({[&] { fused.step(); }, [&] { unfused.step(); }});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "lin=torch.nn.Linear(1024,1024)\nx=torch.full((256,1024),0.5)\ng=torch.full((256,1024),0.01)\n"
        "opt=torch.optim.Adam(lin.parameters(),lr=1e-3)",
        "opt.zero_grad();torch.relu(lin(x)).backward(g);opt.step()");
    state.counters["fused_ms"] = best[0] * 1e3;
    state.counters["unfused_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["unfused_over_fused"] = best[1] / best[0];
    state.counters["torch_over_fused"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("FC + ReLU + Adam step, batch 256, 1024x1024 fp32; peers: unfused two half batches, torch CPU");
}

}  // namespace

BENCHMARK(customLayerTrainingStepVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
