// The groups of operations and element types the two typing passes (compute-type rules and node
// dtype resolution) both decide by, kept in one place so the passes cannot disagree.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <cstdint>

namespace VexaImplementation::TypingFamilies {

/// int8 through bool: the integer types and bool.
inline bool isIntegerOrBool(DataType t) {
    const auto v = static_cast<int32_t>(t);
    return v >= static_cast<int32_t>(DataType::INT8) && v <= static_cast<int32_t>(DataType::BOOLEAN);
}

/// The causal ragged 1-D convolution and its two backward operations.
inline bool isRaggedConv1d(ExprOp op) {
    return op == ExprOp::RAGGED_CONV1D_CAUSAL || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

/// CONV2D through CONV3D_BWD_FILTER and the ragged 1-D convolutions.
inline bool isConvolutionFamily(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return (v >= static_cast<uint16_t>(ExprOp::CONV2D) && v <= static_cast<uint16_t>(ExprOp::CONV3D_BWD_FILTER)) ||
           isRaggedConv1d(op);
}

/// The layout operations, which pass their operand's values through unchanged.
inline bool isLayoutPassthrough(ExprOp op) {
    switch (op) {
        case ExprOp::RESHAPE:
        case ExprOp::VIEW:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::TRANSPOSE:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            return true;
        default:
            return false;
    }
}

}  // namespace VexaImplementation::TypingFamilies
