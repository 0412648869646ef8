// Where a tensor lives: host memory or the memory of one GPU.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// A memory device and a device number. The default value (memory device 0) means "no placement",
/// which is what an uninitialized tensor has.
class TensorPlacement {
   public:
    enum class MemDevices : int32_t { CPU = 1, GPU = 2 };

    TensorPlacement() = default;
    explicit TensorPlacement(MemDevices memDevice, int32_t deviceNum = 0) : memDevice(memDevice), deviceNum(deviceNum) {}

    MemDevices getMemDevice() const { return memDevice; }
    int32_t getDeviceNum() const { return deviceNum; }

    bool operator==(const TensorPlacement &other) const = default;

    /// The checks a tensor's constructor makes on its placement, reported as failed internal checks
    /// in `constructingFunction`: CPU or GPU, a device number that is not negative, 0 on the host
    /// and below the machine's GPU count on a GPU.
    void checkValidForTensor(const char *constructingFunction) const;

   private:
    MemDevices memDevice = static_cast<MemDevices>(0);
    int32_t deviceNum = 0;
};

static_assert(sizeof(TensorPlacement) == 8, "TensorPlacement is two 32-bit fields");

}  // namespace VexaImplementation
