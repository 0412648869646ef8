// The observers the trainer runs requests through: a do-nothing stand-in for a trainer without an
// observer, and the wrapper that turns a non-finite training or validation loss into a stop.
#pragma once

#include "DeepLearning/Api/Training/ForwardingTrainingObserver.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"

namespace Vexa {

/// Holds nothing and does nothing.
class NullTrainingObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &) override {}
    void flush() override {}
    void close() override {}
};

/// Passes every event on, except a completed training or validation batch whose loss is NaN or
/// infinite: that one throws TrainingNonFiniteLossDetected instead. Does not own the wrapped observer.
class NonFiniteLossFailingObserver : public ForwardingTrainingObserver {
   public:
    explicit NonFiniteLossFailingObserver(TrainingObserver &wrapped);
    void onTrainingEvent(const TrainingEvent &event) override;
};

}  // namespace Vexa
