// The placement rules of tensors; see TensorPlacement.h.
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

namespace VexaImplementation {

// The conditions are spelled out so that the report names the tensor's constructing function, not
// this helper.
#define VEXA_CHECK_PLACEMENT(condition)                                                                    \
    do {                                                                                                   \
        if (!(condition)) [[unlikely]]                                                                     \
            VexaError::throwFailedCheck(#condition, __FILE__, __LINE__, constructingFunction);             \
    } while (0)

// Stops at the first failed condition with std::logic_error. A default-constructed placement
// already fails the first check, as its memory device is 0.
void TensorPlacement::checkValidForTensor(const char *constructingFunction) const {
    const TensorPlacement &placement = *this;
    VEXA_CHECK_PLACEMENT(placement.getMemDevice() == TensorPlacement::MemDevices::CPU ||
                         placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK_PLACEMENT(placement.getDeviceNum() >= 0);
    // The macro expands to a single statement, which is what lets this if and else stand without
    // braces. The GPU count is asked for only on the GPU branch, so checking a host placement does
    // not query it. With 2 GPUs, device numbers 0 and 1 pass and 2 fails.
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU)
        VEXA_CHECK_PLACEMENT(placement.getDeviceNum() == 0);
    else
        VEXA_CHECK_PLACEMENT(placement.getDeviceNum() < (int)MachineEvaluator::instance().getNumGpus());
}

#undef VEXA_CHECK_PLACEMENT

}  // namespace VexaImplementation
