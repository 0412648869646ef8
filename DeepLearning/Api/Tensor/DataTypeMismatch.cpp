// The detail of data-type mismatch messages; see DataTypeMismatch.h.
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace Vexa {

// Joins each role with its type's name from TensorDescriptor, so "input" with fp32 and "weights"
// with bf16 give "input is fp32, weights is bf16".
std::string dataTypeMismatchDetail(const std::string &firstRole, VexaImplementation::DataType first,
                                   const std::string &secondRole, VexaImplementation::DataType second) {
    using VexaImplementation::TensorDescriptor;
    return firstRole + " is " + TensorDescriptor::getElementTypeName(first) + ", " + secondRole + " is " +
           TensorDescriptor::getElementTypeName(second);
}

}  // namespace Vexa
