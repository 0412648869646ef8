// Argument validators of the device primitives; see CubDevicePrimitiveSupport.h.
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <stdexcept>

namespace VexaImplementation {

void CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        throw std::invalid_argument(name + " must be initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(name + " must be a GPU tensor.");
    if (!tensor.isDenseContiguous())
        throw std::invalid_argument(name + " must be dense contiguous.");
}

void CubDevicePrimitiveSupport::requireSameGpuPlacement(const Tensor &first, const Tensor &second,
                                                        const std::string &firstName, const std::string &secondName) {
    const TensorPlacement a = first.getPlacement(), b = second.getPlacement();
    if (a.getMemDevice() != b.getMemDevice() || a.getDeviceNum() != b.getDeviceNum())
        throw std::invalid_argument(firstName + " and " + secondName + " must live on the same GPU placement.");
}

void CubDevicePrimitiveSupport::requireStorageForNumItems(const Tensor &tensor, const std::string &name,
                                                          uint64_t numItems) {
    if (tensor.getTotalNumElements() < numItems)
        throw std::invalid_argument(name + " has fewer elements than num_items.");
}

}  // namespace VexaImplementation
