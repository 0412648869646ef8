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
    /// The mean training loss of the first and of the last epoch, weighted by examples.
    double firstEpochLoss = 0.0;
    double lastEpochLoss = 0.0;
    /// The last epoch's training accuracy as the trainer reported it, weighted by examples.
    std::optional<double> reportedTrainingAccuracy;
    /// The last epoch's validation loss and accuracy as the trainer reported them, over the whole
    /// validation split.
    std::optional<double> reportedValidationLoss;
    std::optional<double> reportedValidationAccuracy;
    /// The share of validation images whose largest prediction is their class, in [0, 1], counted
    /// by the demo from the trained network's predictions.
    double validationAccuracy = 0.0;
    uint64_t validationExamples = 0;
    /// Whether the reloaded network's validation predictions equal the trained one's bit for bit.
    bool reloadedPredictionsEqual = false;
};

/// Trains the example network, its biases starting at zero, for `epochs` at batch 32 with Adam
/// (learning rate 0.001), printing the trainer's statistics lines and, after the last line of each
/// phase (which shows that phase's last batch), the phase's own loss and accuracy; then evaluates,
/// saves under `saveDirectory` and reloads. Any failure throws.
DigitsTrainingOutcome trainDigits(const std::shared_ptr<Vexa::FileDataset> &dataset,
                                  const Vexa::DatasetSplitManifest &splits, uint32_t epochs,
                                  const std::filesystem::path &saveDirectory);

}  // namespace VexaDemo
