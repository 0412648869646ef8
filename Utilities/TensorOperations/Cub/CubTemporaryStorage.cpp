// Temporary-storage plans and allocations of the device primitives; see CubTemporaryStorage.h.
#include "Utilities/TensorOperations/Cub/CubTemporaryStorage.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Checks that a placement is on a GPU, then turns it and a byte count into a plan or a uint8
// tensor. Zero bytes become one on the way, both when a plan is made and again when a tensor is
// allocated.
bool isGpu(TensorPlacement placement) { return placement.getMemDevice() == TensorPlacement::MemDevices::GPU; }

const char *const notGpuPlanMessage = "CUB temporary storage must be planned on GPU placement.";

Tensor allocateBytes(TensorPlacement placement, uint64_t bytes) {
    // Clamped here as well because a CubTemporaryStoragePlan can be filled in by hand and its
    // bytes default to 0; such a plan still yields a tensor of shape [1].
    return Tensor(placement, TensorDescriptor(DataType::UINT8, {std::max<uint64_t>(bytes, 1)}));
}

}  // namespace

CubTemporaryStoragePlan cubTemporaryStoragePlan(TensorPlacement placement, uint64_t bytes) {
    if (!isGpu(placement))
        throw std::invalid_argument(notGpuPlanMessage);
    return CubTemporaryStoragePlan{placement, std::max<uint64_t>(bytes, 1)};
}

CubTemporaryStoragePlan cubMaxTemporaryStoragePlan(const std::vector<CubTemporaryStoragePlan> &plans) {
    if (plans.empty())
        throw std::invalid_argument("At least one CUB temporary-storage plan is required.");
    const TensorPlacement placement = plans.front().placement;
    if (!isGpu(placement))
        throw std::invalid_argument(notGpuPlanMessage);
    // The sizes are compared, not added: plans of 0, 256 and 1024 bytes give 1024. The primitives
    // sharing the buffer must therefore not need their contents at the same time.
    uint64_t bytes = 1;
    for (const CubTemporaryStoragePlan &plan : plans) {
        // Beyond being on a GPU, only the device number is compared; the result takes the first
        // plan's placement.
        if (!isGpu(plan.placement) || plan.placement.getDeviceNum() != placement.getDeviceNum())
            throw std::invalid_argument("All CUB temporary-storage plans must use the same GPU placement.");
        bytes = std::max(bytes, plan.bytes);
    }
    return CubTemporaryStoragePlan{placement, bytes};
}

Tensor allocateCubTemporaryStorage(TensorPlacement placement, uint64_t bytes) {
    if (!isGpu(placement))
        throw std::invalid_argument(notGpuPlanMessage);
    return allocateBytes(placement, bytes);
}

Tensor allocateCubTemporaryStorage(const CubTemporaryStoragePlan &plan) {
    if (!isGpu(plan.placement))
        throw std::invalid_argument("CUB temporary storage must be allocated on GPU.");
    return allocateBytes(plan.placement, plan.bytes);
}

}  // namespace VexaImplementation
