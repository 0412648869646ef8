// The exceptions by which the trainer's own observers and its restart loop stop a fit from inside
// the event stream: a restart condition that fired, one that used up its restarts, and a loss that
// is no longer finite; and the interruption of an attempt that kept what it trained. The trainer
// catches them by type; the message says why.
#pragma once

#include "DeepLearning/Api/Training/TrainingCancellation.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace Vexa {

struct TrainingRestartPolicy;

/// An exception that owns its message; `Tag` makes each use a type of its own.
template <class Tag>
class TrainerControlException : public std::exception {
   public:
    explicit TrainerControlException(std::string message) : message(std::move(message)) {}
    const char *what() const noexcept override { return message.c_str(); }

   private:
    std::string message;
};

/// A batch reported a loss that is NaN or infinite.
using TrainingNonFiniteLossDetected = TrainerControlException<struct TrainingNonFiniteLossDetectedTag>;
/// A restart condition failed more often than it may restart.
using TrainingRestartConditionExceeded = TrainerControlException<struct TrainingRestartConditionExceededTag>;

/// A SIGINT ended the attempt and the attempt's trainer kept the placement as its last finished step
/// left it (Note [An interrupted fit keeps what it trained]). Everyone else catches it as the
/// TrainingInterrupted it is; the restart loop takes the attempt's state from it.
class TrainingInterruptedKeepingPlacement : public TrainingInterrupted {
   public:
    using TrainingInterrupted::TrainingInterrupted;
};

/// What one failed progress check saw.
struct RestartAttemptProgress {
    /// From 1.
    uint64_t attempt = 0;
    double firstStepLoss = 0.0;
    /// The epoch's example-weighted mean training loss.
    double checkLoss = 0.0;
    double requiredLoss = 0.0;
    /// Percent below the first-step loss.
    double observedProgress = 0.0;
    /// Counted from 1 within the attempt.
    uint64_t checkEpoch = 0;
};

/// A restart condition asks the trainer to start the run again.
class TrainingRestartRequested : public std::exception {
   public:
    TrainingRestartRequested(const TrainingRestartPolicy *condition, RestartAttemptProgress progress, std::string message)
        : condition(condition), progress(progress), message(std::move(message)) {}
    const char *what() const noexcept override { return message.c_str(); }
    /// The element of the restart loop's own condition list that failed.
    const TrainingRestartPolicy *getCondition() const { return condition; }
    const RestartAttemptProgress &getProgress() const { return progress; }

   private:
    const TrainingRestartPolicy *condition;
    RestartAttemptProgress progress;
    std::string message;
};

}  // namespace Vexa
