// Which storage types hold floating-point values.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace VexaImplementation {

/// FP16, BF16, FP32, FP64 and the two FP8 formats; TF32 is a compute type, not a storage type.
constexpr bool isFloatingPointStorage(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return true;
        default:
            return false;
    }
}

}  // namespace VexaImplementation
