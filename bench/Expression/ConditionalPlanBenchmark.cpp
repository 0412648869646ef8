// A graph-level conditional, y = p > 0 ? x * s + 1 : x - 1 over 2^20 fp32 values with a runtime
// scalar s, stamped once and run with the predicate flipping between runs. Beside it: the same two
// branches as separate plans with the branch chosen on the host (the predicate copied back and
// waited for before each run), the computation as an OpenMP loop at its fastest thread count, and PyTorch on
// the CPU (eager, the branch chosen by reading the predicate). Prints peer time / conditional-plan
// time (above 1: the conditional plan is faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr int kRunsPerTiming = 20;

void BM_ConditionalPlan(benchmark::State &state) {
    const uint64_t n = uint64_t(1) << 20;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP32, {n})), p(gpu, TensorDescriptor(DataType::FP32, {1}));
    std::vector<float> hostX(n), hostY(n);
    for (uint64_t i = 0; i < n; ++i)
        hostX[i] = float(i % 1000) * 0.001f - 0.5f;
    cudaMemcpy(const_cast<void *>(x.getMemPtr<void>()), hostX.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    // The predicate flips on the device between runs: p = -p.
    const float one = 1.0f;
    cudaMemcpy(const_cast<void *>(p.getMemPtr<void>()), &one, sizeof(float), cudaMemcpyHostToDevice);

    const Expression ex = Expression::input("x"), ep = Expression::input("p");
    const Outputs thenBranch = Expression::outputs({{"y", ex * Expression::runtimeScalar("s") + 1.0}});
    const Outputs elseBranch = Expression::outputs({{"y", ex - 1.0}});
    const FusedEquation conditional =
        FusedEquation::compile(Outputs::conditional(ep > 0.0, thenBranch, elseBranch).physicalOutputs(), 0);
    const FusedEquation flip = FusedEquation::compile(Expression::outputs({{"p", ep * -1.0}}).physicalOutputs(), 0);
    const FusedEquation thenEquation = FusedEquation::compile(thenBranch.physicalOutputs(), 0);
    const FusedEquation elseEquation = FusedEquation::compile(elseBranch.physicalOutputs(), 0);
    Stream stream(0);
    StampedExecutionPlan conditionalPlan = conditional.stamp({{"x", x}, {"p", p}}, stream);
    StampedExecutionPlan flipPlan = flip.stamp({{"p", p}}, stream, {}, {{"p", p}});
    const Tensor y = conditionalPlan.getOutputs().at("y");
    StampedExecutionPlan thenPlan = thenEquation.stamp({{"x", x}}, stream, {}, {{"y", y}});
    StampedExecutionPlan elsePlan = elseEquation.stamp({{"x", x}}, stream, {}, {{"y", y}});
    const RuntimeScalars scalars{{"s", 2.0f}};

    const auto runConditional = [&] {
        for (int run = 0; run < kRunsPerTiming; ++run) {
            conditionalPlan.run(scalars);
            flipPlan.run();
        }
        cudaStreamSynchronize(stream.getStream());
    };
    const auto chooseOnHost = [&] {
        for (int run = 0; run < kRunsPerTiming; ++run) {
            float predicate = 0.0f;
            cudaMemcpyAsync(&predicate, p.getMemPtr<void>(), sizeof(float), cudaMemcpyDeviceToHost, stream.getStream());
            cudaStreamSynchronize(stream.getStream());
            if (predicate > 0.0f)
                thenPlan.run(scalars);
            else
                elsePlan.run();
            flipPlan.run();
        }
        cudaStreamSynchronize(stream.getStream());
    };
    float hostP = 1.0f;
    const auto openMp = [&] {
        for (int run = 0; run < kRunsPerTiming; ++run) {
            const bool taken = hostP > 0.0f;
#pragma omp parallel for schedule(static)
            for (uint64_t i = 0; i < n; ++i)
                hostY[i] = taken ? hostX[i] * 2.0f + 1.0f : hostX[i] - 1.0f;
            hostP = -hostP;
        }
    };
    for (auto _ : state)
        runConditional();
    const std::vector<double> best = VexaBench::bestSecondsInTurns({runConditional, chooseOnHost, VexaBench::OpenMpPeer{"the OpenMP conditional loop", openMp}});
    const double torch = VexaBench::torchSeconds(
        "x=(torch.arange(1<<20,dtype=torch.float32)%1000)*0.001-0.5\np=torch.ones(1)\n"
        "def step(p):\n y=(x*2.0+1.0) if p.item()>0 else (x-1.0)\n return -p\n",
        "[p:=step(p) for _ in range(" + std::to_string(kRunsPerTiming) + ")]");
    const double perRun = 1.0 / kRunsPerTiming;
    state.counters["conditional_ms"] = best[0] * perRun * 1e3;
    state.counters["host_choice_ms"] = best[1] * perRun * 1e3;
    state.counters["host_choice_over_conditional"] = best[1] / best[0];
    state.counters["openmp_ms"] = best[2] * perRun * 1e3;
    state.counters["openmp_over_conditional"] = best[2] / best[0];
    state.counters["torch_ms"] = torch * perRun * 1e3;
    state.counters["torch_over_conditional"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("per run; peers: host-chosen branch plans, OpenMP loop, PyTorch CPU eager");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_ConditionalPlan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
