// Element conversions of the emulated cuBLASLt.
#include "Libraries/CublasLt/LtElements.h"

#include <cublasLt.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace VexaEmulation {

namespace {

// Reinterprets the bits through memcpy, since reading a uint32_t through a float pointer would be
// undefined behaviour.
float bitsToFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}
uint32_t floatToBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

/// Decodes an 8-bit float with `mantissaBits` and `bias`; `e4m3` has no infinities and one NaN
/// pattern per sign.
float decodeFp8(uint8_t bits, int mantissaBits, int bias, bool e4m3) {
    const bool negative = bits & 0x80;
    // The exponent field sits between sign and mantissa. With 3 mantissa bits and bias 7, code
    // 0x38 has field 7 and mantissa 0, which gives 8 * 2^(7-7-3) = 1.0.
    const int exponentField = (bits & 0x7f) >> mantissaBits;
    const int mantissa = bits & ((1 << mantissaBits) - 1);
    const int exponentMax = (1 << (7 - mantissaBits)) - 1;
    float magnitude;
    // Only the all-ones mantissa is NaN here. The other codes with the top exponent are ordinary
    // numbers: 0x7e gives (6+8) * 2^(15-7-3) = 448.
    if (e4m3 && exponentField == exponentMax && mantissa == (1 << mantissaBits) - 1) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else if (!e4m3 && exponentField == exponentMax) {
        magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else if (exponentField == 0) {
        // Subnormals have no implicit leading one and use the exponent of field 1. E4M3 code 1 is
        // therefore 2^(1-7-3) = 2^-9.
        magnitude = std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits);
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa + (1 << mantissaBits)), exponentField - bias - mantissaBits);
    }
    return negative ? -magnitude : magnitude;
}

/// The finite non-negative values of one FP8 format in code order (codes 0 .. count-1 ascend).
struct Fp8Table {
    // Holds all 256 codes for decoding, but only the first finiteCount entries ascend and may be
    // searched.
    std::array<float, 256> decoded{};
    int finiteCount = 0;  // codes 0 .. finiteCount-1 are the finite non-negative values
    uint8_t nanCode = 0x7f;
};

// Both tables are built together on the first call and are read-only afterwards. Index 0 is E5M2
// and index 1 is E4M3.
const Fp8Table &fp8Table(bool e4m3) {
    static const Fp8Table tables[2] = {
        [] {
            Fp8Table table;
            for (int code = 0; code < 256; ++code) table.decoded[code] = decodeFp8(code, 2, 15, false);
            table.finiteCount = 0x7c;  // 0x7c is +inf
            table.nanCode = 0x7f;
            return table;
        }(),
        [] {
            Fp8Table table;
            for (int code = 0; code < 256; ++code) table.decoded[code] = decodeFp8(code, 3, 7, true);
            table.finiteCount = 0x7f;  // 0x7f is NaN
            table.nanCode = 0x7f;
            return table;
        }()};
    return tables[e4m3 ? 1 : 0];
}

// Finds the nearest table value for the magnitude and puts the sign back. NaN loses its sign, and
// a tiny negative value becomes negative zero, 0x80.
uint8_t encodeFp8(float value, bool e4m3) {
    const Fp8Table &table = fp8Table(e4m3);
    if (std::isnan(value)) return table.nanCode;
    const uint8_t sign = std::signbit(value) ? 0x80 : 0;
    const float magnitude = std::fabs(value);
    const float *begin = table.decoded.data();
    const float *end = begin + table.finiteCount;
    // Overflow and infinity saturate to the largest finite value, 448 for E4M3 and 57344 for E5M2.
    // This also ensures that the search below finds an entry above magnitude, so begin[high] is a
    // finite value.
    if (magnitude >= end[-1]) return sign | static_cast<uint8_t>(table.finiteCount - 1);
    // The table starts at 0 and magnitude is not negative, so upper is past the first entry and
    // low is at least 0.
    const float *upper = std::upper_bound(begin, end, magnitude);  // first value above magnitude
    const int high = static_cast<int>(upper - begin);
    const int low = high - 1;
    const float below = magnitude - begin[low];
    const float above = begin[high] - magnitude;
    // A tie goes to the even code. In E4M3, 1.0625 lies midway between 1.0 (0x38) and 1.125 (0x39)
    // and becomes 0x38.
    int code = below < above ? low : (above < below ? high : ((low & 1) == 0 ? low : high));
    return sign | static_cast<uint8_t>(code);
}

const std::array<float, 65536> &fp16Table() {
    // Decodes every 16-bit pattern once, on first use. The table is never freed, so it stays valid
    // during program exit.
    static const std::array<float, 65536> *table = [] {
        auto *values = new std::array<float, 65536>;
        for (uint32_t bits = 0; bits < 65536; ++bits) {
            _Float16 half;
            const uint16_t narrow = static_cast<uint16_t>(bits);
            std::memcpy(&half, &narrow, sizeof(half));
            (*values)[bits] = static_cast<float>(half);
        }
        return values;
    }();
    return *table;
}

template <typename Integer>
Integer saturateToInteger(float value) {
    if (std::isnan(value)) return 0;
    // Follows the current rounding mode; under the default one ties go to even, so 2.5 becomes 2.
    const double rounded = std::nearbyint(static_cast<double>(value));
    const double low = static_cast<double>(std::numeric_limits<Integer>::min());
    const double high = static_cast<double>(std::numeric_limits<Integer>::max());
    // Clamping must precede the cast, which is undefined for values out of range: 300 becomes 127
    // for int8_t. The work is done in double because float cannot hold 2147483647 exactly.
    return static_cast<Integer>(std::clamp(rounded, low, high));
}

}  // namespace

float fp16ToFloat(uint16_t bits) { return fp16Table()[bits]; }

uint16_t floatToFp16(float value) {
    // Values too large for half precision become infinity here, whereas the FP8 encoder saturates.
    const _Float16 half = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &half, sizeof(bits));
    return bits;
}

float fp8E4m3ToFloat(uint8_t bits) { return fp8Table(true).decoded[bits]; }
float fp8E5m2ToFloat(uint8_t bits) { return fp8Table(false).decoded[bits]; }
uint8_t floatToFp8E4m3(float value) { return encodeFp8(value, true); }
uint8_t floatToFp8E5m2(float value) { return encodeFp8(value, false); }

// The index counts elements, not bytes. An unknown type gives 0 without reading base.
float loadLtElement(int32_t type, const void *base, int64_t index) {
    switch (type) {
    case CUDA_R_32F: return static_cast<const float *>(base)[index];
    case CUDA_R_16F: return fp16ToFloat(static_cast<const uint16_t *>(base)[index]);
    case CUDA_R_16BF: return bf16ToFloat(static_cast<const uint16_t *>(base)[index]);
    case CUDA_R_8I: return static_cast<float>(static_cast<const int8_t *>(base)[index]);
    // Integers beyond 2^24 may be rounded: 16777217 loads as 16777216.
    case CUDA_R_32I: return static_cast<float>(static_cast<const int32_t *>(base)[index]);
    case CUDA_R_8F_E4M3: return fp8E4m3ToFloat(static_cast<const uint8_t *>(base)[index]);
    case CUDA_R_8F_E5M2: return fp8E5m2ToFloat(static_cast<const uint8_t *>(base)[index]);
    default: return 0.0f;
    }
}

void storeLtElement(int32_t type, void *base, int64_t index, float value) {
    switch (type) {
    case CUDA_R_32F: static_cast<float *>(base)[index] = value; return;
    case CUDA_R_16F: static_cast<uint16_t *>(base)[index] = floatToFp16(value); return;
    case CUDA_R_16BF: static_cast<uint16_t *>(base)[index] = floatToBf16(value); return;
    case CUDA_R_8I: static_cast<int8_t *>(base)[index] = saturateToInteger<int8_t>(value); return;
    case CUDA_R_32I: static_cast<int32_t *>(base)[index] = saturateToInteger<int32_t>(value); return;
    case CUDA_R_8F_E4M3: static_cast<uint8_t *>(base)[index] = floatToFp8E4m3(value); return;
    case CUDA_R_8F_E5M2: static_cast<uint8_t *>(base)[index] = floatToFp8E5m2(value); return;
    // An unknown type leaves the memory untouched.
    default: return;
    }
}

// The result is meant for roundLtInput. TF32 has no cudaDataType, so -1 stands for it; 0 falls to
// the default case there and leaves values unchanged.
int32_t ltInputRounding(int32_t computeType) {
    switch (computeType) {
    case CUBLAS_COMPUTE_32F_FAST_16F: return CUDA_R_16F;
    case CUBLAS_COMPUTE_32F_FAST_16BF: return CUDA_R_16BF;
    case CUBLAS_COMPUTE_32F_FAST_TF32: return -1;
    default: return 0;
    }
}

float roundLtInput(int32_t rounding, float value) {
    switch (rounding) {
    case CUDA_R_16F: return fp16ToFloat(floatToFp16(value));
    case CUDA_R_16BF: return bf16ToFloat(floatToBf16(value));
    // Adds half of the last kept bit, then clears the low 13 bits: 0x3f801000 becomes 0x3f802000.
    // A carry may run into the exponent, so the largest finite float becomes infinity.
    case -1: {
        // NaN must skip the bit arithmetic: 0x7fffffff would carry into the sign bit and come out
        // as negative zero.
        if (!std::isfinite(value)) return value;
        // TF32 keeps 10 mantissa bits, rounding to nearest with ties away from zero.
        return bitsToFloat((floatToBits(value) + 0x1000u) & 0xffffe000u);
    }
    default: return value;
    }
}

}  // namespace VexaEmulation
