// Argument validators shared by the device-primitive operations (reductions, scans, sorts, counts).
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Tensor;

class CubDevicePrimitiveSupport {
   public:
    CubDevicePrimitiveSupport() = delete;

    /// Refuses, naming `name`: a tensor without memory (" must be initialized."), one not on a GPU
    /// (" must be a GPU tensor."), or one whose strides are not the dense row-major strides of its
    /// dimensions (" must be dense contiguous."). std::invalid_argument.
    static void requireDenseContiguousGpuTensor(const Tensor &tensor, const std::string &name);
    /// Refuses two tensors whose placements differ (memory device or device number).
    static void requireSameGpuPlacement(const Tensor &first, const Tensor &second, const std::string &firstName,
                                        const std::string &secondName);
    /// Refuses a tensor with fewer than numItems elements.
    static void requireStorageForNumItems(const Tensor &tensor, const std::string &name, uint64_t numItems);
};

}  // namespace VexaImplementation
