// The exceptions by which the trainer's own observers stop an attempt from inside the event stream:
// a restart condition that fired, and a loss that is no longer finite. The trainer catches them by
// type; the message says why.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Vexa {

/// An exception that owns its message; `Tag` makes each use a type of its own.
template <class Tag>
class TrainerControlException : public std::exception {
   public:
    explicit TrainerControlException(std::string message) : message(std::move(message)) {}
    const char *what() const noexcept override { return message.c_str(); }

   private:
    std::string message;
};

/// A restart condition asks the trainer to start the run again.
using TrainingRestartRequested = TrainerControlException<struct TrainingRestartRequestedTag>;
/// A batch reported a loss that is NaN or infinite.
using TrainingNonFiniteLossDetected = TrainerControlException<struct TrainingNonFiniteLossDetectedTag>;

}  // namespace Vexa
