// A broadcast stage stored transposed, y = x * w + x over fp16 x [B, R, C] and a broadcast row
// w [C], written as [B, C, R]: compiled by the equation compiler as the tiled-transpose
// specialised-broadcast kernel (half2 pairs, two scalars per tile word) and launched by the
// equation runner on the GPU (the emulated one here), beside the same transposing loop in plain
// C++ on one thread and as an OpenMP loop at its fastest thread count, over fp32 copies of the data. Prints
// both ratios: peer time / fused time (1 means as fast as the peer, above 1 faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "HandBuiltStage.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;
using Clock = std::chrono::steady_clock;

PhysicalExecutionStage transposedMultiplyAddStage() {
    VexaBench::HandBuiltStage built(DataType::FP16);
    const uint32_t x = built.input("x");
    const uint32_t w = built.input("w");
    const uint32_t y = built.op(ExprOp::ADD, built.op(ExprOp::MUL, x, w), x);
    built.stage.expr.output_node = y;
    built.stage.kind = 0;
    built.stage.outputs.push_back({"y", y, 3, 1});
    return built.stage;
}

void BM_TransposedBroadcastStore(benchmark::State &state) {
    const uint64_t B = 4, R = uint64_t(state.range(0)), C = uint64_t(state.range(1));
    const uint64_t n = B * R * C;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP16, {B, R, C})), w(gpu, TensorDescriptor(DataType::FP16, {C}));
    const Tensor y(gpu, TensorDescriptor(DataType::FP16, {B, C, R}));
    const std::vector<uint16_t> oneBits(n, 0x3C00);  // fp16 1.0
    cudaMemcpy(const_cast<void *>(x.getMemPtr<void>()), oneBits.data(), n * 2, cudaMemcpyHostToDevice);
    cudaMemcpy(const_cast<void *>(w.getMemPtr<void>()), oneBits.data(), C * 2, cudaMemcpyHostToDevice);
    cudaDeviceProp properties{};
    cudaGetDeviceProperties(&properties, 0);
    EquationSignature signature;
    signature.inputCount = 2;
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    signature.deviceNum = 0;
    const PhysicalExecutionStage planned = transposedMultiplyAddStage();
    const CompiledExecutionStage stage(planned.expr, nullptr, planned.inputValueIds, planned.outputs, {},
                                       planned.nodeMultiplicities);
    const std::vector<RuntimeInput> inputs = {x, w};
    const std::shared_ptr<CompiledEquation> compiled = EquationCompiler::compileSpecializedBroadcastStage(
        stage, signature, buildResolvedBroadcastGroups(stage, inputs));
    Stream stream(0);
    EquationRunner::run(compiled, inputs, {y}, stream);
    cudaStreamSynchronize(stream.getStream());

    double fusedSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        EquationRunner::run(compiled, inputs, {y}, stream);
        cudaStreamSynchronize(stream.getStream());
        fusedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double fused = fusedSeconds / double(state.iterations());
    std::vector<float> hostX(n, 1.0f), hostW(C, 1.0f), hostY(n);
    const auto transposed = [&](uint64_t b) {
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t c = 0; c < C; ++c) {
                const float v = hostX[(b * R + r) * C + c];
                hostY[(b * C + c) * R + r] = v * hostW[c] + v;
            }
    };
    const int runs = int(std::clamp<double>(double(state.iterations()), 3, 50));
    const double single = VexaBench::meanSeconds(
        [&] {
            for (uint64_t b = 0; b < B; ++b)
                transposed(b);
        },
        runs);
    const double openMp = VexaBench::meanSeconds(
        VexaBench::OpenMpPeer{"the OpenMP transposed broadcast", [&] {
#pragma omp parallel for schedule(static) collapse(2)
            for (uint64_t b = 0; b < B; ++b)
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const float v = hostX[(b * R + r) * C + c];
                        hostY[(b * C + c) * R + r] = v * hostW[c] + v;
                    }
        }},
        runs);
    VexaBench::reportFusedVersusLoops(state, fused, single, openMp);
    state.counters["pack_scalars"] = compiled->tiledTransposePackScalars;
    state.SetLabel("peers: one-thread C++ loop, OpenMP loop at its fastest thread count (fp32 copies)");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_TransposedBroadcastStore)
    ->Args({1024, 1024})
    ->Args({511, 2049})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
