// Checks and launchers of the dynamic-grid kernels; see CudaGraphDynamicGrid.h.
#include "Utilities/CudaDriver/CudaGraphDynamicGrid.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/CudaDriver/CudaGraphDynamicGridKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

[[noreturn]] void throwInvalid(const std::string &label, const std::string &suffix) {
    throw std::invalid_argument("CUDA graph dynamic-grid " + label + suffix);
}

bool isSupportedCountDType(DataType dataType) {
    return dataType == DataType::UINT16 || dataType == DataType::UINT32 || dataType == DataType::UINT64;
}

std::string dtypeName(DataType dataType) { return TensorDescriptor::getElementTypeName(dataType); }

void validateCountTensor(const Tensor &countTensor, int32_t gpuNum, const std::string &label) {
    if (!countTensor.isInitialized())
        throwInvalid(label, " tensor is not initialized.");
    const TensorPlacement placement = countTensor.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU || placement.getDeviceNum() != gpuNum)
        throwInvalid(label, " tensor must live on the target GPU.");
    if (!countTensor.isDenseContiguous())
        throwInvalid(label, " tensor must be dense contiguous.");
    if (countTensor.getDimensions() != std::vector<uint64_t>{1})
        throwInvalid(label, " tensor must have shape [1].");
    if (!isSupportedCountDType(countTensor.getDataType()))
        throwInvalid(label, " tensor dtype " + dtypeName(countTensor.getDataType()) +
                                " is unsupported. Supported dtypes are uint16, uint32, and uint64.");
}

void validateDescriptorCommon(const DeviceUpdatableKernelNodeDeviceHandle *targetNode, const Tensor &countTensor,
                              const Stream &stream, const std::string &label) {
    if (targetNode == nullptr || targetNode->getDeviceNode() == nullptr)
        throwInvalid(label, " requires an initialized target-node device handle.");
    if (!stream.isInitialized())
        throwInvalid(label, " requires an initialized stream.");
    if (targetNode->getGpuNum() != stream.getGpuNum())
        throwInvalid(label, " stream must be on the target-node GPU.");
    validateCountTensor(countTensor, stream.getGpuNum(), label);
}

void validateErrorWord(const Tensor &errorWord, int32_t gpuNum, const std::string &label) {
    if (!errorWord.isInitialized())
        return;
    const TensorPlacement placement = errorWord.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU || placement.getDeviceNum() != gpuNum ||
        errorWord.getDataType() != DataType::UINT32 || errorWord.getDimensions() != std::vector<uint64_t>{1})
        throwInvalid(label, " error word must be one uint32 element of shape [1] on the target GPU.");
}

uint32_t *errorWordAddress(const Tensor &errorWord) {
    return errorWord.isInitialized() ? const_cast<uint32_t *>(errorWord.getMemPtr<uint32_t>()) : nullptr;
}

template <typename T>
void launchUpdateDeviceGrid1DTyped(const DynamicGrid1DFromScalarDescriptor &descriptor, const Stream &stream) {
    vexaLaunch((updateDeviceGrid1DFromScalarKernel<T>), dim3(1), dim3(1), 0, stream.getStream(),
               descriptor.targetNode->getDeviceNode(), descriptor.countTensor.getMemPtr<T>(), descriptor.itemsPerCount,
               descriptor.targetBlockDimX, descriptor.minGridDimX, descriptor.maxGridDimX,
               errorWordAddress(descriptor.errorWord));
}

template <typename T>
void launchUpdateDeviceGrid2DTyped(const DynamicGrid2DFromScalarDescriptor &descriptor, const Stream &stream) {
    vexaLaunch((updateDeviceGrid2DFromScalarKernel<T>), dim3(1), dim3(1), 0, stream.getStream(),
               descriptor.targetNode->getDeviceNode(), descriptor.countTensor.getMemPtr<T>(), descriptor.gridDimXPerRow,
               descriptor.gridDimY, descriptor.minGridDimX, descriptor.maxGridDimX,
               errorWordAddress(descriptor.errorWord));
}

}  // namespace

void launchUpdateDeviceGrid1DFromScalar(const DynamicGrid1DFromScalarDescriptor &descriptor, Stream stream) {
    const std::string label = "1D update";
    validateDescriptorCommon(descriptor.targetNode, descriptor.countTensor, stream, label);
    if (descriptor.itemsPerCount == 0)
        throwInvalid(label, " itemsPerCount must be non-zero.");
    if (descriptor.targetBlockDimX == 0)
        throwInvalid(label, " targetBlockDimX must be non-zero.");
    if (!(0 < descriptor.minGridDimX && descriptor.minGridDimX <= descriptor.maxGridDimX))
        throwInvalid(label, " requires 0 < minGridDimX <= maxGridDimX.");
    validateErrorWord(descriptor.errorWord, stream.getGpuNum(), label);

    ScopedGpu scopedGpu(stream.getGpuNum());
    switch (descriptor.countTensor.getDataType()) {
        case DataType::UINT16:
            launchUpdateDeviceGrid1DTyped<uint16_t>(descriptor, stream);
            break;
        case DataType::UINT32:
            launchUpdateDeviceGrid1DTyped<uint32_t>(descriptor, stream);
            break;
        case DataType::UINT64:
            launchUpdateDeviceGrid1DTyped<uint64_t>(descriptor, stream);
            break;
        default:
            throwInvalid(label, " encountered unsupported count dtype.");
    }
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void launchUpdateDeviceGrid2DFromScalar(const DynamicGrid2DFromScalarDescriptor &descriptor, Stream stream) {
    const std::string label = "2D update";
    validateDescriptorCommon(descriptor.targetNode, descriptor.countTensor, stream, label);
    if (descriptor.gridDimXPerRow == 0)
        throwInvalid(label, " gridDimXPerRow must be non-zero.");
    if (descriptor.gridDimY == 0)
        throwInvalid(label, " gridDimY must be non-zero.");
    if (!(0 < descriptor.minGridDimX && descriptor.minGridDimX <= descriptor.maxGridDimX))
        throwInvalid(label, " requires 0 < minGridDimX <= maxGridDimX.");
    if (descriptor.maxGridDimY < descriptor.gridDimY)
        throwInvalid(label, " gridDimY exceeds maxGridDimY.");
    validateErrorWord(descriptor.errorWord, stream.getGpuNum(), label);

    ScopedGpu scopedGpu(stream.getGpuNum());
    switch (descriptor.countTensor.getDataType()) {
        case DataType::UINT16:
            launchUpdateDeviceGrid2DTyped<uint16_t>(descriptor, stream);
            break;
        case DataType::UINT32:
            launchUpdateDeviceGrid2DTyped<uint32_t>(descriptor, stream);
            break;
        case DataType::UINT64:
            launchUpdateDeviceGrid2DTyped<uint64_t>(descriptor, stream);
            break;
        default:
            throwInvalid(label, " encountered unsupported count dtype.");
    }
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
