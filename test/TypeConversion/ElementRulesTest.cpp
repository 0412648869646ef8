// The element rules of host conversion: the documented edge values, every ordered pair against the
// plain reference, and the narrow encoders against the toolkit's own host conversions.
#include "ConversionTestSupport.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace ConversionTest {
namespace {

using D = DataType;

uint64_t f32(float f) { return bitsOf(f); }
uint64_t f64(double d) { return bitsOf(d); }
uint64_t i64(int64_t v) { return static_cast<uint64_t>(v); }

struct EdgeCase {
    D from;
    D to;
    uint64_t source;
    uint64_t expected;
};

std::string describe(const EdgeCase &c) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s 0x%llx -> %s", typeName(c.from), static_cast<unsigned long long>(c.source),
                  typeName(c.to));
    return text;
}

// The edge values stated for the host rules, by family.
const EdgeCase edgeCases[] = {
    // Floating to fp8: saturation, infinities, ties to even, NaN encodings, tiny values.
    {D::FP32, D::FP8_E4M3, f32(1000.0f), 0x7E}, {D::FP32, D::FP8_E4M3, f32(INFINITY), 0x7E},
    {D::FP32, D::FP8_E4M3, f32(464.0f), 0x7E},  {D::FP32, D::FP8_E4M3, f32(-INFINITY), 0xFE},
    {D::FP32, D::FP8_E4M3, f32(17.0f), 0x58},   {D::FP32, D::FP8_E4M3, 0x7FC00000, 0x7F},
    {D::FP32, D::FP8_E4M3, 0xFFC00000, 0x7F},   {D::FP64, D::FP8_E4M3, 0xFFF8000000000000, 0xFF},
    {D::FP32, D::FP8_E4M3, f32(500.0f), 0x7E},
    {D::FP32, D::FP8_E5M2, f32(61439.0f), 0x7B}, {D::FP32, D::FP8_E5M2, f32(61440.0f), 0x7C},
    {D::FP32, D::FP8_E5M2, f32(-70000.0f), 0xFC}, {D::FP32, D::FP8_E5M2, f32(INFINITY), 0x7C},
    {D::FP64, D::FP8_E5M2, 0xFFF8000000000000, 0xFE}, {D::FP32, D::FP8_E5M2, 0x7FC00000, 0x7F},
    {D::FP32, D::FP8_E5M2, f32(70000.0f), 0x7C},
    {D::FP32, D::FP8_E4M3, f32(std::ldexp(1.0f, -10)), 0x00}, {D::FP32, D::FP8_E4M3, f32(-std::ldexp(1.0f, -11)), 0x80},
    {D::FP32, D::FP8_E4M3, f32(std::nextafter(std::ldexp(1.0f, -10), 1.0f)), 0x01},
    {D::FP8_E4M3, D::FP8_E5M2, 0x7E, 0x5F}, {D::FP8_E5M2, D::FP8_E4M3, 0x7C, 0x7E}, {D::FP8_E5M2, D::FP8_E4M3, 0x7B, 0x7E},
    {D::BF16, D::FP8_E4M3, 0x43FA, 0x7E}, {D::BF16, D::FP8_E5M2, 0x4780, 0x7C},
    // Integers and bool to floating types.
    {D::INT32, D::FP16, 2049, 0x6800}, {D::UINT16, D::FP16, 65535, 0x7C00}, {D::INT16, D::FP16, 2049, 0x6800},
    {D::INT32, D::FP16, i64(-70000), 0xFC00}, {D::INT16, D::BF16, 257, 0x4380}, {D::INT16, D::BF16, 259, 0x4382},
    {D::INT32, D::FP32, 16777217, f32(16777216.0f)}, {D::UINT32, D::FP32, 4294967295u, f32(4294967296.0f)},
    {D::UINT64, D::FP32, ~0ull, f32(18446744073709551616.0f)}, {D::UINT64, D::FP64, ~0ull, f64(18446744073709551616.0)},
    {D::BOOLEAN, D::FP8_E4M3, 1, 0x38}, {D::BOOLEAN, D::FP8_E5M2, 1, 0x3C}, {D::BOOLEAN, D::BF16, 1, 0x3F80},
    {D::BOOLEAN, D::FP16, 1, 0x3C00}, {D::INT8, D::FP8_E4M3, i64(-3) & 0xFF, 0xC4}, {D::INT8, D::FP8_E4M3, 127, 0x70},
    {D::INT16, D::FP8_E4M3, 1000, 0x7E}, {D::INT16, D::FP8_E4M3, i64(-1000) & 0xFFFF, 0xFE},
    {D::INT32, D::FP8_E4M3, 1000, 0x7E}, {D::INT32, D::FP8_E4M3, i64(-1000) & 0xFFFFFFFF, 0xFE},
    {D::UINT16, D::FP8_E5M2, 60000, 0x7B}, {D::UINT16, D::FP8_E5M2, 61440, 0x7C}, {D::UINT8, D::FP8_E5M2, 255, 0x5C},
    {D::INT64, D::BF16, 0x7FFFFFFFFFFFFFFF, 0x5F00}, {D::UINT32, D::BF16, 16777217, 0x4B80},
    {D::UINT16, D::FP16, 65519, 0x7BFF},
    // Floating to fp16 and bf16.
    {D::FP32, D::FP16, f32(65519.0f), 0x7BFF}, {D::FP32, D::FP16, f32(65520.0f), 0x7C00}, {D::FP32, D::FP16, 0x7FC00000, 0x7FFF},
    {D::BF16, D::FP16, 0x4780, 0x7C00},
    // Narrow floating types to integers: saturation and NaN.
    {D::FP16, D::INT32, 0x7E00, 0}, {D::FP16, D::INT64, 0x7E00, 0x8000000000000000}, {D::FP16, D::UINT64, 0x7E00, 0x8000000000000000},
    {D::FP16, D::INT16, 0x7C00, 32767}, {D::FP16, D::UINT8, 0x7C00, 255}, {D::FP16, D::INT32, 0xFC00, i64(INT32_MIN) & 0xFFFFFFFF},
    {D::FP16, D::UINT32, 0xFC00, 0}, {D::FP16, D::INT8, 0xBE00, 0xFF}, {D::FP16, D::UINT8, 0xBE00, 0},
    {D::FP16, D::INT8, 0x5CB0, 127}, {D::FP16, D::INT8, 0x5A40, 127}, {D::FP16, D::UINT8, 0xC500, 0},
    {D::BF16, D::INT32, 0x4F00, 2147483647}, {D::BF16, D::UINT64, 0x5F80, ~0ull}, {D::BF16, D::INT8, 0x4396, 127},
    {D::BF16, D::UINT8, 0x4396, 255}, {D::BF16, D::UINT16, 0xBFC0, 0}, {D::BF16, D::INT16, 0xBFC0, 0xFFFF},
    {D::FP8_E4M3, D::INT8, 0x7F, 0}, {D::FP8_E4M3, D::INT64, 0x7F, 0x8000000000000000},
    {D::FP8_E5M2, D::UINT8, 0x7C, 255}, {D::FP8_E5M2, D::INT64, 0x7C, 0x7FFFFFFFFFFFFFFF},
    // Integer to integer.
    {D::INT8, D::UINT64, 0xFF, ~0ull}, {D::INT32, D::INT8, 300, 44}, {D::INT32, D::UINT8, 300, 44},
    {D::INT32, D::INT8, i64(-129) & 0xFFFFFFFF, 127}, {D::UINT16, D::INT16, 40000, i64(-25536) & 0xFFFF},
    {D::INT64, D::INT32, 2147483648, 0x80000000}, {D::UINT32, D::INT16, 2147483648u, 0},
    {D::INT32, D::UINT64, 0xFFFFFFFF, ~0ull}, {D::INT32, D::UINT32, 0xFFFFFFFF, 0xFFFFFFFF},
    {D::UINT32, D::INT64, 4294967295u, 4294967295u}, {D::UINT8, D::INT8, 200, 200}, {D::INT32, D::BOOLEAN, 256, 1},
    {D::INT64, D::BOOLEAN, 0, 0},
    // Floating to bool.
    {D::FP32, D::BOOLEAN, f32(-0.0f), 0}, {D::FP32, D::BOOLEAN, 0x7FC00000, 1}, {D::FP16, D::BOOLEAN, 0x8000, 0},
    {D::FP8_E4M3, D::BOOLEAN, 0x80, 0}, {D::FP8_E4M3, D::BOOLEAN, 0x7F, 1},
    // NaN patterns of widening conversions.
    {D::FP8_E4M3, D::FP32, 0x7F, 0x7FFFFFFF}, {D::FP8_E5M2, D::FP32, 0xFC, 0xFF800000}, {D::FP16, D::FP32, 0xFE00, 0x7FFFFFFF},
    {D::FP16, D::FP64, 0xFE00, 0x7FFFFFFFE0000000}, {D::FP16, D::FP64, 0x7E00, 0x7FFFFFFFE0000000},
    {D::BF16, D::FP32, 0xFFC1, 0xFFC10000}, {D::FP8_E4M3, D::FP16, 0x7F, 0x7FFF},
    // fp32 and fp64 to integers: truncation, wrapping of narrow destinations, indefinite values.
    {D::FP32, D::INT32, f32(1.5f), 1}, {D::FP32, D::INT32, f32(-1.5f), 0xFFFFFFFF},
    {D::FP64, D::UINT32, f64(4294967295.9), 4294967295u}, {D::FP32, D::INT8, f32(200.7f), i64(-56) & 0xFF},
    {D::FP32, D::UINT8, f32(200.7f), 200}, {D::FP32, D::INT8, f32(300.0f), 44}, {D::FP32, D::UINT8, f32(300.0f), 44},
    {D::FP64, D::INT16, f64(40000.0), i64(-25536) & 0xFFFF}, {D::FP32, D::INT8, 0x7FC00000, 0},
    {D::FP32, D::UINT16, f32(3e9f), 0}, {D::FP32, D::INT16, f32(-3e9f), 0}, {D::FP32, D::INT32, 0x7FC00000, 0x80000000},
    {D::FP32, D::INT32, f32(3e9f), 0x80000000}, {D::FP32, D::INT32, f32(-3e9f), 0x80000000},
    {D::FP32, D::UINT64, f32(-1.0f), ~0ull}, {D::FP32, D::UINT64, f32(2e19f), 0},
    {D::FP32, D::UINT64, 0x7FC00000, 9223372036854775808ull}, {D::FP32, D::UINT32, f32(-1.5f), 4294967295u},
    {D::FP32, D::UINT32, f32(3e9f), 3000000000u},
};

TEST(ElementRules, DocumentedEdgeValues) {
    for (const EdgeCase &c : edgeCases) {
        const uint64_t actual = hostConvert(c.from, c.to, {c.source})[0];
        EXPECT_EQ(actual, c.expected) << describe(c);
        // The reference states the same rules independently; it must agree on the documented values.
        EXPECT_EQ(referenceConvert(c.from, c.to, c.source), c.expected) << "reference: " << describe(c);
    }
}

// Every ordered pair of distinct element types, over every pattern of the 8- and 16-bit types and
// the boundary values of the wider ones.
TEST(ElementRules, EveryPairMatchesTheReference) {
    for (D from : allTypes()) {
        const std::vector<uint64_t> samples = sampleBits(from);
        for (D to : allTypes()) {
            if (from == to)
                continue;
            const std::vector<uint64_t> actual = hostConvert(from, to, samples);
            int reported = 0;
            for (size_t i = 0; i < samples.size() && reported < 5; ++i) {
                const uint64_t expected = referenceConvert(from, to, samples[i]);
                if (actual[i] != expected) {
                    ADD_FAILURE() << typeName(from) << " 0x" << std::hex << samples[i] << " -> " << typeName(to)
                                  << ": got 0x" << actual[i] << ", expected 0x" << expected;
                    ++reported;
                }
            }
        }
    }
}

// The fp8 rules are those of the toolkit's own fp64 encoder; fp16 and bf16 rounding agree with its
// round-to-nearest conversions on every non-NaN value.
TEST(ElementRules, NarrowEncodersAgreeWithTheToolkit) {
    for (D from : {D::FP32, D::FP64}) {
        for (uint64_t bits : sampleBits(from)) {
            const double value = from == D::FP32 ? static_cast<double>(floatOf(static_cast<uint32_t>(bits))) : doubleOf(bits);
            if (std::isnan(value))
                continue;
            // The toolkit's fp64 encoder; an fp32 source reaches it through its exact fp64 value.
            EXPECT_EQ(hostConvert(from, D::FP8_E4M3, {bits})[0], __nv_cvt_double_to_fp8(value, __NV_SATFINITE, __NV_E4M3))
                << typeName(from) << " " << value;
            EXPECT_EQ(hostConvert(from, D::FP8_E5M2, {bits})[0], __nv_cvt_double_to_fp8(value, __NV_NOSAT, __NV_E5M2))
                << typeName(from) << " " << value;
            const __half half = from == D::FP32 ? __float2half_rn(static_cast<float>(value)) : __double2half(value);
            EXPECT_EQ(hostConvert(from, D::FP16, {bits})[0], __half_as_ushort(half)) << typeName(from) << " " << value;
            const __nv_bfloat16 bf16 =
                from == D::FP32 ? __float2bfloat16_rn(static_cast<float>(value)) : __double2bfloat16(value);
            EXPECT_EQ(hostConvert(from, D::BF16, {bits})[0], __bfloat16_as_ushort(bf16)) << typeName(from) << " " << value;
        }
    }
}

// fp32 to fp16 and bf16 round by bit arithmetic (and fp16 widens by it); a spread over the whole
// fp32 pattern space against the toolkit's conversions, and back.
TEST(ElementRules, Fp32RoundingToHalfAndBf16OverThePatternSpace) {
    std::vector<uint64_t> patterns;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 1021)
        patterns.push_back(bits);
    const std::vector<uint64_t> halves = hostConvert(D::FP32, D::FP16, patterns);
    const std::vector<uint64_t> bf16s = hostConvert(D::FP32, D::BF16, patterns);
    size_t wrong = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const float value = floatOf(static_cast<uint32_t>(patterns[i]));
        const uint64_t half = std::isnan(value) ? 0x7FFF : __half_as_ushort(__float2half_rn(value));
        const uint64_t bf16 = std::isnan(value) ? 0x7FFF : __bfloat16_as_ushort(__float2bfloat16_rn(value));
        if (halves[i] != half || bf16s[i] != bf16) {
            if (++wrong < 5)
                ADD_FAILURE() << std::hex << "fp32 0x" << patterns[i] << ": fp16 0x" << halves[i] << " (0x" << half
                              << "), bf16 0x" << bf16s[i] << " (0x" << bf16 << ")";
        }
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace ConversionTest
