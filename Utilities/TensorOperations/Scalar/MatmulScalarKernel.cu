// Launchers of the fp32 device-scalar kernels; see MatmulScalarKernel.h.
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernel.h"

#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>

namespace VexaImplementation {

void launchScaleFp32DeviceScalar(const float *input, float *output, float factor, CUstream_st *stream) {
    if (input == nullptr || output == nullptr)
        throw std::runtime_error("launchScaleFp32DeviceScalar received null pointer.");
    vexaLaunch(scaleFp32DeviceScalarKernel, dim3(1), dim3(1), 0, stream, input, output, factor);
    // A failed launch is reported here, not later as somebody else's error.
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void launchWriteFp32DeviceScalar(float *output, float value, CUstream_st *stream) {
    if (output == nullptr)
        throw std::runtime_error("launchWriteFp32DeviceScalar received null output pointer.");
    vexaLaunch(writeFp32DeviceScalarKernel, dim3(1), dim3(1), 0, stream, output, value);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
