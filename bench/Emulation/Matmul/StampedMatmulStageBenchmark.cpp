// relu(x W + b) written as an expression, stamped into a plan (its GEMM found by the pattern
// rewriting and run as one epilogue GEMM) and run, beside its peers in the same run: the same
// epilogue GEMM called directly (what the plan adds is its own overhead), OpenBLAS's cblas_sgemm
// followed by a plain C++ bias-and-ReLU loop, and PyTorch's CPU relu(addmm). Prints GFLOP/s and the
// ratios plan_vs_direct, plan_vs_openblas_loop and plan_vs_torch.
#include "ReluBiasGemmProblem.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <optional>
#include <vector>

namespace {

using namespace VexaImplementation;

void stampedReluBiasGemmVersusPeers(benchmark::State &state) {
    cudaSetDevice(0);
    Stream stream(0);
    VexaBench::ReluBiasGemmProblem problem(static_cast<int>(state.range(0)), 1024, 1024, stream);
    const int m = problem.m, n = problem.n, k = problem.k;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor &X = problem.X, &W = problem.W, &bias = problem.bias, &Y = problem.Y;

    const Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", (Expression::matmul(x, w) + b).relu()}}).physicalOutputs(), 0);
    StampedExecutionPlan plan = equation.stamp({{"x", X}, {"w", W}, {"b", bias}}, stream);
    if (plan.getStages().size() != 1 || plan.getStages()[0].kind != StampedExecutionStageKind::Matmul) {
        state.SkipWithError("relu(x W + b) was not stamped as one matmul stage");
        return;
    }

    const auto types = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32);
    // Built as the stage builds it (the default workspace budget), so the two differ only by the plan.
    std::unique_ptr<CublasMatrixMultiply::LtMatmulPlan> direct = CublasMatrixMultiply::buildGemmWithEpiloguePlan(
        0, m, k, k, n, k, n, n, n, false, false, types, EpilogueFusion::Relu, bias, true, std::nullopt, std::nullopt);
    if (direct == nullptr) {
        state.SkipWithError("no epilogue GEMM algorithm");
        return;
    }
    std::optional<Tensor> workspace;
    if (const uint64_t bytes = direct->algorithm.workspace_size_in_bytes; bytes > 0)
        workspace = Tensor(gpu, TensorDescriptor(DataType::UINT8, {bytes}));
    const float one = 1.0f;
    double stamped = 0, byHand = 0, peer = 0, torch = -1;
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns({
            [&] {
                plan.run();
                stream.synchronize();
            },
            [&] {
                CublasMatrixMultiply::runGemmWithEpilogue(*direct, X, W, bias, Y, &one, nullptr, stream,
                                                          CublasScalarPointerMode::Host, workspace, true);
                stream.synchronize();
            }});
        stamped = best[0];
        byHand = best[1];
        peer = VexaBench::bestOverOpenBlasThreads("sgemm then bias and ReLU", [&] { problem.runOpenBlasThenLoop(); }).first;
        torch = problem.torchSeconds();
    }
    const double flop = problem.flop();
    state.counters["plan_gflops"] = flop / stamped / 1e9;
    state.counters["direct_gflops"] = flop / byHand / 1e9;
    state.counters["openblas_loop_gflops"] = flop / peer / 1e9;
    state.counters["plan_vs_direct"] = byHand / stamped;
    state.counters["plan_vs_openblas_loop"] = peer / stamped;
    if (torch > 0) {
        state.counters["torch_gflops"] = flop / torch / 1e9;
        state.counters["plan_vs_torch"] = torch / stamped;
    } else {
        state.SetLabel("python3-torch not installed");
    }
}

BENCHMARK(stampedReluBiasGemmVersusPeers)
    ->ArgNames({"m"})
    ->Args({256})
    ->Args({1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
