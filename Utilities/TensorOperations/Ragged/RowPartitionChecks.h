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

/// Refuses a type other than UINT32 and UINT64: "<name> dtype must be UINT32 or UINT64.".
void requireRowPartitionOffsetDType(DataType dataType, const char *name);
/// batchSize + 1, refusing the batch size whose offsets count would wrap.
uint64_t checkedOffsetsElements(uint64_t batchSize);
/// A dense contiguous GPU tensor of exactly one dimension.
void requireRowPartitionVectorGpuTensor(const Tensor &tensor, const char *name);
/// The checks of the stand-alone offsets validation, in their fixed order.
void validateOffsetsAndErrorBits(const Tensor &offsets, const Tensor &validationErrorBits, uint64_t batchSize);

}  // namespace RowPartitionDetail
}  // namespace VexaImplementation
