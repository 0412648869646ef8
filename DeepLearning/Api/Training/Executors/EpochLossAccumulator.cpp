// Epoch statistics of a run's phases.
#include "DeepLearning/Api/Training/Executors/EpochLossAccumulator.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

// Turns batch snapshots into epoch values by keeping example-weighted sums and dividing only when
// a result is read. Each snapshot is routed to the accumulator of its phase, which adds up the
// losses and hands the scalars to the metric map. Building the model selection context reads the
// accumulators without clearing them, so it can be done mid-epoch and the sums keep growing
// afterwards.
void PhaseAccumulator::update(const TrainingStatsSnapshot &snapshot) {
    VEXA_CHECK(snapshot.validExamplesInBatch > 0);
    const double examples = static_cast<double>(snapshot.validExamplesInBatch);
    // A batch without a loss adds to neither the sum nor the count, so it does not pull the mean
    // towards zero. Batches of 32 examples at 0.5 and 16 at 0.8 give 28.8 / 48 = 0.6.
    if (snapshot.loss.has_value()) {
        lossSum = examples * snapshot.loss.value() + lossSum;
        lossExamples += snapshot.validExamplesInBatch;
    }
    for (const auto &[name, value] : snapshot.losses) {
        // A new name starts from zero sums. Each name has its own example count, so a loss that
        // some batches lack is averaged over the batches that carry it.
        NamedLossSum &named = namedLosses[name];
        named.sum = examples * value + named.sum;
        named.examples += snapshot.validExamplesInBatch;
    }
    // Every named scalar is a metric; without an aggregation record it is an example-weighted mean.
    for (const auto &[name, value] : snapshot.scalars)
        metrics.add(name, resolveMetricBatchStat(snapshot, name, value));
}

TrainingModelSelectionPhaseStats PhaseAccumulator::snapshot() const {
    TrainingModelSelectionPhaseStats stats;
    if (lossExamples > 0)
        stats.loss = lossSum / static_cast<double>(lossExamples);
    for (const auto &[name, named] : namedLosses)
        if (named.examples > 0)
            stats.losses.emplace(name, named.sum / static_cast<double>(named.examples));
    stats.metrics = metrics.values();
    return stats;
}

PhaseAccumulator *EpochLossAccumulator::phaseFor(const TrainingStatsSnapshot &snapshot) {
    switch (snapshot.phase) {
        case TrainingEventPhase::TRAIN:
            return &train;
        case TrainingEventPhase::VALIDATE:
            // Map elements keep their address, so the returned pointer survives later insertions
            // of other populations.
            return &validation[snapshot.populationName.empty() ? std::string("validate") : snapshot.populationName];
        case TrainingEventPhase::TEST:
            return &test;
        default:
            return nullptr;
    }
}

void EpochLossAccumulator::update(const TrainingStatsSnapshot &snapshot) {
    if (PhaseAccumulator *phase = phaseFor(snapshot))
        phase->update(snapshot);
}

TrainingModelSelectionContext EpochLossAccumulator::modelSelectionContext(uint64_t epoch,
                                                                          const std::string &selectionPopulation) const {
    TrainingModelSelectionContext context;
    context.epoch = epoch;
    context.training = train.snapshot();
    context.selectionPopulation = selectionPopulation;
    for (const auto &[name, phase] : validation)
        context.validationPopulations.emplace(name, phase.snapshot());
    const auto selected = context.validationPopulations.find(selectionPopulation);
    // An unknown population name is not an error: context.validation then keeps its default value.
    if (selected != context.validationPopulations.end())
        context.validation = selected->second;
    context.test = test.snapshot();
    return context;
}

}  // namespace Vexa
