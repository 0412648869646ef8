// Row-major GEMMs through the library and the emulated cuBLASLt (fp32 and bf16 storage, fp32
// compute) beside their peers in the same run: OpenBLAS's cblas_sgemm on host fp32 buffers, and
// PyTorch's CPU matmul (Debian's python3-torch under /usr/bin/python3, timed in a child process),
// each peer at its fastest thread count; PyTorch is reported as missing when
// it is not installed: scripts/bench-matmul-peers installs it). Each benchmark prints GFLOP/s of
// every path and the ratios vexa_vs_openblas and vexa_vs_torch; the bf16 runs also print
// bf16_vs_fp32, the bf16 GEMM's speed over the fp32 GEMM's of the same shape.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Support/PeerTiming.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <benchmark/benchmark.h>

#include <cblas.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaBench::bestSecondsInTurns;

/// PyTorch's best time for an m x k times k x n matmul of `dtype` ("float32" or "bfloat16"), or a
/// negative value when python3-torch is not installed.
double torchSeconds(int m, int n, int k, const char *dtype) {
    return VexaBench::torchSeconds("m,n,k=" + std::to_string(m) + "," + std::to_string(n) + "," + std::to_string(k) +
                                       "\na=torch.randn(m,k).to(torch." + dtype + ");b=torch.randn(k,n).to(torch." +
                                       dtype + ")",
                                   "torch.matmul(a,b)");
}

/// fp32 GEMM times of the library by shape, so the bf16 runs can compare with them.
std::map<std::pair<int, int>, double> &fp32VexaSeconds() {
    static std::map<std::pair<int, int>, double> times;
    return times;
}

void gemmVersusPeers(benchmark::State &state) {
    const bool bf16 = state.range(0) == 1;
    const int m = static_cast<int>(state.range(1)), n = 1024, k = 1024;
    const DataType type = bf16 ? DataType::BF16 : DataType::FP32;
    cudaSetDevice(0);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor A(gpu, TensorDescriptor(type, {uint64_t(m), uint64_t(k)}));
    Tensor B(gpu, TensorDescriptor(type, {uint64_t(k), uint64_t(n)}));
    Tensor C(gpu, TensorDescriptor(type, {uint64_t(m), uint64_t(n)}));
    A.fillRandom(-1.0, 1.0, stream);
    B.fillRandom(-1.0, 1.0, stream);
    C.fillZero(stream);
    stream.synchronize();
    std::vector<float> hostA(size_t(m) * k), hostB(size_t(k) * n), hostC(size_t(m) * n);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (float &v : hostA) v = distribution(random);
    for (float &v : hostB) v = distribution(random);
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();

    double vexa = 0, openblas = 0, torch = -1;
    for (auto _ : state) {
        const std::vector<double> best = bestSecondsInTurns({
            [&] {
                matmul.multiplyUsingHeuristicKernelChoice(A, B, C, m, k, k, n, false, false, false, false, type, stream);
                stream.synchronize();
            }});
        vexa = best[0];
        openblas = VexaBench::bestOverOpenBlasThreads("sgemm", [&] {
                       cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, hostA.data(), k,
                                   hostB.data(), n, 0.0f, hostC.data(), n);
                   }).first;
        torch = torchSeconds(m, n, k, bf16 ? "bfloat16" : "float32");
    }
    const double flop = 2.0 * m * n * k;
    state.counters["vexa_gflops"] = flop / vexa / 1e9;
    state.counters["openblas_sgemm_gflops"] = flop / openblas / 1e9;
    state.counters["vexa_vs_openblas_sgemm"] = openblas / vexa;
    if (torch > 0) {
        state.counters["torch_gflops"] = flop / torch / 1e9;
        state.counters["vexa_vs_torch"] = torch / vexa;
    } else {
        state.SetLabel("python3-torch not installed");
    }
    if (!bf16) fp32VexaSeconds()[{m, n}] = vexa;
    if (bf16 && fp32VexaSeconds().count({m, n})) state.counters["bf16_vs_fp32"] = fp32VexaSeconds()[{m, n}] / vexa;
}

// fp32 first, so the bf16 runs of the same shape can report bf16_vs_fp32.
BENCHMARK(gemmVersusPeers)
    ->ArgNames({"bf16", "m"})
    ->Args({0, 1024})
    ->Args({0, 4096})
    ->Args({1, 1024})
    ->Args({1, 4096})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
