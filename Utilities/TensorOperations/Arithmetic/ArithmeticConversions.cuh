// Device conversions of the arithmetic kernels between their element types and fp32, the precision
// they compute in. Included only by the arithmetic .cu files.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

namespace VexaImplementation::ArithmeticConversions {

/// Exact for fp16, bf16, fp8 and 8- and 16-bit integers; fp64 and 32/64-bit integers round to
/// nearest even.
__device__ __forceinline__ float toFloat(__half x) { return __half2float(x); }
__device__ __forceinline__ float toFloat(__nv_bfloat16 x) { return __bfloat162float(x); }
__device__ __forceinline__ float toFloat(__nv_fp8_e4m3 x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(__nv_fp8_e5m2 x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(float x) { return x; }
__device__ __forceinline__ float toFloat(double x) { return __double2float_rn(x); }
__device__ __forceinline__ float toFloat(signed char x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(short x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(int x) { return __int2float_rn(x); }
__device__ __forceinline__ float toFloat(long x) { return __ll2float_rn(static_cast<long long>(x)); }
__device__ __forceinline__ float toFloat(unsigned char x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(unsigned short x) { return static_cast<float>(x); }
__device__ __forceinline__ float toFloat(unsigned int x) { return __uint2float_rn(x); }
__device__ __forceinline__ float toFloat(unsigned long x) { return __ull2float_rn(static_cast<unsigned long long>(x)); }

/// The fp32 result stored as T: floating types round to nearest even (fp16 overflows to infinity,
/// fp8 e4m3 saturates to +-448, fp8 e5m2 does not saturate); 32- and 64-bit integers truncate
/// toward zero and saturate (NaN gives 0); 8- and 16-bit integers truncate and saturate to 32 bits,
/// then keep their low bits.
template <typename T>
__device__ __forceinline__ T fromFloat(float x);

template <>
__device__ __forceinline__ __half fromFloat<__half>(float x) { return __float2half_rn(x); }
template <>
__device__ __forceinline__ __nv_bfloat16 fromFloat<__nv_bfloat16>(float x) { return __float2bfloat16_rn(x); }
template <>
__device__ __forceinline__ __nv_fp8_e4m3 fromFloat<__nv_fp8_e4m3>(float x) {
    __nv_fp8_e4m3 result;
    result.__x = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
    return result;
}
template <>
__device__ __forceinline__ __nv_fp8_e5m2 fromFloat<__nv_fp8_e5m2>(float x) {
    __nv_fp8_e5m2 result;
    result.__x = __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E5M2);
    return result;
}
template <>
__device__ __forceinline__ float fromFloat<float>(float x) { return x; }
template <>
__device__ __forceinline__ double fromFloat<double>(float x) { return static_cast<double>(x); }
template <>
__device__ __forceinline__ int fromFloat<int>(float x) { return __float2int_rz(x); }
template <>
__device__ __forceinline__ long fromFloat<long>(float x) { return static_cast<long>(__float2ll_rz(x)); }
template <>
__device__ __forceinline__ unsigned int fromFloat<unsigned int>(float x) { return __float2uint_rz(x); }
template <>
__device__ __forceinline__ unsigned long fromFloat<unsigned long>(float x) {
    return static_cast<unsigned long>(__float2ull_rz(x));
}
template <>
__device__ __forceinline__ signed char fromFloat<signed char>(float x) { return static_cast<signed char>(__float2int_rz(x)); }
template <>
__device__ __forceinline__ short fromFloat<short>(float x) { return static_cast<short>(__float2int_rz(x)); }
template <>
__device__ __forceinline__ unsigned char fromFloat<unsigned char>(float x) {
    return static_cast<unsigned char>(__float2uint_rz(x));
}
template <>
__device__ __forceinline__ unsigned short fromFloat<unsigned short>(float x) {
    return static_cast<unsigned short>(__float2uint_rz(x));
}

/// An operand converted to D, the fp32 or fp16 type the element-wise kernels compute in: to fp32 as
/// toFloat converts; to fp16 unchanged from fp16, otherwise rounded from fp32 (uint8: exact).
template <typename D, typename V>
__device__ __forceinline__ D toDestinationType(V value) {
    if constexpr (std::is_same_v<D, float>) {
        return toFloat(value);
    } else if constexpr (std::is_same_v<V, __half>) {
        return value;
    } else {
        return __float2half_rn(toFloat(value));
    }
}

}  // namespace VexaImplementation::ArithmeticConversions
