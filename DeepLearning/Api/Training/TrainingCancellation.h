// The two ways a training run is stopped on purpose: a cancellation token set from any thread, and
// an interruption by SIGINT. Both end the run with an exception of its own type, so callers tell a
// stop from a failure by type alone.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vexa {

/// A run stopped through its cancellation token or by a window cancellation.
class TrainingCancelled : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    ~TrainingCancelled() override;
};

/// A run stopped by SIGINT.
class TrainingInterrupted : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    ~TrainingInterrupted() override;
};

/// Cooperative cancellation. Copies share one flag; a default token owns a fresh flag that is not
/// set. A token without a flag never reports cancellation.
class TrainingCancellationToken {
   public:
    TrainingCancellationToken() : flag(std::make_shared<std::atomic<bool>>(false)) {}
    explicit TrainingCancellationToken(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}

    /// Sets the shared flag; safe from any thread. Does nothing for a token without a flag.
    void requestCancellation() const {
        if (flag != nullptr)
            flag->store(true, std::memory_order_release);
    }
    /// True when the token holds a flag and it is set.
    bool isCancellationRequested() const { return flag != nullptr && flag->load(std::memory_order_acquire); }
    /// Throws TrainingCancelled carrying `message` when cancellation was requested.
    void throwIfCancellationRequested(const std::string &message) const;

    const std::shared_ptr<std::atomic<bool>> &getFlag() const { return flag; }

   private:
    std::shared_ptr<std::atomic<bool>> flag;
};

}  // namespace Vexa
