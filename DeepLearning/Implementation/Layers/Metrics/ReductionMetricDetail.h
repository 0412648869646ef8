// The expression builders of the reduction metrics and their axis helpers.
#pragma once

#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/DynamicExpression.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <memory>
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

/// The sum ("reduce_sum"), mean ("reduce_avg"), minimum ("reduce_min") or maximum ("reduce_max") of
/// "values" over the valid examples that "__vexa_batch_validity_mask" marks, as "metric" of shape
/// [1] in fp32. The mean divides by every scalar of every valid example. Another op is refused with
/// std::invalid_argument when the expression is built.
DynamicExpression makeUnaryReductionExpression(ExprOp op);

/// What a ragged reduction metric shares with its expression's run hook.
struct RaggedReductionRuntimeState {
    /// The valid rows of the current batch, written by the metric before every run.
    uint64_t validRowCount = 0;
    /// One fp32 on the values' GPU: the active scalar count, written by the run hook (min and max only).
    Tensor activeScalarCount;
};

/// What a ragged weighted mean shares with its expression's run hook.
struct RaggedWeightedMeanRuntimeState {
    /// The valid rows of the current batch, written by the metric before every run.
    uint64_t validRowCount = 0;
};

/// The sum, mean, minimum or maximum of the packed ragged "values" (leading dimension
/// maxTotalValues) over the first validRowCount rows of "offsets" ([batchSize + 1]). Its run hook
/// empties the rows at and after validRowCount and counts the active scalars; the mean adds the
/// ratio outputs, and mean, minimum and maximum report 0 when nothing is active.
DynamicExpression makeRaggedReductionExpression(ExprOp op, uint64_t batchSize, uint64_t maxTotalValues,
                                                std::shared_ptr<RaggedReductionRuntimeState> runtimeState);

/// The weighted mean of the packed ragged "values" under "weights" of the same dimensions over the
/// first validRowCount rows of "offsets": a run hook takes the live value count from the offsets'
/// host state and enqueues the statistic kernel into a numerator and a denominator; "metric" is
/// their ratio (0 without weight).
DynamicExpression makeRaggedWeightedMeanExpression(uint64_t batchSize, uint64_t maxTotalValues,
                                                   std::shared_ptr<RaggedWeightedMeanRuntimeState> runtimeState);

}  // namespace VexaImplementation::ReductionMetricDetail
