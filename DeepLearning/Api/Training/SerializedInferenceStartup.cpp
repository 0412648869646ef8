// Bringing networks up on a GPU; see SerializedInferenceStartup.h.
#include "DeepLearning/Api/Training/SerializedInferenceStartup.h"

#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include <exception>

namespace Vexa {

// Note [Serialized inference start-up]
// Ensembles bring many networks up at once; their start-ups must not race for device memory, so
// each takes the device's start-up turn for all its attempts. A failed attempt is synchronized and
// dropped before the next one, so its memory is free again; only memory failures are retried.
std::shared_ptr<PlacedNetwork> placeInferenceNetworkWithSerializedStartup(Network &network, uint32_t batchSize) {
    constexpr int32_t startupDeviceNum = 0;
    VexaImplementation::DeviceStartupGuard guard = VexaImplementation::acquireDeviceStartupGuard(startupDeviceNum);
    bool emptyRetryAttempted = false;
    while (true) {
        VexaImplementation::clearDeviceStartupCudaErrorState(startupDeviceNum);
        std::shared_ptr<PlacedNetwork> placed;
        std::exception_ptr failure;
        try {
            std::vector<VexaImplementation::Event> initDoneEvents;
            placed = network.place(batchSize, initDoneEvents, true, {}, 0, false);
            VEXA_CHECK(placed->getNumStamps() == 1);
            VEXA_CHECK(placed->getStampedNetwork(0).getGpuNum() == startupDeviceNum);
            for (VexaImplementation::Event &event : initDoneEvents)
                event.synchronize();
            placed->preallocateOutputSlots(1);
            placed->preallocateInputSlots(1);
            placed->synchronize();
            VexaImplementation::requireCleanDeviceStartupCudaErrorState(startupDeviceNum);
            guard.complete(*placed, std::nullopt);
            return placed;
        } catch (...) {
            failure = std::current_exception();
        }
        if (placed != nullptr) {
            try {
                placed->synchronize();
            } catch (...) {
            }
            placed.reset();
        }
        if (!VexaImplementation::isDeviceStartupMemoryFailure(failure))
            std::rethrow_exception(failure);
        const uint64_t loadedModels = guard.getLoadedModelCount();
        switch (VexaImplementation::decideDeviceStartupMemoryFailureDisposition(loadedModels, loadedModels,
                                                                                emptyRetryAttempted)) {
            case VexaImplementation::DeviceStartupMemoryFailureDisposition::WaitForModelRelease:
                guard.waitForModelRelease({}, nullptr);
                break;
            case VexaImplementation::DeviceStartupMemoryFailureDisposition::RetryOnEmptyDevice:
                VexaImplementation::prepareDeviceForEmptyStartupRetry(startupDeviceNum);
                emptyRetryAttempted = true;
                break;
            case VexaImplementation::DeviceStartupMemoryFailureDisposition::Fail:
                std::rethrow_exception(failure);
        }
    }
}

}  // namespace Vexa
