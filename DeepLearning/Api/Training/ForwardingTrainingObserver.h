// The base of observers that wrap another one to capture or react to a run's events (the trainer's
// result capture, its non-finite loss check, its restart watch): whatever they do, events, flush and
// close still reach the wrapped observer.
#pragma once

#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <memory>
#include <utility>

namespace Vexa {

class ForwardingTrainingObserver : public TrainingObserver {
   public:
    /// `wrapped` must not be null (a failed check).
    explicit ForwardingTrainingObserver(std::shared_ptr<TrainingObserver> wrapped) : wrapped(std::move(wrapped)) {
        VEXA_CHECK(this->wrapped != nullptr);
    }
    /// Borrows `wrapped`: for wrappers that live inside one call on the wrapped observer's watch.
    explicit ForwardingTrainingObserver(TrainingObserver &wrapped)
        : wrapped(std::shared_ptr<void>(), &wrapped) {}

    /// Passes the event on; an override that reacts first calls this to keep the chain.
    void onTrainingEvent(const TrainingEvent &event) override { wrapped->onTrainingEvent(event); }
    void flush() override { wrapped->flush(); }
    void close() override { wrapped->close(); }

   protected:
    TrainingObserver &wrappedObserver() const { return *wrapped; }

   private:
    std::shared_ptr<TrainingObserver> wrapped;
};

}  // namespace Vexa
