// Logical byte counts of losses over packed ragged values: how many values a batch's examples hold,
// as published on the host, and the bytes those values take in each tensor.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

/// The packed values held by the first `validExamples` of `batchSize` examples (0 or `batchSize`:
/// the whole batch), read from the row partition published on `carrier`. Absent when
/// `validExamples` exceeds the batch, nothing is published, or the count exceeds `valueCapacity`.
std::optional<uint64_t> publishedActiveValuesOfExamples(const Tensor &carrier, uint64_t validExamples,
                                                        uint64_t batchSize, uint64_t valueCapacity);

/// The bytes of `used` of the `slots` equal slots that `tensor` holds; absent when the tensor's
/// bytes do not split evenly into the slots or the product does not fit in 64 bits.
std::optional<uint64_t> bytesOfUsedSlots(const Tensor &tensor, uint64_t used, uint64_t slots);

}  // namespace VexaImplementation
