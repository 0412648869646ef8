// The batch settings of a session: batch size and train shuffling.
#pragma once

#include <cstdint>
#include <optional>

namespace Vexa {

/// Examples per batch for every split, and whether (and with which fixed seed) the train split is
/// served in shuffled order; validate and test are never shuffled.
class BatchPolicy {
   public:
    /// Throws std::runtime_error for a batch size of 0, or a seed without train shuffling.
    BatchPolicy(uint64_t batchSize, bool randomizeTrain, std::optional<uint64_t> randomSeed);

    uint64_t getBatchSize() const { return batchSize; }
    bool getRandomizeTrain() const { return randomizeTrain; }
    std::optional<uint64_t> getRandomSeed() const { return randomSeed; }

   private:
    uint64_t batchSize;
    bool randomizeTrain;
    std::optional<uint64_t> randomSeed;
};

/// How a dataset backend may keep and serve its data; a file dataset ignores it. Only the default
/// exists until device-resident datasets define their choices.
struct DatasetAccessPolicy {
    enum class Kind : uint32_t { DEFAULT = 0 };
    Kind kind = Kind::DEFAULT;
};

}  // namespace Vexa
