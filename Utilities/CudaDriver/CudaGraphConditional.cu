// Launcher of the graph-condition kernel; see CudaGraphConditional.h.
#include "Utilities/CudaDriver/CudaGraphConditional.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaGraphConditionalKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>

namespace VexaImplementation {

namespace {

uint64_t tensorNumel(const Tensor &tensor) {
    uint64_t count = 1;
    for (uint64_t dimension : tensor.getDimensions())
        count *= dimension;
    return count;
}

}  // namespace

void launchSetCudaGraphConditionalFromBool(cudaGraphConditionalHandle handle, Tensor &predicate, Stream stream) {
    if (!predicate.isInitialized())
        throw std::invalid_argument("Graph-level conditional predicate tensor is not initialized.");
    if (predicate.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("Graph-level conditional predicate tensor must live on GPU.");
    if (predicate.getPlacement().getDeviceNum() != stream.getGpuNum())
        throw std::invalid_argument("Graph-level conditional predicate tensor GPU must match the launch stream GPU.");
    if (predicate.getDataType() != DataType::BOOLEAN)
        throw std::invalid_argument("Graph-level conditional predicate output must have BOOLEAN dtype.");
    if (tensorNumel(predicate) != 1)
        throw std::invalid_argument("Graph-level conditional predicate output must contain exactly one element.");

    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch(setCudaGraphConditionalFromBoolKernel, dim3(1), dim3(1), 0, stream.getStream(), handle,
               predicate.getMemPtr<bool>());
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
