// How fills turn a number into an element: the fill value of a constant fill, and the drawn value of
// a GPU random fill. Host and device code.
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"

#include <cstdint>
#include <type_traits>

namespace VexaImplementation::FillValues {

using ElementConversion::StorageOf;

/// A fill value converted once to the element type T. Floating types round to nearest, ties to
/// even; fp16 and bf16 go through fp32 first; fp8_e4m3 saturates to +-448; fp8_e5m2 overflows to
/// infinity. Integers narrower than 64 bits keep the low bits of a 32-bit truncation toward zero
/// (uint32 of a 64-bit one), int64 and uint64 truncate in 64 bits, bool is 1 for every non-zero.
/// Values outside the intermediate integer's range give its most negative value.
template <typename T>
VEXA_CONVERSION_FUNCTION StorageOf<T> fillValueAs(double value) {
    using namespace ElementConversion;
    if constexpr (std::is_same_v<T, double>)
        return value;
    else if constexpr (std::is_same_v<T, __half> || std::is_same_v<T, __nv_bfloat16>)
        return fromFp32<T>(static_cast<float>(value));
    else
        return fromFp64<T>(value);
}

/// A GPU random draw v = low + u * span converted to T: floating types round to nearest, ties to
/// even (fp8_e4m3 saturating, fp8_e5m2 overflowing to infinity); int32, uint32, int64 and uint64
/// truncate toward zero saturating at their limits; int8, int16, uint8 and uint16 keep the low bits of
/// a saturating 32-bit truncation (unsigned for the unsigned types); bool is 1 when that 32-bit
/// truncation is not zero. NaN gives 0 in every integer type.
template <typename T, typename U>
VEXA_CONVERSION_FUNCTION StorageOf<T> randomValueAs(U value) {
    using namespace ElementConversion;
    constexpr Kind kind = kindOf<T>();
    if constexpr (kind == Kind::Fp32 || kind == Kind::Fp64) {
        return static_cast<T>(value);
    } else if constexpr (isNarrowFloatKind(kind)) {
        const float single = static_cast<float>(value);
        return isNanFloat(single) ? (sizeof(StorageOf<T>) == 2 ? 0x7FFF : 0x7F)
                                  : roundToNarrowFloat<typename NarrowFormatOf<T>::type>(single);
    } else {
        const double wide = static_cast<double>(value);
        if (isNanDouble(wide))
            return 0;
        if constexpr (kind == Kind::Bool)
            return saturatingTruncate<int32_t>(wide) != 0 ? 1 : 0;
        else if constexpr (sizeof(T) >= 4)
            return saturatingTruncate<T>(wide);
        else if constexpr (std::is_signed_v<T>)
            return static_cast<T>(saturatingTruncate<int32_t>(wide));
        else
            return static_cast<T>(saturatingTruncate<uint32_t>(wide));
    }
}

/// The value one of T.
template <typename T>
VEXA_CONVERSION_FUNCTION StorageOf<T> oneAs() {
    return fillValueAs<T>(1.0);
}

}  // namespace VexaImplementation::FillValues
