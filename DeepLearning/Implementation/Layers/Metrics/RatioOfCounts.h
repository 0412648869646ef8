// The equation of the RATIO metrics whose numerator and denominator a pre-forward step writes into
// two one-element fp32 tensors (the ragged statistics kernels).
#pragma once

#include "Utilities/Expression/DynamicExpressionBuild.h"

#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// "metric" = numerator / denominator (0 for a zero denominator) beside the two as the ratio
/// outputs, compiled for the stream's GPU with the inputs `numeratorName` and `denominatorName`
/// bound to the two tensors.
DynamicExpressionBuild compileRatioOfCounts(const std::string &numeratorName, const Tensor &numerator,
                                            const std::string &denominatorName, const Tensor &denominator,
                                            const std::unordered_map<std::string, Tensor> &outputs, const Stream &stream);

}  // namespace VexaImplementation
