// Categorical accuracy over [8192, 1000] fp32 predictions with class-index labels (the metric's
// stamped plan for one batch) beside its peers in one run: an OpenMP arg-max-compare-count loop at
// its fastest thread count, and PyTorch's argmax-compare-mean on the CPU (Debian's python3-torch under
// /usr/bin/python3, its fastest thread count; -1 when it is not installed). Each ratio is the peer's time over
// the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include "Support/PeerTiming.h"

#include <cuda_runtime_api.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace VexaImplementation;

// Wires the metric between two inputs and an output and compiles that chain, which gives the
// metric its tensors and stream; the chain is not run forward afterwards. Host data is copied into
// the metric's own input tensors, and computeMetric is called on them directly, followed by a
// synchronize that keeps device work inside the timing. The OpenMP loop reads the same host
// arrays, so both contenders count over equal values, while PyTorch draws its own.
constexpr uint64_t rows = 8192, classes = 1000;

void categoricalAccuracyVersusPeers(benchmark::State &state) {
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    NetworkInput predictionsInput(gpu, DataType::FP32, std::vector<uint64_t>{rows, classes});
    NetworkInput labelsInput(gpu, DataType::INT32, std::vector<uint64_t>{rows, 1});
    CategoricalAccuracy accuracy(CategoricalAccuracyDetail::makeExpression());
    NetworkOutput output(TensorPlacement(TensorPlacement::MemDevices::CPU, 0));
    predictionsInput.connectToNextLayer(&accuracy, 0, Metric::predictionsConnectionType);
    labelsInput.connectToNextLayer(&accuracy, 0, Metric::labelsConnectionType);
    accuracy.connectToNextLayer(&output);
    // Compiles from the inputs towards the output, and must come before the metric's tensors and
    // stream are fetched below. The casts give the braced list a single element type.
    for (Layer *layer : {(Layer *)&predictionsInput, (Layer *)&labelsInput, (Layer *)&accuracy, (Layer *)&output})
        layer->compile();

    std::vector<float> predictions(rows * classes);
    std::vector<int32_t> labels(rows);
    // The 1000 scores of a row are all different, because 10007 is prime and larger than the row
    // is long, so the arg max never hangs on how a tie is broken. Each score is a whole number
    // below 10007 and exact in fp32.
    for (uint64_t i = 0; i < predictions.size(); ++i) predictions[i] = static_cast<float>((i * 7919) % 10007);
    for (uint64_t r = 0; r < rows; ++r) labels[r] = static_cast<int32_t>((r * 31) % classes);
    Tensor predictionsTensor = accuracy.getFeatureInput().value();
    Tensor labelsTensor = accuracy.getLabelsInput().value();
    cudaMemcpy(predictionsTensor.getMemPtr<void>(), predictions.data(), predictions.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(labelsTensor.getMemPtr<void>(), labels.data(), labels.size() * 4, cudaMemcpyHostToDevice);
    Stream stream = accuracy.getStream();

    // Labels come before predictions in this call; both are plain Tensor arguments, so the
    // compiler would not notice a swap.
    const auto vexa = [&] {
        accuracy.computeMetric(labelsTensor, predictionsTensor, accuracy.getFeatureOutput().value(), stream, rows);
        stream.synchronize();
    };
    const auto openmp = [&] {
        uint64_t correct = 0;
#pragma omp parallel for schedule(static) reduction(+ : correct)
        for (uint64_t r = 0; r < rows; ++r) {
            const float *row = predictions.data() + r * classes;
            uint64_t best = 0;
            // Strictly greater keeps the lowest class on a tie; class 0 is the starting candidate,
            // so the scan begins at 1.
            for (uint64_t c = 1; c < classes; ++c)
                if (row[c] > row[best]) best = c;
            correct += static_cast<int32_t>(best) == labels[r];
        }
        // The cast comes before the division, as an integer quotient would be 0 unless every row
        // matched.
        benchmark::DoNotOptimize(static_cast<float>(correct) / rows);
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP categorical accuracy", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds("p=torch.randn(8192,1000)\nl=torch.randint(0,1000,(8192,))",
                                                 "(p.argmax(1)==l).float().mean()");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("categorical accuracy, fp32 [8192, 1000], class-index labels; peers: OpenMP loop, PyTorch CPU");
}

}  // namespace

BENCHMARK(categoricalAccuracyVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
