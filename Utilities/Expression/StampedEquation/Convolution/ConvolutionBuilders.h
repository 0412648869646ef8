// Checks shared by the stamped convolution builders (StampedEquation::buildConvolution and
// buildConvolutionBackward, in ConvolutionBuilders.cpp).
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"

namespace VexaImplementation {

/// Refuses, in this order, a stride or dilation below 1 and a negative padding of a 3-D geometry.
void validateConv3dSpatial(const CompiledConvolutionGeometry &geometry);

}  // namespace VexaImplementation
