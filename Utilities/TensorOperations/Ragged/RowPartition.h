// Row partitions: an offsets vector of batchSize + 1 UINT32 or UINT64 positions splits a flat values
// tensor into batchSize rows; row i owns positions offsets[i] up to offsets[i + 1]. Host checks cover
// the tensors (rank, placement, size, type) and throw std::invalid_argument before anything is
// enqueued; the offset values themselves are checked only on the device, into a UINT32 error word of
// RowPartitionValidationError bits that the caller reads once the stream has run.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <cstdint>
#include <vector>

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

// Vectors derived from the offsets. Each validates on the host, enqueues its kernels on `stream` and
// returns without waiting. Elements no row covers (lengths from batchSize on, row and position ids
// from min(offsets[batchSize], maxTotalValues) on) keep their contents. Only the checked INT32
// lengths examine the offset values; the others trust them but never write beyond their outputs'
// first batchSize or maxTotalValues elements.

/// lengths[i] = offsets[i + 1] - offsets[i] in the offsets' type (which `lengths` shares).
void rowPartitionOffsetsToLengths(const Tensor &offsets, Tensor &lengths, uint64_t batchSize, Stream &stream);

/// INT32 row lengths with a device check of the offsets: the word (zeroed first) collects
/// FirstOffsetNotZero, OffsetsDecrease, OffsetExceedsMaxTotalValues, RowLengthExceedsMaxValuesPerRow and
/// RowLengthExceedsInt32; when any bit is set every length becomes 0.
void rowPartitionOffsetsToInt32LengthsChecked(const Tensor &offsets, Tensor &int32Lengths,
                                              Tensor &validationErrorBits, uint64_t batchSize,
                                              uint64_t maxTotalValues, uint64_t maxValuesPerRow, Stream &stream);

/// rowIds[v] = the row r with offsets[r] <= v < offsets[r + 1], for v below maxTotalValues; UINT32 or
/// UINT64 row ids, independent of the offsets' type.
void rowPartitionOffsetsToRowIds(const Tensor &offsets, Tensor &rowIds, uint64_t batchSize, uint64_t maxTotalValues,
                                 Stream &stream);

/// FP32 rotary positions: positionIds[v] = base + (v - offsets[r]) for every value v of row r, base
/// being rowPositionOffsets[r] (INT32, optional) or `ropePositionOffset`. Exact up to 2^24.
void rowPartitionOffsetsToRopePositionIds(const Tensor &offsets, const Tensor *rowPositionOffsets,
                                          int64_t ropePositionOffset, Tensor &positionIds, uint64_t batchSize,
                                          uint64_t maxTotalValues, Stream &stream);

// Active extents of a partly filled batch whose first validRowCount rows carry data; no read-back.

/// clamped[i] = offsets[min(i, validRowCount)] for i in 0 .. batchSize (same type as the offsets), so
/// every row from validRowCount on is empty; 1 <= validRowCount <= batchSize.
void rowPartitionClampOffsetsToValidRows(const Tensor &offsets, Tensor &clampedOffsets, uint64_t batchSize,
                                         uint64_t validRowCount, Stream &stream);

/// Writes offsets[validRowCount] x elementsPerValue, in FP32 (rounded above 2^24), into the one
/// element of `activeScalarCount`.
void rowPartitionActiveScalarCount(const Tensor &offsets, Tensor &activeScalarCount, uint64_t validRowCount,
                                   uint64_t elementsPerValue, Stream &stream);

// Offsets from an authoritative host vector or from per-row lengths on the GPU.

/// Checks `hostOffsets` (batchSize + 1 entries, starting at 0, never decreasing), stages them in the
/// offsets' width and copies them asynchronously on `stream` (of the offsets' GPU). The staging copy
/// lives until the stream has passed the copy, so the caller may change its vector at once.
void rowPartitionUploadHostOffsets(const std::vector<uint64_t> &hostOffsets, Tensor &offsets, uint64_t batchSize,
                                   Stream &stream);

/// What a lengths-to-offsets conversion needs, measured once: the lengths' placement and type, the row
/// count and the scan's temporary-storage bytes. Holds no tensor.
struct RowPartitionLengthsToOffsetsPlan {
    TensorPlacement placement;
    DataType dtype;
    uint64_t batch_size;
    uint64_t temp_storage_bytes;
};

RowPartitionLengthsToOffsetsPlan prepareRowPartitionLengthsToOffsets(const Tensor &lengths, const Tensor &offsets,
                                                                     uint64_t batchSize);
uint64_t rowPartitionLengthsToOffsetsTempBytes(const Tensor &lengths, const Tensor &offsets, uint64_t batchSize);
/// offsets[0] = 0 and offsets[i + 1] = lengths[0] + ... + lengths[i] in the offsets' type (wrapping);
/// `tempStorage` is a UINT8 GPU tensor of at least the plan's bytes (not examined when they are 0).
void rowPartitionLengthsToOffsets(const RowPartitionLengthsToOffsetsPlan &plan, const Tensor &tempStorage,
                                  const Tensor &lengths, Tensor &offsets, Stream &stream);
/// The same with a plan made on the spot; the scan gets all `tempStorageBytes`.
void rowPartitionLengthsToOffsets(const Tensor &tempStorage, uint64_t tempStorageBytes, const Tensor &lengths,
                                  Tensor &offsets, uint64_t batchSize, Stream &stream);

}  // namespace VexaImplementation
