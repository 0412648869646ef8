// How many real examples a batch holds, shared by the device-resident batch sessions.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstdint>
#include <limits>

namespace VexaImplementation {

/// Batch `batchNum` of an epoch of `numExamples` examples in batches of `batchCapacity`: a full
/// batch, or the remaining examples for the last one. Capacities above 2^32 - 1 and batch numbers
/// past the epoch are failed checks.
uint64_t validExamplesForBatch(uint64_t batchNum, uint64_t numExamples, uint64_t batchCapacity);

/// Under the wrapped tail every batch is full.
inline uint64_t fullBatchValidExampleCount(uint64_t batchCapacity) {
    VEXA_CHECK(batchCapacity >= 1);
    VEXA_CHECK(batchCapacity <= std::numeric_limits<uint32_t>::max());
    return batchCapacity;
}

}  // namespace VexaImplementation
