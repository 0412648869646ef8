// The split state and walk the device-resident batch sessions share; see ResidentSplitWalk.h.
#include "DeepLearning/Implementation/Data/Sessions/ResidentSplitWalk.h"

#include <algorithm>

namespace VexaImplementation {

namespace {

// Turns a split manifest into three split sources, binds each one to a ResidentSplit, and picks
// the dataset rows that fill a batch. initialize has to run before nextResidentSourceRows, since
// it sets the examples and the permutation the walk reads. The walk moves the randomizer or the
// cursor but not nextBatchNum, which nextBatchNumber only reads.
const char *splitNameOf(ExampleType exampleType) {
    switch (exampleType) {
        case ExampleType::TRAIN: return "train";
        case ExampleType::VALIDATE: return "validate";
        case ExampleType::TEST: return "test";
    }
    return "unknown";
}

uint64_t batchesFor(uint64_t numExamples, uint64_t batchSize) {
    VEXA_CHECK(batchSize > 0);
    // Rounds up without adding to numExamples first, so large counts cannot overflow: 10 examples
    // in batches of 4 give 2 + 1 = 3, and 0 examples give 0.
    return numExamples / batchSize + (numExamples % batchSize != 0 ? 1 : 0);
}

}  // namespace

std::vector<ResidentSplitSource> residentSplitSources(const Vexa::DatasetSplitManifest &manifest, bool randomizeTrain,
                                                      std::optional<uint64_t> seed) {
    std::shared_ptr<const Vexa::ExampleIndexSet> validation;
    const std::vector<std::string> names = manifest.getValidationNames();
    // The default split is requested only once its name is found; otherwise the pointer stays
    // null, which numExamples() counts as 0.
    if (std::find(names.begin(), names.end(), manifest.getDefaultValidationName()) != names.end())
        validation = manifest.getSharedValidation(manifest.getDefaultValidationName());
    return {{ExampleType::TRAIN, manifest.getSharedTrain(), randomizeTrain, seed},
            {ExampleType::VALIDATE, std::move(validation), false, std::nullopt},
            {ExampleType::TEST, manifest.getSharedTest(), false, std::nullopt}};
}

void ResidentSplit::initialize(ResidentSplitSource source, uint64_t batchSize) {
    exampleType = source.exampleType;
    splitName = splitNameOf(source.exampleType);
    examples = std::move(source.examples);
    shuffle = source.shuffle;
    seed = source.seed;
    // Must follow the move into examples, because numExamples() reads that member.
    batchesPerEpoch = batchesFor(numExamples(), batchSize);
    if (shuffle && numExamples() > 0) {
        randomizer = std::make_unique<FullPeriodRandom>(numExamples(), false);
        if (seed.has_value()) randomizer->reseed(seed);
    }
}

uint64_t ResidentSplit::nextBatchNumber() {
    // The mutex is not recursive, so a caller that already holds it must not call this.
    std::lock_guard<std::mutex> lock(mutex);
    return numExamples() == 0 ? 0 : nextBatchNum;
}

void nextResidentSourceRows(ResidentSplit &split, uint64_t *rows, uint32_t count, uint64_t datasetRows) {
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t logicalPosition;
        if (split.shuffle) {
            VEXA_CHECK(split.randomizer != nullptr);
            logicalPosition = split.randomizer->nextValue();
        } else {
            logicalPosition = split.sequentialCursor;
            // The cursor wraps inside a batch too: with 3 examples, a batch of 4 takes positions
            // 0, 1, 2, 0.
            if (++split.sequentialCursor == split.numExamples()) split.sequentialCursor = 0;
        }
        // Also stops an empty split, where position 0 is not below 0.
        VEXA_CHECK(logicalPosition < split.numExamples());
        const uint64_t sourceRow = split.examples->at(logicalPosition);
        VEXA_CHECK(sourceRow < datasetRows);
        rows[i] = sourceRow;
    }
}

std::vector<uint64_t> residentBatchDimensions(const std::vector<uint64_t> &dimensions, uint64_t batchSize) {
    std::vector<uint64_t> batchDimensions{batchSize};
    batchDimensions.insert(batchDimensions.end(), dimensions.begin(), dimensions.end());
    return batchDimensions;
}

}  // namespace VexaImplementation
