// Vexa data types as cuDNN frontend data types, for the graph builders.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cudnn_frontend.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

/// fp16, fp32 and bf16; any other type throws "Unsupported cuDNN Frontend <word> dtype: <name>".
inline cudnn_frontend::DataType_t toFrontendDataType(DataType type, const std::string &word) {
    switch (type) {
    case DataType::FP16: return cudnn_frontend::DataType_t::HALF;
    case DataType::FP32: return cudnn_frontend::DataType_t::FLOAT;
    case DataType::BF16: return cudnn_frontend::DataType_t::BFLOAT16;
    default: break;
    }
    throw std::invalid_argument("Unsupported cuDNN Frontend " + word + " dtype: " + TensorDescriptor::getElementTypeName(type));
}

}  // namespace VexaImplementation
