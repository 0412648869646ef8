// Host-side argument checks and launch geometry of the ragged gather (internal to its files).
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Tensor;

namespace RaggedGatherDetail {

/// Every gather launch uses blocks of this many threads; the kernels build the number in.
inline constexpr uint32_t kRaggedGatherBlockThreads = 256;
/// The largest grid; the kernels' row loops cover larger batches.
inline constexpr uint32_t kRaggedGatherMaxBlocks = 65535;

// Validation. Messages begin "RaggedGather "; a message about one tensor names it by its label.

/// Refuses a tensor whose placement is not a GPU.
void requireGpu(const Tensor &tensor, const char *label);
/// Refuses two tensors whose placements (memory device, then device number) differ.
void requireSamePlacement(const Tensor &reference, const Tensor &other, const char *label);
/// The element count of one token: the product of the dimensions after the leading one (1 for rank 1).
uint64_t elementsPerValue(const Tensor &values);
/// Refuses offsets that are not a [batchSize + 1] UINT32 or UINT64 GPU tensor.
void validateOffsets(const Tensor &offsets, uint64_t batchSize, const char *label);
void validateForward(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                     const Tensor &indicesOffsets, const Tensor &outputValues, uint64_t batchSize);
void validateBackward(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                      const Tensor &outputGradient, const Tensor &sourceGradient, uint64_t batchSize);

// Launch geometry. A token is served by 1 << laneShift consecutive threads ("lanes"); a block serves
// 256 >> laneShift tokens at a time.

/// 1 for no rows, the batch size up to 65535, then 65535.
uint32_t blocksForRows(uint64_t batchSize);
/// The smallest power of two lanes not below the items (0 counting as 1), at most 32, as a shift.
uint32_t laneShiftForItems(uint64_t itemsPerToken);
/// The widest of 16, 8, 4, 2, 1 bytes dividing both data addresses and the value bytes.
uint32_t widestAlignedCopyWidth(const Tensor &sourceValues, const Tensor &outputValues, uint64_t valueBytes);
/// Returns a valid override (0, 1, 2, 4, 8, 16, 32) unchanged; refuses any other.
uint32_t validateForcedLanesPerToken(uint32_t forcedLanesPerToken);
uint32_t laneShiftForSelection(uint64_t itemsPerToken, uint32_t forcedLanesPerToken);
uint32_t copyWidthForSelection(const Tensor &sourceValues, const Tensor &outputValues, uint64_t valueBytes,
                               uint32_t forcedCopyWidth);

/// The element size in bytes of a tensor's data type (whole-byte types only).
uint64_t elementBytes(const Tensor &tensor);
/// The number of tokens a packed tensor holds (its leading dimension).
uint64_t tokenCapacity(const Tensor &values);

}  // namespace RaggedGatherDetail
}  // namespace VexaImplementation
