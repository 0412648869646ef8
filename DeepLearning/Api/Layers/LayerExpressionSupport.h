// What the expression builders of the learning layers and the gated linear units share: the seam to
// equation compilation and the fused activation.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vexa {

/// The reserved input through which metric and layer expressions read the batch-validity mask.
inline constexpr const char *BATCH_VALIDITY_MASK_NAME = "__vexa_batch_validity_mask";

/// Compiles a layer's physical outputs for one GPU (device number, option flag). The builders take it
/// as a parameter so a caller can see exactly what reaches compilation.
using LayerEquationCompiler =
    std::function<VexaImplementation::FusedEquation(const VexaImplementation::PhysicalOutputs &, int32_t, bool)>;

/// FusedEquation::compileWithOptions.
LayerEquationCompiler defaultLayerEquationCompiler();

/// An activation fused into a learning layer: the activation applied to the layer's pre-activation
/// result. Empty means no activation. The interface layer passes its activation template's
/// `toExpression`.
using FusedActivation = std::function<VexaImplementation::Expression(const VexaImplementation::Expression &)>;

}  // namespace Vexa
