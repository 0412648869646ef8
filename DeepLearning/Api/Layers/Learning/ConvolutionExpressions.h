// The expressions the dense 1-D, 2-D and 3-D convolution layers stamp: convolution, bias, fused
// activation and epilogue, compiled for the concrete tensors at stamp time.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// What a convolution layer's expression is built from. `epilogue`, when set, reads the convolution
/// result through "__convolution_<1d|2d|3d>_epilogue_input" and the further inputs named in
/// `epilogueInputNames`.
template <typename Spatial>
struct ConvolutionExpressionOptions {
    bool hasBias = false;
    uint32_t groups = 1;
    Spatial spatial;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::FP32;
    VexaImplementation::TensorPlacement placement;
    FusedActivation activation;
    std::optional<VexaImplementation::Expression> epilogue;
    std::vector<std::string> epilogueInputNames;
};

// Note [Convolution geometry before extents]
// The builders run the convolution argument checks (positive stride and dilation, non-negative
// padding) and the padded-extent check of every axis before they compute output extents, so a zero
// stride never divides and a filter larger than its padded input never wraps in unsigned arithmetic.
// Every refusal comes before anything is compiled.

/// "feature_input" [N, C, W] * "weights" [K, C / groups, S] (+ "biases" [K]) -> "feature_output".
VexaImplementation::DynamicExpression buildConvolution1dExpression(
    ConvolutionExpressionOptions<VexaImplementation::ConvolutionSpatial1d> options,
    LayerEquationCompiler compile = defaultLayerEquationCompiler());
/// "feature_input" [N, C, H, W] * "weights" [K, C / groups, R, S] (+ "biases" [K]) -> "feature_output".
VexaImplementation::DynamicExpression buildConvolution2dExpression(
    ConvolutionExpressionOptions<VexaImplementation::ConvolutionSpatial2d> options,
    LayerEquationCompiler compile = defaultLayerEquationCompiler());
/// "feature_input" [N, C, D, H, W] * "weights" [K, C / groups, T, R, S] (+ "biases" [K]) -> "feature_output".
VexaImplementation::DynamicExpression buildConvolution3dExpression(
    ConvolutionExpressionOptions<VexaImplementation::ConvolutionSpatial3d> options,
    LayerEquationCompiler compile = defaultLayerEquationCompiler());

}  // namespace Vexa
