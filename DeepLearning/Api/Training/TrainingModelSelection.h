// What model selection looks at: the epoch statistics of every phase of a decision epoch, and the
// score that turns them into one number (lower is better).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace Vexa {

/// The epoch statistics of one phase.
struct TrainingModelSelectionPhaseStats {
    /// Example-weighted mean batch loss; empty when no batch had a loss.
    std::optional<double> loss;
    /// Example-weighted mean of each named loss.
    std::unordered_map<std::string, double> losses;
    /// Epoch value of each metric that has one.
    std::unordered_map<std::string, double> metrics;
};

/// The statistics of one decision epoch. Copies are deep.
struct TrainingModelSelectionContext {
    uint64_t epoch = 0;
    TrainingModelSelectionPhaseStats training;
    /// A copy of the selection population's entry of validationPopulations; empty without one.
    TrainingModelSelectionPhaseStats validation;
    /// Every validation population that had batches, by name.
    std::map<std::string, TrainingModelSelectionPhaseStats> validationPopulations;
    std::string selectionPopulation = "validate";
    TrainingModelSelectionPhaseStats test;
};

/// Scores a context; lower is better, empty means the epoch has no score.
struct TrainingModelSelectionScore {
    std::function<std::optional<double>(const TrainingModelSelectionContext &)> scoreFunction;
    /// Kept alive with the function (for state the function refers to); never consulted.
    std::shared_ptr<void> keepAlive;

    /// The user function's score when one is set; otherwise the validation loss, else the training
    /// loss (which may be empty).
    std::optional<double> evaluate(const TrainingModelSelectionContext &context) const;
};

}  // namespace Vexa
