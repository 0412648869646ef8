// Losses beside their peers in one run: (1) categorical cross entropy over [4096, 1000] fp32
// probabilities with one-hot labels, raw loss and gradient, shaped to the batch loss; (2) the mean
// squared error custom loss over [4096, 1000] fp32, loss and gradient; (3) the class-index
// categorical cross-entropy kernel alone over [256, 10] and [4096, 10] fp32 probabilities with
// uint8 labels (the demo network's loss), element loss and gradient (also beside a plain loop on one
// thread). Peers: an OpenMP loop on every
// processor writing the same loss, gradient (and mean), and PyTorch on the CPU doing the same
// arithmetic eagerly (Debian's python3-torch under /usr/bin/python3, its fastest thread count; -1 when it is not
// installed). Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseExpressionLosses.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include "Support/PeerTiming.h"

#include <cuda_runtime_api.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// Builds repeatable host inputs, times the library and its host peers on them, and turns the best
// seconds into counters. The two whole-layer runs go through LossRun, which wires a loss between
// two Source heads and a Sink and is then called once per batch; the class-index run launches its
// kernel on raw device buffers instead. Both kinds of library call end in a stream synchronize, so
// device work falls inside the timing. Times come back in the order the contenders were listed,
// library first.
constexpr uint64_t rows = 4096, classes = 1000, elements = rows * classes;

/// A chain head handing out a preset tensor on its own stream.
class Source : public Layer {
   public:
    Source(Tensor output, Stream headStream) : output(output) { stream = headStream; }
    std::optional<Tensor> createFeatureOutputTensor() override { return output; }
    bool hasFeatureInput() override { return false; }
    bool isBackPropStub() override { return false; }

   protected:
    // The tensor was uploaded before the head was built, so there is nothing to compute per batch.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    Tensor output;
};

/// The end of a chain: reads nothing.
class Sink : public Layer {
   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

Tensor upload(const std::vector<float> &values) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, {rows, classes}));
    // The copy length comes from the vector while the tensor is fixed at rows x classes, so
    // callers must pass exactly `elements` floats; more would write past the allocation.
    cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice);
    return tensor;
}

/// predictions head -> loss <- labels head, loss -> after -> sink; returns a run of one batch.
struct LossRun {
    // Declared before the heads because members initialise in declaration order and both heads
    // take this stream.
    Stream stream{0};
    Source predictions, labels;
    Sink sink;
    std::vector<Layer *> layers;

    LossRun(Loss &loss, Layer &after, const std::vector<float> &p, const std::vector<float> &y)
        : predictions(upload(p), stream), labels(upload(y), stream) {
        predictions.connectToNextLayer(&loss, 0, Loss::predictionsConnectionType);
        labels.connectToNextLayer(&loss, 0, Loss::labelsConnectionType);
        loss.connectToNextLayer(&after);
        after.connectToNextLayer(&sink);
        // Holds addresses of this object's own members, so a LossRun must not be copied or moved;
        // the loss and `after` belong to the caller and must outlive it.
        layers = {&predictions, &labels, &loss, &after, &sink};
        for (Layer *layer : layers)
            layer->compile();
        for (Layer *layer : layers)
            layer->initialize();
    }
    // Only the heads are driven; the loss and the layers after it are reached through the
    // connections made in the constructor.
    void operator()() {
        predictions.forward(std::nullopt, false, 0);
        labels.forward(std::nullopt, false, 0);
        stream.synchronize();
    }
};

void report(benchmark::State &state, const std::vector<double> &best, double torch, const char *label) {
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel(label);
}

void crossEntropyBatchLossVersusPeers(benchmark::State &state) {
    std::vector<float> p(elements), y(elements, 0.0f);
    // Raw scores lie in 1 to 997, so no row sum is zero when it becomes the divisor; class 33 of
    // row 0 gets 1 + 1023 % 997 = 27 before scaling. The label position moves 13 per row and
    // wraps: row 77 has its one at 1001 % 1000 = 1.
    for (uint64_t r = 0; r < rows; ++r) {
        float sum = 0.0f;
        for (uint64_t c = 0; c < classes; ++c)
            sum += p[r * classes + c] = 1.0f + static_cast<float>((r * 7919 + c * 31) % 997);
        for (uint64_t c = 0; c < classes; ++c)
            p[r * classes + c] /= sum;
        y[r * classes + (r * 13) % classes] = 1.0f;
    }
    CrossEntropy loss(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, std::nullopt);
    LossShaper shaper(LossShaper::OutputLossType::BATCH);
    LossRun vexa(loss, shaper, p, y);
    std::vector<float> rawLoss(elements), gradient(elements);
    const auto openmp = [&] {
        double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
        for (uint64_t e = 0; e < elements; ++e) {
            // The floor keeps the logarithm finite: a zero probability would give -inf, and -inf
            // times a zero label is NaN.
            rawLoss[e] = -y[e] * std::log(std::max(p[e], 1e-36f));
            // This is the gradient with respect to the logits feeding a softmax, not to the
            // probabilities themselves.
            gradient[e] = p[e] - y[e];
            total += rawLoss[e];
        }
        benchmark::DoNotOptimize(total / rows);
    };
    std::vector<double> best;
    for (auto _ : state) {
        // std::ref keeps the one wired object in use; a copy's layer pointers would still lead to
        // the original.
        best = VexaBench::bestSecondsInTurns({std::ref(vexa), VexaBench::OpenMpPeer{"the loss's OpenMP loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "p=torch.rand(4096,1000).softmax(1)\ny=torch.nn.functional.one_hot(torch.randint(0,1000,(4096,)),1000).float()",
        "l=-(y*p.clamp_min(1e-36).log());g=p-y;m=l.sum()/4096");
    report(state, best, torch, "categorical cross entropy + batch loss, fp32 [4096, 1000] one-hot; peers: OpenMP loop, PyTorch CPU");
}

void meanSquaredErrorVersusPeers(benchmark::State &state) {
    std::vector<float> p(elements), y(elements);
    // Element 1 gives p = 7.919 and, from 104729 % 10009 = 4639, y = 4.639; then d = 3.28, the
    // loss is 10.7584 and the gradient 6.56. Later products exceed 32 bits, so the index must stay
    // 64-bit.
    for (uint64_t e = 0; e < elements; ++e) {
        p[e] = static_cast<float>((e * 7919) % 10007) * 1e-3f;
        y[e] = static_cast<float>((e * 104729) % 10009) * 1e-3f;
    }
    MeanSquaredError loss(DataType::FP32);
    // LossRun needs a layer between the loss and its sink; a second Sink fills that place without
    // adding work, so no shaping of the loss is measured.
    Sink after;
    LossRun vexa(loss, after, p, y);
    std::vector<float> rawLoss(elements), gradient(elements);
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t e = 0; e < elements; ++e) {
            const float d = p[e] - y[e];
            rawLoss[e] = d * d;
            gradient[e] = 2.0f * d;
        }
        benchmark::DoNotOptimize(rawLoss.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({std::ref(vexa), VexaBench::OpenMpPeer{"the loss gradient's OpenMP loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds("p=torch.rand(4096,1000)\ny=torch.rand(4096,1000)", "d=p-y;l=d*d;g=2*d");
    report(state, best, torch, "mean squared error custom loss, fp32 [4096, 1000]; peers: OpenMP loop, PyTorch CPU");
}

void classIndexCrossEntropyKernelVersusPeers(benchmark::State &state) {
    const uint32_t batch = static_cast<uint32_t>(state.range(0)), numClasses = 10;
    const uint64_t count = uint64_t(batch) * numClasses;
    std::vector<float> p(count);
    std::vector<uint8_t> y(batch);
    // Values run from 0.001 to 0.997 and rows are not scaled to sum to 1; the host loss below
    // works element by element and does not depend on that.
    for (uint64_t e = 0; e < count; ++e)
        p[e] = static_cast<float>(1 + (e * 7919) % 997) * 1e-3f;
    for (uint32_t r = 0; r < batch; ++r)
        y[r] = static_cast<uint8_t>((r * 13) % numClasses);
    Stream stream(0);
    void *labels = nullptr, *predictions = nullptr, *loss = nullptr, *gradient = nullptr;
    cudaMalloc(&labels, batch);
    cudaMalloc(&predictions, count * sizeof(float));
    cudaMalloc(&loss, count * sizeof(float));
    cudaMalloc(&gradient, count * sizeof(float));
    cudaMemcpy(labels, y.data(), batch, cudaMemcpyHostToDevice);
    cudaMemcpy(predictions, p.data(), count * sizeof(float), cudaMemcpyHostToDevice);
    const auto vexa = [&] {
        launchElementWiseCategoricalCrossEntropyLoss_classIndexLabels<uint8_t, float, float>(
            labels, predictions, loss, gradient, numClasses, batch, true, 1, 1.0f, stream);
        stream.synchronize();
    };
    std::vector<float> rawLoss(count), hostGradient(count);
    // Writes only the rows in [firstRow, endRow), so calls on disjoint ranges can run in parallel.
    // Row 0 has label 0: p = 0.001 there gives loss 6.908 and gradient -0.999, while class 1 with
    // p = 0.941 gets loss 0 and gradient 0.941.
    const auto rowsOfLoss = [&](uint32_t firstRow, uint32_t endRow) {
        for (uint32_t r = firstRow; r < endRow; ++r)
            for (uint32_t c = 0; c < numClasses; ++c) {
                const uint64_t e = uint64_t(r) * numClasses + c;
                const bool target = c == y[r];
                rawLoss[e] = target ? -std::log(std::max(p[e], 1e-36f)) : 0.0f;
                hostGradient[e] = target ? p[e] - 1.0f : p[e];
            }
    };
    const auto plain = [&] {
        rowsOfLoss(0, batch);
        benchmark::DoNotOptimize(rawLoss.data());
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        // Rounds up to blocks of 64 rows, with min trimming a short last block: batch 256 makes 4
        // blocks and 4096 makes 64. At 256, then, at most four threads get work.
        for (uint32_t block = 0; block < (batch + 63) / 64; ++block)
            rowsOfLoss(block * 64, std::min(batch, block * 64 + 64));
        benchmark::DoNotOptimize(rawLoss.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns(
            {vexa, plain, VexaBench::OpenMpPeer{"the class-index loss's OpenMP loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    const std::string rows = std::to_string(batch);
    const double torch = VexaBench::torchSeconds(
        "p=torch.rand(" + rows + ",10)\ny=torch.randint(0,10,(" + rows + ",),dtype=torch.uint8).long()",
        "h=torch.nn.functional.one_hot(y,10).float();l=-(h*p.clamp_min(1e-36).log());g=p-h");
    VexaBench::reportVersusLoopsAndTorch(state, best, torch);
    cudaFree(gradient);
    cudaFree(loss);
    cudaFree(predictions);
    cudaFree(labels);
}

}  // namespace

// With manual time the reported duration is the library's best, not the length of the loop body,
// which also runs the peers.
BENCHMARK(classIndexCrossEntropyKernelVersusPeers)
    ->ArgName("batch")
    ->Arg(256)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(crossEntropyBatchLossVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(meanSquaredErrorVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
