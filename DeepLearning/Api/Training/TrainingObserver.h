// The receiver of a training run's events. The executor calls it on the run's own thread only; the
// trainer flushes it after each request and closes it when done.
#pragma once

#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

namespace Vexa {

/// Every observer defines all three operations. An exception from onTrainingEvent ends the run.
class TrainingObserver {
   public:
    virtual ~TrainingObserver() = default;
    virtual void onTrainingEvent(const TrainingEvent &event) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
};

}  // namespace Vexa
