// The arg-reduction candidates shared by every arg-reduction kernel and CUB call: the (index, fp32
// value) records, the arg-max and arg-min combining rules, the candidate sources that turn input
// positions into candidates, and the store of a finished candidate into optional value and index
// outputs of any supported type. Host and device code.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstddef>
#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

/// The start candidate every launcher takes: index all ones, value -infinity (arg-max) or
/// +infinity (arg-min). Kernels read only the value; their running index starts at the all-ones
/// value of their own index width.
struct ArgReductionCandidateFp32 {
    uint64_t index;
    float value;
};
static_assert(sizeof(ArgReductionCandidateFp32) == 16 && alignof(ArgReductionCandidateFp32) == 8);
static_assert(offsetof(ArgReductionCandidateFp32, value) == 8);

/// The working candidate of the kernels and CUB's accumulator.
template <typename Index>
struct DenseArgReductionCandidateFp32 {
    Index index;
    float value;
};
static_assert(sizeof(DenseArgReductionCandidateFp32<unsigned int>) == 8);
static_assert(sizeof(DenseArgReductionCandidateFp32<unsigned long>) == 16);

/// Note [Arg candidate order]: a candidate beats another when it is NaN and the other is not, or
/// its value is more extreme, or the values are equal (+0 == -0; two NaNs) and its index is
/// smaller. That is a total order over distinct indices, so every combining order gives the same
/// winner: the lowest position of the extreme, or of the first NaN. The held candidate `a` stays
/// on a full tie.
template <bool IsMaximum, typename Index>
__host__ __device__ __forceinline__ bool newcomerWins(float heldValue, Index heldIndex, float newValue,
                                                      Index newIndex) {
    const bool heldNan = heldValue != heldValue, newNan = newValue != newValue;
    if (heldNan || newNan)
        return heldNan && newNan ? heldIndex > newIndex : newNan;
    if (IsMaximum ? heldValue > newValue : heldValue < newValue)
        return false;
    if (IsMaximum ? newValue > heldValue : newValue < heldValue)
        return true;
    return heldIndex > newIndex;
}

template <bool IsMaximum>
struct ArgExtremeCandidateFp32 {
    static constexpr bool isMaximum = IsMaximum;
    /// Takes the candidates by value and selects each field on its own: `wins ? b : a` over
    /// references, and even a select of two referenced fields, picked an address and loaded
    /// through it, so a running candidate went through memory at every step (rows of ten took
    /// three to four times as long on one thread). The order evaluated without branches was slower.
    template <typename Candidate>
    __host__ __device__ __forceinline__ Candidate operator()(Candidate a, Candidate b) const {
        const bool wins = newcomerWins<IsMaximum>(a.value, a.index, b.value, b.index);
        const auto index = wins ? b.index : a.index;
        const float value = wins ? b.value : a.value;
        return Candidate{index, value};
    }
};
using ArgMaximumCandidateFp32 = ArgExtremeCandidateFp32<true>;
using ArgMinimumCandidateFp32 = ArgExtremeCandidateFp32<false>;

/// The exact widening of every input storage type to fp32 (fp8 through fp16).
__host__ __device__ __forceinline__ float argCandidateValue(float x) { return x; }
__host__ __device__ __forceinline__ float argCandidateValue(__half x) { return __half2float(x); }
__host__ __device__ __forceinline__ float argCandidateValue(__nv_bfloat16 x) { return __bfloat162float(x); }
__host__ __device__ __forceinline__ float argCandidateValue(__nv_fp8_e4m3 x) {
    return __half2float(__half(__nv_cvt_fp8_to_halfraw(x.__x, __NV_E4M3)));
}
__host__ __device__ __forceinline__ float argCandidateValue(__nv_fp8_e5m2 x) {
    return __half2float(__half(__nv_cvt_fp8_to_halfraw(x.__x, __NV_E5M2)));
}

template <typename Index>
__host__ __device__ __forceinline__ constexpr Index invalidArgIndex() {
    return static_cast<Index>(~static_cast<Index>(0));
}

/// Writes a winning value in the output's type: fp16 and bf16 round to nearest even, fp8 e4m3
/// saturates to +-448, fp8 e5m2 does not saturate. Another type code writes nothing.
__host__ __device__ __forceinline__ void storeArgValue(void *values, DataType type, uint64_t position, float value) {
    switch (type) {
        case DataType::FP16:
            static_cast<__half *>(values)[position] = __float2half_rn(value);
            break;
        case DataType::FP32:
            static_cast<float *>(values)[position] = value;
            break;
        case DataType::BF16:
            static_cast<__nv_bfloat16 *>(values)[position] = __float2bfloat16_rn(value);
            break;
        case DataType::FP8_E4M3:
            static_cast<__nv_fp8_storage_t *>(values)[position] = __nv_cvt_float_to_fp8(value, __NV_SATFINITE, __NV_E4M3);
            break;
        case DataType::FP8_E5M2:
            static_cast<__nv_fp8_storage_t *>(values)[position] =
                __nv_cvt_double_to_fp8(static_cast<double>(value), __NV_NOSAT, __NV_E5M2);
            break;
        default:
            break;
    }
}

/// Writes a winning index: uint32 keeps the low 32 bits, uint64 zero-extends. Another type code
/// writes nothing.
__host__ __device__ __forceinline__ void storeArgIndex(void *indices, DataType type, uint64_t position, uint64_t index) {
    if (type == DataType::UINT32)
        static_cast<uint32_t *>(indices)[position] = static_cast<uint32_t>(index);
    else if (type == DataType::UINT64)
        static_cast<uint64_t *>(indices)[position] = index;
}

/// The output functor of the CUB routes (wrapped in a tabulate output iterator) and the store of
/// the hand-written kernels: the value first, then the index, each only when its pointer is set.
struct StoreArgReductionResultRuntime {
    void *output_values;
    DataType output_value_dtype;
    void *output_indices;
    DataType output_index_dtype;

    template <typename Candidate>
    __host__ __device__ __forceinline__ void operator()(long position, const Candidate &candidate) const {
        if (output_values != nullptr)
            storeArgValue(output_values, output_value_dtype, static_cast<uint64_t>(position), candidate.value);
        if (output_indices != nullptr)
            storeArgIndex(output_indices, output_index_dtype, static_cast<uint64_t>(position),
                          static_cast<uint64_t>(candidate.index));
    }
};

/// Candidates of a dense full reduction: position p is index p.
template <typename T, typename Index>
struct CompactDeviceArgCandidateInput {
    const T *input;
    __host__ __device__ __forceinline__ DenseArgReductionCandidateFp32<Index> operator()(long position) const {
        return {static_cast<Index>(position), argCandidateValue(input[position])};
    }
};

/// Candidates of a composed stage: (carried index, or 0) + p * index_stride, in 64 bits and kept in
/// Index (a 32-bit Index wraps).
template <typename T, typename Index>
struct ComposedDeviceArgCandidateInput {
    const T *input;
    const Index *input_indices;
    uint64_t index_stride;
    __host__ __device__ __forceinline__ DenseArgReductionCandidateFp32<Index> operator()(long position) const {
        const uint64_t carried = input_indices != nullptr ? static_cast<uint64_t>(input_indices[position]) : 0;
        return {static_cast<Index>(carried + static_cast<uint64_t>(position) * index_stride),
                argCandidateValue(input[position])};
    }
};

/// Candidates of a composed contiguous stage with 64-bit indices: the position within its segment
/// of reduction_size elements times index_stride, plus the carried index.
template <typename T, typename Index>
struct ComposedContiguousArgCandidateInput {
    const T *input;
    const Index *input_indices;
    uint64_t reduction_size;
    uint64_t index_stride;
    __host__ __device__ __forceinline__ DenseArgReductionCandidateFp32<Index> operator()(long position) const {
        const uint64_t p = static_cast<uint64_t>(position);
        const uint64_t local = (p | reduction_size) >> 32 == 0
                                   ? static_cast<uint64_t>(static_cast<uint32_t>(p) % static_cast<uint32_t>(reduction_size))
                                   : p % reduction_size;
        const uint64_t carried = input_indices != nullptr ? static_cast<uint64_t>(input_indices[position]) : 0;
        return {static_cast<Index>(carried + local * index_stride), argCandidateValue(input[position])};
    }
};

}  // namespace VexaImplementation::CubReductionInternal
