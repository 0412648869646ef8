// The epoch values of a run's phases, built from the batch snapshots: the example-weighted mean
// loss, the mean of each named loss and the epoch value of each metric, per phase and per
// validation population. The run resets it (replaces it by an empty one) after every epoch.
#pragma once

#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Api/Training/TrainingModelSelection.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace Vexa {

/// The sums of one phase (or validation population).
class PhaseAccumulator {
   public:
    /// Adds one accumulated snapshot; its valid example count must be positive (failed check).
    void update(const TrainingStatsSnapshot &snapshot);
    /// The epoch statistics so far.
    TrainingModelSelectionPhaseStats snapshot() const;

   private:
    struct NamedLossSum {
        double sum = 0.0;
        uint64_t examples = 0;
    };

    double lossSum = 0.0;
    uint64_t lossExamples = 0;
    std::unordered_map<std::string, NamedLossSum> namedLosses;
    MetricEpochAccumulatorMap metrics;
};

/// Routes snapshots by phase: TRAIN, VALIDATE by population name ("validate" when the snapshot
/// names none), TEST; snapshots of other phases are not accumulated.
class EpochLossAccumulator {
   public:
    void update(const TrainingStatsSnapshot &snapshot);
    /// The phase accumulator of a snapshot's phase and population, created on first use; null for
    /// a phase that is not accumulated.
    PhaseAccumulator *phaseFor(const TrainingStatsSnapshot &snapshot);

    /// The context of `epoch` with `selectionPopulation` driving selection.
    TrainingModelSelectionContext modelSelectionContext(uint64_t epoch, const std::string &selectionPopulation) const;

    PhaseAccumulator train;
    std::map<std::string, PhaseAccumulator> validation;
    PhaseAccumulator test;
};

}  // namespace Vexa
