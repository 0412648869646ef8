// Ragged categorical accuracy's per-batch work (the metric expression's statistics step and its
// fused ratio) over 2^18 live tokens x 128 fp32 classes with class-index labels, beside its peers
// in one run: an OpenMP arg-max-compare-count loop at its fastest thread count, and PyTorch's masked
// argmax-compare-mean on the CPU (-1 when it is not installed). Each ratio is the peer's time over
// the library's: above 1 the library is faster. The token count is a quarter of the 2^20 a GPU run
// would use, so that the emulated device, its host copy and the peer fit a shared machine.
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/PeerTiming.h"

#include <cuda_runtime_api.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t tokens = uint64_t{1} << 18, classesRaggedCategoricalAccuracyBenchmark = 128,
                   rowsRaggedCategoricalAccuracyBenchmark = 256;

void raggedCategoricalAccuracyVersusPeers(benchmark::State &state) {
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor predictions(gpu, TensorDescriptor(DataType::FP32, {tokens, classesRaggedCategoricalAccuracyBenchmark}));
    Tensor labels(gpu, TensorDescriptor(DataType::INT32, {tokens, 1}));
    Tensor carrier(gpu, TensorDescriptor(DataType::UINT64, {rowsRaggedCategoricalAccuracyBenchmark + 1}));
    std::vector<uint64_t> offsets(rowsRaggedCategoricalAccuracyBenchmark + 1);
    for (uint64_t r = 0; r <= rowsRaggedCategoricalAccuracyBenchmark; ++r)
        offsets[r] = r * (tokens / rowsRaggedCategoricalAccuracyBenchmark);
    RowPartitionRuntime::publishHostState(
        carrier, RowPartitionDescriptor(rowsRaggedCategoricalAccuracyBenchmark, tokens, 0, DataType::UINT64), 1,
        offsets);

    std::vector<float> hostPredictions(tokens * classesRaggedCategoricalAccuracyBenchmark);
    std::vector<int32_t> hostLabels(tokens);
    for (uint64_t i = 0; i < hostPredictions.size(); ++i) hostPredictions[i] = static_cast<float>((i * 7919) % 10007);
    for (uint64_t t = 0; t < tokens; ++t)
        hostLabels[t] = static_cast<int32_t>((t * 31) % classesRaggedCategoricalAccuracyBenchmark);
    cudaMemcpy(predictions.getMemPtr<void>(), hostPredictions.data(), hostPredictions.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(labels.getMemPtr<void>(), hostLabels.data(), hostLabels.size() * 4, cudaMemcpyHostToDevice);

    auto runtimeState = std::make_shared<RaggedAccuracyDetail::RuntimeState>();
    runtimeState->activeExampleCount = rowsRaggedCategoricalAccuracyBenchmark;
    Stream stream(0);
    DynamicExpressionBuild build =
        RaggedAccuracyDetail::makeExpression(
            RaggedAccuracyDetail::Kind::CATEGORICAL, rowsRaggedCategoricalAccuracyBenchmark, tokens,
            classesRaggedCategoricalAccuracyBenchmark, RaggedCategoricalLabelFormat::CLASS_INDEX, runtimeState)
            .build({{"predictions", predictions}, {"labels", labels}, {"partition_carrier", carrier}}, {}, stream);
    StampedExecutionPlan plan = build.stamp(stream);

    const auto vexa = [&] {
        build.preForwardHook(stream);
        plan.runOn(stream, RuntimeScalars{});
        stream.synchronize();
    };
    const auto openmp = [&] {
        uint64_t correct = 0;
#pragma omp parallel for schedule(static) reduction(+ : correct)
        for (uint64_t t = 0; t < tokens; ++t) {
            const float *row = hostPredictions.data() + t * classesRaggedCategoricalAccuracyBenchmark;
            uint64_t best = 0;
            for (uint64_t c = 1; c < classesRaggedCategoricalAccuracyBenchmark; ++c)
                if (row[c] > row[best]) best = c;
            correct += static_cast<int32_t>(best) == hostLabels[t];
        }
        benchmark::DoNotOptimize(static_cast<float>(correct) / tokens);
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP ragged categorical accuracy", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "p=torch.randn(262144,128)\nl=torch.randint(0,128,(262144,))\nm=torch.ones(262144,dtype=torch.bool)",
        "(p.argmax(1).eq(l)&m).sum()/m.sum()");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("ragged categorical accuracy, fp32 [2^18, 128] live tokens, class-index labels; peers: OpenMP loop, PyTorch CPU");
}

}  // namespace

BENCHMARK(raggedCategoricalAccuracyVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
