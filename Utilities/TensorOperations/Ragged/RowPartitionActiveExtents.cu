// Active extents of a partly filled row partition on the GPU: offsets clamped to the valid rows and
// the FP32 count of the valid rows' scalars; see RowPartition.h.
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation {
namespace {

using namespace RowPartitionDetail;

constexpr const char *kClampedName = "clamped row partition offsets";
constexpr const char *kCountName = "active scalar count";

/// One thread per offset entry: clamped[i] = offsets[min(i, validRowCount)].
template <typename Offset>
__global__ void clampOffsetsToValidRowsKernel(const Offset *offsets, Offset *clamped, uint64_t batchSize,
                                              uint64_t validRowCount) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i > batchSize)
        return;
    clamped[i] = offsets[i < validRowCount ? i : validRowCount];
}

/// A single thread: offsets[validRowCount] x elementsPerValue in FP32.
template <typename Offset>
__global__ void activeScalarCountKernel(const Offset *offsets, float *count, uint64_t validRowCount,
                                        uint64_t elementsPerValue) {
    if (blockIdx.x != 0 || threadIdx.x != 0)
        return;
    const float values = static_cast<float>(static_cast<uint64_t>(offsets[validRowCount]));
    *count = values * static_cast<float>(elementsPerValue);
}

}  // namespace

void rowPartitionClampOffsetsToValidRows(const Tensor &offsets, Tensor &clampedOffsets, uint64_t batchSize,
                                         uint64_t validRowCount, Stream &stream) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(clampedOffsets, kClampedName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, clampedOffsets, kOffsetsName, kClampedName);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    requireRowPartitionOffsetDType(clampedOffsets.getDataType(), kClampedName);
    if (clampedOffsets.getDataType() != offsets.getDataType())
        throw std::invalid_argument("clamped row partition offsets must preserve the offsets dtype.");
    if (validRowCount - 1 >= batchSize)
        throw std::invalid_argument("row partition valid_row_count must be in [1, batch_size].");
    const uint64_t entries = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, entries);
    CubDevicePrimitiveSupport::requireStorageForNumItems(clampedOffsets, kClampedName, entries);
    const uint64_t blocks = (entries + 255) / 256;
    if (blocks > 0xFFFFFFFFull)
        throw std::invalid_argument("row partition clampOffsetsToValidRows grid exceeds CUDA 1D grid limit.");
    const dim3 grid(static_cast<unsigned int>(blocks)), block(256);
    if (offsets.getDataType() == DataType::UINT32)
        vexaLaunch(clampOffsetsToValidRowsKernel<uint32_t>, grid, block, 0, stream.getStream(),
                   offsets.getMemPtr<unsigned int>(), static_cast<uint32_t *>(clampedOffsets.getMemPtr<void>()),
                   batchSize, validRowCount);
    else
        vexaLaunch(clampOffsetsToValidRowsKernel<uint64_t>, grid, block, 0, stream.getStream(),
                   offsets.getMemPtr<unsigned long>(), static_cast<uint64_t *>(clampedOffsets.getMemPtr<void>()),
                   batchSize, validRowCount);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void rowPartitionActiveScalarCount(const Tensor &offsets, Tensor &activeScalarCount, uint64_t validRowCount,
                                   uint64_t elementsPerValue, Stream &stream) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(activeScalarCount, kCountName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, activeScalarCount, kOffsetsName, kCountName);
    if (activeScalarCount.getDataType() != DataType::FP32 || activeScalarCount.getTotalNumElements() != 1)
        throw std::invalid_argument("row partition active scalar count output must be one FP32 scalar.");
    if (validRowCount == 0)
        throw std::invalid_argument("row partition valid_row_count must be non-zero.");
    if (elementsPerValue == 0)
        throw std::invalid_argument("row partition elements_per_value must be non-zero.");
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, checkedOffsetsElements(validRowCount));
    float *count = static_cast<float *>(activeScalarCount.getMemPtr<void>());
    if (offsets.getDataType() == DataType::UINT32)
        vexaLaunch(activeScalarCountKernel<uint32_t>, dim3(1), dim3(1), 0, stream.getStream(),
                   offsets.getMemPtr<unsigned int>(), count, validRowCount, elementsPerValue);
    else
        vexaLaunch(activeScalarCountKernel<uint64_t>, dim3(1), dim3(1), 0, stream.getStream(),
                   offsets.getMemPtr<unsigned long>(), count, validRowCount, elementsPerValue);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
