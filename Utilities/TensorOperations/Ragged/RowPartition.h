// Row partitions: an offsets vector of batchSize + 1 UINT32 or UINT64 positions splits a flat values
// tensor into batchSize rows; row i owns positions offsets[i] up to offsets[i + 1]. Host checks cover
// the tensors (rank, placement, size, type) and throw std::invalid_argument before anything is
// enqueued; the offset values themselves are checked only on the device, into a UINT32 error word of
// RowPartitionValidationError bits that the caller reads once the stream has run.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

/// True exactly for UINT32 and UINT64, the only element types that hold row offsets.
bool isRowPartitionOffsetDTypeSupported(DataType dataType);

/// Zeroes every element of `validationErrorBits` (UINT32, at least one element, on the offsets' GPU)
/// on `stream`, then ORs into element 0: FirstOffsetNotZero when offsets[0] != 0, OffsetsDecrease
/// when some offsets[i + 1] < offsets[i] (i < batchSize), OffsetExceedsMaxTotalValues when
/// offsets[batchSize] > maxTotalValues. Entries after offsets[batchSize] are ignored. Returns
/// without waiting; valid offsets cost no atomic operation.
void rowPartitionValidateOffsetsDebug(const Tensor &offsets, Tensor &validationErrorBits, uint64_t batchSize,
                                      uint64_t maxTotalValues, Stream &stream);

}  // namespace VexaImplementation
