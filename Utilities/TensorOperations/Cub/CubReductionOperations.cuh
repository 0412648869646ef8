// The per-element steps every value-reduction kernel shares besides its own traversal: widening an
// input element to fp32, the pre-operation applied once to each element, the combine, and the
// finish (post-operation, then the runtime output scale) before the typed store. All of it is
// inlined register code; the functors are empty (or, for the mean, hold one count) so kernels take
// them by value at no cost.
#pragma once

#include <cuda/std/functional>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>

// Full unrolling of a loop with a constant trip count, so that a thread's accumulators stay in
// registers. `#pragma unroll` is CUDA's spelling; the emulated platform's host compiler has its own
// and would otherwise leave such loops rolled, with the accumulators in memory.
#if defined(__CUDACC__)
#define VEXA_REDUCTION_UNROLL _Pragma("unroll")
#else
#define VEXA_REDUCTION_UNROLL _Pragma("GCC unroll 64")
#endif

namespace VexaImplementation::CubReductionKernels {

// ---- Widening ---------------------------------------------------------------------------------
// Every widening is exact: NaN stays NaN, infinities stay infinite, subnormals survive.

__host__ __device__ __forceinline__ float loadInputAsFp32(float x) { return x; }
__device__ __forceinline__ float loadInputAsFp32(__half x) { return __half2float(x); }
__device__ __forceinline__ float loadInputAsFp32(__nv_bfloat16 x) {
    // bf16 is the upper half of an fp32.
    return __uint_as_float(static_cast<uint32_t>(__bfloat16_as_ushort(x)) << 16);
}
__device__ __forceinline__ float loadInputAsFp32(__nv_fp8_e4m3 x) {
    // The pair conversion with the byte in the low position; fp8 to fp16 is exact.
    const __half2_raw pair = __nv_cvt_fp8x2_to_halfraw2(static_cast<__nv_fp8x2_storage_t>(x.__x), __NV_E4M3);
    __half_raw low;
    low.x = pair.x;
    return __half2float(__half(low));
}
__device__ __forceinline__ float loadInputAsFp32(__nv_fp8_e5m2 x) {
    const __half2_raw pair = __nv_cvt_fp8x2_to_halfraw2(static_cast<__nv_fp8x2_storage_t>(x.__x), __NV_E5M2);
    __half_raw low;
    low.x = pair.x;
    return __half2float(__half(low));
}

// ---- Operations -------------------------------------------------------------------------------

using PlusFp32 = cuda::std::plus<float>;
using MultipliesFp32 = cuda::std::multiplies<float>;

/// op(a, b) with both operands taken by value. The sum's and product's combines take theirs by
/// reference, and a reference bound to an accumulator keeps it in memory where device code is
/// compiled with alignment checks (the emulated platform); the arithmetic is the same.
template <typename Op>
__device__ __forceinline__ float combineFp32(Op op, float a, float b) {
    return op(a, b);
}
__device__ __forceinline__ float combineFp32(PlusFp32, float a, float b) { return a + b; }
__device__ __forceinline__ float combineFp32(MultipliesFp32, float a, float b) { return a * b; }

/// The first NaN to reach an accumulator stays in it, so any NaN input makes the result NaN;
/// otherwise the greater value, and two equal values (which differ at most in the sign of a zero)
/// get the device's maximum, whose choice of zero stands. Testing for the greater value first
/// leaves one comparison on the common path, with no call where the device's maximum is a library
/// function (the emulated GPU); a NaN fails both comparisons and is sorted out after them.
struct PropagatingMaximumFp32 {
    /// It returns one of its arguments, the greater whenever they compare unequal (the emulated
    /// device-wide reductions use this to skip the fold wherever its order cannot matter).
    static constexpr bool selectsGreaterOperand = true;
    __device__ __forceinline__ float operator()(float a, float b) const {
        if (a > b)
            return a;
        if (b > a)
            return b;
        if (a != a)
            return a;
        if (b != b)
            return b;
        return fmaxf(a, b);
    }
};

/// The minimum's counterpart of PropagatingMaximumFp32.
struct PropagatingMinimumFp32 {
    static constexpr bool selectsLesserOperand = true;
    __device__ __forceinline__ float operator()(float a, float b) const {
        if (a < b)
            return a;
        if (b < a)
            return b;
        if (a != a)
            return a;
        if (b != b)
            return b;
        return fminf(a, b);
    }
};

/// Clears the sign bit of every value, NaN and -0 included.
struct AbsoluteValueFp32 {
    __device__ __forceinline__ float operator()(float x) const { return __uint_as_float(__float_as_uint(x) & 0x7fffffffu); }
};

struct SquareFp32 {
    __device__ __forceinline__ float operator()(float x) const { return __fmul_rn(x, x); }
};

struct IdentityFp32 {
    __device__ __forceinline__ float operator()(float x) const { return x; }
};

/// One element into a partial accumulator: op(acc, pre(x)). A sum of squares adds x * x with one
/// rounding (a fused multiply-add), never rounding the square on its own, so every kernel gives the
/// same last bit whatever its vector width.
template <typename Op, typename Pre>
__device__ __forceinline__ float foldElementFp32(Op op, Pre pre, float acc, float x) {
    return combineFp32(op, acc, pre(x));
}
__device__ __forceinline__ float foldElementFp32(PlusFp32, SquareFp32, float acc, float x) {
    return __fmaf_rn(x, x, acc);
}

/// The finish of the additive reductions as one runtime value, so one kernel instance serves the
/// plain sum, the mean and the root: a correctly rounded division by `divisor` (1 leaves every
/// value as it is, NaN and -0 included; 0, the mean of an empty reduction, gives 0), then a square
/// root when `squareRoot` is set.
struct AdditiveFinalizeFp32 {
    float divisor;
    bool squareRoot;
    __device__ __forceinline__ float operator()(float x) const {
        const float v = divisor == 0.0f ? 0.0f : divisor == 1.0f ? x : __fdiv_rn(x, divisor);
        return squareRoot ? sqrtf(v) : v;
    }
};

// ---- Typed output store -----------------------------------------------------------------------

namespace OperationDetail {

/// e5m2 of v, round to nearest even, overflowing to infinity (never saturating); NaN of either
/// sign is 0x7F. Works on the exact double value so the rounding happens once.
__device__ __forceinline__ uint8_t fp32ToE5m2(float value) {
    if (value != value)
        return 0x7F;
    const double v = static_cast<double>(value);
    const uint64_t bits = static_cast<uint64_t>(__double_as_longlong(v));
    const uint8_t sign = static_cast<uint8_t>((bits >> 56) & 0x80u);
    const double m = fabs(v);
    if (m <= 0x1p-17)
        return sign;
    if (m >= 61440.0)
        return static_cast<uint8_t>(sign | 0x7C);
    if (m < 0x1p-14) {
        // Subnormal: units of 2^-16, ties to even (m / 2^-16 is exact in double).
        const double units = m * 65536.0;
        double whole = floor(units);
        const double rest = units - whole;
        if (rest > 0.5 || (rest == 0.5 && fmod(whole, 2.0) != 0.0))
            whole += 1.0;
        return static_cast<uint8_t>(sign | static_cast<uint8_t>(whole));
    }
    const uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    const int exponent = static_cast<int>(magnitude >> 52) - 1023;
    const uint64_t fraction = magnitude & 0xFFFFFFFFFFFFFull;
    // Keep the top two fraction bits, round the other 50 to nearest even.
    uint64_t kept = fraction >> 50;
    const uint64_t dropped = fraction & ((1ull << 50) - 1);
    const uint64_t half = 1ull << 49;
    uint32_t field = static_cast<uint32_t>(exponent + 15);
    if (dropped > half || (dropped == half && (kept & 1u) != 0))
        ++kept;
    if (kept == 4) {
        kept = 0;
        ++field;  // a carry out of the mantissa raises the exponent
    }
    return static_cast<uint8_t>(sign | static_cast<uint8_t>((field << 2) | static_cast<uint32_t>(kept)));
}

}  // namespace OperationDetail

/// Writes v as element `position` of `output`, whose element type has DataType code `outputType`
/// (10 fp16, 11 fp32, 22 fp8 e4m3 saturating at +-448, 23 fp8 e5m2, 24 bf16). Any other code writes
/// nothing: the element keeps its previous content. One scalar store per element.
__device__ __forceinline__ void storeFp32AsOutputType(void *output, int32_t outputType, uint64_t position, float v) {
    switch (outputType) {
        case 11:
            static_cast<float *>(output)[position] = v;
            break;
        case 10:
            static_cast<__half *>(output)[position] = __float2half_rn(v);
            break;
        case 24:
            static_cast<__nv_bfloat16 *>(output)[position] = __float2bfloat16_rn(v);
            break;
        case 22:
            static_cast<__nv_fp8_storage_t *>(output)[position] = __nv_cvt_float_to_fp8(v, __NV_SATFINITE, __NV_E4M3);
            break;
        case 23:
            static_cast<uint8_t *>(output)[position] = OperationDetail::fp32ToE5m2(v);
            break;
        default:
            break;
    }
}

/// The finish of one output element: Post first, then one fp32 multiplication by the scale,
/// performed even when the scale is 1.
template <typename Post>
__device__ __forceinline__ void finalizeAndStore(void *output, int32_t outputType, uint64_t position, float accumulator,
                                                 Post post, float runtimeOutputScale) {
    storeFp32AsOutputType(output, outputType, position, __fmul_rn(post(accumulator), runtimeOutputScale));
}

// ---- Functors of the device-wide fallback -----------------------------------------------------

/// Pre(widen(x)): the per-item transform of a device-wide reduction over contiguous input.
template <typename T, typename Pre>
struct ConvertAndTransformInputToFp32 {
    Pre pre;
    __device__ __forceinline__ float operator()(T x) const { return pre(loadInputAsFp32(x)); }
};

/// Pre(widen(input[k * stride])) for a 64-bit position k, read through a counting iterator.
template <typename T, typename Pre>
struct AffineStridedToFp32 {
    const T *input;
    uint64_t stride;
    Pre pre;
    __device__ __forceinline__ float operator()(uint64_t k) const { return pre(loadInputAsFp32(input[k * stride])); }
};

/// Stores Post(v) x scale as output element p; v already holds the initial value.
template <typename Post>
struct FinalizeAndStoreRuntimeFp32 {
    void *output;
    int32_t outputType;
    Post post;
    float runtimeOutputScale;
    __device__ __forceinline__ void operator()(uint64_t p, float v) const {
        finalizeAndStore(output, outputType, p, v, post, runtimeOutputScale);
    }
};

}  // namespace VexaImplementation::CubReductionKernels
