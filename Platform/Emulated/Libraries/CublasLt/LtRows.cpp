// Row conversions of the emulated cuBLASLt; see Note [Row conversions] in LtRows.h.
#include "Libraries/CublasLt/LtRows.h"

#include "Libraries/CublasLt/LtElements.h"

#include <cublasLt.h>

#include <immintrin.h>

#include <algorithm>

// Enables the instructions for single functions, so the rest of the file does not depend on them.
// A function marked this way may be called only after useConversionInstructions has returned true.
#define VEXA_LT_AVX2_F16C __attribute__((target("avx2,f16c")))

namespace VexaEmulation {

namespace {

// A 256-bit register holds eight fp32 values.
constexpr int64_t vectorElements = 8;

bool cpuRunsAvx2F16c() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
}

bool useConversionInstructions() {
    // The processor is asked once, on first use, and the initialization of a local static is
    // thread-safe.
    static const bool supported = cpuRunsAvx2F16c();
    return supported;
}

// No multiply-add is enabled with these instructions: value * scale is rounded once, as the element
// loop rounds it, and never fused with a later addition.
VEXA_LT_AVX2_F16C void storeFp16RowAvx2(uint16_t *out, const float *values, int64_t count, float scale) {
    const __m256 scales = _mm256_set1_ps(scale);
    int64_t e = 0;
    // Takes whole groups of eight and leaves the rest to the scalar loop: a count of 19 gives
    // vectors at 0 and 8, then elements 16 to 18 one by one.
    for (; e + vectorElements <= count; e += vectorElements) {
        const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(values + e), scales);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + e),
                         _mm256_cvtps_ph(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // The remainder must round exactly as the vectors do, otherwise a value's result would depend
    // on its place in the row.
    for (; e < count; ++e) out[e] = floatToFp16(values[e] * scale);
}

/// floatToBf16 on eight lanes: round to nearest even on the bits, a NaN keeps its upper half made quiet.
VEXA_LT_AVX2_F16C void storeBf16RowAvx2(uint16_t *out, const float *values, int64_t count, float scale) {
    const __m256 scales = _mm256_set1_ps(scale);
    const __m256i one = _mm256_set1_epi32(1), roundingBias = _mm256_set1_epi32(0x7fff);
    const __m256i quietBit = _mm256_set1_epi32(0x40);
    int64_t e = 0;
    for (; e + vectorElements <= count; e += vectorElements) {
        const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(values + e), scales);
        const __m256i bits = _mm256_castps_si256(scaled);
        const __m256i upper = _mm256_srli_epi32(bits, 16);
        // Adds 0x7fff plus the lowest kept bit, so ties go to even. 0x3f808000 becomes 0x3f80ffff
        // and yields 0x3f80, while 0x3f818000 has an odd upper half, becomes 0x3f820000 and yields
        // 0x3f82.
        const __m256i rounded = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(bits, roundingBias), _mm256_and_si256(upper, one)), 16);
        // Only a NaN compares unordered with itself, so the mask is all ones in exactly those
        // lanes.
        const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(scaled, scaled, _CMP_UNORD_Q));
        // NaN lanes must bypass the rounding, whose carry could destroy them: 0x7fffffff plus
        // 0x8000 is 0x80007fff, whose upper half 0x8000 is negative zero.
        const __m256i lanes = _mm256_blendv_epi8(rounded, _mm256_or_si256(upper, quietBit), nan);
        // Every lane holds 0 .. 0xffff, which the unsigned saturating pack keeps; it packs within
        // 128-bit halves, and the permute puts the four quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lanes, lanes), 0x08);
        // After the permute, the low 128 bits hold the eight results in order.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + e), _mm256_castsi256_si128(packed));
    }
    for (; e < count; ++e) out[e] = floatToBf16(values[e] * scale);
}

// Every fp16 value is exact in fp32, so loading needs no rounding mode.
VEXA_LT_AVX2_F16C void loadFp16RowAvx2(const uint16_t *in, float *values, int64_t count) {
    int64_t e = 0;
    for (; e + vectorElements <= count; e += vectorElements)
        _mm256_storeu_ps(values + e, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + e))));
    for (; e < count; ++e) values[e] = fp16ToFloat(in[e]);
}

}  // namespace

// Offset and count are in elements, not bytes. The scale is applied in fp32 before the conversion,
// so the narrower types round the scaled value. Both paths of a type must give the same results,
// since the processor decides which one runs.
void storeLtRow(int32_t type, void *base, int64_t offset, const float *values, int64_t count, float scale) {
    switch (type) {
    case CUDA_R_32F: {
        float *out = static_cast<float *>(base) + offset;
        for (int64_t e = 0; e < count; ++e) out[e] = values[e] * scale;
        return;
    }
    case CUDA_R_16F: {
        uint16_t *out = static_cast<uint16_t *>(base) + offset;
        if (useConversionInstructions()) {
            storeFp16RowAvx2(out, values, count, scale);
        } else {
            for (int64_t e = 0; e < count; ++e) out[e] = floatToFp16(values[e] * scale);
        }
        return;
    }
    case CUDA_R_16BF: {
        uint16_t *out = static_cast<uint16_t *>(base) + offset;
        if (useConversionInstructions()) {
            storeBf16RowAvx2(out, values, count, scale);
        } else {
            for (int64_t e = 0; e < count; ++e) out[e] = floatToBf16(values[e] * scale);
        }
        return;
    }
    default:
        // The remaining types go element by element through storeLtElement, which does their
        // rounding and saturation. The base stays untouched because the index already includes the
        // offset.
        for (int64_t e = 0; e < count; ++e) storeLtElement(type, base, offset + e, values[e] * scale);
        return;
    }
}

// The counterpart of storeLtRow, without a scale: values receives the stored numbers as fp32.
void loadLtRow(int32_t type, const void *base, int64_t offset, float *values, int64_t count) {
    switch (type) {
    case CUDA_R_32F: {
        const float *in = static_cast<const float *>(base) + offset;
        std::copy(in, in + count, values);
        return;
    }
    case CUDA_R_16F: {
        const uint16_t *in = static_cast<const uint16_t *>(base) + offset;
        if (useConversionInstructions()) {
            loadFp16RowAvx2(in, values, count);
        } else {
            for (int64_t e = 0; e < count; ++e) values[e] = fp16ToFloat(in[e]);
        }
        return;
    }
    case CUDA_R_16BF: {
        const uint16_t *in = static_cast<const uint16_t *>(base) + offset;
        // Widening bf16 is a plain shift of the bits, so this type has no separate instruction
        // path.
        for (int64_t e = 0; e < count; ++e) values[e] = bf16ToFloat(in[e]);
        return;
    }
    default:
        for (int64_t e = 0; e < count; ++e) values[e] = loadLtElement(type, base, offset + e);
        return;
    }
}

}  // namespace VexaEmulation
