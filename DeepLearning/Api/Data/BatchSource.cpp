// See BatchSource.h.
#include "DeepLearning/Api/Data/BatchSource.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Coordinates buffer reuse between one owner and the references that share its state. Consumers
// may first make their stream wait for the ready event, enqueue their reads, then record an event;
// release later gathers those events and passes them to the producer's callback. The mutex and the
// released flag decide whether a recording comes before the release or is refused.
void check(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, __FILE__, __LINE__, function);
}
}  // namespace

// The check reads the member, since the parameter has been moved from by then.
BatchSourceResourceState::BatchSourceResourceState(std::function<void(std::vector<Event>)> callback, Event ready)
    : releaseCallback(std::move(callback)), readyEvent(std::move(ready)) {
    check(static_cast<bool>(this->releaseCallback), "static_cast<bool>(this->releaseCallback)", "BatchSourceResourceState");
}

BatchSourceOwner::BatchSourceOwner(std::function<void(std::vector<Event>)> releaseCallback)
    : state(std::make_shared<BatchSourceResourceState>(std::move(releaseCallback), Event())) {}

BatchSourceOwner::BatchSourceOwner(std::function<void(std::vector<Event>)> releaseCallback, Event readyEvent)
    : state(std::make_shared<BatchSourceResourceState>(std::move(releaseCallback), std::move(readyEvent))) {}

BatchSourceOwner::BatchSourceOwner(BatchSourceOwner &&other) noexcept : state(std::move(other.state)) {}

BatchSourceOwner &BatchSourceOwner::operator=(BatchSourceOwner &&other) noexcept {
    if (this != &other) {
        try {
            // Skipped for self-assignment, where it would release the resource and leave the owner
            // empty.
            release();
        } catch (...) {
        }
        state = std::move(other.state);
    }
    return *this;
}

BatchSourceOwner::~BatchSourceOwner() {
    try {
        release();
    } catch (...) {
    }
}

void BatchSourceOwner::release() {
    if (state == nullptr)
        return;
    // Emptying the owner first makes a second release return early, and the local pointer keeps
    // the mutex alive until the lock is gone.
    const std::shared_ptr<BatchSourceResourceState> releasing = std::move(state);
    state = nullptr;
    std::vector<Event> events;
    std::function<void(std::vector<Event>)> callback;
    {
        std::lock_guard<std::mutex> lock(releasing->mutex);
        if (releasing->released)
            return;
        events = std::move(releasing->consumptionEvents);
        releasing->consumptionEvents.clear();
        // Marked before the callback runs, so a callback that throws is not called again.
        releasing->released = true;
        // With consumers A then B and ready event R, the callback receives A, B, R; without
        // consumers it receives just R.
        if (releasing->readyEvent.isInitialized())
            events.push_back(releasing->readyEvent);
        callback = releasing->releaseCallback;
    }
    // Called after the lock is dropped, so the callback can use a reference to this resource
    // without deadlocking on the mutex.
    callback(std::move(events));
}

Event BatchSourceReference::recordConsumption(const Stream &consumingStream) const {
    check(isInitialized(), "isInitialized()", "recordConsumption");
    check(consumingStream.isInitialized(), "consumingStream.isInitialized()", "recordConsumption");
    // Held while the event is both placed and stored, so a concurrent release either includes this
    // event or makes the call throw.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->released)
        throw std::runtime_error("Cannot register a BatchSourceReference consumer after its producer was released.");
    Stream stream = consumingStream;
    Event event = stream.putEvent(false, true);
    state->consumptionEvents.push_back(event);
    return event;
}

void BatchSourceReference::waitUntilReady(const Stream &consumingStream) const {
    check(isInitialized(), "isInitialized()", "waitUntilReady");
    check(consumingStream.isInitialized(), "consumingStream.isInitialized()", "waitUntilReady");
    // Read without the lock, as the ready event is set at construction and not changed afterwards.
    // Without one, the stream gets no wait.
    if (state->readyEvent.isInitialized()) {
        Stream stream = consumingStream;
        stream.waitEvent(state->readyEvent);
    }
}

}  // namespace Vexa
