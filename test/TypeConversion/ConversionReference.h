// A plain reference of the element conversion rules, written independently of the library: values
// are decoded to long double (exact for every element of every type), narrow floating formats are
// rounded by searching their sorted codes, and integers wrap in 128-bit arithmetic.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ConversionTest {

using VexaImplementation::DataType;

// TF32 is left out on purpose of coverage: the converter ends in an "unreachable" failure for it,
// so a pair walk over this list must not meet it. A type added here also needs a case in the
// helpers below, whose default branches would otherwise misread it.
inline const std::vector<DataType> &allTypes() {
    static const std::vector<DataType> types = {
        DataType::FP16,   DataType::FP32,   DataType::FP64,   DataType::INT8,     DataType::INT16,
        DataType::INT32,  DataType::INT64,  DataType::UINT8,  DataType::UINT16,   DataType::UINT32,
        DataType::UINT64, DataType::BOOLEAN, DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16};
    return types;
}

inline const char *typeName(DataType type) {
    switch (type) {
        case DataType::FP16: return "fp16";
        case DataType::FP32: return "fp32";
        case DataType::FP64: return "fp64";
        case DataType::INT8: return "int8";
        case DataType::INT16: return "int16";
        case DataType::INT32: return "int32";
        case DataType::INT64: return "int64";
        case DataType::UINT8: return "uint8";
        case DataType::UINT16: return "uint16";
        case DataType::UINT32: return "uint32";
        case DataType::UINT64: return "uint64";
        case DataType::BOOLEAN: return "bool";
        case DataType::FP8_E4M3: return "fp8_e4m3";
        case DataType::FP8_E5M2: return "fp8_e5m2";
        case DataType::BF16: return "bf16";
        default: return "?";
    }
}

// The result is both the element stride of packBits and unpackBits and the source of the width
// masks. The default serves the 64-bit types, so a narrower type missing from the cases would be
// taken as eight bytes wide.
inline unsigned typeBytes(DataType type) {
    switch (type) {
        case DataType::INT8: case DataType::UINT8: case DataType::BOOLEAN: case DataType::FP8_E4M3: case DataType::FP8_E5M2:
            return 1;
        case DataType::FP16: case DataType::BF16: case DataType::INT16: case DataType::UINT16:
            return 2;
        case DataType::FP32: case DataType::INT32: case DataType::UINT32:
            return 4;
        default:
            return 8;
    }
}

// BOOLEAN counts as an integer, and isSigned leaves it out, so decode reads it as an unsigned
// byte. Conversions to BOOLEAN are settled before the integer rules are reached.
inline bool isInteger(DataType type) {
    switch (type) {
        case DataType::INT8: case DataType::INT16: case DataType::INT32: case DataType::INT64: case DataType::UINT8:
        case DataType::UINT16: case DataType::UINT32: case DataType::UINT64: case DataType::BOOLEAN:
            return true;
        default:
            return false;
    }
}
inline bool isSigned(DataType type) {
    return type == DataType::INT8 || type == DataType::INT16 || type == DataType::INT32 || type == DataType::INT64;
}
inline bool isNarrowFloat(DataType type) {
    return type == DataType::FP16 || type == DataType::BF16 || type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2;
}

/// A narrow floating format: mantissa bits, bias, the largest finite code and the code an overflow
/// gives (infinity, or the largest finite value for the saturating fp8_e4m3).
struct NarrowFormat {
    int mantissaBits;
    int bias;
    // Both codes are magnitudes without the sign bit; referenceRound adds the sign afterwards.
    uint32_t maxFinite;
    uint32_t overflow;
    // Index of the sign bit, which equals the number of magnitude bits, so (1 << signShift) - 1
    // masks off the sign.
    int signShift;
};
// Call it for the four narrow types only: the default branch answers with the fp8_e5m2 layout for
// whatever else is passed.
inline NarrowFormat narrowFormat(DataType type) {
    switch (type) {
        case DataType::FP16: return {10, 15, 0x7BFF, 0x7C00, 15};
        case DataType::BF16: return {7, 127, 0x7F7F, 0x7F80, 15};
        // The two codes coincide at 0x7E, worth (8 + 6) * 2^5 = 448. The next code, 0x7F, is this
        // format's NaN and so cannot stand for an overflow.
        case DataType::FP8_E4M3: return {3, 7, 0x7E, 0x7E, 7};
        default: return {2, 15, 0x7B, 0x7C, 7};
    }
}

/// The value of a non-negative code read by the format's formula (also one code past the largest
/// finite one, as if the exponent range went on).
inline long double codeValue(const NarrowFormat &format, uint32_t code) {
    const uint32_t exponent = code >> format.mantissaBits;
    const uint32_t mantissa = code & ((1u << format.mantissaBits) - 1);
    // Exponent field 0 holds zero and the subnormals: no implicit leading bit, and the scale of
    // exponent 1. Code 1 of fp8_e4m3 is 1 * 2^(1 - 7 - 3) = 2^-9.
    if (exponent == 0)
        return std::ldexp(static_cast<long double>(mantissa), 1 - format.bias - format.mantissaBits);
    // The implicit leading bit is added to the mantissa as an integer and then scaled. For fp16
    // code 0x3C00 the exponent is 15 and the mantissa 0, giving 1024 * 2^(15 - 15 - 10) = 1.
    return std::ldexp(static_cast<long double>((1u << format.mantissaBits) + mantissa),
                      static_cast<int>(exponent) - format.bias - format.mantissaBits);
}

/// Nearest code, ties to the even code, by bisection over the sorted codes; beyond the largest
/// finite value the format's overflow code.
inline uint32_t referenceRound(const NarrowFormat &format, long double value) {
    // signbit also sees the sign of negative zero, and a tiny negative keeps its sign when it
    // rounds to zero: -2^-11 becomes 0x80 in fp8_e4m3.
    const uint32_t sign = std::signbit(value) ? (1u << format.signShift) : 0;
    const long double magnitude = std::fabs(value);
    // Leaving early here guarantees that the magnitude is at most the value of the first code past
    // the finite range, which the bisection needs as its upper bound. For fp8_e4m3 that code reads
    // as 480, for fp16 as 65536.
    if (std::isinf(magnitude) || magnitude > codeValue(format, format.maxFinite + 1))
        return sign | format.overflow;
    uint32_t low = 0, high = format.maxFinite + 1;
    // Invariant: value(low) <= magnitude <= value(high). It relies on non-negative codes sorting
    // in the same order as their values, and the loop ends with two neighbouring codes around the
    // magnitude.
    while (high - low > 1) {
        const uint32_t middle = (low + high) / 2;
        if (codeValue(format, middle) <= magnitude)
            low = middle;
        else
            high = middle;
    }
    const long double below = magnitude - codeValue(format, low);
    const long double above = codeValue(format, high) - magnitude;
    // On equal distances the code with a clear lowest bit wins. 17 lies midway between 16 (0x58)
    // and 18 (0x59) in fp8_e4m3 and gives 0x58.
    uint32_t code = below < above ? low : above < below ? high : ((low & 1) == 0 ? low : high);
    // Rounding up can land one past the largest finite code. In fp16, 65520 ties between 0x7BFF
    // and 0x7C00 and goes to the even 0x7C00, infinity. In fp8_e4m3, 465 is nearer to 480, whose
    // code 0x7F would mean NaN, so it is replaced by 0x7E.
    if (code > format.maxFinite)
        code = format.overflow;
    return sign | code;
}

// Test nan before using value: for a NaN, value is either left at 0 or is itself a NaN, depending
// on the source type. The payload is not kept, so referenceConvert goes back to the source bits
// when it matters.
struct Decoded {
    bool nan = false;
    long double value = 0;  // +-inf for infinities
};

inline float floatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline double doubleOf(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
inline uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}
inline uint64_t bitsOf(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

// Bits above the type's width are ignored for integers. Floating types go through the native float
// or double where one can hold the pattern, and through codeValue otherwise.
inline Decoded decode(DataType type, uint64_t bits) {
    Decoded result;
    if (isInteger(type)) {
        const unsigned width = typeBytes(type) * 8;
        // Shifting a 64-bit value by 64 is undefined, so the full width needs its own mask.
        const uint64_t mask = width == 64 ? ~0ull : ((1ull << width) - 1);
        bits &= mask;
        // Sign extension fills the bits above the width with ones: the int8 pattern 0xFD becomes
        // 0xFFFFFFFFFFFFFFFD, which is -3. A 64-bit value already has its sign in place and takes
        // the next branch.
        if (isSigned(type) && width < 64 && (bits >> (width - 1)) != 0)
            result.value = static_cast<long double>(static_cast<int64_t>(bits | ~mask));
        else if (isSigned(type))
            result.value = static_cast<long double>(static_cast<int64_t>(bits));
        else
            result.value = static_cast<long double>(bits);
        return result;
    }
    switch (type) {
        case DataType::FP32: {
            const float f = floatOf(static_cast<uint32_t>(bits));
            result.nan = std::isnan(f);
            result.value = f;
            return result;
        }
        case DataType::FP64: {
            const double d = doubleOf(bits);
            result.nan = std::isnan(d);
            result.value = d;
            return result;
        }
        case DataType::BF16: {
            // A bf16 pattern is the upper half of an fp32 one, so the shift gives the exact value
            // and keeps infinities and NaNs: 0x4780 becomes 0x47800000, which is 65536.
            const float f = floatOf(static_cast<uint32_t>(bits) << 16);
            result.nan = std::isnan(f);
            result.value = f;
            return result;
        }
        default: {
            const NarrowFormat format = narrowFormat(type);
            const uint32_t magnitudeCode = static_cast<uint32_t>(bits) & ((1u << format.signShift) - 1);
            const bool negative = (bits >> format.signShift) & 1;
            // 0x100 cannot equal a seven-bit magnitude, so the infinity comparison below does not
            // match for fp8_e4m3.
            const uint32_t infinityCode = type == DataType::FP8_E4M3 ? 0x100 : format.overflow;  // e4m3 has none
            // fp8_e4m3 has a single NaN magnitude, while in the other formats the codes above
            // infinity are NaNs, for example 0x7D to 0x7F in fp8_e5m2.
            if (type == DataType::FP8_E4M3 ? magnitudeCode == 0x7F : magnitudeCode > infinityCode) {
                result.nan = true;
                return result;
            }
            const long double magnitude = magnitudeCode == infinityCode ? INFINITY : codeValue(format, magnitudeCode);
            result.value = negative ? -magnitude : magnitude;
            return result;
        }
    }
}

/// Truncation toward zero into int32 / int64: out-of-range, infinite or NaN values give the most
/// negative value.
inline int64_t referenceTruncate32(const Decoded &v) {
    // The lower bound is exclusive and one below INT32_MIN because fractions are dropped:
    // -2147483648.9 still truncates into range. The result is widened to 64 bits so that callers
    // can mask it to a smaller width.
    if (v.nan || !(v.value > -2147483649.0L && v.value < 2147483648.0L))
        return INT32_MIN;
    return static_cast<int64_t>(std::trunc(v.value));
}
inline int64_t referenceTruncate64(const Decoded &v) {
    // An inclusive bound is enough here, as fp32 and fp64 values near -2^63 have no fraction to
    // drop.
    if (v.nan || !(v.value >= -9223372036854775808.0L && v.value < 9223372036854775808.0L))
        return INT64_MIN;
    return static_cast<int64_t>(std::trunc(v.value));
}

/// The destination bits the rules give for source bits `bits` of type `from`.
inline uint64_t referenceConvert(DataType from, DataType to, uint64_t bits) {
    const Decoded v = decode(from, bits);
    const unsigned toWidth = typeBytes(to) * 8;
    const uint64_t toMask = toWidth == 64 ? ~0ull : ((1ull << toWidth) - 1);

    if (to == DataType::BOOLEAN) {
        // Clearing the sign bit makes negative zero false, while a NaN keeps set bits and becomes
        // true. The last return of this block gives the same answers for the other sources.
        if (from == DataType::FP16 || from == DataType::BF16)
            return (bits & 0x7FFF) != 0;
        if (from == DataType::FP8_E4M3 || from == DataType::FP8_E5M2)
            return (bits & 0x7F) != 0;
        return v.nan || v.value != 0;
    }
    if (isInteger(to)) {
        // The 128-bit step holds negative values as well as the upper half of uint64, where a
        // direct cast to a 64-bit type could be out of range. Masking then wraps: int32 300 is
        // 0x12C and gives 44 as int8.
        if (isInteger(from))
            return static_cast<uint64_t>(static_cast<__int128>(v.value)) & toMask;
        if (from == DataType::FP32 || from == DataType::FP64) {
            // Destinations of 8 and 16 bits go through int32 and keep its low bits. 200.7 becomes
            // 200, which is -56 as int8; 3e9 is out of int32 range, gives 0x80000000, and leaves 0
            // in the low 16 bits.
            if (toWidth <= 16 || to == DataType::INT32)
                return static_cast<uint64_t>(referenceTruncate32(v)) & toMask;
            if (to == DataType::INT64)
                return static_cast<uint64_t>(referenceTruncate64(v));
            // Going through int64 covers the whole uint32 range and lets small negatives wrap:
            // -1.5 truncates to -1 and gives 4294967295.
            if (to == DataType::UINT32)
                return static_cast<uint64_t>(referenceTruncate64(v)) & toMask;
            // uint64
            if (!v.nan && v.value >= 9223372036854775808.0L) {
                // The upper half of uint64 is moved down by 2^63, truncated as int64, and moved
                // back by flipping the top bit. For 2e19 the moved value is still out of range, so
                // the indefinite 0x8000000000000000 flips to 0.
                Decoded shifted = v;
                shifted.value -= 9223372036854775808.0L;
                return static_cast<uint64_t>(referenceTruncate64(shifted)) ^ 0x8000000000000000ull;
            }
            return static_cast<uint64_t>(referenceTruncate64(v));
        }
        // fp16, bf16 and fp8 saturate.
        if (v.nan)
            return toWidth == 64 ? 0x8000000000000000ull : 0;
        // The limits must be exact, including 2^64 - 1 for uint64, which a double could not
        // represent.
        const long double low = isSigned(to) ? -std::ldexp(1.0L, toWidth - 1) : 0.0L;
        const long double high = isSigned(to) ? std::ldexp(1.0L, toWidth - 1) - 1 : std::ldexp(1.0L, toWidth) - 1;
        // Truncating before clamping turns -0.75 into zero instead of an underflow, and leaves
        // infinities for the clamp: fp16 infinity gives 32767 as int16. After the clamp the
        // 128-bit cast is in range.
        long double t = std::trunc(v.value);
        if (t < low)
            t = low;
        if (t > high)
            t = high;
        return static_cast<uint64_t>(static_cast<__int128>(t)) & toMask;
    }
    if (to == DataType::FP32) {
        if (v.nan) {
            // The bf16 NaN keeps its sign and payload, so 0xFFC1 gives 0xFFC10000.
            if (from == DataType::BF16)
                return (bits & 0xFFFF) << 16;
            // The fp64 sign moves from bit 63 to 31 and the top 23 mantissa bits are kept, with
            // the quiet bit forced on. 0xFFF8000000000000 gives 0xFFC00000.
            if (from == DataType::FP64)
                return ((bits >> 32) & 0x80000000u) | 0x7FC00000u | ((bits >> 29) & 0x7FFFFFu);
            // NaNs from fp16 and fp8 lose sign and payload and share this one pattern.
            return 0x7FFFFFFFu;
        }
        // One rounding straight from the exact value; passing a 64-bit integer through fp64 first
        // could round twice.
        return bitsOf(static_cast<float>(v.value));
    }
    if (to == DataType::FP64) {
        if (v.nan) {
            // An fp64 NaN is built from an fp32 one. Sources other than bf16 and fp32 start from
            // the shared all-ones pattern, so fp16 0x7E00 gives 0x7FFFFFFFE0000000.
            uint32_t single = 0x7FFFFFFFu;
            if (from == DataType::BF16)
                single = static_cast<uint32_t>(bits & 0xFFFF) << 16;
            else if (from == DataType::FP32)
                single = static_cast<uint32_t>(bits);
            // The 23 mantissa bits land at the top of the fp64 mantissa, with the quiet bit set:
            // fp32 0x7F800001 becomes 0x7FF8000020000000.
            return (static_cast<uint64_t>(single & 0x80000000u) << 32) | 0x7FF0000000000000ull |
                   (static_cast<uint64_t>((single & 0x7FFFFFu) | 0x400000u) << 29);
        }
        return bitsOf(static_cast<double>(v.value));
    }
    // Narrow floating destinations.
    if (v.nan) {
        if (to == DataType::FP16 || to == DataType::BF16)
            return 0x7FFF;
        // Only an fp64 source carries its NaN sign into fp8; the others give plain 0x7F.
        if (from != DataType::FP64)
            return 0x7F;
        const uint64_t sign = (bits >> 56) & 0x80;
        // For fp8_e5m2 the top two fp64 mantissa bits are merged into 0x7E, so the lowest bit
        // follows bit 50: 0xFFF8000000000000 gives 0xFE.
        return to == DataType::FP8_E4M3 ? (sign | 0x7F) : (sign | 0x7E | ((bits >> 50) & 3));
    }
    return referenceRound(narrowFormat(to), v.value);
}

/// Source bit patterns worth converting: every pattern of the 8- and 16-bit types; for the wider
/// types the special and boundary values of every rule plus pseudo-random patterns.
inline std::vector<uint64_t> sampleBits(DataType type) {
    std::vector<uint64_t> samples;
    const unsigned bytes = typeBytes(type);
    if (type == DataType::BOOLEAN)
        return {0, 1};
    if (bytes <= 2) {
        for (uint64_t b = 0; b < (1ull << (8 * bytes)); ++b)
            samples.push_back(b);
        return samples;
    }
    // Many values sit on or beside a rounding limit: 464 and 465 for fp8_e4m3, 61439 and 61440 for
    // fp8_e5m2, 65519 and 65520 for fp16. The small powers of two include half the smallest
    // subnormals, such as 2^-10 for fp8_e4m3, with a value just above it.
    const long double interesting[] = {0.0L, 0.5L, 1.0L, 1.5L, 2.5L, 3.0L, 17.0L, 127.0L, 127.5L, 128.0L, 129.0L,
                                       200.7L, 255.0L, 255.5L, 256.0L, 257.0L, 259.0L, 300.0L, 448.0L, 464.0L,
                                       465.0L, 480.0L, 500.0L, 1000.0L, 2049.0L, 32767.0L, 32768.0L, 40000.0L,
                                       57344.0L, 60000.0L, 61439.0L, 61440.0L, 65504.0L, 65519.0L, 65520.0L,
                                       65535.0L, 65536.0L, 70000.0L, 16777217.0L, 2147483647.0L, 2147483648.0L,
                                       3e9L, 4294967295.0L, 4294967295.9L, 4294967296.0L, 9007199254740993.0L,
                                       9223372036854775807.0L, 9223372036854775808.0L, 18446744073709551615.0L,
                                       18446744073709551616.0L, 2e19L, 1e30L, 3.4e38L, 1e300L,
                                       std::ldexp(1.0L, -6), std::ldexp(1.0L, -9), std::ldexp(1.0L, -10),
                                       std::ldexp(1.0L, -10) * (1 + 1e-6L), std::ldexp(1.0L, -11),
                                       std::ldexp(1.0L, -14), std::ldexp(1.0L, -16), std::ldexp(1.0L, -17),
                                       std::ldexp(1.0L, -24), std::ldexp(1.0L, -25), std::ldexp(1.0L, -126),
                                       std::ldexp(1.0L, -133), std::ldexp(1.0L, -149), std::ldexp(1.0L, -1074)};
    // The seed is fixed, so a failing pattern comes back on the next run, and mixing in the type
    // gives the types different sequences. The state must not be zero, because the shifts and xors
    // below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(type);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    if (type == DataType::FP32 || type == DataType::FP64) {
        for (long double x : interesting)
            for (long double s : {1.0L, -1.0L}) {
                if (type == DataType::FP32)
                    samples.push_back(bitsOf(static_cast<float>(s * x)));
                else
                    samples.push_back(bitsOf(static_cast<double>(s * x)));
            }
        if (type == DataType::FP32) {
            // Infinities, NaNs with the quiet bit set and clear, the smallest subnormals, the
            // largest finite value and the successor of 1.
            for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu,
                               0x00000001u, 0x80000001u, 0x7F7FFFFFu, 0x3F800001u})
                samples.push_back(b);
            for (int i = 0; i < 4000; ++i)
                samples.push_back(next() & 0xFFFFFFFFu);
        } else {
            for (uint64_t b : {0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
                               0xFFF8000000000000ull, 0x7FF4000000000000ull, 0xFFF0000000000001ull,
                               0x7FFFFFFFFFFFFFFFull, 0x0000000000000001ull, 0x7FEFFFFFFFFFFFFFull})
                samples.push_back(b);
            for (int i = 0; i < 4000; ++i)
                samples.push_back(next());
        }
        return samples;
    }
    // 32- and 64-bit integers.
    const unsigned width = bytes * 8;
    const uint64_t mask = width == 64 ? ~0ull : ((1ull << width) - 1);
    for (long double x : interesting)
        for (long double s : {1.0L, -1.0L}) {
            const long double v = std::trunc(s * x);
            // Values outside the combined int64 and uint64 range are dropped, since casting
            // something like 1e300 even to 128 bits is undefined. The rest wrap to the width
            // through the mask.
            if (v >= -9223372036854775808.0L && v < 18446744073709551616.0L)
                samples.push_back(static_cast<uint64_t>(static_cast<__int128>(v)) & mask);
        }
    // mask >> 1 is the largest signed value and the next one the smallest. The long constants
    // probe 64-bit rounding: 0x1010000000000001 is just above a bf16 tie, and rounding to fp64
    // first would lose its last bit and round down instead of up.
    for (uint64_t b : std::initializer_list<uint64_t>{0, 1, mask, mask >> 1, (mask >> 1) + 1, 0x8000000000000400ull,
                                                    0x0020000000000001ull, 0x1010000000000001ull})
        samples.push_back(b & mask);
    for (int i = 0; i < 4000; ++i)
        samples.push_back(next() & mask);
    return samples;
}

}  // namespace ConversionTest
