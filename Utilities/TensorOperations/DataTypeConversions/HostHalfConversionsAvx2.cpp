// The AVX2/F16C half conversion loops; see Note [Half conversions by instruction set] in
// HostHalfConversions.h. Only the functions below are compiled for AVX2 and F16C (by attribute, not
// for the whole file), so inline functions of the included headers keep the baseline instruction set
// wherever the linker takes their copy from.
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversionsAvx2.h"

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"

#include <immintrin.h>

#include <cstdint>

#define VEXA_AVX2_F16C __attribute__((target("avx2,f16c")))

namespace VexaImplementation::HostConversion {

namespace {

constexpr int64_t vectorElements = 16;

/// Elements to convert one by one before the destination is 32-byte aligned (streaming stores need
/// it; ordinary stores gain from it); a destination not aligned to its element never gets there.
template <typename T>
int64_t headElements(const T *dest, int64_t count) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(dest);
    if (address % sizeof(T) != 0)
        return count;
    const int64_t head = static_cast<int64_t>(((32 - address % 32) % 32) / sizeof(T));
    return head < count ? head : count;
}

VEXA_AVX2_F16C inline void store256(void *dest, __m256i value, bool streaming) {
    if (streaming)
        _mm256_stream_si256(static_cast<__m256i *>(dest), value);
    else
        _mm256_store_si256(static_cast<__m256i *>(dest), value);
}

/// 16-bit lanes all-ones where the fp32 lane of `low` (lanes 0-7) or `high` (lanes 8-15) is a NaN.
VEXA_AVX2_F16C inline __m256i nanLanes16(__m256i low, __m256i high) {
    const __m256i magnitudeMask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i infinity = _mm256_set1_epi32(0x7F800000);
    const __m256i lowNan = _mm256_cmpgt_epi32(_mm256_and_si256(low, magnitudeMask), infinity);
    const __m256i highNan = _mm256_cmpgt_epi32(_mm256_and_si256(high, magnitudeMask), infinity);
    // packs works per 128-bit lane: [low 0-3, high 0-3, low 4-7, high 4-7]; the permute restores order.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lowNan, highNan), 0xD8);
}

/// The rule of roundFloatToBf16, (bits + 0x7FFF + bit 16) >> 16, on 32-bit lanes (before the NaN
/// code is blended in).
VEXA_AVX2_F16C inline __m256i roundToBf16Lanes(__m256i bits) {
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(0x7FFF)), lsb), 16);
}

}  // namespace

VEXA_AVX2_F16C void convertFloatToHalfAvx2(const float *source, uint16_t *dest, int64_t count, bool streamingStores) {
    const int64_t head = headElements(dest, count);
    int64_t i = 0;
    for (; i < head; ++i)
        dest[i] = ElementConversion::roundFloatToHalf(source[i]);
    const __m256i nanCode = _mm256_set1_epi16(0x7FFF);
    for (; i + vectorElements <= count; i += vectorElements) {
        const __m256 low = _mm256_loadu_ps(source + i);
        const __m256 high = _mm256_loadu_ps(source + i + 8);
        const __m128i lowHalves = _mm256_cvtps_ph(low, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m128i highHalves = _mm256_cvtps_ph(high, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m256i halves = _mm256_set_m128i(highHalves, lowHalves);
        halves = _mm256_blendv_epi8(halves, nanCode, nanLanes16(_mm256_castps_si256(low), _mm256_castps_si256(high)));
        store256(dest + i, halves, streamingStores);
    }
    for (; i < count; ++i)
        dest[i] = ElementConversion::roundFloatToHalf(source[i]);
    if (streamingStores)
        _mm_sfence();
}

VEXA_AVX2_F16C void convertHalfToFloatAvx2(const uint16_t *source, float *dest, int64_t count, bool streamingStores) {
    const int64_t head = headElements(dest, count);
    int64_t i = 0;
    for (; i < head; ++i)
        dest[i] = ElementConversion::widenHalf(source[i]);
    const __m128i magnitudeMask = _mm_set1_epi16(0x7FFF);
    const __m128i infinity = _mm_set1_epi16(0x7C00);
    const __m256 nanValue = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i));
        const __m128i nan16 = _mm_cmpgt_epi16(_mm_and_si128(halves, magnitudeMask), infinity);
        const __m256 nan = _mm256_castsi256_ps(_mm256_cvtepi16_epi32(nan16));
        const __m256 widened = _mm256_blendv_ps(_mm256_cvtph_ps(halves), nanValue, nan);
        store256(dest + i, _mm256_castps_si256(widened), streamingStores);
    }
    for (; i < count; ++i)
        dest[i] = ElementConversion::widenHalf(source[i]);
    if (streamingStores)
        _mm_sfence();
}

VEXA_AVX2_F16C void convertFloatToBf16Avx2(const float *source, uint16_t *dest, int64_t count, bool streamingStores) {
    const int64_t head = headElements(dest, count);
    int64_t i = 0;
    for (; i < head; ++i)
        dest[i] = ElementConversion::roundFloatToBf16(source[i]);
    const __m256i nanCode = _mm256_set1_epi32(0x7FFF);
    for (; i + vectorElements <= count; i += vectorElements) {
        const __m256 low = _mm256_loadu_ps(source + i);
        const __m256 high = _mm256_loadu_ps(source + i + 8);
        // NaN lanes (unordered with themselves) take the rule's code before packing.
        const __m256i lowCodes = _mm256_blendv_epi8(roundToBf16Lanes(_mm256_castps_si256(low)), nanCode,
                                                    _mm256_castps_si256(_mm256_cmp_ps(low, low, _CMP_UNORD_Q)));
        const __m256i highCodes = _mm256_blendv_epi8(roundToBf16Lanes(_mm256_castps_si256(high)), nanCode,
                                                     _mm256_castps_si256(_mm256_cmp_ps(high, high, _CMP_UNORD_Q)));
        // Both halves hold values below 2^16, so the unsigned saturating pack is exact; packing works
        // per 128-bit lane and the permute restores the order.
        store256(dest + i, _mm256_permute4x64_epi64(_mm256_packus_epi32(lowCodes, highCodes), 0xD8), streamingStores);
    }
    for (; i < count; ++i)
        dest[i] = ElementConversion::roundFloatToBf16(source[i]);
    if (streamingStores)
        _mm_sfence();
}

VEXA_AVX2_F16C void convertBf16ToFloatAvx2(const uint16_t *source, float *dest, int64_t count, bool streamingStores) {
    const int64_t head = headElements(dest, count);
    int64_t i = 0;
    for (; i < head; ++i)
        dest[i] = ElementConversion::widenNarrowFloat<__nv_bfloat16>(source[i]);
    for (; i + 8 <= count; i += 8) {
        const __m128i bf16s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i));
        store256(dest + i, _mm256_slli_epi32(_mm256_cvtepu16_epi32(bf16s), 16), streamingStores);
    }
    for (; i < count; ++i)
        dest[i] = ElementConversion::widenNarrowFloat<__nv_bfloat16>(source[i]);
    if (streamingStores)
        _mm_sfence();
}

}  // namespace VexaImplementation::HostConversion
