// The batch settings of a session: batch size and train shuffling.
#pragma once

#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"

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

/// How a dataset may be kept and served: a file dataset's sessions ignore it; the device storage
/// selection at training start reads the requested residency and the window cache mode.
struct DatasetAccessPolicy {
    enum class Kind : uint32_t { DEFAULT = 0 };
    Kind kind = Kind::DEFAULT;
    DeviceDatasetStorage deviceStorage = DeviceDatasetStorage::Off;
    WindowedDeviceCache windowedDeviceCache = WindowedDeviceCache::Auto;
};

}  // namespace Vexa
