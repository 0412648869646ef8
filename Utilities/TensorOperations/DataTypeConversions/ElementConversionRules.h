// What one element of each element type becomes in every other element type on the host. The GPU
// rules (GpuElementConversionRules.h) are built on these functions and differ from them for three
// classes of pairs only; see Note [GPU and host element rules] there.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

// Note [Element rules work on storage bits]: every rule takes and returns the raw storage of an
// element (uint16_t for fp16 and bf16, uint8_t for the fp8 types and bool, the plain C++ type
// otherwise). The narrow floating formats are rounded by integer arithmetic on the fp64 value, and
// conversions to integers that could leave the destination's range are made explicit, so the result
// never depends on the processor's out-of-range behaviour or on host versus device instructions.

#define VEXA_CONVERSION_FUNCTION __host__ __device__ inline

namespace VexaImplementation::ElementConversion {

/// The raw storage of an element of type T.
template <typename T>
struct Storage {
    using type = T;
};
template <> struct Storage<__half> { using type = uint16_t; };
template <> struct Storage<__nv_bfloat16> { using type = uint16_t; };
template <> struct Storage<__nv_fp8_e4m3> { using type = uint8_t; };
template <> struct Storage<__nv_fp8_e5m2> { using type = uint8_t; };
// A bool element is read as the number its byte holds; reading it as C++ bool would be undefined for
// bytes other than 0 and 1.
template <> struct Storage<bool> { using type = uint8_t; };

template <typename T>
using StorageOf = typename Storage<T>::type;

enum class Kind { SignedInteger, UnsignedInteger, Bool, Fp32, Fp64, Fp16, Bf16, Fp8E4M3, Fp8E5M2 };

template <typename T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, float>)
        return Kind::Fp32;
    else if constexpr (std::is_same_v<T, double>)
        return Kind::Fp64;
    else if constexpr (std::is_same_v<T, __half>)
        return Kind::Fp16;
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return Kind::Bf16;
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3>)
        return Kind::Fp8E4M3;
    else if constexpr (std::is_same_v<T, __nv_fp8_e5m2>)
        return Kind::Fp8E5M2;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return Kind::SignedInteger;
    else {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "not an element type");
        return Kind::UnsignedInteger;
    }
}

constexpr bool isIntegerKind(Kind kind) {
    return kind == Kind::SignedInteger || kind == Kind::UnsignedInteger || kind == Kind::Bool;
}
constexpr bool isNarrowFloatKind(Kind kind) {
    return kind == Kind::Fp16 || kind == Kind::Bf16 || kind == Kind::Fp8E4M3 || kind == Kind::Fp8E5M2;
}

// Bit access.

VEXA_CONVERSION_FUNCTION uint32_t floatBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}
VEXA_CONVERSION_FUNCTION float floatFromBits(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}
VEXA_CONVERSION_FUNCTION uint64_t doubleBits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}
VEXA_CONVERSION_FUNCTION double doubleFromBits(uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}
VEXA_CONVERSION_FUNCTION bool isNanDouble(double value) { return (doubleBits(value) & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
VEXA_CONVERSION_FUNCTION bool isNanFloat(float value) { return (floatBits(value) & 0x7FFFFFFFu) > 0x7F800000u; }

// The narrow floating formats. Codes above maxFinite (after rounding) become overflowCode: the
// infinity for fp16, bf16 and fp8_e5m2, the largest finite value for the saturating fp8_e4m3.

struct Fp16Format {
    static constexpr int mantissaBits = 10, exponentBias = 15, signShift = 15;
    static constexpr uint32_t maxFiniteCode = 0x7BFF, overflowCode = 0x7C00;
};
struct Bf16Format {
    static constexpr int mantissaBits = 7, exponentBias = 127, signShift = 15;
    static constexpr uint32_t maxFiniteCode = 0x7F7F, overflowCode = 0x7F80;
};
struct Fp8E4M3Format {
    static constexpr int mantissaBits = 3, exponentBias = 7, signShift = 7;
    static constexpr uint32_t maxFiniteCode = 0x7E, overflowCode = 0x7E;
};
struct Fp8E5M2Format {
    static constexpr int mantissaBits = 2, exponentBias = 15, signShift = 7;
    static constexpr uint32_t maxFiniteCode = 0x7B, overflowCode = 0x7C;
};

/// A non-NaN fp64 value rounded once to the format: to nearest, ties to even, with gradual
/// underflow; the sign of the value is kept, also for zeros; an infinity gives overflowCode.
template <typename Format>
VEXA_CONVERSION_FUNCTION uint32_t roundToNarrowFloat(double value) {
    constexpr int mantissaBits = Format::mantissaBits;
    constexpr int minNormalExponent = 1 - Format::exponentBias;
    constexpr int maxExponent = static_cast<int>(Format::maxFiniteCode >> mantissaBits) - Format::exponentBias;
    const uint64_t bits = doubleBits(value);
    const uint32_t sign = static_cast<uint32_t>(bits >> 63) << Format::signShift;
    const int biasedExponent = static_cast<int>((bits >> 52) & 0x7FF);
    if (biasedExponent == 0x7FF)
        return sign | Format::overflowCode;
    // Zero, or an fp64 subnormal: far below half the smallest subnormal of every narrow format.
    if (biasedExponent == 0)
        return sign;
    const int exponent = biasedExponent - 1023;
    if (exponent > maxExponent)
        return sign | Format::overflowCode;
    const uint64_t significand = (bits & 0xFFFFFFFFFFFFFull) | (1ull << 52);
    // The right shift that leaves whole quanta of the result: 2^(exponent - mantissaBits) for normal
    // results, the subnormal step 2^(minNormalExponent - mantissaBits) below the normal range.
    const int shift = 52 - mantissaBits + (exponent < minNormalExponent ? minNormalExponent - exponent : 0);
    // significand < 2^53, so from 54 on the value is below half a quantum.
    if (shift > 53)
        return sign;
    uint64_t quanta = significand >> shift;
    const uint64_t remainder = significand & ((1ull << shift) - 1);
    const uint64_t half = 1ull << (shift - 1);
    if (remainder > half || (remainder == half && (quanta & 1) != 0))
        ++quanta;
    // A normal result carries its hidden bit in `quanta`; a carry out of the mantissa raises the
    // exponent by itself.
    const uint64_t code = exponent >= minNormalExponent
                              ? (static_cast<uint64_t>(exponent + Format::exponentBias - 1) << mantissaBits) + quanta
                              : quanta;
    if (code > Format::maxFiniteCode)
        return sign | Format::overflowCode;
    return sign | static_cast<uint32_t>(code);
}

// Note [Fast fp16 and bf16 rounding]: fp32 values round to fp16 and bf16 by integer arithmetic on the
// fp32 pattern and selects instead of branches, the same on host and device. The results are those of
// roundToNarrowFloat on the same value (the conversion tests compare both with the toolkit). The host's
// fp32/fp16/bf16 loops use the CPU's conversion instructions where it has them, with these results
// (Note [Half conversions by instruction set] in HostHalfConversions.h).

/// fp32 to bf16: to nearest, ties to even, on the upper 16 bits; a carry out of the largest finite
/// value gives infinity; NaN gives 0x7FFF.
VEXA_CONVERSION_FUNCTION uint16_t roundFloatToBf16(float value) {
    const uint32_t bits = floatBits(value);
    const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
    return (bits & 0x7FFFFFFFu) > 0x7F800000u ? static_cast<uint16_t>(0x7FFF) : static_cast<uint16_t>(rounded);
}

/// fp32 to fp16: to nearest, ties to even, with gradual underflow; 65520 and above give infinity;
/// NaN gives 0x7FFF.
VEXA_CONVERSION_FUNCTION uint16_t roundFloatToHalf(float value) {
    const uint32_t bits = floatBits(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    // Normal results: the exponent rebiased, the 13 dropped mantissa bits rounded to nearest even; a
    // carry runs on into the exponent.
    const uint32_t normal = (magnitude - (112u << 23) + 0xFFFu + ((magnitude >> 13) & 1u)) >> 13;
    // Results below 2^-14: adding 0.5 makes the fp32 addition itself round the value to the fp16
    // subnormal step 2^-24 (to nearest, ties to even); the sum's low bits are then the code.
    const uint32_t subnormal = floatBits(floatFromBits(magnitude) + 0.5f) - 0x3F000000u;
    uint32_t result = magnitude < 0x38800000u ? subnormal : normal;
    result = magnitude >= 0x477FF000u ? 0x7C00u : result;
    return magnitude > 0x7F800000u ? static_cast<uint16_t>(0x7FFF) : static_cast<uint16_t>(result | sign);
}

/// fp16 to fp32, exact; every NaN gives 0x7FFFFFFF.
VEXA_CONVERSION_FUNCTION float widenHalf(uint32_t half) {
    const uint32_t sign = (half & 0x8000u) << 16;
    const uint32_t shifted = (half & 0x7FFFu) << 13;
    const uint32_t exponent = shifted & 0x0F800000u;
    const uint32_t normal = shifted + (112u << 23);
    // A subnormal's mantissa placed above 2^-14, minus 2^-14: exact.
    const uint32_t subnormal = floatBits(floatFromBits(shifted + (113u << 23)) - floatFromBits(113u << 23));
    uint32_t result = exponent == 0 ? subnormal : normal;
    result = exponent == 0x0F800000u ? 0x7F800000u : result;
    result |= sign;
    return floatFromBits(shifted > 0x0F800000u ? 0x7FFFFFFFu : result);
}

template <typename T>
struct NarrowFormatOf;
template <> struct NarrowFormatOf<__half> { using type = Fp16Format; };
template <> struct NarrowFormatOf<__nv_bfloat16> { using type = Bf16Format; };
template <> struct NarrowFormatOf<__nv_fp8_e4m3> { using type = Fp8E4M3Format; };
template <> struct NarrowFormatOf<__nv_fp8_e5m2> { using type = Fp8E5M2Format; };

/// The exact value of a narrow floating element widened to fp32. Every NaN becomes 0x7FFFFFFF,
/// except a bf16 NaN, whose bits are kept (the bf16 pattern followed by 16 zero bits).
template <typename T>
VEXA_CONVERSION_FUNCTION float widenNarrowFloat(StorageOf<T> bits) {
    if constexpr (std::is_same_v<T, __nv_bfloat16>) {
        return floatFromBits(static_cast<uint32_t>(bits) << 16);
    } else if constexpr (std::is_same_v<T, __half> || std::is_same_v<T, __nv_fp8_e5m2>) {
        // fp8_e5m2 is the high byte of an fp16.
        return widenHalf(std::is_same_v<T, __half> ? bits : static_cast<uint32_t>(bits) << 8);
    } else {
        static_assert(std::is_same_v<T, __nv_fp8_e4m3>, "not a narrow floating type");
        if ((bits & 0x7F) == 0x7F)
            return floatFromBits(0x7FFFFFFFu);
        const uint32_t sign = (static_cast<uint32_t>(bits) & 0x80u) << 24;
        const uint32_t exponent = (bits >> 3) & 0xF;
        const uint32_t mantissa = bits & 0x7;
        if (exponent == 0)
            return floatFromBits(sign | floatBits(static_cast<float>(mantissa) * 0x1p-9f));
        return floatFromBits(sign | ((exponent + 120) << 23) | (mantissa << 20));
    }
}

template <typename T>
VEXA_CONVERSION_FUNCTION bool isNanNarrowFloat(StorageOf<T> bits) {
    if constexpr (std::is_same_v<T, __half>)
        return (bits & 0x7FFFu) > 0x7C00u;
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return (bits & 0x7FFFu) > 0x7F80u;
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3>)
        return (bits & 0x7Fu) == 0x7Fu;
    else
        return (bits & 0x7Fu) > 0x7Cu;
}

/// fp32 to fp64: exact; a NaN is quieted and keeps its sign and payload.
VEXA_CONVERSION_FUNCTION double widenFloat(float value) {
    const uint32_t bits = floatBits(value);
    if (isNanFloat(value))
        return doubleFromBits((static_cast<uint64_t>(bits & 0x80000000u) << 32) | 0x7FF0000000000000ull |
                              (static_cast<uint64_t>((bits & 0x7FFFFFu) | 0x400000u) << 29));
    return static_cast<double>(value);
}

/// fp64 to fp32: to nearest, ties to even; a NaN is quieted and keeps its sign and leading payload.
VEXA_CONVERSION_FUNCTION float narrowDouble(double value) {
    const uint64_t bits = doubleBits(value);
    if (isNanDouble(value))
        return floatFromBits(static_cast<uint32_t>(bits >> 32 & 0x80000000u) | 0x7FC00000u |
                             static_cast<uint32_t>((bits >> 29) & 0x7FFFFFu));
    return static_cast<float>(value);
}

// Integers leaving floating values.

/// Truncation toward zero to int32; NaN, infinities and values whose truncation lies outside int32
/// give 0x80000000.
VEXA_CONVERSION_FUNCTION int32_t truncateToInt32(double value) {
    return (value > -2147483649.0 && value < 2147483648.0) ? static_cast<int32_t>(value) : INT32_MIN;
}
/// The same for int64, with 0x8000000000000000.
VEXA_CONVERSION_FUNCTION int64_t truncateToInt64(double value) {
    return (value >= -9223372036854775808.0 && value < 9223372036854775808.0) ? static_cast<int64_t>(value) : INT64_MIN;
}
/// Values of 2^63 and more: the 64-bit truncation of value - 2^63 with the top bit inverted; others
/// (NaN included) their 64-bit truncation read as unsigned.
VEXA_CONVERSION_FUNCTION uint64_t truncateToUint64(double value) {
    if (value >= 9223372036854775808.0)
        return static_cast<uint64_t>(truncateToInt64(value - 9223372036854775808.0)) ^ 0x8000000000000000ull;
    return static_cast<uint64_t>(truncateToInt64(value));
}

/// Truncation toward zero clamped to T's range (NaN excluded by the caller).
template <typename T>
VEXA_CONVERSION_FUNCTION T saturatingTruncate(double value) {
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
        constexpr double upper = static_cast<double>(1ull << (bits - 1));
        if (value >= upper)
            return static_cast<T>((1ull << (bits - 1)) - 1);
        if (value <= -upper)
            return static_cast<T>(-static_cast<int64_t>((1ull << (bits - 2))) * 2);
        return static_cast<T>(static_cast<int64_t>(value));
    } else {
        constexpr double upper = static_cast<double>(1ull << (bits - 1)) * 2.0;
        if (value >= upper)
            return static_cast<T>(~0ull);
        if (value <= 0.0)
            return 0;
        return static_cast<T>(static_cast<uint64_t>(value));
    }
}

/// An integer as fp64 for rounding to a narrow format: exact up to 2^53; above, rounded to odd at
/// 2^11 quanta, which keeps the one later rounding to at most 11 significant bits correct.
template <typename I>
VEXA_CONVERSION_FUNCTION double integerForNarrowRounding(I value) {
    if constexpr (sizeof(I) < 8) {
        return static_cast<double>(value);
    } else {
        const bool negative = std::is_signed_v<I> && value < 0;
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        double result = magnitude < (1ull << 53)
                            ? static_cast<double>(magnitude)
                            : static_cast<double>((magnitude >> 11) | ((magnitude & 0x7FF) != 0 ? 1 : 0)) * 2048.0;
        return negative ? -result : result;
    }
}

// The rules by class of source.

template <typename To, typename I>
VEXA_CONVERSION_FUNCTION StorageOf<To> fromInteger(I value) {
    constexpr Kind to = kindOf<To>();
    if constexpr (to == Kind::SignedInteger || to == Kind::UnsignedInteger)
        return static_cast<To>(value);
    else if constexpr (to == Kind::Bool)
        return value != 0 ? 1 : 0;
    else if constexpr (to == Kind::Fp32)
        return static_cast<float>(value);
    else if constexpr (to == Kind::Fp64)
        return static_cast<double>(value);
    else
        return static_cast<StorageOf<To>>(roundToNarrowFloat<typename NarrowFormatOf<To>::type>(integerForNarrowRounding(value)));
}

/// fp32 and fp64 sources truncate into integers (narrow destinations keep the low bits of a 32-bit
/// truncation).
template <typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> truncatingToInteger(double value) {
    if constexpr (sizeof(To) <= 2 || std::is_same_v<To, int32_t>)
        return static_cast<To>(truncateToInt32(value));
    else if constexpr (std::is_same_v<To, int64_t>)
        return truncateToInt64(value);
    else if constexpr (std::is_same_v<To, uint32_t>)
        return static_cast<uint32_t>(truncateToInt64(value));
    else
        return truncateToUint64(value);
}

template <typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> fromFp32(float value) {
    constexpr Kind to = kindOf<To>();
    if constexpr (to == Kind::SignedInteger || to == Kind::UnsignedInteger)
        return truncatingToInteger<To>(static_cast<double>(value));
    else if constexpr (to == Kind::Bool)
        return value != 0.0f ? 1 : 0;
    else if constexpr (to == Kind::Fp64)
        return widenFloat(value);
    else if constexpr (to == Kind::Fp16)
        return roundFloatToHalf(value);
    else if constexpr (to == Kind::Bf16)
        return roundFloatToBf16(value);
    else
        return isNanFloat(value) ? 0x7F : roundToNarrowFloat<typename NarrowFormatOf<To>::type>(value);
}

template <typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> fromFp64(double value) {
    constexpr Kind to = kindOf<To>();
    if constexpr (to == Kind::SignedInteger || to == Kind::UnsignedInteger) {
        return truncatingToInteger<To>(value);
    } else if constexpr (to == Kind::Bool) {
        return value != 0.0 ? 1 : 0;
    } else if constexpr (to == Kind::Fp32) {
        return narrowDouble(value);
    } else if constexpr (to == Kind::Fp16 || to == Kind::Bf16) {
        return isNanDouble(value) ? 0x7FFF : roundToNarrowFloat<typename NarrowFormatOf<To>::type>(value);
    } else {
        if (isNanDouble(value)) {
            const uint64_t bits = doubleBits(value);
            const uint8_t sign = static_cast<uint8_t>((bits >> 56) & 0x80);
            // fp8_e5m2 keeps the two leading fraction bits of the NaN.
            return to == Kind::Fp8E4M3 ? static_cast<uint8_t>(sign | 0x7F)
                                       : static_cast<uint8_t>(sign | 0x7E | ((bits >> 50) & 0x3));
        }
        return static_cast<uint8_t>(roundToNarrowFloat<typename NarrowFormatOf<To>::type>(value));
    }
}

/// fp16, bf16 and fp8 sources: exact widening; integers saturate, NaN gives 0 (0x8000000000000000
/// for 64-bit destinations); bool tests every bit but the sign.
template <typename From, typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> fromNarrowFloat(StorageOf<From> bits) {
    constexpr Kind to = kindOf<To>();
    if constexpr (to == Kind::Bool) {
        return (bits & (sizeof(StorageOf<From>) == 2 ? 0x7FFF : 0x7F)) != 0 ? 1 : 0;
    } else {
        const bool nan = isNanNarrowFloat<From>(bits);
        const float value = widenNarrowFloat<From>(bits);
        if constexpr (to == Kind::SignedInteger || to == Kind::UnsignedInteger) {
            if (nan)
                return sizeof(To) == 8 ? static_cast<To>(0x8000000000000000ull) : 0;
            return saturatingTruncate<To>(static_cast<double>(value));
        } else if constexpr (to == Kind::Fp32) {
            return value;
        } else if constexpr (to == Kind::Fp64) {
            return widenFloat(value);
        } else if constexpr (to == Kind::Fp16) {
            return roundFloatToHalf(value);
        } else if constexpr (to == Kind::Bf16) {
            return roundFloatToBf16(value);
        } else {
            return nan ? 0x7F : roundToNarrowFloat<typename NarrowFormatOf<To>::type>(value);
        }
    }
}

/// The rule of the ordered pair (From, To) on one element's storage.
template <typename From, typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> convertElement(StorageOf<From> source) {
    static_assert(!std::is_same_v<From, To>, "a conversion needs two different element types");
    constexpr Kind from = kindOf<From>();
    if constexpr (isIntegerKind(from))
        return fromInteger<To>(source);
    else if constexpr (from == Kind::Fp32)
        return fromFp32<To>(source);
    else if constexpr (from == Kind::Fp64)
        return fromFp64<To>(source);
    else
        return fromNarrowFloat<From, To>(source);
}

}  // namespace VexaImplementation::ElementConversion
