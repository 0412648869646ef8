// Forward and backward of three implementation layers on the GPU beside their peers in one run:
// concatenate of two [256, 4096] fp32 on axis 1 (peers: an OpenMP copy loop and torch.cat), 2x2/2
// max pooling of [32, 64, 112, 112] fp32 (peer: max_pool2d) and dropout p = 0.5 over 2^24 fp32
// (peer: dropout). PyTorch runs on the CPU (Debian's python3-torch under /usr/bin/python3, on every
// core, autograd backward; -1 when it is not installed). Each ratio is the peer's time over the
// library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Pooling.h"
#include "DeepLearning/Implementation/Layers/Utility/Concatenate.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;

// Times single layers by placing each between a source that hands out a ready tensor and a sink
// that supplies the gradient buffer. Every benchmark connects its chain, passes it to start, takes
// the gradient once, and then times a lambda that runs forward on the source, backward directly on
// the layer, and a wait on the stream. The source is given that same stream, and the wait has to
// come last for the device work to be counted. The peers' times join the result in report or just
// after it.
const TensorPlacement gpu{TensorPlacement::MemDevices::GPU, 0};

/// A chain head handing out a preset tensor and asking for its gradient.
class LayerImplementationsBenchmarkSourceLayer : public Layer {
   public:
    // stream is inherited from Layer, so it is assigned in the body: an initializer list can name
    // only the class's own members and its bases.
    LayerImplementationsBenchmarkSourceLayer(Tensor output, Stream headStream) : output(output) { stream = headStream; }
    // Hands out the stored tensor, so the random values are generated once during setup and their
    // cost stays out of the timed passes.
    std::optional<Tensor> createFeatureOutputTensor() override { return output; }
    bool isBackPropStub() override { return false; }

   protected:
    // With no work here or in the sink, the measured time is that of the layer between them plus
    // the cost of driving the chain.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    Tensor output;
};

/// The chain's end: it reads the output and hands back a gradient buffer.
class LayerImplementationsBenchmarkSinkLayer : public Layer {
   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

// Expects the layers in chain order, source first, and finishes both steps on one layer before
// moving to the next. Callers connect the chain before this call and ask the sink for its gradient
// after it.
void start(const std::vector<Layer *> &layers) {
    for (Layer *layer : layers) {
        layer->compile();
        layer->initialize();
    }
}

// best[0] must be the library's seconds, so callers list its lambda first. A torch time of zero or
// less gives the ratio -1, but the time itself is still scaled: -1 appears as torch_ms -1000.
void report(benchmark::State &state, const std::vector<double> &best, double torch, const char *label) {
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel(label);
}

void concatenateVersusPeers(benchmark::State &state) {
    constexpr uint64_t rows = 256, columns = 4096;
    Stream stream(0);
    // Held by pointer so that a connected layer keeps its address when the second push_back makes
    // the vector grow.
    std::vector<std::unique_ptr<LayerImplementationsBenchmarkSourceLayer>> sources;
    Concatenate concatenate(2, 1);
    LayerImplementationsBenchmarkSinkLayer sink;
    for (int port = 0; port < 2; ++port) {
        sources.push_back(std::make_unique<LayerImplementationsBenchmarkSourceLayer>(
            Tensor::randoms(gpu, TensorDescriptor(DataType::FP32, {rows, columns}), stream, -1.0, 1.0), stream));
        // The loop index is also the input port, so source 0 feeds port 0 and source 1 feeds port
        // 1.
        sources.back()->connectToNextLayer(&concatenate, 0, port);
    }
    concatenate.connectToNextLayer(&sink);
    start({sources[0].get(), sources[1].get(), &concatenate, &sink});
    // Taken once, after start, and reused by every timed backward pass; value() throws if the sink
    // offers no gradient.
    const Tensor gradient = sink.getErrorOutput().value();

    std::vector<float> a(rows * columns, 1.0f), b(rows * columns, 2.0f), joined(rows * 2 * columns);
    std::vector<float> da(rows * columns), db(rows * columns);
    const auto vexa = [&] {
        for (auto &source : sources)
            source->forward(std::nullopt, false, rows);
        concatenate.backward(gradient, rows);
        // GPU work is queued, so without this wait the clock could stop before the passes have
        // finished.
        stream.synchronize();
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t r = 0; r < rows; ++r) {
            // A joined row holds 8192 floats, the first 4096 from a and the rest from b. Row 1
            // therefore starts at 8192, copies a from offset 4096, and places b's part at 12288.
            std::memcpy(&joined[r * 2 * columns], &a[r * columns], columns * sizeof(float));
            std::memcpy(&joined[r * 2 * columns + columns], &b[r * columns], columns * sizeof(float));
        }
#pragma omp parallel for schedule(static)
        // The backward half of the peer: joined stands in for the gradient and is split back into
        // da and db. The first parallel loop ends with a barrier, so joined is complete here.
        for (uint64_t r = 0; r < rows; ++r) {
            std::memcpy(&da[r * columns], &joined[r * 2 * columns], columns * sizeof(float));
            std::memcpy(&db[r * columns], &joined[r * 2 * columns + columns], columns * sizeof(float));
        }
        benchmark::DoNotOptimize(db.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        // Results come back in the order of the list: best[0] for the library, best[1] for the
        // OpenMP loop.
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP layer loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "a=torch.randn(256,4096,requires_grad=True)\nb=torch.randn(256,4096,requires_grad=True)\n"
        "g=torch.randn(256,8192)",
        "torch.cat([a,b],1).backward(g)");
    report(state, best, torch, "two [256, 4096] fp32 on axis 1, forward + backward; peers: OpenMP copy, torch.cat");
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
}

void maxPoolingVersusPeers(benchmark::State &state) {
    Stream stream(0);
    LayerImplementationsBenchmarkSourceLayer source(
        Tensor::randoms(gpu, TensorDescriptor(DataType::FP32, {32, 64, 112, 112}), stream, -1.0, 1.0), stream);
    // A 2x2 window with stride 2 and no padding turns 112 into (112 - 2) / 2 + 1 = 56, the height
    // and width of the gradient g in the PyTorch step.
    Pooling pooling(Pooling::Type::MAX, 2, 2, 2, 2, 0, 0);
    LayerImplementationsBenchmarkSinkLayer sink;
    source.connectToNextLayer(&pooling);
    pooling.connectToNextLayer(&sink);
    start({&source, &pooling, &sink});
    const Tensor gradient = sink.getErrorOutput().value();
    const auto vexa = [&] {
        source.forward(std::nullopt, false, 32);
        pooling.backward(gradient, 32);
        stream.synchronize();
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "x=torch.randn(32,64,112,112,requires_grad=True)\ng=torch.randn(32,64,56,56)",
        "torch.nn.functional.max_pool2d(x,2,2).backward(g)");
    report(state, best, torch, "2x2/2 max pooling of [32, 64, 112, 112] fp32, forward + backward; peer: max_pool2d");
}

void dropOutVersusPeers(benchmark::State &state) {
    constexpr uint64_t elements = uint64_t(1) << 24;
    Stream stream(0);
    LayerImplementationsBenchmarkSourceLayer source(
        Tensor::randoms(gpu, TensorDescriptor(DataType::FP32, {elements}), stream, -1.0, 1.0), stream);
    DropOut dropOut(0.5f, true);
    LayerImplementationsBenchmarkSinkLayer sink;
    source.connectToNextLayer(&dropOut);
    dropOut.connectToNextLayer(&sink);
    start({&source, &dropOut, &sink});
    const Tensor gradient = sink.getErrorOutput().value();
    const auto vexa = [&] {
        // The tensor has one dimension and no batch axis; 0 is passed here and to backward, where
        // the other two benchmarks pass their first dimension.
        source.forward(std::nullopt, false, 0);
        dropOut.backward(gradient, 0);
        stream.synchronize();
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa});
        state.SetIterationTime(best[0]);
    }
    // The final True is PyTorch's training argument; with False, dropout would return its input
    // unchanged.
    const double torch = VexaBench::torchSeconds("x=torch.randn(1<<24,requires_grad=True)\ng=torch.randn(1<<24)",
                                                 "torch.nn.functional.dropout(x,0.5,True).backward(g)");
    report(state, best, torch, "dropout p = 0.5 over 2^24 fp32, forward + backward; peer: dropout");
}

}  // namespace

// Manual time makes the benchmark report the value given to SetIterationTime, the library's best
// time, so the peers' runs inside the same iteration do not count towards it.
BENCHMARK(concatenateVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(maxPoolingVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(dropOutVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
