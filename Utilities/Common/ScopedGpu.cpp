// Active-device switching; see ScopedGpu.h.
#include "Utilities/Common/ScopedGpu.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <exception>

namespace VexaImplementation {

int ScopedGpu::swapActiveDevice(int newDeviceNum) {
    int numGpus = 0;
    VEXA_CHECK_STATUS(cudaGetDeviceCount(&numGpus));
    VEXA_CHECK(newDeviceNum < numGpus);
    int previousGpuNum = 0;
    VEXA_CHECK_STATUS(cudaGetDevice(&previousGpuNum));
    if (previousGpuNum == newDeviceNum)
        return previousGpuNum;
    VEXA_CHECK_STATUS(cudaSetDevice(newDeviceNum));
    return previousGpuNum;
}

ScopedGpu::ScopedGpu(int deviceNum)
    : deviceNum(deviceNum),
      previousDeviceNum(swapActiveDevice(deviceNum)),
      uncaughtExceptionsAtEntry(std::uncaught_exceptions()) {}

ScopedGpu::~ScopedGpu() noexcept(false) {
    if (previousDeviceNum == deviceNum)
        return;
    try {
        swapActiveDevice(previousDeviceNum);
    } catch (...) {
        // Throwing while another exception unwinds would end the process; report it instead and let
        // the first failure reach the caller.
        if (std::uncaught_exceptions() > uncaughtExceptionsAtEntry) {
            SharedOwnership::reportCurrentException("ScopedGpu", "switch back to the previous GPU");
            return;
        }
        throw;
    }
}

}  // namespace VexaImplementation
