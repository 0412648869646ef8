// The expression of a loss reported as a metric: an element-wise regression loss of predictions
// against labels, summed over the valid examples of a batch and divided by their count.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

namespace BatchLossMetric {

enum class Formula : uint32_t { MEAN_SQUARED_ERROR = 1, MEAN_ABSOLUTE_ERROR = 2, MEAN_ABSOLUTE_PERCENTAGE_ERROR = 3 };

struct Options {
    Formula formula = Formula::MEAN_SQUARED_ERROR;
    /// Percentage error: the smallest label magnitude divided by.
    float epsilon = 0.0001f;
    /// Percentage error: the clamp of each element's error; 0 or less means none.
    float maxMagnitude = 1000.0f;
    std::string predictionsName = "predictions";
    std::string labelsName = "labels";
    std::string batchValidityMaskName = "__vexa_batch_validity_mask";
};

/// "mean_squared_error", "mean_absolute_error", "mean_absolute_percentage_error"; another value is
/// std::invalid_argument "Unsupported loss expression formula.".
std::string formulaJsonName(Formula formula);
/// The report label of a formula ("Mean Squared Error", ...); same refusal.
std::string formulaDisplayName(Formula formula);
/// Predictions of fp16 or fp32.
bool isPredictionDTypeSupported(DataType type);
/// Labels of fp16, fp32, int8, int16, int32, uint8, uint16 or uint32.
bool isLabelDTypeSupported(DataType type);

/// Inputs the three names of `options`, output `metricName` of dimensions [1]: the masked sum of the
/// element losses over the mask's sum. Every sum accumulates in fp32, so a batch of fp16 values
/// cannot overflow the half-precision range.
DynamicExpression makeExpression(const Options &options, const std::string &metricName);

}  // namespace BatchLossMetric

}  // namespace VexaImplementation
