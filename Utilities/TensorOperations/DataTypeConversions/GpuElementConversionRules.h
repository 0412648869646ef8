// What one element of each element type becomes in every other element type on the GPU. The GPU
// conversion kernels apply these functions to every element they write, whichever kernel writes it.
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"

#include <cstdint>
#include <type_traits>

// Note [GPU and host element rules]: the GPU rules are the results of the device's own conversion
// instructions (truncating conversions to integers clamp to their integer type and give 0 for NaN;
// a bool element is a signed byte). Where those differ from the host rules of
// ElementConversionRules.h, both are kept, each as its path specifies:
//
// 1. fp32 and fp64 into integers. GPU: truncation toward zero, NaN gives 0, clamped to the
//    destination's range for the 32- and 64-bit destinations; the 8- and 16-bit destinations keep
//    the low bits of the value clamped to int32 (int8, int16) or uint32 (uint8, uint16).
//    Host: truncation into int32 (int64 for the 64-bit and uint32 destinations) where NaN and values
//    out of range give the most negative value, whose low bits the narrower destinations keep.
//    fp32 3e9 into int32: GPU 2147483647, host -2147483648; fp32 -1.0 into uint8: GPU 0, host 255;
//    fp32 NaN into int32: GPU 0, host -2147483648; fp32 +infinity into int8: GPU -1, host 0.
// 2. NaN of fp16, bf16, fp8_e4m3 and fp8_e5m2 into int64 and uint64: GPU 0, host 0x8000000000000000.
// 3. bool source bytes other than 0 and 1: the GPU reads the byte as a signed 8-bit integer (0xFF
//    gives -1, -1.0 and 0xFFFF...), the host as an unsigned one (0xFF gives 255).
// Every other pair gives the same bits on both paths, NaN patterns included.

namespace VexaImplementation::GpuElementConversion {

using ElementConversion::Kind;
using ElementConversion::kindOf;
using ElementConversion::StorageOf;

/// Truncation toward zero clamped to T's range; NaN gives 0.
template <typename T>
VEXA_CONVERSION_FUNCTION T clampedTruncate(double value) {
    return ElementConversion::isNanDouble(value) ? T(0) : ElementConversion::saturatingTruncate<T>(value);
}

/// fp32 and fp64 into an integer type (bool excluded): see 1. of Note [GPU and host element rules].
template <typename To>
VEXA_CONVERSION_FUNCTION To wideFloatToInteger(double value) {
    if constexpr (sizeof(To) >= 4) {
        return clampedTruncate<To>(value);
    } else {
        using Intermediate = std::conditional_t<std::is_signed_v<To>, int32_t, uint32_t>;
        return static_cast<To>(clampedTruncate<Intermediate>(value));
    }
}

/// fp32 to fp8_e4m3 by integer arithmetic on the fp32 pattern, for the vectorised kernel: to nearest,
/// ties to even, with gradual underflow; magnitudes that round above 448, and infinities, give 448;
/// NaN gives 0x7F. The same bits as the host rule's rounding of the value (roundToNarrowFloat).
VEXA_CONVERSION_FUNCTION uint8_t roundFloatToE4M3(float value) {
    using ElementConversion::floatBits;
    using ElementConversion::floatFromBits;
    const uint32_t bits = floatBits(value);
    const uint32_t sign = (bits >> 24) & 0x80u;
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    // Normal results (from 2^-6): the exponent rebiased from 127 to 7, the 20 dropped mantissa bits
    // rounded to nearest even; a carry runs on into the exponent.
    const uint32_t normal = (magnitude - (120u << 23) + 0x7FFFFu + ((magnitude >> 20) & 1u)) >> 20;
    // Below 2^-6: adding 2^14, whose fp32 step is the e4m3 subnormal step 2^-9, makes the addition
    // itself round to that step (nearest, ties to even); the sum's low bits are then the code.
    const uint32_t subnormal = floatBits(floatFromBits(magnitude) + 16384.0f) - 0x46800000u;
    uint32_t code = magnitude < 0x3C800000u ? subnormal : normal;
    code = magnitude >= 0x43E80001u || code > 0x7Eu ? 0x7Eu : code;
    return magnitude > 0x7F800000u ? static_cast<uint8_t>(0x7F) : static_cast<uint8_t>(code | sign);
}

/// The GPU rule of the ordered pair (From, To) on one element's storage.
template <typename From, typename To>
VEXA_CONVERSION_FUNCTION StorageOf<To> convertElement(StorageOf<From> source) {
    static_assert(!std::is_same_v<From, To>, "a conversion needs two different element types");
    constexpr Kind from = kindOf<From>();
    constexpr Kind to = kindOf<To>();
    constexpr bool integerDestination = to == Kind::SignedInteger || to == Kind::UnsignedInteger;
    if constexpr (from == Kind::Bool) {
        return ElementConversion::fromInteger<To>(static_cast<int8_t>(source));
    } else if constexpr ((from == Kind::Fp32 || from == Kind::Fp64) && integerDestination) {
        return wideFloatToInteger<To>(static_cast<double>(source));
    } else if constexpr (from == Kind::Fp32 && to == Kind::Fp8E4M3) {
        return roundFloatToE4M3(source);
    } else if constexpr ((from == Kind::Fp16 || from == Kind::Bf16 || from == Kind::Fp8E5M2) && to == Kind::Fp8E4M3) {
        // Exact in fp32, NaN included.
        return roundFloatToE4M3(ElementConversion::widenNarrowFloat<From>(source));
    } else if constexpr (ElementConversion::isNarrowFloatKind(from) && integerDestination && sizeof(To) == 8) {
        return ElementConversion::isNanNarrowFloat<From>(source) ? To(0)
                                                                 : ElementConversion::convertElement<From, To>(source);
    } else {
        return ElementConversion::convertElement<From, To>(source);
    }
}

}  // namespace VexaImplementation::GpuElementConversion
