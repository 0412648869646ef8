// Conversions between a ragged tensor (packed values plus row offsets) and a padded dense tensor
// [batchSize, maxLength, trailing...], where row r keeps its values at positions 0 .. length(r) - 1.
//
// Host checks throw std::invalid_argument before device work is queued. The offset values are checked
// on the GPU: a violation sets RowPartitionValidationError bits in the caller's UINT32 error word
// (zeroed by each call) and the copy then moves nothing at all.
#pragma once

#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

namespace VexaImplementation {

/// Fills `dense` with `paddingValue`, then copies each row's values to the front of its dense row.
/// The ragged tensor's partition must have host offsets bound for this batch.
void raggedToDense(const RaggedTensor &ragged, Tensor &dense, double paddingValue, Tensor &validationErrorBits,
                   Stream &stream);

/// Copies the first length(r) positions of each dense row into `values` at the rows' offsets and
/// returns RaggedTensor(values, offsets); values past the last row keep their contents. The offsets
/// must have host offsets bound for this batch.
RaggedTensor raggedFromDense(const Tensor &dense, const Tensor &offsets, Tensor &values, Tensor &validationErrorBits,
                             Stream &stream);

}  // namespace VexaImplementation
