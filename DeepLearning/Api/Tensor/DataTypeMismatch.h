// The detail every data-type mismatch message of the interface layers ends with: which tensor has
// which element type, so that the reader sees both sides without looking them up.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace Vexa {

/// "<firstRole> is <first>, <secondRole> is <second>", with the element types' names (fp32, bf16...).
std::string dataTypeMismatchDetail(const std::string &firstRole, VexaImplementation::DataType first,
                                   const std::string &secondRole, VexaImplementation::DataType second);

}  // namespace Vexa
