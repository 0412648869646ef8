// The element-type check of losses whose inputs must be fp16 or fp32.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace Vexa {

/// Passes fp16 and fp32; any other type throws std::runtime_error "Unsupported <layerName> <what>
/// dtype: <element type name>".
void validateFloatingDType(const std::string &layerName, const std::string &what, VexaImplementation::DataType dataType);

}  // namespace Vexa
