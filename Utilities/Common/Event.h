// The library's handle to one CUDA event on one GPU.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <memory>

namespace VexaImplementation {

class Stream;

/// A shared handle: copies denote one CUDA event, destroyed on its own GPU when the last copy goes.
/// A default-constructed handle is uninitialized; using it is a failed check.
class Event {
   public:
    Event() = default;
    /// Creates a CUDA event on `gpuNum`: without timing unless `enableTiming`; with blocking
    /// synchronisation (a waiting host thread sleeps) when `expectingHostToWaitOnThisOne`.
    Event(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne);
    virtual ~Event() = default;
    Event(const Event &) = default;
    Event(Event &&) noexcept = default;
    Event &operator=(const Event &) = default;
    Event &operator=(Event &&) noexcept = default;

    /// Replaces this handle's event by a new one; on failure the handle keeps its old event.
    void construct(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne);

    bool isInitialized() const { return state != nullptr; }
    /// Whether this handle is the only copy of its event: nobody else can wait on, query or record it,
    /// so its owner may record it again for other work.
    bool isSoleHandle() const { return state != nullptr && state.use_count() == 1; }
    /// Process-wide identity, never 0 for a created event; 0 when uninitialized.
    uint64_t getId() const;

    cudaEvent_t getEvent() const;
    operator cudaEvent_t() const;
    int32_t getGpuNum() const;
    bool usesTiming() const;
    bool usesBlockingSync() const;

    /// Records the event on `stream`, which must belong to the event's GPU. Asynchronous.
    void record(const Stream &stream);
    /// Blocks the calling thread until the work before the event's last record has run.
    void synchronize();
    /// Waits for this event, then returns the milliseconds from `startEvent`'s last record to this
    /// event's last record. Both events need timing.
    float synchronizeAndReportElapsedTimeInMilliseconds(const Event &startEvent);

   private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace VexaImplementation
