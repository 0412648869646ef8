// The fifteen storage element types (codes 10 to 24) with their C++ types, as one X-macro list for
// dispatch tables and explicit instantiations.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>

/// X(code, C++ type, short name) for every storage element type, in code order.
#define VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(X)                     \
    X(::VexaImplementation::DataType::FP16, __half, Fp16)         \
    X(::VexaImplementation::DataType::FP32, float, Fp32)          \
    X(::VexaImplementation::DataType::FP64, double, Fp64)         \
    X(::VexaImplementation::DataType::INT8, int8_t, Int8)         \
    X(::VexaImplementation::DataType::INT16, int16_t, Int16)      \
    X(::VexaImplementation::DataType::INT32, int32_t, Int32)      \
    X(::VexaImplementation::DataType::INT64, int64_t, Int64)      \
    X(::VexaImplementation::DataType::UINT8, uint8_t, Uint8)      \
    X(::VexaImplementation::DataType::UINT16, uint16_t, Uint16)   \
    X(::VexaImplementation::DataType::UINT32, uint32_t, Uint32)   \
    X(::VexaImplementation::DataType::UINT64, uint64_t, Uint64)   \
    X(::VexaImplementation::DataType::BOOLEAN, bool, Bool)        \
    X(::VexaImplementation::DataType::FP8_E4M3, __nv_fp8_e4m3, Fp8E4M3) \
    X(::VexaImplementation::DataType::FP8_E5M2, __nv_fp8_e5m2, Fp8E5M2) \
    X(::VexaImplementation::DataType::BF16, __nv_bfloat16, Bf16)

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

/// Calls visitor.template operator()<T>() with the C++ type T of `dataType`; a code outside 10 to 24
/// is unreachable code of `function`.
template <typename Visitor>
decltype(auto) visitStorageElementType(DataType dataType, const char *function, Visitor &&visitor) {
    switch (dataType) {
#define VEXA_VISIT_ELEMENT_TYPE_CASE(code, type, name) \
    case code:                                         \
        return visitor.template operator()<type>();
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_VISIT_ELEMENT_TYPE_CASE)
#undef VEXA_VISIT_ELEMENT_TYPE_CASE
        default:
            VexaError::throwUnreachable(__FILE__, __LINE__, function);
    }
}

}  // namespace VexaImplementation
