// The per-batch shape of a padded ragged sequence: which member of the placement-time width family a
// batch uses, read from the host offsets the batch publishes with its row partition.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include <cstdint>
#include <span>
#include <vector>

namespace VexaImplementation {

/// 0 when `maxRowLength` is 0 (every row empty), else the smallest member of the ascending `family`
/// not below it. Throws std::invalid_argument "Ragged Conv1D width-capacity family must be
/// non-empty." and "Ragged Conv1D max_active_row_length exceeds the placement-time max_values_per_row
/// capacity family.".
uint64_t chooseRaggedConv1dWidthCapacity(uint64_t maxRowLength, std::span<const uint64_t> family);

/// The plan of the current batch of `partition` at width `width`: the partition's extents, `channels`
/// and `valueDataType`, the batch's host active value count, and B*C*W elements and their bytes,
/// every product checked ("padded ragged B*C", "padded ragged B*C*W", "padded ragged value bytes").
/// std::invalid_argument for a partition without a per-row bound, no channels, offsets other than
/// UINT32 or UINT64, or a width below the batch's longest row or too narrow for its active values.
/// Throws std::invalid_argument "Ragged Conv1D padded plan requires a whole-byte value dtype." for a
/// value type without a whole-byte size.
PaddedRaggedSequencePlan preparePaddedRaggedSequencePlan(const RowPartitionRuntime &partition, uint64_t channels,
                                                         DataType valueDataType, uint64_t width);

/// The element size of `valueDataType` in bytes; the whole-byte refusal above otherwise.
uint64_t wholeByteElementSize(DataType valueDataType);

}  // namespace VexaImplementation
