// The checks that the built-in element-wise losses apply to the tensors their expressions are built
// for.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// "predictions" and "labels" must be present (std::runtime_error "<lossName> expression missing
/// predictions input." / "... labels input."), of regression-loss types, and of equal dimensions
/// (failed check).
void validateRegressionLossExpressionInputs(const std::string &lossName,
                                            const std::unordered_map<std::string, Tensor> &inputs);

/// Binary cross-entropy labels: fp16, fp32, int8, int16, int32, uint8, uint16, uint32 or bool;
/// std::runtime_error "Unsupported BinaryCrossEntropy label dtype: <type>" otherwise.
void validateBinaryCrossEntropyLabelsDType(DataType type);

}  // namespace VexaImplementation
