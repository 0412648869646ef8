// See TrainerSessionDepth.h.
#include "DeepLearning/Api/Training/TrainerSessionDepth.h"

#include "DeepLearning/Api/Training/Trainer.h"

#include <algorithm>
#include <limits>

namespace Vexa {

namespace {

// Note [A session reads no further ahead than its run takes]
// Each assembler of a batch session keeps its queue depth of batches loaded or loading, the split's
// next batches, and starts the next one whenever a buffer comes back. What it loads after the run's
// last lease of that split is read and assembled for nothing and thrown away when the session
// closes: at 32 batches in flight, a fit of one epoch of four batches read nine epochs of its
// training split, and an epoch of a thousand batches still read 32 more. A run never has more
// batches of a split in flight than it takes from that split, so its sessions are opened with the
// batches in flight capped at that many: the buffers a run can hold at once are all still there.
// The counts are upper bounds (whole epochs, and one more validation pass for a fit that checks its
// model before training); a larger depth only reads further ahead.

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

/// Batches of one pass over `examples` (a short last batch counts).
uint64_t batchesPerEpoch(uint64_t examples, const TrainingData &data) {
    const uint64_t batchSize = data.getBatchPolicy().getBatchSize();
    return batchSize == 0 ? examples : examples / batchSize + (examples % batchSize != 0 ? 1 : 0);
}

/// Batches a fit takes from validation population `population`: a pass per epoch, and one more
/// when it checks its model before training.
uint64_t validationBatchesTaken(const TrainingData &data, const TrainerFitOptions &options,
                                const std::string &population) {
    const DatasetSplitManifest &manifest = data.getSplitManifest();
    const std::vector<std::string> populations = manifest.getValidationNames();
    if (std::find(populations.begin(), populations.end(), population) == populations.end())
        return 0;
    const uint64_t passes = uint64_t(options.epochs) + (options.checkBestModelEveryEpochs != 0 ? 1 : 0);
    return saturatingProduct(batchesPerEpoch(manifest.getValidation(population).size(), data), passes);
}

uint64_t cappedDepth(uint64_t maxInFlightBatches, uint64_t batchesTaken) {
    return std::max<uint64_t>(1, std::min(maxInFlightBatches, batchesTaken));
}

}  // namespace

uint64_t fitSessionDepth(const TrainingData &data, const TrainerFitOptions &options, uint64_t maxInFlightBatches) {
    uint64_t trainPerEpoch = batchesPerEpoch(data.getSplitManifest().getTrain().size(), data);
    if (options.maxTrainingBatchesPerEpoch.has_value())
        trainPerEpoch = std::min(trainPerEpoch, *options.maxTrainingBatchesPerEpoch);
    return cappedDepth(maxInFlightBatches,
                       std::max(saturatingProduct(trainPerEpoch, options.epochs),
                                validationBatchesTaken(data, options, data.getSplitManifest().getDefaultValidationName())));
}

uint64_t namedValidationSessionDepth(const TrainingData &data, const TrainerFitOptions &options,
                                     uint64_t maxInFlightBatches, const std::string &population) {
    return cappedDepth(maxInFlightBatches, validationBatchesTaken(data, options, population));
}

uint64_t evaluationSessionDepth(const TrainingData &data, ExampleType exampleType, uint64_t maxInFlightBatches) {
    return cappedDepth(maxInFlightBatches,
                       batchesPerEpoch(data.requireNonEmptyPartition(exampleType, "Trainer::evaluate").size(), data));
}

}  // namespace Vexa
