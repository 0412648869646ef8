// The seam between the trainer and a training run: the trainer holds one executor and hands it each
// request with its observer.
#pragma once

namespace Vexa {

struct TrainingRunRequest;
class TrainingObserver;

/// Runs requests on the calling thread; executors hold no state of their own.
class TrainingExecutor {
   public:
    virtual ~TrainingExecutor() = default;
    /// Runs the request to its end, blocking; exceptions of the run propagate unchanged.
    virtual void fit(const TrainingRunRequest &request, TrainingObserver &observer) = 0;
};

}  // namespace Vexa
