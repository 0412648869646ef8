/*
 * Guards loss inputs by element type: fp16 and fp32 pass silently, while any other type, bf16
 * included, raises an exception naming the layer, the input and the rejected type.
 */
#include "DeepLearning/Api/Losses/FloatingDTypeCheck.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>

namespace Vexa {

void validateFloatingDType(const std::string &layerName, const std::string &what, VexaImplementation::DataType dataType) {
    using VexaImplementation::DataType;
    if (dataType == DataType::FP16 || dataType == DataType::FP32)
        return;
    throw std::runtime_error("Unsupported " + layerName + " " + what +
                             " dtype: " + VexaImplementation::TensorDescriptor::getElementTypeName(dataType));
}

}  // namespace Vexa
