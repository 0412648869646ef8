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
    } else if constexpr (ElementConversion::isNarrowFloatKind(from) && integerDestination && sizeof(To) == 8) {
        return ElementConversion::isNanNarrowFloat<From>(source) ? To(0)
                                                                 : ElementConversion::convertElement<From, To>(source);
    } else {
        return ElementConversion::convertElement<From, To>(source);
    }
}

}  // namespace VexaImplementation::GpuElementConversion
