// The expression of categorical accuracy: the fraction of valid rows whose arg-max class matches the
// label's class.
#pragma once

#include "Utilities/Expression/DynamicExpression.h"

namespace VexaImplementation::CategoricalAccuracyDetail {

/// Inputs "predictions" ([N, C], N > 0, C ≥ 2, fp16 or fp32), "labels" (per-class [N, C] whose
/// arg-max is the class, or integer class indices [N, 1]) and "__vexa_batch_validity_mask"; output
/// "metric" of shape [1]. A batch without valid rows gives 0, not NaN, so it cannot poison an epoch
/// average.
DynamicExpression makeExpression();

}  // namespace VexaImplementation::CategoricalAccuracyDetail
