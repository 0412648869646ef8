// How many batches the batch sessions of one trainer run keep loaded or loading.
#pragma once

#include "DeepLearning/Api/Data/TrainingData.h"

#include <cstdint>
#include <string>

namespace Vexa {

struct TrainerFitOptions;

/// The depth of a fit's session over `data`: the batches in flight, but no more than the fit takes
/// from the training split or from the default validation population.
uint64_t fitSessionDepth(const TrainingData &data, const TrainerFitOptions &options, uint64_t maxInFlightBatches);

/// The depth of a fit's session of the named validation population `population`, which the fit
/// reads nothing else from: the batches in flight, but no more than the fit takes from it.
uint64_t namedValidationSessionDepth(const TrainingData &data, const TrainerFitOptions &options,
                                     uint64_t maxInFlightBatches, const std::string &population);

/// The depth of an evaluation's session over `data`: the batches in flight, but no more than one
/// pass over the split of `exampleType` takes.
uint64_t evaluationSessionDepth(const TrainingData &data, ExampleType exampleType, uint64_t maxInFlightBatches);

}  // namespace Vexa
