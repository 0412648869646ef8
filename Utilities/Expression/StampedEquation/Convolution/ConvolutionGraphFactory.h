// The cuDNN frontend graph of one convolution stage, described by plain values so that the builders
// compile without the frontend's headers (the factory itself lives in WithFrontend/).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/ConvolutionKernelValidation.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

struct ConvolutionGraphDescription {
    ConvolutionKernelValidationKind kind = ConvolutionKernelValidationKind::Forward;
    /// "conv2d" or "conv3d": the prefix of every tensor and node name.
    std::string label;
    /// Forward: x, w, y; backward data: w, dy, dx; backward filter: x, dy, dw.
    std::vector<uint64_t> firstDims, secondDims, outputDims;
    DataType firstType = DataType::FP32, secondType = DataType::FP32, outputType = DataType::FP32;
    DataType computeType = DataType::FP32;
    std::vector<int64_t> stride, dilation, prePadding, postPadding;
};

/// A factory returning a fresh graph of the description on every call: tensors with packed
/// row-major strides under the uids 7100001-7100003, one conv_fprop, conv_dgrad or conv_wgrad node
/// named "vexa_expr_" + label + "_fprop" / "_dgrad" / "_wgrad" in cross-correlation mode.
CudnnFrontendGraphFactory makeConvolutionGraphFactory(const ConvolutionGraphDescription &description);

}  // namespace VexaImplementation
