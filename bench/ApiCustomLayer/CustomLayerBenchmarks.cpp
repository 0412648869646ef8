// The interface custom layer over a six-operation element-wise expression with one parameter,
// y = relu((x w + 1) x - 0.5) * 2: (1) defining the layer (output inference and the
// batch-polymorphism analysis), the first time in the process and again, beside torch.jit.script
// of the same function plus its first call; (2) the stamped layer's forward and backward on
// [4096, 1024] fp32 beside PyTorch eager on the CPU. Ratios are the peer's time over the project's:
// above 1 the project is faster; -1 when torch is not installed.
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <memory>
#include <vector>

namespace {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

// The feature count is also the length of w, which broadcasts over the rows of the batch. The
// Python setup strings below spell 4096 and 1024 out as literals, so a change here must be made
// there too.
constexpr uint64_t kBatch = 4096, kFeatures = 1024;

// TorchScript compiles from source; the function's source is handed over as text because the peer
// runs from a command line, where torch.jit.script cannot read a function's source back.
const char *const kTorchFunction =
    "src=\"def f(x, w):\\n    return torch.relu((x * w + 1.0) * x - 0.5) * 2.0\\n\"\n"
    "def f(x, w):\n"
    " return torch.relu((x * w + 1.0) * x - 0.5) * 2.0\n";

// Must stay the same formula as kTorchFunction, or the ratios compare different work. The
// operations are multiply, add, multiply, subtract, relu and multiply. With x = w = 0.5, the
// values used below, (0.25 + 1) * 0.5 - 0.5 = 0.125 passes the relu and y is 0.25, so the gradient
// is not cut to zero.
VexaImplementation::DynamicExpression sixOperationExpression() {
    const Expression x = Expression::input("x", DataType::FP32, DataType::FP32);
    const Expression w = Expression::input("w", DataType::FP32, DataType::FP32);
    const Expression y = ((x * w + 1.0) * x - 0.5).relu() * 2.0;
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"y", y}})));
}

// Equal bounds leave the uniform initializer a single value, so every element of w is 0.5, as in
// the peer's torch.full((1024,),0.5). The shape has no batch dimension because one w serves all
// rows.
std::shared_ptr<Vexa::ParameterSpecification> weights(bool trainable) {
    std::shared_ptr<Vexa::Initializer> initializer = Vexa::UniformRandom::Builder().minValue(0.5f).maxValue(0.5f).build();
    return std::make_shared<Vexa::ParameterSpecification>(Vexa::ParameterSpecification::Builder()
                                                              .name("w")
                                                              .shape({kFeatures})
                                                              .dtype(DataType::FP32)
                                                              .initializer(initializer)
                                                              .trainable(trainable)
                                                              .build());
}

// The strings "x" and "y" and the parameter name "w" must match the names used in
// sixOperationExpression. The weights are not trainable, which matches the peer, whose w does not
// ask for a gradient. Each call builds the expression and the layer afresh, so timing it covers
// the whole definition.
Vexa::CustomLayer defineLayer(const Vexa::Tensor &x) {
    return Vexa::CustomLayer(sixOperationExpression(), {"x"}, {"y"}, {{{"x", x}}}, {}, {weights(false)}, false, false);
}

void customLayerDefinitionVersusScript(benchmark::State &state) {
    const Vexa::Tensor x(DataType::FP32, {kFeatures});
    double first = 0, repeated = 0;
    for (auto _ : state) {
        // Timed by a single call before anything else here defines the layer, since a second call
        // could already profit from what the first one left in the process.
        first = VexaBench::secondsOf([&] { benchmark::DoNotOptimize(defineLayer(x)); });
        repeated = VexaBench::bestSecondsInTurns({[&] { benchmark::DoNotOptimize(defineLayer(x)); }})[0];
        state.SetIterationTime(repeated);
    }
    // The first argument is setup and the second is the timed statement. The compilation unit is
    // built from the text in src inside the timed statement, so compiling is measured together
    // with one execution on a 4096 by 1024 tensor.
    const double torch = VexaBench::torchSeconds(
        std::string(kTorchFunction) + "x=torch.full((4096,1024),0.5)\nw=torch.full((1024,),0.5)",
        "g=torch.jit.CompilationUnit(src);g.f(x,w)");
    state.counters["first_ms"] = first * 1e3;
    state.counters["repeated_ms"] = repeated * 1e3;
    state.counters["script_first_call_ms"] = torch * 1e3;
    // A peer time that is not positive means there is no measurement, and -1 marks that. Otherwise
    // 6 ms for the peer against 2 ms here gives 3.
    state.counters["script_over_repeated"] = torch > 0 ? torch / repeated : -1;
    state.counters["script_over_first"] = torch > 0 ? torch / first : -1;
    state.SetLabel("CustomLayer definition, six element-wise operations and one parameter; peer: torch.jit.script + first call");
}

/// The consumer of the stamped layer's output: it hands back a fixed gradient.
class GradientSource : public VexaImplementation::Layer {
   public:
    // Cloning the incoming feature tensor gives the gradient the output's shape and type without
    // naming them here, so the input must be present. The value 0.01 is the same one the peer
    // passes to backward. The fill goes to a stream of its own, and the benchmark waits for the
    // device before it starts timing.
    std::optional<VexaImplementation::Tensor> connectToPreviousLayer(VexaImplementation::Layer *,
                                                                     std::optional<VexaImplementation::Tensor> featureInput,
                                                                     VexaImplementation::Stream, bool backPropagate,
                                                                     int) override {
        gradient = featureInput->clone();
        gradient.fill(0.01, VexaImplementation::Stream(0));
        return backPropagate ? std::optional<VexaImplementation::Tensor>(gradient) : std::nullopt;
    }
    // Does nothing, so that the consumer adds no work of its own to the measured step.
    void forward(std::optional<VexaImplementation::Tensor>, bool, uint32_t) override {}
    // Public because the benchmark passes it to the stamped layer's backward; it holds no usable
    // gradient until connectToPreviousLayer has run.
    VexaImplementation::Tensor gradient;

   protected:
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

/// A producer whose error input the stamped layer writes, so that the layer computes its input
/// gradient.
class GradientSink : public VexaImplementation::Layer {
   public:
    std::string getType() override { return "GradientSink"; }

   protected:
    // Both passes are empty: this layer exists to be connected to, not to compute.
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

void stampedForwardBackwardVersusEager(benchmark::State &state) {
    const Vexa::Tensor x(DataType::FP32, {kFeatures});
    const Vexa::CustomLayer layer = defineLayer(x);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // stamp returns a pointer to a base type, and the cast recovers the concrete layer.
    auto physical = std::dynamic_pointer_cast<VexaImplementation::CustomLayer>(layer.stamp(gpu, nullptr, nullptr, x, false));
    VexaImplementation::Stream stream(0);
    // The symbolic x has only the feature dimension, while the physical tensor adds the batch in
    // front, giving [4096, 1024].
    VexaImplementation::Tensor input(gpu, VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, kFeatures}));
    input.fill(0.5, stream);
    GradientSink producer;
    GradientSource consumer;
    // Both neighbours are connected before compile and initialize. The true argument asks for
    // back-propagation towards the producer, and connecting the consumer is what creates the
    // gradient that the step reads.
    physical->connectToPreviousLayer(&producer, input, stream, true, 0);
    physical->connectToNextLayer(&consumer, 0, 0);
    physical->compile();
    physical->initialize();
    producer.compile();
    producer.initialize();
    // Waits for the fills and any initialization work still queued on the device, so that none of
    // it is counted in the first timed step.
    cudaDeviceSynchronize();
    const auto step = [&] {
        physical->forward(input, false, 0);
        physical->backward(consumer.gradient, 0);
        // Device work runs asynchronously, so without this wait the step would time little more
        // than its submission. It covers each stream the layer reports, not just the local one.
        for (VexaImplementation::Stream &processing : physical->getProcessingStreams())
            processing.synchronize();
    };
    double best = 0;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({step})[0];
        state.SetIterationTime(best);
    }
    // Only x requires a gradient, as on the project's side, where w is not trainable. Building the
    // tensors is setup; the timed statement is one forward and one backward.
    const double torch = VexaBench::torchSeconds(
        std::string(kTorchFunction) +
            "x=torch.full((4096,1024),0.5,requires_grad=True)\nw=torch.full((1024,),0.5)\ng=torch.full((4096,1024),0.01)",
        "f(x,w).backward(g)");
    state.counters["vexa_ms"] = best * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["torch_over_vexa"] = torch > 0 ? torch / best : -1;
    state.SetLabel("stamped CustomLayer forward + backward, [4096, 1024] fp32; peer: PyTorch eager CPU");
}

}  // namespace

// Registered first because the other benchmark defines the same layer, and running that one
// earlier would spoil the first-definition time. One iteration is enough, as the repetitions
// happen inside bestSecondsInTurns, and the manual time reports its result instead of the loop's
// duration.
BENCHMARK(customLayerDefinitionVersusScript)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(stampedForwardBackwardVersusEager)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
