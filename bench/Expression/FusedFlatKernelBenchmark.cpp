// A flat fused element-wise stage, y = x * a + b over fp32 (a a runtime scalar), compiled by the
// equation compiler and launched by the equation runner on the GPU (the emulated one here), beside
// the same loop in plain C++ on one thread and as an OpenMP loop on every processor, on the same
// data. Prints both ratios: peer time / fused time (1 means as fast as the peer, above 1 faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationRunner.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;
using Clock = std::chrono::steady_clock;

PhysicalExecutionStage multiplyAddStage() {
    PhysicalExecutionStage stage;
    PhysicalExpression &expr = stage.expr;
    const auto input = [&](const char *name, NamedInput::Kind kind) {
        ExprNode node;
        node.op = kind == NamedInput::Kind::TENSOR ? ExprOp::IN : ExprOp::RIN;
        node.input_slot = expr.getOrCreateInputSlot(name, kind);
        node.input_tensor_dtype = DataType::FP32;
        node.output_dtype = DataType::FP32;
        expr.nodes.push_back(node);
        stage.inputValueIds.push_back(node.input_slot);
        return static_cast<uint32_t>(expr.nodes.size() - 1);
    };
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode node;
        node.op = code;
        node.lhs = lhs;
        node.rhs = rhs;
        node.output_dtype = DataType::FP32;
        node.compute_dtype = DataType::FP32;
        expr.nodes.push_back(node);
        return static_cast<uint32_t>(expr.nodes.size() - 1);
    };
    const uint32_t x = input("x", NamedInput::Kind::TENSOR);
    const uint32_t a = input("a", NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t b = input("b", NamedInput::Kind::TENSOR);
    const uint32_t y = op(ExprOp::ADD, op(ExprOp::MUL, x, a), b);
    expr.output_node = y;
    stage.kind = 0;
    stage.outputs.push_back({"y", y, 3, 0});
    return stage;
}

double meanSeconds(const std::function<void()> &work, int runs) {
    work();  // warm-up: threads and pages
    const Clock::time_point start = Clock::now();
    for (int run = 0; run < runs; ++run) {
        work();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

void BM_FusedMultiplyAdd(benchmark::State &state) {
    const uint64_t n = uint64_t(state.range(0));
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP32, {n})), b(gpu, TensorDescriptor(DataType::FP32, {n}));
    const Tensor y(gpu, TensorDescriptor(DataType::FP32, {n}));
    std::vector<float> hostX(n, 1.0f), hostB(n, 2.0f), hostY(n);
    cudaMemcpy(const_cast<void *>(x.getMemPtr<void>()), hostX.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(const_cast<void *>(b.getMemPtr<void>()), hostB.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaDeviceProp properties{};
    cudaGetDeviceProperties(&properties, 0);
    EquationSignature signature;
    signature.inputCount = 3;
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    signature.deviceNum = 0;
    const std::shared_ptr<CompiledEquation> compiled =
        EquationCompiler::compileFusedStage(multiplyAddStage(), signature, n <= 0xFFFFFFFFULL);
    Stream stream(0);
    const float a = 3.0f;
    EquationRunner::run(compiled, {x, a, b}, {y}, stream);
    cudaStreamSynchronize(stream.getStream());

    double fusedSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        EquationRunner::run(compiled, {x, a, b}, {y}, stream);
        cudaStreamSynchronize(stream.getStream());
        fusedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double fused = fusedSeconds / double(state.iterations());
    const int runs = int(std::clamp<double>(double(state.iterations()), 3, 100));
    const double single = meanSeconds(
        [&] {
            for (uint64_t i = 0; i < n; ++i)
                hostY[i] = hostX[i] * a + hostB[i];
        },
        runs);
    const double openMp = meanSeconds(
        [&] {
#pragma omp parallel for schedule(static)
            for (uint64_t i = 0; i < n; ++i)
                hostY[i] = hostX[i] * a + hostB[i];
        },
        runs);
    state.counters["fused_us"] = fused * 1e6;
    state.counters["loop_us"] = single * 1e6;
    state.counters["openmp_us"] = openMp * 1e6;
    state.counters["loop_over_fused"] = single / fused;
    state.counters["openmp_over_fused"] = openMp / fused;
    state.counters["elements_per_thread"] = compiled->flatElementsPerThread;
    state.SetLabel("peers: one-thread C++ loop, OpenMP loop on every processor");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_FusedMultiplyAdd)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
