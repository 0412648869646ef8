// Host-side guards of the row-partition operations (internal to their files). Every message opens
// with the name of the tensor it is about.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;

namespace RowPartitionDetail {

inline constexpr const char *kOffsetsName = "row partition offsets";
inline constexpr const char *kErrorBitsName = "row partition validation_error_bits";
inline constexpr const char *kLengthsName = "row partition lengths";
inline constexpr const char *kInt32LengthsName = "row partition INT32 lengths";
inline constexpr const char *kRowIdsName = "row partition row_ids";
inline constexpr const char *kPositionIdsName = "ragged RoPE position ids";
inline constexpr const char *kRowPositionOffsetsName = "ragged RoPE row position offsets";

/// Refuses a type other than UINT32 and UINT64: "<name> dtype must be UINT32 or UINT64.".
void requireRowPartitionOffsetDType(DataType dataType, const char *name);
/// batchSize + 1, refusing the batch size whose offsets count would wrap.
uint64_t checkedOffsetsElements(uint64_t batchSize);
/// A dense contiguous GPU tensor of exactly one dimension.
void requireRowPartitionVectorGpuTensor(const Tensor &tensor, const char *name);
/// The checks of the stand-alone offsets validation, in their fixed order.
void validateOffsetsAndErrorBits(const Tensor &offsets, const Tensor &validationErrorBits, uint64_t batchSize);
/// The checks of the derived vectors, each in its fixed order (density, rank and placement of every
/// tensor, then the batch size, element counts and element types).
void validateOffsetsAndLengths(const Tensor &offsets, const Tensor &lengths, uint64_t batchSize);
void validateLengthsAndOffsets(const Tensor &lengths, const Tensor &offsets, uint64_t batchSize);
void validateOffsetsAndInt32LengthsChecked(const Tensor &offsets, const Tensor &int32Lengths,
                                           const Tensor &validationErrorBits, uint64_t batchSize,
                                           uint64_t maxTotalValues);
void validateOffsetsAndRowIds(const Tensor &offsets, const Tensor &rowIds, uint64_t batchSize,
                              uint64_t maxTotalValues);
/// `rowPositionOffsets` may be null; it is then not examined.
void validateOffsetsAndRopePositionIds(const Tensor &offsets, const Tensor *rowPositionOffsets,
                                       const Tensor &positionIds, uint64_t batchSize, uint64_t maxTotalValues);

}  // namespace RowPartitionDetail
}  // namespace VexaImplementation
