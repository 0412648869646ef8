// Zeroing of the invalid batch tail and the batch-validity mask kernel; see BatchValidity.h.
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <limits>
#include <vector>

namespace VexaImplementation {
namespace {

uint32_t requireBatchCapacity(const Tensor &tensor, uint32_t validExampleCount) {
    VEXA_CHECK(tensor.isInitialized());
    VEXA_CHECK(tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(!tensor.hasCustomStrides());
    VEXA_CHECK(tensor.isDenseContiguous());
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    VEXA_CHECK(!dimensions.empty());
    VEXA_CHECK(dimensions.front() >= 1);
    VEXA_CHECK(dimensions.front() <= std::numeric_limits<uint32_t>::max());
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= dimensions.front());
    return static_cast<uint32_t>(dimensions.front());
}

__global__ void writeBatchValidityMaskKernel(float *mask, uint64_t elementsPerExample, uint32_t batchCapacity,
                                             uint32_t validExampleCount) {
    const uint64_t total = static_cast<uint64_t>(batchCapacity) * elementsPerExample;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += stride) {
        const uint32_t example = static_cast<uint32_t>(i / elementsPerExample);
        mask[i] = example < validExampleCount ? 1.0f : 0.0f;
    }
}

}  // namespace

void zeroInvalidBatchTail(Tensor &tensor, uint32_t validExampleCount, Stream stream) {
    const uint32_t batchCapacity = requireBatchCapacity(tensor, validExampleCount);
    VEXA_CHECK(stream.isInitialized());
    VEXA_CHECK(stream.getGpuNum() == tensor.getPlacement().getDeviceNum());
    if (validExampleCount == batchCapacity)
        return;
    const uint64_t totalBytes = tensor.getArraySizeInBytes();
    VEXA_CHECK(totalBytes % batchCapacity == 0);
    const uint64_t bytesPerExample = totalBytes / batchCapacity;
    ScopedGpu tensorGpu(tensor.getPlacement().getDeviceNum());
    void *firstInvalidByte = static_cast<char *>(tensor.getMemPtr<void>()) + validExampleCount * bytesPerExample;
    const uint64_t bytesToZero = totalBytes - validExampleCount * bytesPerExample;
    VEXA_CHECK_STATUS(cudaMemsetAsync(firstInvalidByte, 0, bytesToZero, stream.getStream()));
}

void writeBatchValidityMask(Tensor &tensor, uint32_t validExampleCount, Stream stream) {
    const uint32_t batchCapacity = requireBatchCapacity(tensor, validExampleCount);
    VEXA_CHECK(stream.isInitialized());
    VEXA_CHECK(stream.getGpuNum() == tensor.getPlacement().getDeviceNum());
    VEXA_CHECK(tensor.getDataType() == DataType::FP32);
    VEXA_CHECK(tensor.getTotalNumElements() % batchCapacity == 0);
    const uint64_t elements = tensor.getTotalNumElements();
    const uint64_t elementsPerExample = elements / batchCapacity;
    const uint64_t blocks = (elements + 255) / 256;
    const dim3 grid(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535));
    ScopedGpu tensorGpu(tensor.getPlacement().getDeviceNum());
    vexaLaunch(writeBatchValidityMaskKernel, grid, dim3(256), 0, stream.getStream(), tensor.getMemPtr<float>(),
               elementsPerExample, batchCapacity, validExampleCount);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
