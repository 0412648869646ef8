// The gradients of the built-in element-wise losses with respect to their predictions, as dynamic
// expression builders.
#pragma once

#include "Utilities/Expression/DynamicExpression.h"

namespace VexaImplementation {

// Each builder reads "predictions" and "labels" in fp32 and produces "predictions_grad" in the
// predictions' own type. The gradient is per element and unscaled: dividing by the element count,
// loss weights and batch masks are the loss layer's business.

/// 2·(p − l).
DynamicExpression::Builder makeMeanSquaredErrorGradientBuilder();
/// sign(p − l): +1, −1, or 0 where they are equal.
DynamicExpression::Builder makeMeanAbsoluteErrorGradientBuilder();
/// sigmoid(p) − l, the predictions being logits; fp16 or fp32 predictions only.
DynamicExpression::Builder makeBinaryCrossEntropyGradientBuilder();

}  // namespace VexaImplementation
