// Shared checks of the device's own math functions (DeviceExponential.h, DeviceHyperbolicTangent.h):
// a kernel on the thread loop and a plain vectorised loop must give the scalar function's bits.
#pragma once

#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace KernelTest {

/// Counts the inputs whose result `got` differs in any bit from `expected`, reporting the first few.
template <typename Expected>
unsigned expectSameBits(const char *name, const char *where, const std::vector<float> &inputs,
                        const std::vector<float> &got, Expected expected) {
    unsigned differing = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const float want = expected(inputs[i]);
        if (std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(want)) continue;
        if (++differing <= 5)
            ADD_FAILURE() << name << "(" << std::hexfloat << inputs[i] << ") " << where << " " << got[i] << ", alone "
                          << want;
    }
    EXPECT_EQ(differing, 0u) << name;
    return differing;
}

// One thread per input, on the thread loop. `Spelling` names a device function (`device`) and the
// scalar function it stands for (`scalar`).
template <typename Spelling>
__global__ void deviceMathKernel(const float *x, float *y, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = Spelling::device(x[i]);
}

/// The kernel of `Spelling` over `inputs` in `blocks` blocks of `threads`: full chunks of threads run
/// vectorised, the rest scalar, and every result must have the scalar function's bits.
template <typename Spelling>
void expectThreadLoopGivesTheScalarBits(const std::vector<float> &inputs, unsigned blocks, unsigned threads) {
    const unsigned n = static_cast<unsigned>(inputs.size());
    GuardedBuffer<float> x(inputs), y(n);
    vexaLaunch(deviceMathKernel<Spelling>, dim3(blocks), dim3(threads), 0, nullptr, x.data(), y.data(), n);
    synchronize();
    expectSameBits(Spelling::name, "on the device", inputs, y.download(), Spelling::scalar);
    EXPECT_TRUE(y.guardsIntact()) << Spelling::name;
}

/// `n` inputs: seven in eight uniform in [-2^31 scale, 2^31 scale), every eighth a random bit pattern
/// (NaN and infinities among them).
inline std::vector<float> mixedInputs(unsigned n, float scale) {
    std::vector<float> inputs(n);
    uint32_t state = 0x9e3779b9u;
    for (unsigned i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        inputs[i] = i % 8 == 0 ? std::bit_cast<float>(state) : static_cast<float>(int32_t(state)) * scale;
    }
    return inputs;
}

}  // namespace KernelTest
