// The expression builders of the reduction metrics and their axis helpers.
#pragma once

#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation::ReductionMetricDetail {

/// 0 … rank−1.
std::vector<uint64_t> allAxes(uint64_t rank);
/// 0 … rank−2: every axis but the last (empty for rank ≤ 1). Reducing over allAxes(r) while
/// squeezing these turns a rank-r tensor into shape [1].
std::vector<uint64_t> squeezeAllButOneAxis(uint64_t rank);

/// The weighted mean of "values" with one "weights" entry per value, rows masked by
/// "__vexa_batch_validity_mask": outputs "metric" (0 when the masked weights sum to 0, never NaN),
/// "__vexa_metric_aggregation_numerator" (the weighted sum) and
/// "__vexa_metric_aggregation_denominator" (the sum of weights), each of shape [1], so that the
/// metric layer can aggregate a ratio over batches.
DynamicExpression makeWeightedMeanExpression();

}  // namespace VexaImplementation::ReductionMetricDetail
