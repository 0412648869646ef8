// relu(x W + b) as one epilogue GEMM of the library (a prepared plan, fp32) beside its peers in the
// same run: OpenBLAS's cblas_sgemm followed by a plain C++ bias-and-ReLU loop, and PyTorch's CPU
// relu(addmm) (Debian's python3-torch; reported as missing when it is not installed). Prints
// GFLOP/s of the product and the ratios vexa_vs_openblas_loop and vexa_vs_torch.
#include "ReluBiasGemmProblem.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <vector>

namespace {

using namespace VexaImplementation;

void reluBiasGemmVersusPeers(benchmark::State &state) {
    cudaSetDevice(0);
    Stream stream(0);
    VexaBench::ReluBiasGemmProblem problem(static_cast<int>(state.range(0)), 1024, 1024, stream);
    const int m = problem.m, n = problem.n, k = problem.k;
    const auto types = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32);
    std::unique_ptr<CublasMatrixMultiply::LtMatmulPlan> plan = CublasMatrixMultiply::buildGemmWithEpiloguePlan(
        0, m, k, k, n, k, n, n, n, false, false, types, EpilogueFusion::Relu, problem.bias, true, std::nullopt,
        uint64_t{0});
    if (plan == nullptr) {
        state.SkipWithError("no epilogue GEMM algorithm");
        return;
    }
    const float one = 1.0f;
    double vexa = 0, peer = 0, torch = -1;
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns({
            [&] {
                CublasMatrixMultiply::runGemmWithEpilogue(*plan, problem.X, problem.W, problem.bias, problem.Y, &one,
                                                          nullptr, stream, CublasScalarPointerMode::Host, std::nullopt,
                                                          true);
                stream.synchronize();
            }});
        vexa = best[0];
        peer = VexaBench::bestOverOpenBlasThreads("sgemm then bias and ReLU", [&] { problem.runOpenBlasThenLoop(); }).first;
        torch = problem.torchSeconds();
    }
    const double flop = problem.flop();
    state.counters["vexa_gflops"] = flop / vexa / 1e9;
    state.counters["openblas_loop_gflops"] = flop / peer / 1e9;
    state.counters["vexa_vs_openblas_loop"] = peer / vexa;
    if (torch > 0) {
        state.counters["torch_gflops"] = flop / torch / 1e9;
        state.counters["vexa_vs_torch"] = torch / vexa;
    } else {
        state.SetLabel("python3-torch not installed");
    }
}

BENCHMARK(reluBiasGemmVersusPeers)
    ->ArgNames({"m"})
    ->Args({1024})
    ->Args({4096})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
