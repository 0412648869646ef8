// The dropout post-op forward kernel (fp32, p = 0.5) stamped on the GPU (the emulated one here)
// beside the same Philox-4x32-10 dropout as a plain C++ loop on one thread and PyTorch's CPU dropout,
// on the same element count. Prints peer time / kernel time (above 1: the kernel is faster).
#include "Support/PeerTiming.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using namespace VexaImplementation;

// Ten rounds scramble a four-word counter under a two-word key. In each round words 0 and 2 are
// multiplied, the high halves are mixed with the other two words and the key, and the low halves
// pass on unchanged. The result depends only on the arguments, so a block can be computed without
// computing the ones before it.
std::array<uint32_t, 4> philox(std::array<uint32_t, 4> c, uint32_t k0, uint32_t k1) {
    for (int round = 0; round < 10; ++round) {
        // The 64-bit operand widens the product; a 32-bit multiplication would lose the high half
        // used below.
        const uint64_t p0 = uint64_t{0xD2511F53u} * c[0];
        const uint64_t p1 = uint64_t{0xCD9E8D57u} * c[2];
        // The braced list is evaluated in full before the assignment, so c[1] and c[3] are still
        // the previous round's words.
        c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<uint32_t>(p1),
             static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<uint32_t>(p0)};
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    return c;
}

void BM_DropOutPostOpForward(benchmark::State &state) {
    const uint64_t n = uint64_t(state.range(0));
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Stream stream(0);
    const CudaKernelExpression kernel = makeDropOutPostOpKernel(DataType::FP32, 0.5f, false, false, DataType::UINT32, 0,
                                                                0, "bench", RaggedRuntimeExtentSource::HOST_EXTENT);
    Tensor x(gpu, TensorDescriptor(DataType::FP32, {n}));
    x.fill(1.0, stream);
    DropOutRuntimeState random(7, 0, "bench");
    // Seed and sequence are bound as inputs here, so the timed loop can upload them before each
    // run without stamping again.
    StampedExecutionPlan plan =
        kernel.stamp({{"projected", x}}, {}, stream, {{"seed", random.seedBinding(gpu)}, {"sequence", random.sequenceBinding(gpu)}});
    std::vector<float> hostX(n, 1.0f), hostY(n);
    // Starts far above a real run time, so the first iteration replaces it and the fastest one is
    // kept.
    double kernelSeconds = 1e30;
    for (auto _ : state) {
        kernelSeconds = std::min(kernelSeconds, VexaBench::secondsOf([&] {
            random.uploadForForward(stream);
            plan.runOn(stream);
            stream.synchronize();
        }));
    }
    const double loop = VexaBench::bestSecondsInTurns({[&] {
        // Rounds up so a partial last group is still computed: n = 10 gives 3 groups, and the
        // inner bound stops the third after elements 8 and 9.
        for (uint64_t group = 0; group < (n + 3) / 4; ++group) {
            // The group index fills the two low counter words, and key word 7 is the same number
            // given to the runtime state above.
            const auto bits = philox({uint32_t(group), uint32_t(group >> 32), 0, 0}, 7, 0);
            for (uint64_t l = 0; l < 4 && group * 4 + l < n; ++l) {
                // Adding one before scaling by 2^-32 keeps the value above zero: bits of 0 give
                // 2^-32, and the largest bits round to 1.0.
                const float unit = (float(bits[l]) + 1.0f) * 2.3283064365386963e-10f;
                // Survivors are doubled, 1 / (1 - 0.5), so the expected value is unchanged.
                // Exactly 0.5 is dropped.
                hostY[group * 4 + l] = unit > 0.5f ? hostX[group * 4 + l] * 2.0f : 0.0f;
            }
        }
        // Makes the compiler treat the writes to hostY as observed, so the loop isn't removed.
        benchmark::ClobberMemory();
    }})[0];
    const double torch = VexaBench::torchSeconds("x=torch.ones(" + std::to_string(n) + ")",
                                                 "torch.nn.functional.dropout(x,0.5,True)");
    state.counters["kernel_us"] = kernelSeconds * 1e6;
    state.counters["loop_us"] = loop * 1e6;
    state.counters["loop_over_kernel"] = loop / kernelSeconds;
    // Without a positive PyTorch time both counters are left out, and the label says why.
    if (torch > 0) {
        state.counters["torch_us"] = torch * 1e6;
        state.counters["torch_over_kernel"] = torch / kernelSeconds;
    }
    state.SetLabel(torch > 0 ? "peers: one-thread C++ Philox loop, PyTorch CPU dropout"
                             : "peers: one-thread C++ Philox loop (PyTorch not found)");
}
BENCHMARK(BM_DropOutPostOpForward)->Arg(1 << 22)->Iterations(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
