// How many batches the batch sessions of one trainer run keep loaded or loading, and how far ahead
// they read.
#pragma once

#include "DeepLearning/Api/Data/TrainingData.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Vexa {

struct TrainerFitOptions;

/// What a run's session keeps in flight, and per split the most batches the run takes from it (the
/// session's read-ahead budget: Note [A session reads no further ahead than its run takes]).
struct SessionReadAhead {
    uint64_t depth = 1;
    std::map<ExampleType, uint64_t> budgets;
};

/// Gives `session` the budgets of `readAhead` and returns it.
std::shared_ptr<BatchSession> withReadAheadBudgets(std::shared_ptr<BatchSession> session,
                                                   const SessionReadAhead &readAhead);

/// A fit's session over `data`: the batches in flight, but no more than the fit takes from the
/// training split or from the default validation population; it takes nothing of the test split.
SessionReadAhead fitSessionReadAhead(const TrainingData &data, const TrainerFitOptions &options,
                                     uint64_t maxInFlightBatches);

/// A fit's session of the named validation population `population`, which the fit reads nothing
/// else from: the batches in flight, but no more than the fit takes from it.
SessionReadAhead namedValidationSessionReadAhead(const TrainingData &data, const TrainerFitOptions &options,
                                                 uint64_t maxInFlightBatches, const std::string &population);

/// An evaluation's session over `data`: the batches in flight, but no more than one pass over the
/// split of `exampleType` takes; it takes nothing of the other splits.
SessionReadAhead evaluationSessionReadAhead(const TrainingData &data, ExampleType exampleType,
                                            uint64_t maxInFlightBatches);

}  // namespace Vexa
