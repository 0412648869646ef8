// Element conversions of the emulated cuBLASLt: every stored type to and from fp32, with the
// library's rounding (to nearest even) and saturation (FP8 and int8 outputs clamp to their finite
// range), and the input roundings of the reduced-precision compute types.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VexaEmulation {

float fp16ToFloat(uint16_t bits);
uint16_t floatToFp16(float value);
inline float bf16ToFloat(uint16_t bits) {
    const uint32_t wide = static_cast<uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof(value));
    return value;
}
inline uint16_t floatToBf16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x40);
    bits += 0x7fff + ((bits >> 16) & 1);  // round to nearest even
    return static_cast<uint16_t>(bits >> 16);
}
float fp8E4m3ToFloat(uint8_t bits);
float fp8E5m2ToFloat(uint8_t bits);
/// Saturating: magnitudes beyond the largest finite value become it; NaN stays NaN.
uint8_t floatToFp8E4m3(float value);
uint8_t floatToFp8E5m2(float value);

/// Element `index` of an array of `type` as fp32.
float loadLtElement(int32_t type, const void *base, int64_t index);
/// Stores `value` as element `index` of an array of `type` (int8 and int32 round to nearest even
/// and saturate).
void storeLtElement(int32_t type, void *base, int64_t index, float value);

/// What a compute type does to fp32 inputs before multiplying: 0 nothing, else the type they are
/// rounded to (CUDA_R_16F, CUDA_R_16BF, or -1 for TF32).
int32_t ltInputRounding(int32_t computeType);
float roundLtInput(int32_t rounding, float value);

}  // namespace VexaEmulation
