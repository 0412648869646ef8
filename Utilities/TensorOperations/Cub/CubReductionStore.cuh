// The store of every reduction kernel: an fp32 result written in the output's element type (fp16,
// bf16 and fp8 e4m3 round to nearest even, e4m3 saturating at +-448, e5m2 not saturating). A code
// that is not one of the five floating storage types writes nothing.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>

namespace VexaImplementation::CubReductionKernels {

// Element-type codes of the stores (the DataType codes).
enum : int32_t { CodeFp16 = 10, CodeFp32 = 11, CodeUint32 = 19, CodeUint64 = 20, CodeFp8E4M3 = 22, CodeFp8E5M2 = 23,
                 CodeBf16 = 24 };

/// Writes `value` at element `index` of `output`, whose element type has DataType `code`.
__device__ __forceinline__ void storeFloatAs(void *output, int32_t code, uint64_t index, float value) {
    using namespace ArithmeticConversions;
    switch (code) {
        case CodeFp16:
            static_cast<__half *>(output)[index] = fromFloat<__half>(value);
            break;
        case CodeFp32:
            static_cast<float *>(output)[index] = value;
            break;
        case CodeFp8E4M3:
            static_cast<__nv_fp8_e4m3 *>(output)[index] = fromFloat<__nv_fp8_e4m3>(value);
            break;
        case CodeFp8E5M2:
            static_cast<__nv_fp8_e5m2 *>(output)[index] = fromFloat<__nv_fp8_e5m2>(value);
            break;
        case CodeBf16:
            static_cast<__nv_bfloat16 *>(output)[index] = fromFloat<__nv_bfloat16>(value);
            break;
        default:
            break;  // not a floating storage type: nothing is written
    }
}

}  // namespace VexaImplementation::CubReductionKernels
