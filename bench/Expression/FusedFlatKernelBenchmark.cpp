// A flat fused element-wise stage, y = x * a + b over fp32 (a a runtime scalar), compiled by the
// equation compiler and launched by the equation runner on the GPU (the emulated one here), beside
// the same loop in plain C++ on one thread and as an OpenMP loop at its fastest thread count, on the same
// data. Prints both ratios: peer time / fused time (1 means as fast as the peer, above 1 faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "HandBuiltStage.h"
#include "Support/PeerTiming.h"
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
    VexaBench::HandBuiltStage built(DataType::FP32);
    const uint32_t x = built.input("x");
    const uint32_t a = built.input("a", NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t b = built.input("b");
    const uint32_t y = built.op(ExprOp::ADD, built.op(ExprOp::MUL, x, a), b);
    built.stage.expr.output_node = y;
    built.stage.kind = 0;
    built.stage.outputs.push_back({"y", y, 3, 0});
    return built.stage;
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
    const double single = VexaBench::meanSeconds(
        [&] {
            for (uint64_t i = 0; i < n; ++i)
                hostY[i] = hostX[i] * a + hostB[i];
        },
        runs);
    const double openMp = VexaBench::meanSeconds(
        VexaBench::OpenMpPeer{"the OpenMP flat kernel", [&] {
#pragma omp parallel for schedule(static)
            for (uint64_t i = 0; i < n; ++i)
                hostY[i] = hostX[i] * a + hostB[i];
        }},
        runs);
    VexaBench::reportFusedVersusLoops(state, fused, single, openMp);
    state.counters["elements_per_thread"] = compiled->flatElementsPerThread;
    state.SetLabel("peers: one-thread C++ loop, OpenMP loop at its fastest thread count");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_FusedMultiplyAdd)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
