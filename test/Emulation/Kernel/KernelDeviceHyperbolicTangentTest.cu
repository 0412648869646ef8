// The device's own tanhf (DeviceHyperbolicTangent.h): the host's tanhf bit for bit around every
// boundary of its algorithm and the special values, over a sweep of every float range, and the same
// bits from a vectorised loop and from both device spellings in a kernel as from the scalar function.
// (bench/Emulation's BM_DeviceTanhOnEveryFloat compares all 2^32 inputs.)
#include "DeviceMathTestSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using VexaEmulation::Device::hyperbolicTangent;

// In device code tanhf names the device's function; the parenthesised name is the host library's.
float hostTanh(float x) { return (tanhf)(x); }

// Out of line, so that the host's loops call the scalar form.
__attribute__((noinline)) float scalarTanh(float x) { return hyperbolicTangent(x); }

/// Counts the inputs of `bitPatterns` whose scalar result differs from the host's in any bit.
template <typename Patterns>
void expectTheHostsBits(const char *what, const Patterns &bitPatterns) {
    uint64_t differing = 0, checked = 0;
    bitPatterns([&](uint32_t bits) {
        const float x = std::bit_cast<float>(bits), expected = hostTanh(x), got = scalarTanh(x);
        ++checked;
        if (std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(expected)) return;
        if (++differing <= 5)
            ADD_FAILURE() << what << ": tanhf(" << std::hexfloat << x << " = 0x" << std::hex << bits << ") is " << got
                          << ", the host's " << expected;
    });
    EXPECT_EQ(differing, 0u) << what << ": " << differing << " of " << checked << " inputs differ from the host's tanhf";
}

TEST(KernelDeviceHyperbolicTangentTest, GivesTheHostsBitsAroundEveryBoundaryAndOnSpecialValues) {
    const float leastSubnormal = std::bit_cast<float>(1u), leastNormal = std::numeric_limits<float>::min();
    // Where the algorithm changes branch, with 64 neighbours on either side and both signs: tanh's own
    // thresholds, and the |x| at which its expm1 argument 2|x| crosses one of expm1's (returned
    // unchanged below 2^-25; k = +-1 from ln 2 / 2; general k from 3 ln 2 / 2; k's reconstructions
    // change at k = 23 and k = 57, from 2|x| = 22.5 ln 2 and 56.5 ln 2 on).
    const float ln2 = 0x1.62e43p-1f;
    const float boundaries[] = {0.0f,    leastSubnormal,  leastNormal,     0x1p-55f, 0x1p-26f,
                                ln2 / 4, 3 * ln2 / 4,     1.0f,            22.5f * ln2 / 2,
                                56.5f * ln2 / 2,          22.0f,           std::numeric_limits<float>::max()};
    constexpr int32_t neighbours = 64;
    expectTheHostsBits("near the boundaries", [&](auto check) {
        for (const float boundary : boundaries)
            for (const uint32_t sign : {0u, 0x80000000u})
                for (int32_t step = -neighbours; step <= neighbours; ++step) {
                    const int64_t bits = int64_t(std::bit_cast<uint32_t>(boundary)) + step;
                    if (bits >= 0 && bits <= 0x7f7fffff) check(uint32_t(bits) | sign);
                }
    });
    // Infinities and NaNs: quiet and signalling, both signs, with payloads.
    expectTheHostsBits("infinities and NaNs", [](auto check) {
        for (const uint32_t bits : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u,
                                    0x7fa5a5a5u, 0xffe12345u, 0x7fffffffu, 0xffffffffu})
            check(bits);
    });
    // And the values themselves, not only agreement with the host.
    EXPECT_EQ(std::bit_cast<uint32_t>(scalarTanh(-0.0f)), 0x80000000u);
    EXPECT_EQ(scalarTanh(leastSubnormal), leastSubnormal);
    EXPECT_EQ(scalarTanh(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(scalarTanh(-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_EQ(scalarTanh(22.0f), 1.0f);
    EXPECT_EQ(scalarTanh(-0.5f), -0x1.d9353ep-2f);
    EXPECT_EQ(std::bit_cast<uint32_t>(scalarTanh(std::bit_cast<float>(0xff800001u))), 0xffc00001u);  // quieted, kept
}

TEST(KernelDeviceHyperbolicTangentTest, GivesTheHostsBitsAcrossEveryRange) {
    // Every 4093rd bit pattern: about a million inputs over all exponents of both signs, with mixed
    // significands.
    expectTheHostsBits("every 4093rd float", [](auto check) {
        for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 4093) check(uint32_t(bits));
    });
}

struct TanhfSpelling {
    static constexpr const char *name = "tanhf";
    static float device(float x) { return tanhf(x); }
    static float scalar(float x) { return scalarTanh(x); }
};
struct FastTanhfSpelling {
    static constexpr const char *name = "__tanhf";
    static float device(float x) { return __tanhf(x); }
    static float scalar(float x) { return scalarTanh(x); }
};

// Mostly [-32, 32): every branch of the algorithm, and some of everything else.
constexpr float tanhInputScale = 0x1p-26f;

// A plain loop over the function, compiled as device code is: the vectoriser widens it.
void tanhInALoop(const float *x, float *y, unsigned n) {
    for (unsigned i = 0; i < n; ++i) y[i] = hyperbolicTangent(x[i]);
}

// Eight lanes per thread from two float4 packets, as the fused kernels read them: the straight-line
// vectoriser packs the lanes.
__global__ void tanhPacketKernel(const float4 *x, float4 *y, unsigned packetPairs) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= packetPairs) return;
    const float4 a = x[2 * i], b = x[2 * i + 1];
    y[2 * i] = make_float4(tanhf(a.x), tanhf(a.y), tanhf(a.z), tanhf(a.w));
    y[2 * i + 1] = make_float4(tanhf(b.x), tanhf(b.y), tanhf(b.z), tanhf(b.w));
}

TEST(KernelDeviceHyperbolicTangentTest, VectorisedLoopsAndPacketsGiveTheScalarFunctionsBits) {
    const std::vector<float> loopInputs = KernelTest::mixedInputs(4099, tanhInputScale);
    std::vector<float> got(loopInputs.size());
    tanhInALoop(loopInputs.data(), got.data(), static_cast<unsigned>(loopInputs.size()));
    KernelTest::expectSameBits("tanhf", "in the loop", loopInputs, got, scalarTanh);

    const unsigned blocks = 40, threads = 256, n = blocks * threads - 3;  // a partial last block
    const std::vector<float> inputs = KernelTest::mixedInputs(n, tanhInputScale);
    KernelTest::expectThreadLoopGivesTheScalarBits<TanhfSpelling>(inputs, blocks, threads);
    KernelTest::expectThreadLoopGivesTheScalarBits<FastTanhfSpelling>(inputs, blocks, threads);

    const unsigned packetPairs = blocks * threads;
    const std::vector<float> packetInputs = KernelTest::mixedInputs(packetPairs * 8, tanhInputScale);
    KernelTest::GuardedBuffer<float> x(packetInputs), y(packetInputs.size());
    vexaLaunch(tanhPacketKernel, dim3(blocks), dim3(threads), 0, nullptr, reinterpret_cast<const float4 *>(x.data()),
               reinterpret_cast<float4 *>(y.data()), packetPairs);
    KernelTest::synchronize();
    KernelTest::expectSameBits("tanhf", "in packets", packetInputs, y.download(), scalarTanh);
    EXPECT_TRUE(y.guardsIntact());
}

}  // namespace
