// What the two device-resident batch sessions share about one split: its examples, batch count and
// walk state, building the three splits from a manifest, finding a split's runtime, and the walk that
// picks each batch's source rows, shuffled through the split's full-period permutation or in order
// from a cursor that wraps at the split's end.
#pragma once

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/ExampleIndexSet.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Data/Storage/ExampleType.h"
#include "Utilities/Random/FullPeriodRandom.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Where one split's examples come from and how they are walked.
struct ResidentSplitSource {
    ExampleType exampleType = ExampleType::TRAIN;
    std::shared_ptr<const Vexa::ExampleIndexSet> examples;
    bool shuffle = false;
    std::optional<uint64_t> seed;
};

/// The train split (shuffled as `randomizeTrain` says, from `seed`), the manifest's default
/// validation split when it has one (else an empty one), and the test split; only train shuffles.
std::vector<ResidentSplitSource> residentSplitSources(const Vexa::DatasetSplitManifest &manifest, bool randomizeTrain,
                                                      std::optional<uint64_t> seed);

/// The part of a split's runtime both sessions keep: its examples, its batch count and its walk.
/// `mutex` guards the walk and the session's own per-split state.
struct ResidentSplit {
    ExampleType exampleType = ExampleType::TRAIN;
    std::string splitName;
    std::shared_ptr<const Vexa::ExampleIndexSet> examples;
    bool shuffle = false;
    std::optional<uint64_t> seed;
    uint64_t batchesPerEpoch = 0;
    std::unique_ptr<FullPeriodRandom> randomizer;
    uint64_t nextBatchNum = 0;
    uint64_t sequentialCursor = 0;
    std::mutex mutex;

    uint64_t numExamples() const { return examples == nullptr ? 0 : examples->size(); }
    /// Takes `source`: the split's name ("train", "validate" or "test"), its batches of `batchSize`
    /// per epoch (the last one partial), and the permutation of a shuffled split that has examples.
    void initialize(ResidentSplitSource source, uint64_t batchSize);
    /// The number of the batch the next acquisition hands out; 0 for an empty split. Takes the lock.
    uint64_t nextBatchNumber();
};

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
void nextResidentSourceRows(ResidentSplit &split, uint64_t *rows, uint32_t count, uint64_t datasetRows);

/// {batchSize, dimensions...}: the shape of a batch of examples of `dimensions`.
std::vector<uint64_t> residentBatchDimensions(const std::vector<uint64_t> &dimensions, uint64_t batchSize);

/// Host memory, where the sessions stage rows and offsets.
inline TensorPlacement residentHostPlacement() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }

}  // namespace VexaImplementation
