// The cuDNN descriptor validation that the normalisation stage compilers run, so that a configuration
// the library cannot execute is refused when the stage is compiled. Kept apart from the expression
// headers: it speaks only in plain values.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The descriptor's checks for one row of `featureCount` values; throws what the descriptor throws.
void validateRmsNormForwardDescriptor(uint64_t featureCount, DataType x, DataType output, DataType scale,
                                      DataType compute, double epsilon, bool swish, const std::string &graphName);
void validateRmsNormBackwardDescriptor(uint64_t featureCount, DataType x, DataType gradient, DataType scale,
                                       DataType compute, double epsilon, const std::string &graphName);
void validateLayerNormForwardDescriptor(uint64_t featureCount, DataType x, DataType output, DataType parameters,
                                        DataType compute, double epsilon, const std::string &graphName);

}  // namespace VexaImplementation
