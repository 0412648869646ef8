// The two executors of the trainer: both run a request as a native queued run on the calling
// thread; they differ only in how many batches they keep in flight.
#pragma once

#include "DeepLearning/Api/Training/TrainingExecutor.h"

namespace Vexa {

/// Keeps up to the request's runtimeConfig.maxInFlightBatches batches in flight.
class LocalTrainingExecutor : public TrainingExecutor {
   public:
    ~LocalTrainingExecutor() override;
    void fit(const TrainingRunRequest &request, TrainingObserver &observer) override;
};

/// One batch in flight, waited for before the next is submitted: serialised GPU work for debugging.
class DebugSynchronousTrainingExecutor : public TrainingExecutor {
   public:
    ~DebugSynchronousTrainingExecutor() override;
    void fit(const TrainingRunRequest &request, TrainingObserver &observer) override;
};

}  // namespace Vexa
