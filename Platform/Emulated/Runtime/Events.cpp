// Events: creation flags, recording in stream order, queries, host waits, stream waits and timing.
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationDescriptions.h"
#include "Runtime/RecentHandles.h"
#include "Runtime/StreamCapture.h"
#include "Runtime/Streams.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace VexaEmulation {

namespace {

// One record of an event: the stream point it completes at and, once it ran, when (for timing).
//
// Note [Reading an event's record]
// Queries, host waits and stream waits copy the record's point while they hold the event's mutex and
// never read the record itself afterwards, so a record may be rewritten in place under that mutex
// (Note [A record without an operation]) without knowing who else still refers to it. Only the time
// of a timing event's record is read outside the mutex, and such records are never rewritten: each
// of their records is an operation of its own.
struct EventRecord {
    StreamPoint point;
    std::atomic<int64_t> nanoseconds{-1};
};

struct EventState {
    int device = 0;
    unsigned flags = 0;
    std::mutex mutex;  // guards the two members below
    std::shared_ptr<EventRecord> last;
    std::shared_ptr<StreamCaptureSink> capturedBy;  // Note [Events recorded during capture]
};

struct EventRegistry {
    std::shared_mutex mutex;
    std::unordered_map<cudaEvent_t, std::shared_ptr<EventState>> events;
    uint64_t nextId = 1;
    /// Events taken out of `events` so far (Note [Handle look-ups on the submission path]).
    std::atomic<uint64_t> removals{0};
};

// Leaked on purpose (Note [Emulation lifetime]).
EventRegistry &registry() {
    static auto *instance = new EventRegistry;
    return *instance;
}

std::shared_ptr<EventState> findEvent(cudaEvent_t event) {
    EventRegistry &r = registry();
    RecentHandles<cudaEvent_t, EventState> *recent = RecentHandles<cudaEvent_t, EventState>::ofThisThread();
    const uint64_t removals = r.removals.load(std::memory_order_acquire);
    if (recent != nullptr)
        if (std::shared_ptr<EventState> known = recent->find(event, removals)) return known;
    std::shared_lock lock(r.mutex);
    auto it = r.events.find(event);
    if (it == r.events.end()) return nullptr;
    if (recent != nullptr) recent->remember(event, removals, it->second);
    return it->second;
}

// Note [An event operation's record]
// An event record operation keeps the record it marks alive through its description, and a wait
// operation keeps there the point it waits for (Note [Reading an event's record]); the description
// also tells graph capture the event and flags: one allocation per operation, and `execute` holds
// only the record's or the point's address, small enough for std::function to store in place. The
// description lives as long as the operation, wherever the operation goes (a stream's queue, a
// capture's graph), so the address stays valid for every call of `execute`.
// A record operation's description holds the record itself, so that the two take one allocation.
struct WaitOperationOwner {
    EventOperationDescription description;
    StreamPoint awaited;
};

// The description of a wait for `awaited` (no stream: nothing to wait for), and the point it holds.
std::pair<const StreamPoint *, std::shared_ptr<const void>> waitOperationDescription(cudaEvent_t event, unsigned flags,
                                                                                     StreamPoint awaited) {
    auto owner = std::make_shared<WaitOperationOwner>(WaitOperationOwner{EventOperationDescription{event, flags},
                                                                         std::move(awaited)});
    const StreamPoint *point = &owner->awaited;
    const EventOperationDescription *description = &owner->description;
    return {point, std::shared_ptr<const void>(std::move(owner), description)};
}

struct RecordOperationOwner {
    EventOperationDescription description;
    EventRecord record;
};

// A new record and the description of the operation that marks it, in one block.
std::pair<std::shared_ptr<EventRecord>, std::shared_ptr<const void>> recordOperationDescription(cudaEvent_t event,
                                                                                                unsigned flags) {
    auto owner = std::make_shared<RecordOperationOwner>();
    owner->description = EventOperationDescription{event, flags};
    std::shared_ptr<EventRecord> record(owner, &owner->record);
    const EventOperationDescription *description = &owner->description;
    return {std::move(record), std::shared_ptr<const void>(std::move(owner), description)};
}

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

cudaError_t recordEvent(cudaEvent_t event, cudaStream_t stream, unsigned flags) {
    if ((flags & ~static_cast<unsigned>(cudaEventRecordExternal)) != 0) return cudaErrorInvalidValue;
    std::shared_ptr<EventState> state = findEvent(event);
    if (!state) return cudaErrorInvalidResourceHandle;
    StreamPointer target;
    if (cudaError_t error = resolveStream(stream, target); error != cudaSuccess) return error;
    // An event records only work of its own device.
    if (target->device != state->device) return cudaErrorInvalidResourceHandle;
    bool timing = (state->flags & cudaEventDisableTiming) == 0;
    std::shared_ptr<StreamCaptureSink> sink = captureSinkOf(target);

    // Note [A record without an operation]
    // A record marks a point in its stream's order: it completes once everything submitted to the
    // stream before it has run. On a non-blocking stream outside a capture that point is the stream's
    // tail, and it needs no operation of its own unless the record takes its time when it runs (a
    // timing event). Queuing one cost a submission (and often the run of it) for every record, the
    // most frequent call of a batch. A blocking stream's operation also waits for the legacy stream's
    // earlier work (Note [Legacy default stream]), so its records stay operations.
    if (!timing && flags == 0 && !sink && !target->blocking()) {
        if (cudaError_t sticky = stickyError(target->device); sticky != cudaSuccess) return sticky;
        StreamPoint point = target->tail(target);
        std::lock_guard lock(state->mutex);
        state->capturedBy.reset();
        // Rewritten in place rather than replaced by a new allocation (Note [Reading an event's
        // record]): this event takes no time, so nothing reads its record outside the mutex.
        if (!state->last) state->last = std::make_shared<EventRecord>();
        state->last->point = std::move(point);
        return cudaSuccess;
    }

    StreamOperation operation;
    operation.kind = OperationKind::EventRecord;
    operation.brief = true;
    auto [record, description] = recordOperationDescription(event, flags);
    EventRecord *recorded = record.get();
    operation.description = std::move(description);
    operation.execute = [recorded, timing] {
        if (timing) recorded->nanoseconds.store(nowNanoseconds());
        return cudaSuccess;
    };
    StreamPoint point;
    if (cudaError_t error = enqueue(target, stream, std::move(operation), &point); error != cudaSuccess) return error;
    std::lock_guard lock(state->mutex);
    if (point.stream) {
        record->point = point;
        state->last = record;
        state->capturedBy.reset();
    } else {
        state->capturedBy = sink;
    }
    return cudaSuccess;
}

// The event and the point of its last record (no stream: never recorded), as a host query or wait
// sees them: an event recorded during a capture has no record the host could look at.
cudaError_t lastPointOf(cudaEvent_t event, std::shared_ptr<EventState> &state, StreamPoint &point) {
    state = findEvent(event);
    if (!state) return cudaErrorInvalidResourceHandle;
    std::lock_guard lock(state->mutex);
    if (state->capturedBy) return cudaErrorCapturedEvent;
    if (state->last) point = state->last->point;
    return cudaSuccess;
}

}  // namespace

}  // namespace VexaEmulation

using namespace VexaEmulation;

namespace {

cudaError_t createEvent(cudaEvent_t *event, unsigned flags) {
    if (event == nullptr) return cudaErrorInvalidValue;
    constexpr unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if ((flags & ~known) != 0) return cudaErrorInvalidValue;
    if ((flags & cudaEventInterprocess) != 0) {
        if ((flags & cudaEventDisableTiming) == 0) return cudaErrorInvalidValue;
        return cudaErrorNotSupported;  // no second process shares the emulated device
    }
    int device = currentDevice();
    if (!isValidDevice(device)) return cudaErrorNoDevice;
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    auto state = std::make_shared<EventState>();
    state->device = device;
    state->flags = flags;
    EventRegistry &r = registry();
    std::unique_lock lock(r.mutex);
    // Never-reused values: a destroyed event's handle stays invalid. They are never dereferenced.
    auto handle = reinterpret_cast<cudaEvent_t>(static_cast<uintptr_t>(0x7e5e00000000ull + r.nextId++ * 16));
    r.events.emplace(handle, std::move(state));
    *event = handle;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(createEvent(event, flags));
}

cudaError_t cudaEventCreate(cudaEvent_t *event) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(createEvent(event, cudaEventDefault));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    VEXA_CUDA_ENTRY_POINT();
    EventRegistry &r = registry();
    std::unique_lock lock(r.mutex);
    // Pending records still complete; waits bound to them hold the record, not the event.
    if (r.events.erase(event) == 0) return recordError(cudaErrorInvalidResourceHandle);
    r.removals.fetch_add(1, std::memory_order_release);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    const cudaError_t error = recordEvent(event, stream, cudaEventRecordDefault);
    if (error == cudaSuccess) traceEventCall(false, stream, event);
    return recordError(error);
}

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    const cudaError_t error = recordEvent(event, stream, flags);
    if (error == cudaSuccess) traceEventCall(false, stream, event);
    return recordError(error);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    VEXA_CUDA_ENTRY_POINT();
    std::shared_ptr<EventState> state;
    StreamPoint point;
    if (cudaError_t error = lastPointOf(event, state, point); error != cudaSuccess) return recordError(error);
    if (cudaError_t sticky = stickyError(state->device); sticky != cudaSuccess) return recordError(sticky);
    // An event never recorded counts as complete.
    if (!point.stream || point.reached()) return cudaSuccess;
    return cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    VEXA_CUDA_ENTRY_POINT();
    std::shared_ptr<EventState> state;
    StreamPoint point;
    if (cudaError_t error = lastPointOf(event, state, point); error != cudaSuccess) return recordError(error);
    // Without cudaEventBlockingSync the waiting thread polls briefly before it sleeps.
    if (point.stream) point.wait((state->flags & cudaEventBlockingSync) == 0);
    return recordError(stickyError(state->device));
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end) {
    VEXA_CUDA_ENTRY_POINT();
    if (ms == nullptr) return recordError(cudaErrorInvalidValue);
    std::shared_ptr<EventState> startState = findEvent(start);
    std::shared_ptr<EventState> endState = findEvent(end);
    if (!startState || !endState) return recordError(cudaErrorInvalidResourceHandle);
    if (((startState->flags | endState->flags) & cudaEventDisableTiming) != 0)
        return recordError(cudaErrorInvalidResourceHandle);
    std::shared_ptr<EventRecord> startRecord, endRecord;
    {
        std::lock_guard lock(startState->mutex);
        startRecord = startState->last;
    }
    {
        std::lock_guard lock(endState->mutex);
        endRecord = endState->last;
    }
    if (!startRecord || !endRecord) return recordError(cudaErrorInvalidResourceHandle);
    if (cudaError_t sticky = stickyError(endState->device); sticky != cudaSuccess) return recordError(sticky);
    if (!startRecord->point.reached() || !endRecord->point.reached()) return cudaErrorNotReady;
    int64_t startNs = startRecord->nanoseconds.load();
    int64_t endNs = endRecord->nanoseconds.load();
    if (startNs < 0 || endNs < 0) return recordError(cudaErrorInvalidResourceHandle);
    *ms = static_cast<float>(static_cast<double>(endNs - startNs) / 1.0e6);
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if ((flags & ~static_cast<unsigned>(cudaEventWaitExternal)) != 0) return recordError(cudaErrorInvalidValue);
    StreamPointer target;
    if (cudaError_t error = resolveStream(stream, target); error != cudaSuccess) return recordError(error);
    std::shared_ptr<EventState> state = findEvent(event);
    if (!state) return recordError(cudaErrorInvalidResourceHandle);
    StreamPoint awaited;  // no stream: never recorded
    std::shared_ptr<StreamCaptureSink> capture;
    {
        std::lock_guard lock(state->mutex);
        if (state->last) awaited = state->last->point;  // bound now: later records do not affect this wait
        capture = state->capturedBy;
    }
    if (capture && !captureSinkOf(target)) {
        // Note [Events recorded during capture]: the waiting stream joins the capture.
        if (cudaError_t error = setStreamCaptureSink(stream, capture); error != cudaSuccess) return recordError(error);
    } else if (!capture && (!awaited.stream || awaited.reached()) && !captureSinkOf(target)) {
        // A wait for work that has already run holds nothing back: it is not queued, which spares
        // the stream an operation (and often a hand-off). Refusals stay those of a queued wait.
        if (cudaError_t sticky = stickyError(target->device); sticky != cudaSuccess) return recordError(sticky);
        traceEventCall(true, stream, event);
        return cudaSuccess;
    }
    StreamOperation operation;
    operation.kind = OperationKind::EventWait;
    operation.brief = true;
    StreamPoint waitOfOperation = awaited;
    auto [point, description] = waitOperationDescription(event, flags, std::move(awaited));
    operation.description = std::move(description);
    operation.execute = [point] {
        if (point->stream) point->wait();
        return cudaSuccess;
    };
    // On a stream (not a capture) the record's point is a wait of the operation, which the stream's
    // owner parks on instead of sleeping in `execute` (Note [Stream ownership]).
    const cudaError_t error = enqueue(target, stream, std::move(operation), nullptr, std::move(waitOfOperation));
    if (error == cudaSuccess) traceEventCall(true, stream, event);
    return recordError(error);
}
