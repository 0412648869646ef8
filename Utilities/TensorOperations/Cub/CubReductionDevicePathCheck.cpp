// The failure text of a CUB call of the whole-tensor and fixed-segment reductions (see
// CubReductionDevicePaths.h) and of a kernel launch of the other strategies (see
// CubReductionLaunchCheck.h): both name the call, the error and its numeric code.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.h"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

void throwFailedDeviceReductionCall(cudaError_t status, int line, const char *callText) {
    const char *name = cudaGetErrorName(status);
    const char *description = cudaGetErrorString(status);
    throw std::runtime_error(std::string("Utilities/TensorOperations/Cub/CubReductionOperation:") +
                             std::to_string(line) + ": " + callText + " failed with " +
                             (name != nullptr ? name : "cudaErrorUnknown") + " (" +
                             std::to_string(static_cast<int>(status)) +
                             "): " + (description != nullptr ? description : "<no description>"));
}

void checkReductionKernelLaunch(int line) {
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess)
        throwFailedDeviceReductionCall(status, line, "cudaGetLastError()");
}

}  // namespace VexaImplementation::CubReductionInternal
