// Logical byte counts of losses over packed ragged values.
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossByteCounts.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

namespace VexaImplementation {

std::optional<uint64_t> publishedActiveValuesOfExamples(const Tensor &carrier, uint64_t validExamples,
                                                        uint64_t batchSize, uint64_t valueCapacity) {
    if (validExamples > batchSize)
        return std::nullopt;
    // Offset n of a row partition is the number of values before row n, so with offsets 0, 2, 2,
    // 5, 6 and three valid examples the answer is 5. The whole batch takes the published total
    // instead.
    const std::optional<uint64_t> active =
        validExamples == 0 || validExamples == batchSize
            ? RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(carrier)
            : RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, validExamples);
    if (!active.has_value() || active.value() > valueCapacity)
        return std::nullopt;
    return active;
}

std::optional<uint64_t> bytesOfUsedSlots(const Tensor &tensor, uint64_t used, uint64_t slots) {
    const uint64_t totalBytes = tensor.getArraySizeInBytes();
    // The zero test must come first, since the remainder would divide by it. With 400 bytes in 100
    // slots, 25 used slots take 100 bytes.
    if (slots == 0 || totalBytes % slots != 0)
        return std::nullopt;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(used, totalBytes / slots, &bytes))
        return std::nullopt;
    return bytes;
}

}  // namespace VexaImplementation
