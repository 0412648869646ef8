// The ragged sequence slice: for every row, the window of at most `length` values that begins at
// position `start` of the row. The output offsets (the windows' counts, computed by the caller) are
// an input here. The backward zeroes every active input row and copies each window's gradient back.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// Copies each row's window of `inputValues` to `outputValues` at the row's output offset. Output
/// positions no window covers keep their contents. Throws std::invalid_argument for bad tensors
/// before anything is queued. A row whose input offsets decrease or pass the input's first dimension,
/// or whose window would pass the output's, is skipped and ORs its RowPartitionValidationError bits
/// into `errorWord` (optional: one dense UINT32 on the stream's GPU, zeroed by the call).
void launchRaggedSequenceSliceValues(const Tensor &inputValues, const Tensor &inputOffsets, const Tensor &outputOffsets,
                                     Tensor &outputValues, uint64_t start, uint64_t length, uint64_t batchSize,
                                     Stream &stream, Tensor *errorWord = nullptr);

/// Sets every value of every active input row of `inputGradient` to 0, then copies each window of
/// `outputGradient` over its place. Positions outside the active rows keep their contents. Bad
/// offsets are skipped and reported as in launchRaggedSequenceSliceValues.
void launchRaggedSequenceSliceBackward(const Tensor &inputOffsets, const Tensor &outputOffsets,
                                       const Tensor &outputGradient, Tensor &inputGradient, uint64_t start,
                                       uint64_t length, uint64_t batchSize, Stream &stream,
                                       Tensor *errorWord = nullptr);

}  // namespace VexaImplementation
