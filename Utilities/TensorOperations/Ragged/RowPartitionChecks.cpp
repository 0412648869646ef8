// Host-side guards of the row-partition operations; see RowPartitionChecks.h.
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Refuses tensors that a row-partition operation could not use, looking only at host-side facts
// such as rank, placement, element count and element type. Each composite validator chains the
// small guards below with the shared CubDevicePrimitiveSupport checks, and the first failing guard
// throws, so the order of the calls decides which message a caller sees. Nothing here reads an
// offset value or enqueues work; wrong values inside a well-formed tensor pass. No state is kept
// between calls, so each operation has to run its own validator before it launches.
bool isRowPartitionOffsetDTypeSupported(DataType dataType) {
    return dataType == DataType::UINT32 || dataType == DataType::UINT64;
}

namespace RowPartitionDetail {

// Shared by offsets, lengths and row ids; the caller's `name` opens the message, which is how one
// guard can report on different tensors.
void requireRowPartitionOffsetDType(DataType dataType, const char *name) {
    if (!isRowPartitionOffsetDTypeSupported(dataType))
        throw std::invalid_argument(std::string(name) + " dtype must be UINT32 or UINT64.");
}

uint64_t checkedOffsetsElements(uint64_t batchSize) {
    // UINT64_MAX + 1 would wrap to 0, and the storage check that takes this count would then ask
    // for no elements at all. A batch size of 0 is accepted and gives 1, the single closing
    // offset.
    if (batchSize == UINT64_MAX)
        throw std::invalid_argument("row partition batch_size overflows offsets element count.");
    return batchSize + 1;
}

void requireRowPartitionVectorGpuTensor(const Tensor &tensor, const char *name) {
    // Density and GPU residence are settled before the rank, so a tensor that breaks both rules is
    // reported for the former.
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
    // One element is enough because violations are ORed together as bits of a single word,
    // whatever the batch size.
    CubDevicePrimitiveSupport::requireStorageForNumItems(validationErrorBits, kErrorBitsName, 1);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    if (validationErrorBits.getDataType() != DataType::UINT32)
        throw std::invalid_argument("row partition validation_error_bits dtype must be UINT32.");
}

namespace {

// Takes the complete message rather than a tensor name, since each caller demands one particular
// type and says so in its own words.
void requireTypeEquals(const Tensor &tensor, DataType type, const char *message) {
    if (tensor.getDataType() != type)
        throw std::invalid_argument(message);
}

}  // namespace

// Offsets need one entry more than lengths because each row is bounded by two neighbouring
// offsets: 3 rows take 4 offsets and 3 lengths.
void validateOffsetsAndLengths(const Tensor &offsets, const Tensor &lengths, uint64_t batchSize) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(lengths, kLengthsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, lengths, kOffsetsName, kLengthsName);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    CubDevicePrimitiveSupport::requireStorageForNumItems(lengths, kLengthsName, batchSize);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    requireRowPartitionOffsetDType(lengths.getDataType(), kLengthsName);
    // Both types are known to be UINT32 or UINT64 here, so this refuses only a mix of the two
    // widths.
    if (offsets.getDataType() != lengths.getDataType())
        throw std::invalid_argument("row partition offsets and lengths must have the same dtype.");
}

// The opposite direction, with lengths as the source. Lengths are examined first at each stage, so
// their faults are reported ahead of the same fault in the offsets.
void validateLengthsAndOffsets(const Tensor &lengths, const Tensor &offsets, uint64_t batchSize) {
    requireRowPartitionVectorGpuTensor(lengths, kLengthsName);
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(lengths, offsets, kLengthsName, kOffsetsName);
    CubDevicePrimitiveSupport::requireStorageForNumItems(lengths, kLengthsName, batchSize);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    requireRowPartitionOffsetDType(lengths.getDataType(), kLengthsName);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    if (offsets.getDataType() != lengths.getDataType())
        throw std::invalid_argument("row partition lengths and offsets must have the same dtype.");
}

void validateOffsetsAndInt32LengthsChecked(const Tensor &offsets, const Tensor &int32Lengths,
                                           const Tensor &validationErrorBits, uint64_t batchSize,
                                           uint64_t maxTotalValues) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(int32Lengths, kInt32LengthsName);
    requireRowPartitionVectorGpuTensor(validationErrorBits, kErrorBitsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, int32Lengths, kOffsetsName, kInt32LengthsName);
    // Both outputs are compared with the offsets, which puts all three tensors on one GPU without
    // a third comparison.
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, validationErrorBits, kOffsetsName, kErrorBitsName);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    CubDevicePrimitiveSupport::requireStorageForNumItems(int32Lengths, kInt32LengthsName, batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(validationErrorBits, kErrorBitsName, 1);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    // The limit must be expressible in the offsets' own type. 4294967295 passes with UINT32
    // offsets, while 4294967296 is refused there and accepted with UINT64 offsets.
    if (offsets.getDataType() == DataType::UINT32 && maxTotalValues > 0xFFFFFFFFull)
        throw std::invalid_argument("row partition offsets dtype cannot represent max_total_values.");
    requireTypeEquals(int32Lengths, DataType::INT32, "row partition checked lengths output dtype must be INT32.");
    requireTypeEquals(validationErrorBits, DataType::UINT32, "row partition validation_error_bits dtype must be UINT32.");
}

void validateOffsetsAndRowIds(const Tensor &offsets, const Tensor &rowIds, uint64_t batchSize,
                              uint64_t maxTotalValues) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(rowIds, kRowIdsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, rowIds, kOffsetsName, kRowIdsName);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    // Row ids are stored per value, not per row, so the capacity needed is maxTotalValues: 3 rows
    // sharing up to 10 values need 10 ids.
    CubDevicePrimitiveSupport::requireStorageForNumItems(rowIds, kRowIdsName, maxTotalValues);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    // Unlike lengths, row ids are not compared with the offsets' type; UINT64 offsets may go with
    // UINT32 ids.
    requireRowPartitionOffsetDType(rowIds.getDataType(), kRowIdsName);
    // Ids run from 0 to batchSize - 1, so they fit in 32 bits whenever batchSize itself does.
    if (rowIds.getDataType() == DataType::UINT32 && batchSize > 0xFFFFFFFFull)
        throw std::invalid_argument("row partition row_ids UINT32 output cannot represent batch_size.");
}

void validateOffsetsAndRopePositionIds(const Tensor &offsets, const Tensor *rowPositionOffsets,
                                       const Tensor &positionIds, uint64_t batchSize, uint64_t maxTotalValues) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    requireRowPartitionVectorGpuTensor(positionIds, kPositionIdsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, positionIds, kOffsetsName, kPositionIdsName);
    const uint64_t offsetCount = checkedOffsetsElements(batchSize);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, offsetCount);
    CubDevicePrimitiveSupport::requireStorageForNumItems(positionIds, kPositionIdsName, maxTotalValues);
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    requireTypeEquals(positionIds, DataType::FP32, "ragged RoPE position ids output dtype must be FP32.");
    // Must come before the dereferences below. By now the offsets and position ids have been fully
    // checked, so a null pointer skips only the checks of the optional tensor.
    if (rowPositionOffsets == nullptr)
        return;
    requireRowPartitionVectorGpuTensor(*rowPositionOffsets, kRowPositionOffsetsName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(offsets, *rowPositionOffsets, kOffsetsName,
                                                       kRowPositionOffsetsName);
    // One base position per row and no closing entry, hence batchSize elements rather than the
    // offsets' batchSize + 1.
    CubDevicePrimitiveSupport::requireStorageForNumItems(*rowPositionOffsets, kRowPositionOffsetsName, batchSize);
    requireTypeEquals(*rowPositionOffsets, DataType::INT32, "ragged RoPE row position offsets dtype must be INT32.");
}

}  // namespace RowPartitionDetail
}  // namespace VexaImplementation
