// The combining operators of every scan and arg-scan (plain, segmented, uniform), their identities,
// the (value, index) pair of the arg-scans and the 16-bit conversions they use.
//
// Note [Scan NaN rule]: Min and Max return their left operand (the earlier one in scan order) on a
// tie, and a NaN on either side wins: the left one when both are NaN. So an inclusive Max or Min is
// NaN from the first NaN in scan order onwards, whichever way CUB groups the combinations (an
// operator that keeps the left operand whenever a comparison is false would drop a right-hand NaN,
// and then which outputs show a NaN would depend on that grouping). The arg-scan operators follow
// the same rule on the pair's value: the first NaN's pair wins from there on, even over an exclusive
// scan's initial pair.
#pragma once

#include "Utilities/TensorOperations/Cub/CubScan.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace VexaImplementation::CubScanInternal {

/// Exact widening of a scanned element to float (identity for float).
__host__ __device__ inline float scanToFloat(float value) { return value; }
__host__ __device__ inline float scanToFloat(__half value) { return __half2float(value); }
__host__ __device__ inline float scanToFloat(__nv_bfloat16 value) { return __bfloat162float(value); }

/// Narrowing with round-to-nearest-even.
template <typename T>
__host__ __device__ inline T scanFromFloat(float value);
template <>
__host__ __device__ inline __half scanFromFloat<__half>(float value) {
    return __float2half_rn(value);
}
template <>
__host__ __device__ inline __nv_bfloat16 scanFromFloat<__nv_bfloat16>(float value) {
    return __float2bfloat16_rn(value);
}

template <typename T>
__host__ __device__ inline bool scanIsNan(T value) {
    if constexpr (std::is_same_v<T, unsigned int>) {
        return false;
    } else {
        const float widened = scanToFloat(value);
        return widened != widened;
    }
}

template <typename T>
__host__ __device__ inline bool scanLess(T a, T b) {
    if constexpr (std::is_same_v<T, unsigned int>)
        return a < b;
    else
        return scanToFloat(a) < scanToFloat(b);
}

template <typename T>
struct CubScanSumOp {
    __host__ __device__ T operator()(T a, T b) const {
        if constexpr (sizeof(T) == 2)
            return scanFromFloat<T>(scanToFloat(a) + scanToFloat(b));
        else
            return a + b;  // uint32 wraps modulo 2^32
    }
};

template <typename T>
struct CubScanProductOp {
    __host__ __device__ T operator()(T a, T b) const {
        if constexpr (sizeof(T) == 2)
            return scanFromFloat<T>(scanToFloat(a) * scanToFloat(b));
        else
            return a * b;  // uint32 keeps the low 32 bits
    }
};

/// See Note [Scan NaN rule].
template <typename T>
struct CubScanMaxOp {
    __host__ __device__ T operator()(T a, T b) const {
        if (scanIsNan(a)) return a;
        if (scanIsNan(b)) return b;
        return scanLess(a, b) ? b : a;
    }
};

/// See Note [Scan NaN rule].
template <typename T>
struct CubScanMinOp {
    __host__ __device__ T operator()(T a, T b) const {
        if (scanIsNan(a)) return a;
        if (scanIsNan(b)) return b;
        return scanLess(b, a) ? b : a;
    }
};

// The segmented scans combine with the same operators.
template <typename T>
using CubSegmentedScanSumOp = CubScanSumOp<T>;
template <typename T>
using CubSegmentedScanProductOp = CubScanProductOp<T>;
template <typename T>
using CubSegmentedScanMaxOp = CubScanMaxOp<T>;
template <typename T>
using CubSegmentedScanMinOp = CubScanMinOp<T>;

template <typename T>
inline T scanFromBits(uint16_t bits) {
    T value;
    static_assert(sizeof(T) == 2);
    std::memcpy(&value, &bits, 2);
    return value;
}

/// +infinity, or the largest uint32.
template <typename T>
inline T scanHighestValue() {
    if constexpr (sizeof(T) == 2)
        return scanFromBits<T>(std::is_same_v<T, __half> ? 0x7C00 : 0x7F80);
    else if constexpr (std::is_same_v<T, float>)
        return std::numeric_limits<float>::infinity();
    else
        return 0xFFFFFFFFu;
}

/// -infinity, or 0 for uint32.
template <typename T>
inline T scanLowestValue() {
    if constexpr (sizeof(T) == 2)
        return scanFromBits<T>(std::is_same_v<T, __half> ? 0xFC00 : 0xFF80);
    else if constexpr (std::is_same_v<T, float>)
        return -std::numeric_limits<float>::infinity();
    else
        return 0u;
}

/// The identity of a value-scan operator: the exclusive scans' initial value.
template <typename T>
inline T scanIdentity(CubScanOp op) {
    switch (op) {
        case CubScanOp::Min:
            return scanHighestValue<T>();
        case CubScanOp::Max:
            return scanLowestValue<T>();
        case CubScanOp::Product:
            if constexpr (sizeof(T) == 2)
                return scanFromBits<T>(std::is_same_v<T, __half> ? 0x3C00 : 0x3F80);
            else
                return static_cast<T>(1);
        case CubScanOp::Sum:
        default:
            if constexpr (sizeof(T) == 2)
                return scanFromBits<T>(0x0000);
            else
                return static_cast<T>(0);
    }
}

/// An element's value, bit for bit, and its position in the input's own order (not scan order);
/// cubArgScanNoElementIndex stands for no element. 8 bytes for every T.
template <typename T>
struct CubArgScanPair {
    T value;
    unsigned int index;
};
static_assert(sizeof(CubArgScanPair<__half>) == 8 && sizeof(CubArgScanPair<float>) == 8);
template <typename T>
using CubSegmentedArgScanPair = CubArgScanPair<T>;

/// The pair with the larger value; ties keep the left pair. See Note [Scan NaN rule].
template <typename T>
struct CubArgScanMaxOp {
    __host__ __device__ CubArgScanPair<T> operator()(const CubArgScanPair<T> &a, const CubArgScanPair<T> &b) const {
        if (scanIsNan(a.value)) return a;
        if (scanIsNan(b.value)) return b;
        return scanLess(a.value, b.value) ? b : a;
    }
};

/// The pair with the smaller value; ties keep the left pair. See Note [Scan NaN rule].
template <typename T>
struct CubArgScanMinOp {
    __host__ __device__ CubArgScanPair<T> operator()(const CubArgScanPair<T> &a, const CubArgScanPair<T> &b) const {
        if (scanIsNan(a.value)) return a;
        if (scanIsNan(b.value)) return b;
        return scanLess(b.value, a.value) ? b : a;
    }
};

template <typename T>
using CubSegmentedArgScanMaxOp = CubArgScanMaxOp<T>;
template <typename T>
using CubSegmentedArgScanMinOp = CubArgScanMinOp<T>;

/// The initial pair of an exclusive arg-scan: the operator's identity and no element.
template <typename T>
inline CubArgScanPair<T> argScanInitPair(CubArgScanOp op) {
    return CubArgScanPair<T>{op == CubArgScanOp::Min ? scanHighestValue<T>() : scanLowestValue<T>(),
                             cubArgScanNoElementIndex};
}

}  // namespace VexaImplementation::CubScanInternal
