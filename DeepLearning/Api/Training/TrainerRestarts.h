// The watch an attempt of a fit runs under when restart conditions are given: it keeps the
// attempt's first-step loss and its epoch-so-far training loss and ends the attempt when a
// condition's check epoch finds too little progress. And the texts of the restart messages.
#pragma once

#include "DeepLearning/Api/Training/FinalEpochStatsAccumulator.h"
#include "DeepLearning/Api/Training/ForwardingTrainingObserver.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

struct TrainingRestartPolicy;

/// Eight significant digits, as the C format %.8g writes them.
std::string formatDoubleForRestartMessage(double value);
/// "attempt A: first_step_loss=F check_epoch=E check_loss=C required_loss<=R observed_progress=P%".
std::string restartAttemptProgressToString(const RestartAttemptProgress &progress);

/// Forwards every event, then checks each condition once, on the last training batch of its check
/// epoch (counted within the attempt), and throws TrainingRestartRequested when the epoch's mean
/// training loss is not at most the required fraction of the attempt's first-step loss. One attempt,
/// one run thread: no lock.
class RestartAttemptObserver : public ForwardingTrainingObserver {
   public:
    /// Borrows `wrapped` and the conditions; `epochOffset` is the epoch the attempt's run starts after.
    RestartAttemptObserver(TrainingObserver &wrapped, uint64_t attempt, uint64_t epochOffset,
                           const std::vector<const TrainingRestartPolicy *> &activeConditions);
    void onTrainingEvent(const TrainingEvent &event) override;

   private:
    struct ConditionState {
        const TrainingRestartPolicy *condition;
        bool checked = false;
        std::optional<double> firstStepLoss;
    };

    /// Throws when the epoch-so-far loss misses the condition's required loss.
    void check(const ConditionState &state, uint64_t attemptEpoch) const;

    uint64_t attempt;
    uint64_t epochOffset;
    FinalEpochStatsAccumulator trainingAccumulator;
    std::optional<TrainingStatsSnapshot> lastTrainingStats;
    std::vector<ConditionState> states;
};

}  // namespace Vexa
