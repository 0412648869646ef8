// Widening and narrowing of the floating-point storage types in device code: 16- and 8-bit values
// widen exactly, narrowing rounds to nearest-even; fp8 e4m3 saturates to +-448 (NaN stays NaN) and
// fp8 e5m2 does not saturate (magnitudes from 61440 become infinite).
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <type_traits>

namespace VexaStorageElements {

template <typename T>
__device__ inline float widenToFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __bfloat162float(value);
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3> || std::is_same_v<T, __nv_fp8_e5m2>)
        return __half2float(__half(value));
    else
        return static_cast<float>(value);
}

template <typename T>
__device__ inline double widenToDouble(T value) {
    if constexpr (std::is_same_v<T, double>)
        return value;
    else
        return static_cast<double>(widenToFloat(value));
}

/// An fp32 value in the storage type T (not double).
template <typename T>
__device__ inline T narrowFromFloat(float value) {
    if constexpr (std::is_same_v<T, __half>)
        return __float2half_rn(value);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __float2bfloat16_rn(value);
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3> || std::is_same_v<T, __nv_fp8_e5m2>) {
        constexpr bool e4m3 = std::is_same_v<T, __nv_fp8_e4m3>;
        T out;
        out.__x = __nv_cvt_float_to_fp8(value, e4m3 ? __NV_SATFINITE : __NV_NOSAT, e4m3 ? __NV_E4M3 : __NV_E5M2);
        return out;
    } else
        return static_cast<T>(value);
}

/// An fp64 value in the storage type: fp8 directly from fp64, fp16 and bf16 through fp32.
template <typename T>
__device__ inline T narrowFromDouble(double value) {
    if constexpr (std::is_same_v<T, double>)
        return value;
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3> || std::is_same_v<T, __nv_fp8_e5m2>) {
        constexpr bool e4m3 = std::is_same_v<T, __nv_fp8_e4m3>;
        T out;
        out.__x = __nv_cvt_double_to_fp8(value, e4m3 ? __NV_SATFINITE : __NV_NOSAT, e4m3 ? __NV_E4M3 : __NV_E5M2);
        return out;
    } else
        return narrowFromFloat<T>(static_cast<float>(value));
}

}  // namespace VexaStorageElements
