// See BatchPolicy.h.
#include "DeepLearning/Api/Data/BatchPolicy.h"

#include <stdexcept>

namespace Vexa {

// Validates the settings once, at construction, and since the class offers no setters, a
// constructed policy keeps a nonzero batch size and a seed only with shuffling.
BatchPolicy::BatchPolicy(uint64_t batchSize, bool randomizeTrain, std::optional<uint64_t> randomSeed)
    : batchSize(batchSize), randomizeTrain(randomizeTrain), randomSeed(randomSeed) {
    if (batchSize == 0)
        throw std::runtime_error("BatchPolicy batch_size must be >= 1.");
    if (randomSeed.has_value() && !randomizeTrain)
        throw std::runtime_error("BatchPolicy random_seed requires randomize_train=true.");
}

}  // namespace Vexa
