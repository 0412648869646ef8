// relu(x W + b) written as an expression, stamped into a plan (its GEMM found by the pattern
// rewriting and run as one epilogue GEMM) and run, beside its peers in the same run: the same
// epilogue GEMM called directly (what the plan adds is its own overhead), OpenBLAS's cblas_sgemm
// followed by a plain C++ bias-and-ReLU loop, and PyTorch's CPU relu(addmm). Prints GFLOP/s and the
// ratios plan_vs_direct, plan_vs_openblas_loop and plan_vs_torch.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <benchmark/benchmark.h>

#include <cblas.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;

void stampedReluBiasGemmVersusPeers(benchmark::State &state) {
    const int m = static_cast<int>(state.range(0)), n = 1024, k = 1024;
    cudaSetDevice(0);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor X(gpu, TensorDescriptor(DataType::FP32, {uint64_t(m), uint64_t(k)}));
    Tensor W(gpu, TensorDescriptor(DataType::FP32, {uint64_t(k), uint64_t(n)}));
    Tensor bias(gpu, TensorDescriptor(DataType::FP32, {uint64_t(n)}));
    Tensor Y(gpu, TensorDescriptor(DataType::FP32, {uint64_t(m), uint64_t(n)}));
    X.fillRandom(-1.0, 1.0, stream);
    W.fillRandom(-1.0, 1.0, stream);
    bias.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    std::vector<float> hostX(size_t(m) * k), hostW(size_t(k) * n), hostB(n), hostY(size_t(m) * n);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (std::vector<float> *v : {&hostX, &hostW, &hostB})
        for (float &x : *v) x = distribution(random);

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
            },
            [&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, hostX.data(), k, hostW.data(),
                            n, 0.0f, hostY.data(), n);
                for (int i = 0; i < m; ++i)
                    for (int j = 0; j < n; ++j) hostY[size_t(i) * n + j] = std::max(hostY[size_t(i) * n + j] + hostB[j], 0.0f);
            }});
        stamped = best[0];
        byHand = best[1];
        peer = best[2];
        torch = VexaBench::torchSeconds("m,n,k=" + std::to_string(m) + "," + std::to_string(n) + "," +
                                            std::to_string(k) +
                                            "\nx=torch.randn(m,k);w=torch.randn(k,n);b=torch.randn(n)",
                                        "torch.relu(torch.addmm(b,x,w))");
    }
    const double flop = 2.0 * m * n * k;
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
