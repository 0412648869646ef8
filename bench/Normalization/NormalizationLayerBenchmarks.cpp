// The normalisation layers beside their peers in one run: the layer-norm layer's forward and fused
// backward on [8192, 1024] fp32 rows against oneDNN's layer-normalisation primitives called directly
// (forward training plus backward), the library's own layer-norm primitive alone (what the layer
// adds to it) and PyTorch's layer_norm with autograd on the CPU; the
// batch-norm layer's training step on [32, 64, 56, 56] fp32 against PyTorch's batch_norm with
// autograd. Each prints the times and the ratios (above 1: the layer is faster; -1 when torch
// cannot be imported). The layers run inside a minimal chain (a source layer, the layer, a sink), with
// SGD on their parameters, as a network runs them.
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/LayerNorm.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <cuda_runtime_api.h>

#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;

/// A chain end: as the head it hands out `output` and wants its gradient; as the tail it receives the
/// layer's output and hands back the error input it is given.
class ChainEnd : public Layer {
   public:
    // The default of no tensor makes a tail; passing a tensor makes a head. Both work on a stream
    // of device 0.
    explicit ChainEnd(std::optional<Tensor> output = std::nullopt) : output(std::move(output)) { stream = Stream(0); }
    // The head returns its stored tensor, so the layer under test reads that data directly. The
    // tail has none and falls back to the base class.
    std::optional<Tensor> createFeatureOutputTensor() override { return output ? output : Layer::createFeatureOutputTensor(); }
    // Answering false makes the layer compute the gradient of its input too, which matches the
    // torch peers, where x has requires_grad=True.
    bool isBackPropStub() override { return false; }
    std::string getType() override { return "ChainEnd"; }

   protected:
    // Nothing to compute: the head's output was filled before the chain was built, and the tail
    // only ends the chain.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override {
        // Copies only when both tensors exist and are different ones; when they are the same
        // tensor, the error is already in place.
        if (errorIn.has_value() && errorOut.has_value() && errorIn.value() != errorOut.value())
            errorOut->copyFromAsync(errorIn.value(), stream);
    }

   private:
    std::optional<Tensor> output;
};

/// head -> layer -> tail, compiled and initialized, SGD on every trainable parameter.
struct Chain {
    ChainEnd head, tail;
    // Held by reference, so the caller owns the layer and must keep it alive as long as the chain.
    TrainableLayer &layer;
    Tensor errorInput;

    Chain(TrainableLayer &layer, const Tensor &input) : head(input), layer(layer) {
        // Optimizers are attached before anything is compiled, and only to trainable parameters;
        // others, such as running statistics a layer may keep, get none.
        for (const std::string &name : layer.listParameters())
            if (layer.getParameter(name)->isTrainable())
                layer.getParameter(name)->setOptimizer(std::make_shared<Sgd>(1, 0.01f, 0.0f, 0.0f, false, 0));
        head.connectToNextLayer(&layer);
        layer.connectToNextLayer(&tail);
        // The casts give the braced list a single element type, since the three objects have
        // different classes.
        for (Layer *each : {static_cast<Layer *>(&head), static_cast<Layer *>(&tail), static_cast<Layer *>(&layer)}) {
            each->compile();
            each->initialize();
        }
        Stream stream(0);
        for (const auto &[name, parameter] : layer.getParameters())
            parameter->initialize(stream);
        // The clone is taken for its shape and placement, and its values are then overwritten. It
        // fits as the error at the tail because normalisation keeps the shape of its input.
        errorInput = input.clone();
        errorInput.fillRandom(-1.0, 1.0, stream);
        // Waits for the parameter and error fills, so the first timed step does not pay for them.
        stream.synchronize();
    }
    // One training step: forward from the head, which needs no input as it holds its own tensor,
    // then backward from the tail with the fixed random error. Waiting on the layer's processing
    // streams at the end makes the measured time cover the device work and not just its
    // submission.
    void step(uint32_t batchSize) {
        head.forward(std::nullopt, false, batchSize);
        tail.backward(errorInput, batchSize);
        for (Stream &stream : layer.getProcessingStreams())
            stream.synchronize();
    }
};

// Synchronizes before returning, so the fill is finished and cannot spill into a later
// measurement.
Tensor randomGpuTensor(std::vector<uint64_t> dims) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, dims));
    Stream stream(0);
    tensor.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    return tensor;
}

// Takes seconds. A torch time of 0 or less means no result and both counters become -1; otherwise
// 0.05 s beside 0.02 s for the layer records 50 ms and a ratio of 2.5.
void recordTorch(benchmark::State &state, double torch, double vexa) {
    state.counters["torch_ms"] = torch > 0 ? torch * 1e3 : -1;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / vexa : -1;
}

void layerNormLayerVersusPeers(benchmark::State &state) {
    const uint64_t rows = 8192, hidden = 1024;
    cudaSetDevice(0);
    LayerNorm layer(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), false, {hidden}, 1e-5, std::nullopt, {}, 1);
    Chain chain(layer, randomGpuTensor({rows, hidden}));

    // The same forward and backward through the layer-norm primitive alone: what the layer adds.
    Stream stream(0);
    CudnnLayerNormDescriptor descriptor;
    descriptor.outerSize = rows;
    descriptor.normalizedFeatureCount = hidden;
    // Training mode is set because the backward plan is prepared from the same descriptor and its
    // arguments take the per-row statistics as well.
    descriptor.training = true;
    CudnnLayerNorm &primitive = CudnnLayerNorm::instance();
    const CudnnLayerNormExecutablePlan forwardPlan = primitive.prepareForward(descriptor, stream);
    const CudnnLayerNormExecutablePlan backwardPlan = primitive.prepareBackward(descriptor, stream);
    const Tensor px = randomGpuTensor({rows, hidden}), pdy = randomGpuTensor({rows, hidden});
    const Tensor pscale = randomGpuTensor({hidden}), pbias = randomGpuTensor({hidden});
    // One value per row. The same two tensors go into the forward and the backward arguments, so
    // both calls work on the same statistics.
    const Tensor pmean = randomGpuTensor({rows}), pinv = randomGpuTensor({rows});
    const CudnnLayerNormForwardArgs forwardArgs{px, pscale, pbias, px.clone(), pmean, pinv};
    // The trailing clones give the gradients buffers of the right shapes without overwriting the
    // input, scale and bias.
    const CudnnLayerNormBackwardArgs backwardArgs{pdy, px, pscale, pmean, pinv, px.clone(), pscale.clone(), pbias.clone()};
    // A plan that needs no scratch memory gets no tensor at all, so a zero-sized allocation is
    // avoided. Otherwise the size is a byte count, hence UINT8.
    auto workspaceFor = [](const CudnnLayerNormExecutablePlan &plan) -> std::optional<Tensor> {
        if (plan.executable.workspaceSize() == 0)
            return std::nullopt;
        return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0),
                      TensorDescriptor(DataType::UINT8, {plan.executable.workspaceSize()}), 256);
    };
    // Allocated once, ahead of the loop, so allocation is not part of the primitive's time.
    std::optional<Tensor> forwardWorkspace = workspaceFor(forwardPlan), backwardWorkspace = workspaceFor(backwardPlan);

    using namespace dnnl;
    engine cpu(engine::kind::cpu, 0);
    // The type needs its namespace here because the local variable `stream` hides the name that
    // the using directive brings in.
    dnnl::stream cpuStream(cpu);
    const memory::desc data({int64_t(rows), int64_t(hidden)}, memory::data_type::f32, memory::format_tag::nc);
    // Layer norm takes its mean and variance per row, so there are 8192 of each, while scale and
    // shift have one entry for each of the 1024 features.
    const memory::desc statistics({int64_t(rows)}, memory::data_type::f32, memory::format_tag::a);
    const memory::desc parameters({int64_t(hidden)}, memory::data_type::f32, memory::format_tag::a);
    const auto flags = normalization_flags::use_scale | normalization_flags::use_shift;
    // With forward_training the mean and variance are outputs, which the backward primitive then
    // reads as inputs.
    layer_normalization_forward::primitive_desc forwardDescription(
        layer_normalization_forward::desc(prop_kind::forward_training, data, 1e-5f, flags), cpu);
    // oneDNN takes the forward description as a hint, so epsilon and flags have to agree with it.
    // The plain backward kind also yields the scale and shift gradients, not just that of the
    // data.
    layer_normalization_backward::primitive_desc backwardDescription(
        layer_normalization_backward::desc(prop_kind::backward, data, data, 1e-5f, flags), cpu, forwardDescription);
    std::vector<float> x(rows * hidden, 0.3f), y(rows * hidden), dy(rows * hidden, 0.1f), dx(rows * hidden),
        mean(rows), variance(rows), scale(hidden, 1.0f), shift(hidden, 0.0f), dscale(hidden), dshift(hidden);
    // Replaces the constant fill, under which each row would have zero variance. Values run from 0
    // to 96/97, and because 1024 is not a multiple of 97 the rows differ: row 1 starts at 54/97.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i % 97) / 97.0f;
    // These memory objects wrap the vectors without copying, so the vectors must not be resized or
    // destroyed while the primitives run.
    memory src(data, cpu, x.data()), dst(data, cpu, y.data()), diffDst(data, cpu, dy.data()), diffSrc(data, cpu, dx.data()),
        meanMemory(statistics, cpu, mean.data()), varianceMemory(statistics, cpu, variance.data()),
        scaleMemory(parameters, cpu, scale.data()), shiftMemory(parameters, cpu, shift.data()),
        diffScale(parameters, cpu, dscale.data()), diffShift(parameters, cpu, dshift.data());
    layer_normalization_forward forward(forwardDescription);
    layer_normalization_backward backward(backwardDescription);

    double vexa = 0, onednn = 0, alone = 0;
    for (auto _ : state) {
        // The order of the lambdas fixes the indices read below: the layer, the primitive alone,
        // then oneDNN.
        const auto best = VexaBench::bestSecondsInTurns({
            [&] { chain.step(rows); },
            [&] {
                // Forward and backward are queued on one stream, which keeps them in order, so a
                // single wait at the end is enough.
                primitive.forward(forwardPlan, forwardArgs, forwardWorkspace, stream);
                primitive.backward(backwardPlan, backwardArgs, backwardWorkspace, stream);
                stream.synchronize();
            },
            [&] {
                forward.execute(cpuStream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_MEAN, meanMemory},
                                            {DNNL_ARG_VARIANCE, varianceMemory}, {DNNL_ARG_SCALE, scaleMemory},
                                            {DNNL_ARG_SHIFT, shiftMemory}});
                backward.execute(cpuStream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DIFF_DST, diffDst}, {DNNL_ARG_MEAN, meanMemory},
                                             {DNNL_ARG_VARIANCE, varianceMemory}, {DNNL_ARG_SCALE, scaleMemory},
                                             {DNNL_ARG_SHIFT, shiftMemory}, {DNNL_ARG_DIFF_SRC, diffSrc}, {DNNL_ARG_DIFF_SCALE, diffScale},
                                             {DNNL_ARG_DIFF_SHIFT, diffShift}});
                cpuStream.wait();
            }});
        vexa = best[0];
        alone = best[1];
        onednn = best[2];
    }
    // The sizes and epsilon are written out again in the script, so a change to rows, hidden or
    // the layer's 1e-5 has to be repeated here.
    const double torch = VexaBench::torchSeconds(
        "x=torch.rand(8192,1024,requires_grad=True);g=torch.rand(1024,requires_grad=True);"
        "b=torch.rand(1024,requires_grad=True);dy=torch.rand(8192,1024)",
        "torch.nn.functional.layer_norm(x,(1024,),g,b,1e-5).backward(dy)");
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["onednn_ms"] = onednn * 1e3;
    state.counters["vexa_vs_onednn"] = onednn / vexa;
    state.counters["primitive_alone_ms"] = alone * 1e3;
    // The part of the layer's step that the primitive accounts for: 8 ms of 10 ms gives 0.8. The
    // rest is what the layer adds, its SGD updates included.
    state.counters["primitive_alone_vs_layer"] = alone / vexa;
    recordTorch(state, torch, vexa);
}

void batchNormLayerVersusTorch(benchmark::State &state) {
    cudaSetDevice(0);
    BatchNormalization layer(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), false, 0, std::nullopt, 1e-5,
                             DataType::FP32, {}, 1);
    // The leading dimension, 32, is also the batch size passed to step below, and the two must
    // stay equal.
    Chain chain(layer, randomGpuTensor({32, 64, 56, 56}));
    double vexa = 0;
    for (auto _ : state)
        vexa = VexaBench::bestSecondsInTurns({[&] { chain.step(32); }})[0];
    // The script passes training mode as True, so torch also updates its running mean and
    // variance, and it uses the same epsilon of 1e-5 as the layer.
    const double torch = VexaBench::torchSeconds(
        "x=torch.rand(32,64,56,56,requires_grad=True);g=torch.rand(64,requires_grad=True);"
        "b=torch.rand(64,requires_grad=True);rm=torch.zeros(64);rv=torch.ones(64);dy=torch.rand(32,64,56,56)",
        "torch.nn.functional.batch_norm(x,rm,rv,g,b,True,0.05,1e-5).backward(dy)");
    state.counters["vexa_ms"] = vexa * 1e3;
    recordTorch(state, torch, vexa);
}

// One iteration each, because bestSecondsInTurns already does the repeating.
BENCHMARK(layerNormLayerVersusPeers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(batchNormLayerVersusTorch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
