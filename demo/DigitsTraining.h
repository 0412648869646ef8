// The demo's main job: the single-layer fully connected example network trained on the digits with
// Adam through the trainer, evaluated on the validation split, saved, reloaded and checked.
#pragma once

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/FileDataset.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace VexaDemo {

struct DigitsTrainingOutcome {
    /// The mean training loss of the first and of the last epoch.
    double firstEpochLoss = 0.0;
    double lastEpochLoss = 0.0;
    /// The mean of the accuracies the trainer reported for the last epoch's training batches (what
    /// the statistics lines show).
    std::optional<double> reportedTrainingAccuracy;
    /// The share of validation images whose largest prediction is their class, in [0, 1].
    double validationAccuracy = 0.0;
    /// Whether the reloaded network's validation predictions equal the trained one's bit for bit.
    bool reloadedPredictionsEqual = false;
};

/// Trains for `epochs` at batch 32 with Adam (learning rate 0.001), printing one statistics line per
/// epoch, then evaluates, saves under `saveDirectory` and reloads. Any failure throws.
DigitsTrainingOutcome trainDigits(const std::shared_ptr<Vexa::FileDataset> &dataset,
                                  const Vexa::DatasetSplitManifest &splits, uint32_t epochs,
                                  const std::filesystem::path &saveDirectory);

}  // namespace VexaDemo
