// The run-time data type of a loss's tensor mapped to the element type of its kernel launcher: one
// host dispatch per tensor, each fixing one template argument of the callable it is handed.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace VexaImplementation {

/// FP16 -> __half, FP32 -> float: calls `launch.template operator()<T>()`; any other type is unreachable.
template <typename Launch>
void dispatchFloatElementType(DataType dataType, Launch &&launch) {
    switch (dataType) {
        case DataType::FP16:
            return launch.template operator()<__half>();
        case DataType::FP32:
            return launch.template operator()<float>();
        default:
            VEXA_UNREACHABLE();
    }
}

/// Class-index labels: UINT8, UINT16, UINT32 -> uint8_t, uint16_t, uint32_t; `otherwise(dataType)`
/// for any other type.
template <typename Launch, typename Otherwise>
void dispatchIndexElementType(DataType dataType, Launch &&launch, Otherwise &&otherwise) {
    switch (dataType) {
        case DataType::UINT8:
            return launch.template operator()<uint8_t>();
        case DataType::UINT16:
            return launch.template operator()<uint16_t>();
        case DataType::UINT32:
            return launch.template operator()<uint32_t>();
        default:
            return otherwise(dataType);
    }
}

/// The label element types of the probability losses: bool, uint8/16/32, __half, float.
template <typename Launch>
void dispatchLabelElementType(DataType dataType, Launch &&launch) {
    if (dataType == DataType::BOOLEAN)
        return launch.template operator()<bool>();
    dispatchIndexElementType(dataType, launch, [&](DataType other) { dispatchFloatElementType(other, launch); });
}

/// The element type of a kernel for `dataType`, as the dispatchers above pick it.
template <typename T>
constexpr DataType floatDataTypeOf() {
    return std::is_same_v<T, __half> ? DataType::FP16 : DataType::FP32;
}

}  // namespace VexaImplementation
