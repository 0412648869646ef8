// Convolution graph tensors in cuDNN frontend terms. Only sources built with the frontend include it.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cudnn_frontend.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

/// fp16, fp32 (and tf32), int32, int64, fp8 and bf16; any other type throws std::runtime_error.
cudnn_frontend::DataType_t toFrontendDataType(DataType type);

/// Registers an input tensor with packed row-major strides.
std::shared_ptr<cudnn_frontend::graph::Tensor_attributes> createFrontendConvolutionTensor(
    cudnn_frontend::graph::Graph &graph, const std::string &name, int64_t uid, const std::vector<uint64_t> &dims,
    DataType dataType);

/// Makes a convolution node's output a real graph output with packed row-major strides.
void setFrontendConvolutionOutputTensor(const std::shared_ptr<cudnn_frontend::graph::Tensor_attributes> &tensor,
                                        const std::string &name, int64_t uid, const std::vector<uint64_t> &dims,
                                        DataType dataType);

}  // namespace VexaImplementation
