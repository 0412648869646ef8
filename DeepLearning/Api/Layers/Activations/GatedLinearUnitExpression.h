// The expression a standalone gated linear unit stamps: the first half of the last axis times a gate
// function of the second half.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <vector>

namespace Vexa {

/// Gate kinds: 0 sigmoid (GLU), 1 max(g, 0) (ReGLU), 2 g * normcdf(g) (GEGLU, exact GELU), 3 swish
/// (SwiGLU), 4 the identity (bilinear).
inline constexpr uint32_t kGatedLinearUnitKindCount = 5;

/// The gate function of `kind` applied to the gate half; std::runtime_error for an unknown kind.
VexaImplementation::Expression gatedLinearUnitGate(uint32_t kind, const VexaImplementation::Expression &gate);

/// value half times the gate of the gate half, for `x` of the contiguous dimensions `dims` (last
/// dimension even and non-zero).
VexaImplementation::Expression gatedLinearUnitOf(uint32_t kind, const VexaImplementation::Expression &x,
                                                 const std::vector<uint64_t> &dims);

/// A dynamic expression from "feature_input" [..., F] to "feature_output" [..., F / 2]. Its builder
/// refuses, before compiling anything, an input on another placement, of rank below 2 or with an
/// odd or zero F, an unknown kind, and a preallocated output of other dimensions, type or
/// placement (std::runtime_error each).
VexaImplementation::DynamicExpression buildGatedLinearUnitExpression(
    uint32_t kind, VexaImplementation::TensorPlacement placement,
    LayerEquationCompiler compile = defaultLayerEquationCompiler());

}  // namespace Vexa
