// The compiled plans of convolution stages: dense 2-D and 3-D convolutions and their backward passes,
// and the ragged causal 1-D convolutions that run on padded copies of ragged sequences.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// The geometry of a dense convolution; the set the operation does not use holds strides and
/// dilations 1 and paddings 0.
struct CompiledConvolutionGeometry {
    // 2-D: stride h, w; dilation h, w; pre/post padding h; pre/post padding w.
    int32_t strideH = 1, strideW = 1, dilationH = 1, dilationW = 1;
    int32_t prePaddingH = 0, postPaddingH = 0, prePaddingW = 0, postPaddingW = 0;
    // 3-D: stride d, h, w; dilation d, h, w; pre/post padding d, h, w.
    int32_t stride3dD = 1, stride3dH = 1, stride3dW = 1, dilation3dD = 1, dilation3dH = 1, dilation3dW = 1;
    int32_t prePadding3dD = 0, postPadding3dD = 0, prePadding3dH = 0, postPadding3dH = 0, prePadding3dW = 0,
            postPadding3dW = 0;
    uint64_t groups = 1;
};

struct CompiledConvolution {
    bool is3d = false;
    CompiledConvolutionGeometry geometry;
    DataType xDType = DataType::FP32;
    DataType wDType = DataType::FP32;
    DataType yDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
};

struct CompiledConvolutionBackward {
    ExprOp op = ExprOp::CONV2D_BWD_DATA;
    CompiledConvolutionGeometry geometry;
    DataType lhsDType = DataType::FP32;
    DataType rhsDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    /// The dims of the gradient produced.
    std::vector<uint64_t> fillDims;
};

/// The shape every ragged causal conv1d record shares. The four types are, per operation: forward
/// values, filter, output, compute; backward-data filter, grad_output, output, compute;
/// backward-filter X, grad_output, dW, compute.
struct CompiledRaggedConv1dCausalShape {
    DataType firstDType = DataType::FP32;
    DataType secondDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    DataType offsetsDType = DataType::UINT32;
    uint64_t batchSize = 0;
    uint64_t maxActiveValues = 0;
    uint64_t maxValuesPerRow = 0;
    uint64_t inputChannels = 0;
    uint64_t outputChannels = 0;
    uint64_t kernelWidth = 0;
    uint64_t groups = 1;
    int32_t dilation = 1;
    /// The padded form of the sequence read and of the sequence written.
    CompiledPaddedRaggedSequenceLayout inputLayout;
    CompiledPaddedRaggedSequenceLayout outputLayout;
};

struct CompiledRaggedConv1dCausal : CompiledRaggedConv1dCausalShape {};
struct CompiledRaggedConv1dCausalBackwardData : CompiledRaggedConv1dCausalShape {};
struct CompiledRaggedConv1dCausalBackwardFilter : CompiledRaggedConv1dCausalShape {};

/// TF32 compute needs fp32 tensors; fp32, fp8 or bf16 tensors need fp32 compute; fp16 tensors compute
/// in fp16 or fp32.
bool convolutionComputeDTypeIsCompatibleWithTensorDTypes(const std::vector<DataType> &tensorDTypes, DataType compute);

}  // namespace VexaImplementation
