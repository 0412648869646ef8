// The device's own single-precision exponentials (DeviceExponential.h): within 1 ulp of the correctly
// rounded result over a sweep of every float range, IEEE's special values, and the same bits from a
// vectorised loop and from every device spelling in a kernel as from the scalar function.
#include "DeviceMathTestSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using namespace VexaEmulation::Device;

// Out of line, so that the host's loops call the scalar form.
template <typename Base>
__attribute__((noinline)) float scalarExponential(float x) {
    return exponential<Base>(x);
}

struct ExponentialFunction {
    const char *name;
    float (*scalar)(float);
    long double (*reference)(long double);
};

const ExponentialFunction exponentialFunctions[] = {
    {"expf", scalarExponential<NaturalExponentialBase>, [](long double x) { return expl(x); }},
    {"exp2f", scalarExponential<BinaryExponentialBase>, [](long double x) { return exp2l(x); }},
    {"exp10f", scalarExponential<DecimalExponentialBase>, [](long double x) { return exp10l(x); }},
};

TEST(KernelDeviceExponentialTest, WithinOneUlpOfTheCorrectlyRoundedResultAcrossEveryRange) {
    // Every 1021st bit pattern: all exponents of both signs, subnormal inputs, the overflow and
    // underflow ranges, with mixed significands (the special values have a test of their own).
    constexpr uint64_t stride = 1021;
    for (const ExponentialFunction &function : exponentialFunctions) {
        uint64_t misrounded = 0, checked = 0;
        for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += stride) {
            const float x = std::bit_cast<float>(static_cast<uint32_t>(bits));
            if (std::isnan(x)) continue;
            const float expected = static_cast<float>(function.reference(x));
            const float got = function.scalar(x);
            ++checked;
            if (std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(expected)) continue;
            ++misrounded;
            // Both are non-negative, so their bit patterns are ordered as their values.
            const int64_t ulps = int64_t(std::bit_cast<uint32_t>(got)) - int64_t(std::bit_cast<uint32_t>(expected));
            ASSERT_LE(std::llabs(ulps), 1) << function.name << "(" << std::hexfloat << x << ") = " << got
                                            << ", correctly rounded " << expected;
        }
        // Over all four billion float inputs two exp2f results are 1 ulp off and no expf or exp10f
        // result is: a sweep that finds misrounded results has lost accuracy.
        EXPECT_EQ(misrounded, 0u) << function.name << ": " << misrounded << " of " << checked << " not correctly rounded";
    }
}

TEST(KernelDeviceExponentialTest, SpecialValuesGiveIeeeResults) {
    const float infinity = std::numeric_limits<float>::infinity(), leastSubnormal = std::bit_cast<float>(1u);
    struct Case {
        const char *function;
        float x, expected;
    };
    const std::vector<Case> cases = {
        {"expf", 0.0f, 1.0f},
        {"expf", -0.0f, 1.0f},
        {"expf", infinity, infinity},
        {"expf", -infinity, 0.0f},
        {"expf", 1.0f, 0x1.5bf0a8p+1f},
        {"expf", 0x1.62e42ep+6f, 0x1.ffff08p+127f},  // the last finite result
        {"expf", 0x1.62e430p+6f, infinity},
        {"expf", -0x1.9fe368p+6f, leastSubnormal},  // just above half the least subnormal
        {"expf", -0x1.9fe36ap+6f, 0.0f},
        {"expf", leastSubnormal, 1.0f},
        {"exp2f", 0.0f, 1.0f},
        {"exp2f", -0.0f, 1.0f},
        {"exp2f", infinity, infinity},
        {"exp2f", -infinity, 0.0f},
        {"exp2f", 127.0f, 0x1p127f},
        {"exp2f", 128.0f, infinity},
        {"exp2f", -126.0f, 0x1p-126f},
        {"exp2f", -149.0f, leastSubnormal},
        {"exp2f", -150.0f, 0.0f},  // exactly half the least subnormal: ties to even
        {"exp2f", 0.5f, 0x1.6a09e6p+0f},
        {"exp10f", 0.0f, 1.0f},
        {"exp10f", infinity, infinity},
        {"exp10f", -infinity, 0.0f},
        {"exp10f", 10.0f, 1e10f},
        {"exp10f", -1.0f, 0.1f},
        {"exp10f", 39.0f, infinity},
        {"exp10f", -45.0f, leastSubnormal},
        {"exp10f", -46.0f, 0.0f},
    };
    for (const Case &c : cases) {
        for (const ExponentialFunction &function : exponentialFunctions) {
            if (std::strcmp(function.name, c.function) != 0) continue;
            const float got = function.scalar(c.x);
            EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.expected))
                << c.function << "(" << std::hexfloat << c.x << ") = " << got << ", not " << c.expected;
        }
    }
    const float quiet = std::numeric_limits<float>::quiet_NaN(), signaling = std::numeric_limits<float>::signaling_NaN();
    for (const ExponentialFunction &function : exponentialFunctions) {
        for (const float nan : {quiet, -quiet, signaling}) {
            const uint32_t result = std::bit_cast<uint32_t>(function.scalar(nan));
            EXPECT_TRUE(std::isnan(std::bit_cast<float>(result))) << function.name;
            EXPECT_NE(result & 0x00400000u, 0u) << function.name << " gives a quiet NaN";
        }
    }
}

// Each device spelling of the exponentials, with the scalar function it stands for.
#define VEXA_EXPONENTIAL_SPELLING(Name, call, Base)                                                        \
    struct Name {                                                                                          \
        static constexpr const char *name = #call;                                                         \
        static float device(float x) { return call(x); }                                                   \
        static float scalar(float x) { return scalarExponential<Base>(x); }                                \
    };
VEXA_EXPONENTIAL_SPELLING(ExpfSpelling, expf, NaturalExponentialBase)
VEXA_EXPONENTIAL_SPELLING(FastExpfSpelling, __expf, NaturalExponentialBase)
VEXA_EXPONENTIAL_SPELLING(Exp2fSpelling, exp2f, BinaryExponentialBase)
VEXA_EXPONENTIAL_SPELLING(Exp10fSpelling, exp10f, DecimalExponentialBase)
VEXA_EXPONENTIAL_SPELLING(FastExp10fSpelling, __exp10f, DecimalExponentialBase)
#undef VEXA_EXPONENTIAL_SPELLING

// Mostly [-128, 128): the range where results are finite and nonzero, and some of everything else.
constexpr float exponentialInputScale = 0x1p-24f;

// A plain loop over the function, compiled as device code is: the vectoriser widens it.
template <typename Base>
void exponentialsInALoop(const float *x, float *y, unsigned n) {
    for (unsigned i = 0; i < n; ++i) y[i] = exponential<Base>(x[i]);
}

TEST(KernelDeviceExponentialTest, VectorisedLoopGivesTheScalarFunctionsBits) {
    const std::vector<float> inputs = KernelTest::mixedInputs(4099, exponentialInputScale);
    const auto expectScalarBits = [&](const char *name, auto loop, float (*scalar)(float)) {
        std::vector<float> got(inputs.size());
        loop(inputs.data(), got.data(), static_cast<unsigned>(inputs.size()));
        KernelTest::expectSameBits(name, "in the loop", inputs, got, scalar);
    };
    expectScalarBits("expf", exponentialsInALoop<NaturalExponentialBase>, exponentialFunctions[0].scalar);
    expectScalarBits("exp2f", exponentialsInALoop<BinaryExponentialBase>, exponentialFunctions[1].scalar);
    expectScalarBits("exp10f", exponentialsInALoop<DecimalExponentialBase>, exponentialFunctions[2].scalar);
}

TEST(KernelDeviceExponentialTest, ThreadLoopGivesTheScalarFunctionsBits) {
    const unsigned blocks = 40, threads = 256, n = blocks * threads - 3;  // a partial last block
    const std::vector<float> inputs = KernelTest::mixedInputs(n, exponentialInputScale);
    KernelTest::expectThreadLoopGivesTheScalarBits<ExpfSpelling>(inputs, blocks, threads);
    KernelTest::expectThreadLoopGivesTheScalarBits<FastExpfSpelling>(inputs, blocks, threads);
    KernelTest::expectThreadLoopGivesTheScalarBits<Exp2fSpelling>(inputs, blocks, threads);
    KernelTest::expectThreadLoopGivesTheScalarBits<Exp10fSpelling>(inputs, blocks, threads);
    KernelTest::expectThreadLoopGivesTheScalarBits<FastExp10fSpelling>(inputs, blocks, threads);
}

}  // namespace
