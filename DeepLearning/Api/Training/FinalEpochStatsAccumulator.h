// The running epoch averages of one phase's batch statistics, as the trainer's own observers keep
// them: what a run's last snapshot of a phase says about the epoch so far, not just its last batch.
#pragma once

#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Vexa {

/// Starts afresh whenever the snapshots' epoch changes. Not thread-safe: one run thread feeds it.
class FinalEpochStatsAccumulator {
   public:
    /// A copy of `stats` whose loss, losses and scalars are example-weighted epoch-so-far values;
    /// non-finite batch values are left out of the averages. `stats` must count valid examples.
    TrainingStatsSnapshot update(const TrainingStatsSnapshot &stats);

   private:
    struct WeightedSum {
        double sum = 0.0;
        uint64_t examples = 0;
    };

    uint64_t epoch = 0;
    WeightedSum loss;
    std::unordered_map<std::string, WeightedSum> losses;
    MetricEpochAccumulatorMap metrics;
};

}  // namespace Vexa
