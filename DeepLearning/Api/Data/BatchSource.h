// How the consumers of a batch tell its producer when the batch's buffers may be reused.
#pragma once

#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Vexa {

using VexaImplementation::Event;
using VexaImplementation::Stream;

/// The shared state of one source resource: the producer's callback, an optional ready event, the
/// consumers' events and whether the resource was released.
struct BatchSourceResourceState {
    BatchSourceResourceState(std::function<void(std::vector<Event>)> releaseCallback, Event readyEvent);

    std::mutex mutex;
    std::function<void(std::vector<Event>)> releaseCallback;
    Event readyEvent;
    std::vector<Event> consumptionEvents;
    bool released = false;
};

/// The producer's side: releasing (at the latest on destruction) calls the callback once, with the
/// consumers' events in recording order followed by the ready event when there is one. The callback
/// runs on the releasing thread, outside the state's lock. Move-only.
class BatchSourceOwner {
   public:
    explicit BatchSourceOwner(std::function<void(std::vector<Event>)> releaseCallback);
    BatchSourceOwner(std::function<void(std::vector<Event>)> releaseCallback, Event readyEvent);
    BatchSourceOwner(BatchSourceOwner &&other) noexcept;
    /// Releases what this owner held first (exceptions swallowed).
    BatchSourceOwner &operator=(BatchSourceOwner &&other) noexcept;
    BatchSourceOwner(const BatchSourceOwner &) = delete;
    BatchSourceOwner &operator=(const BatchSourceOwner &) = delete;
    /// release(), exceptions swallowed.
    ~BatchSourceOwner();

    bool isInitialized() const { return state != nullptr; }
    /// Empties the owner and, the first time the resource is released, calls the callback. The
    /// callback's exception propagates.
    void release();

    const std::shared_ptr<BatchSourceResourceState> &getState() const { return state; }

   private:
    std::shared_ptr<BatchSourceResourceState> state;
};

/// The consumers' side, one per batch field; copies share the resource.
class BatchSourceReference {
   public:
    BatchSourceReference() = default;
    explicit BatchSourceReference(std::shared_ptr<BatchSourceResourceState> state) : state(std::move(state)) {}

    bool isInitialized() const { return state != nullptr; }
    /// Records an event on `consumingStream` after the consumer's reads were enqueued; throws once
    /// the producer released the resource.
    Event recordConsumption(const Stream &consumingStream) const;
    /// Makes `consumingStream` wait (on the GPU) for the producer's ready event, if any.
    void waitUntilReady(const Stream &consumingStream) const;

   private:
    std::shared_ptr<BatchSourceResourceState> state;
};

}  // namespace Vexa
