// What the two device-resident batch sessions share about one split: finding its runtime, and the
// walk that picks each batch's source rows, shuffled through the split's full-period permutation or
// in order from a cursor that wraps at the split's end.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

/// The runtime of `exampleType`; std::runtime_error `missingMessage` when the session has none.
template <typename Key, typename Runtime>
Runtime &residentSplitRuntime(const std::map<Key, std::unique_ptr<Runtime>> &runtimes, Key exampleType,
                              const char *missingMessage) {
    const auto found = runtimes.find(exampleType);
    if (found == runtimes.end() || found->second == nullptr)
        throw std::runtime_error(missingMessage);
    return *found->second;
}

/// Writes the next `count` source rows of the split into `rows`, each checked against the split and
/// the dataset's `datasetRows`. The caller holds the split's lock.
template <typename Runtime>
void nextResidentSourceRows(Runtime &runtime, uint64_t *rows, uint32_t count, uint64_t datasetRows) {
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t logicalPosition;
        if (runtime.shuffle) {
            VEXA_CHECK(runtime.randomizer != nullptr);
            logicalPosition = runtime.randomizer->nextValue();
        } else {
            logicalPosition = runtime.sequentialCursor;
            if (++runtime.sequentialCursor == runtime.numExamples()) runtime.sequentialCursor = 0;
        }
        VEXA_CHECK(logicalPosition < runtime.numExamples());
        const uint64_t sourceRow = runtime.examples->at(logicalPosition);
        VEXA_CHECK(sourceRow < datasetRows);
        rows[i] = sourceRow;
    }
}

}  // namespace VexaImplementation
