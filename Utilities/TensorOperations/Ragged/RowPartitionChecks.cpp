// Host-side guards of the row-partition operations; see RowPartitionChecks.h.
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

bool isRowPartitionOffsetDTypeSupported(DataType dataType) {
    return dataType == DataType::UINT32 || dataType == DataType::UINT64;
}

namespace RowPartitionDetail {

void requireRowPartitionOffsetDType(DataType dataType, const char *name) {
    if (!isRowPartitionOffsetDTypeSupported(dataType))
        throw std::invalid_argument(std::string(name) + " dtype must be UINT32 or UINT64.");
}

uint64_t checkedOffsetsElements(uint64_t batchSize) {
    if (batchSize == UINT64_MAX)
        throw std::invalid_argument("row partition batch_size overflows offsets element count.");
    return batchSize + 1;
}

void requireRowPartitionVectorGpuTensor(const Tensor &tensor, const char *name) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(tensor, name);
    if (tensor.getDimensions().size() != 1)
        throw std::invalid_argument(std::string(name) + " must be a rank-1 tensor.");
}

void validateOffsetsAndErrorBits(const Tensor &offsets, const Tensor &validationErrorBits, uint64_t batchSize) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(validationErrorBits, kErrorBitsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, validationErrorBits, kOffsetsName, kErrorBitsName);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    CubDevicePrimitiveSupport::requireStorageForNumItems(validationErrorBits, kErrorBitsName, 1);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    if (validationErrorBits.getDataType() != DataType::UINT32)
        throw std::invalid_argument("row partition validation_error_bits dtype must be UINT32.");
}

}  // namespace RowPartitionDetail
}  // namespace VexaImplementation
