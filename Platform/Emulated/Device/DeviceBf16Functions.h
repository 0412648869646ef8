// The device-only half of <cuda_bf16.h>; included by the Device/Include wrapper after the toolkit header.
#pragma once

#include "DeviceHalfFamily.h"

VEXA_DEVICE_HALF_FAMILY(__nv_bfloat16, __nv_bfloat162, bfloat16, __bfloat162float, __float2bfloat16_rn)

// Integer to bf16 in a directed rounding: first to fp32 in the same direction, then to bf16 in it
// (rounding twice in one direction equals rounding once, as the bf16 values are fp32 values).
#define VEXA_INTEGER_TO_BF16(name, I, toFloat)                                                            \
    inline __nv_bfloat16 name##_rd(I x) { return __float2bfloat16_rd(toFloat##_rd(x)); }                  \
    inline __nv_bfloat16 name##_ru(I x) { return __float2bfloat16_ru(toFloat##_ru(x)); }                  \
    inline __nv_bfloat16 name##_rz(I x) { return __float2bfloat16_rz(toFloat##_rz(x)); }
VEXA_INTEGER_TO_BF16(__int2bfloat16, int, __int2float)
VEXA_INTEGER_TO_BF16(__uint2bfloat16, unsigned, __uint2float)
VEXA_INTEGER_TO_BF16(__short2bfloat16, short, __int2float)
VEXA_INTEGER_TO_BF16(__ushort2bfloat16, unsigned short, __uint2float)
VEXA_INTEGER_TO_BF16(__ll2bfloat16, long long, __ll2float)
VEXA_INTEGER_TO_BF16(__ull2bfloat16, unsigned long long, __ull2float)
#undef VEXA_INTEGER_TO_BF16
