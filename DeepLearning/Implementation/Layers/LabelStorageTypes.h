// The storage types losses and metrics read labels from.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace VexaImplementation {

/// INT8, INT16, INT32, UINT8, UINT16 and UINT32: the types class-index labels may be stored in.
constexpr bool isClassIndexLabelType(DataType type) {
    switch (type) {
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
            return true;
        default:
            return false;
    }
}

/// FP16, FP32 or a class-index type: the types labels laid out like the predictions may be stored in.
constexpr bool isDenseLabelType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || isClassIndexLabelType(type);
}

}  // namespace VexaImplementation
