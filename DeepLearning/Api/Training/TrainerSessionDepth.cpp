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
// The cap alone still lets the last epoch read a depth of batches past the run's end (each buffer
// given back starts the next batch), which the run's close then waits for; so the session is also
// told how many batches of each split the run takes at most, and reads no further ahead (Note
// [Reading ahead within a budget] in Utilities/Data/Assembly/IndexedBatchAssemblerLoading.cpp).
// The counts are upper bounds (whole epochs, and one more validation pass for a fit that checks its
// model before training); a larger depth or budget only reads further ahead, and a run that takes
// more than its budget still gets every batch.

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

std::shared_ptr<BatchSession> withReadAheadBudgets(std::shared_ptr<BatchSession> session,
                                                   const SessionReadAhead &readAhead) {
    for (const auto &[exampleType, batches] : readAhead.budgets)
        session->setReadAheadBudgetForRuntime(exampleType, batches);
    return session;
}

SessionReadAhead fitSessionReadAhead(const TrainingData &data, const TrainerFitOptions &options,
                                     uint64_t maxInFlightBatches) {
    uint64_t trainPerEpoch = batchesPerEpoch(data.getSplitManifest().getTrain().size(), data);
    if (options.maxTrainingBatchesPerEpoch.has_value())
        trainPerEpoch = std::min(trainPerEpoch, *options.maxTrainingBatchesPerEpoch);
    const uint64_t trainTaken = saturatingProduct(trainPerEpoch, options.epochs);
    const uint64_t validationTaken =
        validationBatchesTaken(data, options, data.getSplitManifest().getDefaultValidationName());
    return {cappedDepth(maxInFlightBatches, std::max(trainTaken, validationTaken)),
            {{ExampleType::TRAIN, trainTaken}, {ExampleType::VALIDATE, validationTaken}, {ExampleType::TEST, 0}}};
}

SessionReadAhead namedValidationSessionReadAhead(const TrainingData &data, const TrainerFitOptions &options,
                                                 uint64_t maxInFlightBatches, const std::string &population) {
    const uint64_t taken = validationBatchesTaken(data, options, population);
    return {cappedDepth(maxInFlightBatches, taken), {{ExampleType::VALIDATE, taken}}};
}

SessionReadAhead evaluationSessionReadAhead(const TrainingData &data, ExampleType exampleType,
                                            uint64_t maxInFlightBatches) {
    const uint64_t taken =
        batchesPerEpoch(data.requireNonEmptyPartition(exampleType, "Trainer::evaluate").size(), data);
    SessionReadAhead readAhead{cappedDepth(maxInFlightBatches, taken), {}};
    for (const ExampleType split : {ExampleType::TRAIN, ExampleType::VALIDATE, ExampleType::TEST})
        readAhead.budgets[split] = split == exampleType ? taken : 0;
    return readAhead;
}

}  // namespace Vexa
