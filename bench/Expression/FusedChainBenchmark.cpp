// A chain of five element-wise operations, y = sigmoid((x * 1.5 + b) * x) - 0.25 over 2^24 fp32
// values, written with the expression builders, compiled and stamped once and then run repeatedly
// on the GPU (the emulated one here), beside the same chain as an OpenMP loop at its fastest thread count and
// in PyTorch on the CPU (eager: one call per operation). Prints peer time / stamped-plan time (above
// 1: the plan is faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <vector>

namespace {

using namespace VexaImplementation;

void BM_StampedFiveOperationChain(benchmark::State &state) {
    const uint64_t n = uint64_t(1) << 24;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP32, {n})), b(gpu, TensorDescriptor(DataType::FP32, {n}));
    std::vector<float> hostX(n), hostB(n), hostY(n);
    for (uint64_t i = 0; i < n; ++i) {
        hostX[i] = float(i % 1000) * 0.001f - 0.5f;
        hostB[i] = float(i % 7) * 0.1f;
    }
    cudaMemcpy(const_cast<void *>(x.getMemPtr<void>()), hostX.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(const_cast<void *>(b.getMemPtr<void>()), hostB.data(), n * sizeof(float), cudaMemcpyHostToDevice);

    const Expression ex = Expression::input("x"), eb = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", ((ex * 1.5 + eb) * ex).sigmoid() - 0.25}}).physicalOutputs(), 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", x}, {"b", b}}, stream);
    const auto runPlan = [&] {
        plan.run();
        cudaStreamSynchronize(stream.getStream());
    };
    const auto openMp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t i = 0; i < n; ++i)
            hostY[i] = 1.0f / (1.0f + std::exp(-((hostX[i] * 1.5f + hostB[i]) * hostX[i]))) - 0.25f;
    };
    for (auto _ : state)
        runPlan();
    const std::vector<double> best = VexaBench::bestSecondsInTurns({runPlan, VexaBench::OpenMpPeer{"the OpenMP fused chain", openMp}});
    const double torch = VexaBench::torchSeconds(
        "x=(torch.arange(1<<24,dtype=torch.float32)%1000)*0.001-0.5\nb=(torch.arange(1<<24)%7).float()*0.1",
        "y=torch.sigmoid((x*1.5+b)*x)-0.25");
    state.counters["plan_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["openmp_over_plan"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["torch_over_plan"] = torch > 0 ? torch / best[0] : -1;
    state.counters["stages"] = double(plan.getStages().size());
    state.SetLabel("peers: OpenMP loop at its fastest thread count, PyTorch CPU eager");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_StampedFiveOperationChain)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
