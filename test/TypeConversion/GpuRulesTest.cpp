// The GPU element rules on the GPU: every ordered pair against the GPU reference (every pattern of
// the 8- and 16-bit sources, dense samples of the others), worked values that pin the reference
// itself, each place where the GPU rules differ from the host rules, and the GPU's own fp8_e4m3
// rounding against the host's.
#include "GpuConversionTestSupport.h"

#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ConversionTest {
namespace {

using D = DataType;
using VexaImplementation::Stream;

TEST(GpuRules, EveryPairFollowsTheGpuReference) {
    Stream stream(1);
    for (D from : allTypes()) {
        const std::vector<uint64_t> source = gpuSampleBits(from);
        for (D to : allTypes()) {
            if (from == to)
                continue;
            EXPECT_EQ(firstGpuRuleMismatch(from, to, source, gpuConvert(from, to, source, stream)), "");
        }
    }
}

struct WorkedValue {
    D from;
    D to;
    uint64_t source;
    uint64_t expected;
};

uint64_t f32GpuRules(float value) { return bitsOf(value); }
uint64_t f64GpuRules(double value) { return bitsOf(value); }

// Values whose result the device's conversions fix, each checked on the GPU and in the reference.
const std::vector<WorkedValue> workedValues = {
    // fp32 and fp64 into 8- and 16-bit integers: clamped at 32 bits, then the low bits.
    {D::FP32, D::INT8, f32GpuRules(200.0f), 0xC8},
    {D::FP32, D::INT8, f32GpuRules(-200.0f), 56},
    {D::FP32, D::INT8, f32GpuRules(128.0f), 0x80},
    {D::FP32, D::INT8, f32GpuRules(-129.0f), 127},
    {D::FP32, D::INT8, f32GpuRules(300.7f), 44},
    {D::FP32, D::INT8, f32GpuRules(1e10f), 0xFF},
    {D::FP32, D::INT8, f32GpuRules(-INFINITY), 0},
    {D::FP32, D::INT8, 0x7FC00000, 0},
    {D::FP32, D::UINT8, f32GpuRules(300.0f), 44},
    {D::FP32, D::UINT8, f32GpuRules(-1.5f), 0},
    {D::FP32, D::UINT8, f32GpuRules(5e9f), 255},
    {D::FP32, D::UINT8, f32GpuRules(4294967040.0f), 0},
    {D::FP32, D::UINT16, f32GpuRules(70000.0f), 4464},
    {D::FP32, D::UINT16, f32GpuRules(3e9f), 24064},
    {D::FP64, D::INT8, f64GpuRules(1e10), 0xFF},
    {D::FP64, D::INT8, f64GpuRules(-1e10), 0},
    {D::FP64, D::INT16, f64GpuRules(-70000.5), 0xEE90},
    // fp32 and fp64 into 32- and 64-bit integers: clamped at the destination, NaN 0.
    {D::FP32, D::INT32, f32GpuRules(3e9f), 0x7FFFFFFF},
    {D::FP32, D::INT32, f32GpuRules(-3e9f), 0x80000000},
    {D::FP32, D::INT32, 0xFFC00000, 0},
    {D::FP32, D::UINT32, f32GpuRules(3e9f), 3000000000u},
    {D::FP32, D::UINT32, f32GpuRules(-1.0f), 0},
    {D::FP32, D::INT64, f32GpuRules(1e20f), 0x7FFFFFFFFFFFFFFF},
    {D::FP32, D::UINT64, f32GpuRules(-1.0f), 0},
    {D::FP32, D::UINT64, f32GpuRules(2e19f), ~0ull},
    {D::FP64, D::UINT32, f64GpuRules(4294967295.9), 0xFFFFFFFF},
    {D::FP64, D::INT64, 0x7FF8000000000000, 0},
    // fp16, bf16 and fp8 into integers: clamped at the destination, NaN 0.
    {D::FP16, D::UINT64, 0x7E00, 0},
    {D::FP16, D::UINT64, 0xBC00, 0},
    {D::FP16, D::UINT64, 0x7C00, ~0ull},
    {D::FP16, D::INT8, 0x5A40, 127},
    {D::BF16, D::UINT8, 0x4396, 255},
    {D::BF16, D::INT64, 0x7FC0, 0},
    {D::FP8_E4M3, D::INT8, 0x7E, 127},
    {D::FP8_E4M3, D::UINT8, 0xFE, 0},
    {D::FP8_E5M2, D::INT16, 0x7B, 0x7FFF},
    {D::FP8_E5M2, D::INT64, 0x7C, 0x7FFFFFFFFFFFFFFF},
    {D::FP8_E4M3, D::INT64, 0x7F, 0},
    // bool bytes are signed.
    {D::BOOLEAN, D::INT32, 0xFF, 0xFFFFFFFF},
    {D::BOOLEAN, D::FP32, 0xFF, 0xBF800000},
    {D::BOOLEAN, D::UINT16, 0xFF, 0xFFFF},
    {D::BOOLEAN, D::FP8_E4M3, 0xFF, 0xB8},
    {D::BOOLEAN, D::BF16, 0xFF, 0xBF80},
    {D::BOOLEAN, D::FP16, 0x80, 0xD800},
    {D::BOOLEAN, D::FP64, 2, 0x4000000000000000},
    {D::BOOLEAN, D::UINT8, 0xFF, 0xFF},
    // One rounding, never two.
    {D::INT32, D::BF16, 16842753, 0x4B81},
    {D::INT64, D::BF16, 1103806595073, 0x5381},
    {D::INT64, D::FP32, 1152921573326323713, 0x5D800001},
    {D::UINT64, D::BF16, ~0ull, 0x5F80},
    {D::FP64, D::BF16, f64GpuRules(1.0 + 0x1p-8 + 0x1p-40), 0x3F81},
    {D::FP64, D::FP16, f64GpuRules(1.0 + 0x1p-11 + 0x1p-40), 0x3C01},
    {D::FP64, D::FP16, f64GpuRules(65519.99999999999), 0x7BFF},
    {D::FP64, D::BF16, f64GpuRules(3.3961775292304597e38), 0x7F7F},
    // Overflow and saturation of the narrow floats.
    {D::FP32, D::FP16, f32GpuRules(65520.0f), 0x7C00},
    {D::FP32, D::BF16, 0x7F7F8000, 0x7F80},
    {D::UINT64, D::FP16, ~0ull, 0x7C00},
    {D::INT16, D::FP8_E4M3, 32767, 0x7E},
    {D::INT16, D::FP8_E5M2, 32767, 0x78},
    {D::INT32, D::FP8_E5M2, 61440, 0x7C},
    {D::UINT16, D::FP8_E5M2, 53248, 0x7A},
    {D::UINT8, D::FP8_E4M3, 200, 0x74},
    {D::FP8_E4M3, D::FP8_E5M2, 0x39, 0x3C},
    {D::FP8_E5M2, D::FP8_E4M3, 0x7B, 0x7E},
    {D::FP8_E5M2, D::FP8_E4M3, 0x01, 0},
    // NaN into fp8: the sign and the leading fraction bits of an fp64 NaN survive; others give 0x7F.
    {D::FP32, D::FP8_E5M2, 0xFFC00000, 0x7F},
    {D::FP64, D::FP8_E5M2, 0x7FF8000000000000, 0x7E},
    {D::FP64, D::FP8_E5M2, 0x7FFC000000000000, 0x7F},
    {D::FP64, D::FP8_E5M2, 0xFFF8000000000000, 0xFE},
    {D::FP64, D::FP8_E4M3, 0xFFF8000000000000, 0xFF},
    // Integers keep their low bits or extend; bool tests every bit.
    {D::INT16, D::UINT64, 0xFFFF, ~0ull},
    {D::INT64, D::INT32, 4294967301, 5},
    {D::INT16, D::BOOLEAN, 256, 1},
    {D::INT64, D::BOOLEAN, 0x8000000000000000, 1},
};

TEST(GpuRules, WorkedValues) {
    Stream stream(0);
    for (const WorkedValue &value : workedValues) {
        const std::string pair = std::string(typeName(value.from)) + " -> " + typeName(value.to) + " of 0x" + hex(value.source);
        EXPECT_EQ(hex(gpuConvert(value.from, value.to, {value.source}, stream)[0]), hex(value.expected)) << pair;
        EXPECT_EQ(hex(referenceGpuConvert(value.from, value.to, value.source)), hex(value.expected)) << pair;
    }
}

// Note [GPU and host element rules]: both paths keep their own rules where they differ.
TEST(GpuRules, DifferFromTheHostRulesWhereTheDeviceDefinesOtherResults) {
    struct Difference {
        D from;
        D to;
        uint64_t source;
        uint64_t gpu;
        uint64_t host;
    };
    const Difference differences[] = {
        {D::FP32, D::INT32, f32GpuRules(3e9f), 0x7FFFFFFF, 0x80000000},
        {D::FP32, D::INT32, 0x7FC00000, 0, 0x80000000},
        {D::FP32, D::UINT8, f32GpuRules(-1.0f), 0, 0xFF},
        {D::FP32, D::INT8, f32GpuRules(INFINITY), 0xFF, 0},
        {D::FP64, D::UINT64, f64GpuRules(-1.0), 0, ~0ull},
        {D::FP16, D::INT64, 0x7E00, 0, 0x8000000000000000},
        {D::BF16, D::UINT64, 0x7FC0, 0, 0x8000000000000000},
        {D::FP8_E5M2, D::INT64, 0x7E, 0, 0x8000000000000000},
        {D::BOOLEAN, D::INT32, 0xFF, 0xFFFFFFFF, 0xFF},
        {D::BOOLEAN, D::FP32, 0xFF, f32GpuRules(-1.0f), f32GpuRules(255.0f)},
    };
    Stream stream(0);
    for (const Difference &difference : differences) {
        const std::string pair = std::string(typeName(difference.from)) + " -> " + typeName(difference.to);
        EXPECT_EQ(hex(gpuConvert(difference.from, difference.to, {difference.source}, stream)[0]), hex(difference.gpu))
            << pair;
        EXPECT_EQ(hex(hostConvert(difference.from, difference.to, {difference.source})[0]), hex(difference.host)) << pair;
    }
}

// The GPU's integer-arithmetic rounding of fp32 into fp8_e4m3 gives the host rule's bits: a stride
// through every fp32 pattern, and every pattern near the subnormal, saturation and zero boundaries.
TEST(GpuRules, Fp32IntoE4M3RoundingMatchesTheHostRounding) {
    using namespace VexaImplementation;
    const auto mismatch = [](uint32_t bits) {
        const float value = floatOf(bits);
        return GpuElementConversion::roundFloatToE4M3(value) !=
               ElementConversion::convertElement<float, __nv_fp8_e4m3>(value);
    };
    uint64_t mismatches = 0;
    for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 61)
        mismatches += mismatch(static_cast<uint32_t>(bits));
    for (uint32_t boundary : {0x3C800000u, 0x43E80000u, 0x43E00000u, 0x3A800000u, 0x7F800000u, 0u})
        for (uint32_t sign : {0u, 0x80000000u})
            for (uint32_t delta = 0; delta < (1u << 16); ++delta)
                mismatches += mismatch((boundary - (1u << 15) + delta) ^ sign);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace ConversionTest
