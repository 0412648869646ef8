// See NetworkInputs.h.
#include "DeepLearning/Api/Network/NetworkInputs.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

namespace {
void checkInitialized(bool initialized, const char *function) {
    if (!initialized)
        VexaImplementation::VexaError::throwFailedCheck("initialized", __FILE__, __LINE__, function);
}
}  // namespace

uint64_t RaggedTensor::getId() const {
    checkInitialized(isInitialized(), "getId");
    return id;
}

const VexaImplementation::RaggedTensorDescriptor &RaggedTensor::getDescriptor() const {
    checkInitialized(isInitialized(), "getDescriptor");
    return *descriptor;
}

VexaImplementation::DataType RaggedTensor::getValuesDataType() const {
    checkInitialized(isInitialized(), "getValuesDataType");
    return descriptor->getValuesDescriptor().getDataType();
}

}  // namespace Vexa
