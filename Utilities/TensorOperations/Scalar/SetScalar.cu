// The 64-bit pair store; see SetScalar.h.
#include "Utilities/TensorOperations/Scalar/SetScalar.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Scalar/SetScalarKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

namespace VexaImplementation {

void launchSetInt64Pair(long *dest_d, long first, long second, Stream stream) {
    VEXA_CHECK(dest_d != nullptr);
    const ScopedGpu onStreamGpu(stream.getGpuNum());
    vexaLaunch(setInt64PairKernel, dim3(1), dim3(1), 0, stream.getStream(), dest_d, first, second);
    // Peeked, not read: an error that was pending before stays for its owner to find.
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace VexaImplementation
