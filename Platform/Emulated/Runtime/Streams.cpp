// Stream queues, their draining by the stream's owner, the legacy and per-thread default streams, and
// submission. See Note [Legacy default stream], Note [Stream ownership] and Note [Emulation lifetime]
// in Streams.h.
#include "Runtime/Streams.h"

#include "Runtime/BriefPoll.h"
#include "Runtime/DeviceMemory.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EmulationSettings.h"
#include "Runtime/ErrorState.h"
#include "Runtime/HostFunctions.h"
#include "Runtime/OperationTimeline.h"
#include "Runtime/RecentHandles.h"
#include "Runtime/StreamRunners.h"

#include <VexaEmulation/TestHooks.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace VexaEmulation {

namespace {

constexpr int maxDevices = 16;

// Note [Worker spinning]
// Waking a sleeping thread costs several microseconds, more than most emulated copies and sets. A
// runner whose stream ran dry, an idle runner, the callback thread and a host thread that waits for
// a stream therefore poll for a short while before they give up or sleep (pollBriefly). A poll
// pauses for its first microseconds, so that a hand-off that comes at once is seen at once, and then
// yields: polls that only paused kept processors from the threads with work on a loaded machine (a
// host function's round trip went from 3 to 10-25 microseconds). At most four runners poll at once,
// the others give up or sleep at once, and a runner never polls inside a wait: it parks the stream
// (Note [Stream ownership]).
constexpr auto waiterPoll = std::chrono::microseconds(50);

// The stream mutex is held only for a queue push or swap, so a thread that finds it taken retries
// briefly instead of going to sleep on it (which would also make the holder pay for a wake-up).
std::unique_lock<std::mutex> lockStream(StreamState &stream) {
    for (int attempt = 0; attempt < 256; ++attempt) {
        if (stream.mutex.try_lock()) return std::unique_lock<std::mutex>(stream.mutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(stream.mutex);
}

struct DeviceStreams {
    std::mutex mutex;
    StreamPointer legacy;
    /// Every stream of the device (created, legacy, per-thread), for device-wide waits.
    std::vector<std::weak_ptr<StreamState>> all;
};

struct StreamRegistry {
    std::shared_mutex mutex;
    std::unordered_map<cudaStream_t, StreamPointer> created;
    /// Streams taken out of `created` so far (Note [Handle look-ups on the submission path]).
    std::atomic<uint64_t> removals{0};
    std::atomic<uint64_t> nextId{1};
    std::array<DeviceStreams, maxDevices> devices;
};

// Leaked on purpose (Note [Emulation lifetime]).
StreamRegistry &registry() {
    static auto *instance = new StreamRegistry;
    return *instance;
}

// Handles are never reused, so a destroyed stream's handle stays invalid for good. They are values
// for the registry only and are never dereferenced.
cudaStream_t handleForId(uint64_t id) {
    return reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(0x7e5700000000ull + id * 16));
}

StreamPointer newState(int device, unsigned flags, int priority, StreamRole role) {
    auto stream = std::make_shared<StreamState>();
    stream->id = registry().nextId.fetch_add(1);
    stream->device = device;
    stream->flags = flags;
    stream->priority = priority;
    stream->role = role;
    DeviceStreams &streams = registry().devices[device];
    std::lock_guard lock(streams.mutex);
    std::erase_if(streams.all, [](const std::weak_ptr<StreamState> &s) { return s.expired(); });
    streams.all.push_back(stream);
    return stream;
}

StreamPointer legacyStream(int device) {
    DeviceStreams &streams = registry().devices[device];
    {
        std::lock_guard lock(streams.mutex);
        if (streams.legacy) return streams.legacy;
    }
    StreamPointer created = newState(device, 0, 0, StreamRole::Legacy);
    created->handle = nullptr;
    std::lock_guard lock(streams.mutex);
    if (!streams.legacy) streams.legacy = created;
    return streams.legacy;
}

StreamPointer existingLegacyStream(int device) {
    DeviceStreams &streams = registry().devices[device];
    std::lock_guard lock(streams.mutex);
    return streams.legacy;
}

// The calling thread's per-thread default streams; when the thread ends they are destroyed like a
// created stream (their pending work still runs). The table is reached through a trivially
// destructible pointer, so that CUDA calls from destructors that run later in the thread's exit
// (static destructors, on the main thread) still find a table, a fresh one.
struct PerThreadStreams {
    std::array<StreamPointer, maxDevices> streams;
};

thread_local PerThreadStreams *perThreadStreams = nullptr;

struct PerThreadStreamsCleanup {
    ~PerThreadStreamsCleanup() {
        PerThreadStreams *table = perThreadStreams;
        perThreadStreams = nullptr;
        if (table == nullptr) return;
        for (StreamPointer &stream : table->streams)
            if (stream) destroyStream(stream);
        delete table;
    }
};

thread_local PerThreadStreamsCleanup perThreadStreamsCleanup;

PerThreadStreams &threadStreams() {
    if (perThreadStreams == nullptr) {
        static thread_local bool cleanupRegistered = false;
        if (!cleanupRegistered) {
            cleanupRegistered = true;
            (void)&perThreadStreamsCleanup;  // constructs the thread's cleanup on first use
        }
        perThreadStreams = new PerThreadStreams;
    }
    return *perThreadStreams;
}

const char *timelineKind(OperationKind kind) {
    switch (kind) {
        case OperationKind::Kernel: return "kernel";
        case OperationKind::Memcpy: return "copy";
        case OperationKind::Memset: return "set";
        case OperationKind::HostFunction: return "host function";
        case OperationKind::EventRecord: return "event record";
        case OperationKind::EventWait: return "event wait";
        case OperationKind::LibraryCall: return "library call";
        case OperationKind::Empty: break;
    }
    return "empty";
}

// The timeline entry of `item`, about to run as the next operation of `stream`, all but its end.
OperationTimelineEntry timelineEntryOf(const StreamState &stream, const StreamState::Queued &item, bool bySubmitter) {
    OperationTimelineEntry entry;
    entry.kind = timelineKind(item.operation.kind);
    entry.label = item.operation.label != nullptr ? item.operation.label : "";
    entry.stream = stream.id;
    entry.sequence = stream.completed.load() + 1;
    for (const StreamPoint &point : item.waits)
        if (point.stream) entry.waits.emplace_back(point.stream->id, point.sequence);
    entry.submitted = item.submittedAt;
    entry.bySubmitter = bySubmitter;
    entry.started = timelineNow();
    return entry;
}

void runOperation(StreamState &stream, StreamState::Queued item, bool bySubmitter = false) {
    std::optional<OperationTimelineEntry> timed;
    if (operationTimelineRecording()) timed = timelineEntryOf(stream, item, bySubmitter);
    cudaError_t error = cudaSuccess;
    // After a sticky fault the device runs nothing more, as a faulted context does.
    if (stickyError(stream.device) == cudaSuccess && item.operation.execute) {
        try {
            error = item.operation.execute();
        } catch (...) {
            error = cudaErrorUnknown;
        }
    }
    if (timed) {
        timed->ended = timelineNow();
        appendTimelineEntry(std::move(*timed));
    }
    if (error != cudaSuccess) {
        if (isStickyError(error)) {
            raiseStickyError(stream.device, error);
        } else {
            std::lock_guard lock(stream.mutex);
            if (stream.pendingError == cudaSuccess) stream.pendingError = error;
        }
    }
    item = StreamState::Queued{};  // release what the operation captured before reporting completion
    stream.completed.advance();
}

// The first wait of `item` not reached yet, or null.
const StreamPoint *firstUnreached(const StreamState::Queued &item) {
    for (const StreamPoint &point : item.waits)
        if (!point.reached()) return &point;
    return nullptr;
}

// Gives up the owned `stream`, then looks once more (Note [Stream ownership]): true when the caller
// owns it again and goes on draining.
bool releaseStream(StreamState &stream, const StreamPoint *parkedOn) {
    stream.owned.store(false);
    // Sequentially consistent loads, not reached()'s acquire load: the look must not pass the store.
    const bool resume = parkedOn != nullptr ? parkedOn->stream->completed.load() >= parkedOn->sequence
                                            : stream.submitted.load() != stream.completed.load();
    return resume && !stream.owned.exchange(true);
}

// Parks the owned `stream` until `point` is reached and gives it up; true when the caller owns it
// again (the point was reached meanwhile).
bool parkStream(const StreamPointer &stream, StreamPoint point) {
    StreamState &awaited = *point.stream;
    if (stream->parkedOn != &awaited || stream->parkedAt != point.sequence) {
        std::lock_guard lock(awaited.dependentsMutex);
        awaited.dependents.push_back({stream, point.sequence});
        awaited.hasDependents.store(true);
        stream->parkedOn = &awaited;
        stream->parkedAt = point.sequence;
        countStreamParked();
    }
    return releaseStream(*stream, &point);
}

// The next operation of the owned `stream`, taken from its queue when the owner has none left;
// null when the stream has nothing queued.
StreamState::Queued *nextOperation(StreamState &stream) {
    if (stream.takenNext == stream.taken.size()) {
        stream.taken.clear();
        stream.takenNext = 0;
        std::unique_lock lock = lockStream(stream);
        stream.taken.swap(stream.queue);
    }
    return stream.taken.empty() ? nullptr : &stream.taken[stream.takenNext];
}

// Takes the next operation of the owned `stream`, which nextOperation found.
StreamState::Queued takeNextOperation(StreamState &stream) {
    stream.parkedOn = nullptr;
    return std::move(stream.taken[stream.takenNext++]);
}

// Claims the streams parked on `finished` that its last operation released and appends them to
// `claimed`: the caller owns them from then on.
void claimDependents(StreamState &finished, std::vector<StreamPointer> &claimed) {
    if (!finished.hasDependents.load()) return;
    std::vector<ParkedStream> ready;
    {
        std::lock_guard lock(finished.dependentsMutex);
        const uint64_t done = finished.completed.load();
        size_t kept = 0;
        for (ParkedStream &parked : finished.dependents) {
            if (parked.sequence <= done)
                ready.push_back(std::move(parked));
            else
                finished.dependents[kept++] = std::move(parked);
        }
        finished.dependents.resize(kept);
        finished.hasDependents.store(kept != 0);
    }
    for (ParkedStream &parked : ready)
        if (!parked.stream->owned.exchange(true)) claimed.push_back(std::move(parked.stream));
    // A stream still owned: its owner looks at the point itself.
}

// Whether the calling thread runs stream work right now: a runner draining streams, or a submitter
// running its own operation (Note [Work run by its submitter]).
thread_local bool runningStreamWork = false;

class RunningStreamWork {
public:
    RunningStreamWork() : previous_(std::exchange(runningStreamWork, true)) {}
    ~RunningStreamWork() { runningStreamWork = previous_; }
    RunningStreamWork(const RunningStreamWork &) = delete;
    RunningStreamWork &operator=(const RunningStreamWork &) = delete;

private:
    bool previous_;
};

// Tokens of runners' polls on drained streams they own (StreamState::ownerPoll); never reused.
std::atomic<uint64_t> &nextPollToken() {
    static std::atomic<uint64_t> next{1};
    return next;
}

std::atomic<bool> &submittersRunBriefWork() {
    static std::atomic<bool> enabled{emulationSettings().submitterRunsBriefWork};
    return enabled;
}

// Note [Work run by its submitter]: whether the submitting thread runs `item`, the ready next
// operation of a stream it owns, itself.
bool runsOnSubmitter(const StreamState::Queued &item) {
    return item.operation.brief && !runningStreamWork && !insideHostFunction() &&
           submittersRunBriefWork().load(std::memory_order_relaxed);
}

// Runs the ready next operation of the owned `stream` on the submitting thread; the streams it
// released go to runners.
void runOnSubmitter(const StreamPointer &stream) {
    RunningStreamWork running;
    const int callersDevice = currentDevice();
    setCurrentDevice(stream->device);
    runOperation(*stream, takeNextOperation(*stream), true);
    setCurrentDevice(callersDevice);
    countRanBySubmitter();
    std::vector<StreamPointer> released;
    claimDependents(*stream, released);
    for (StreamPointer &other : released) dispatchStream(std::move(other));
}

// A submitter that took ownership of `stream`: runs its next operation itself when that is ready and
// brief (Note [Work run by its submitter]), then hands the stream to a runner when its next operation
// can run, parks it otherwise.
void startOwnedStream(const StreamPointer &stream) {
    bool mayRunHere = true;
    for (;;) {
        const StreamState::Queued *next = nextOperation(*stream);
        if (next == nullptr) {
            if (!releaseStream(*stream, nullptr)) return;
            continue;
        }
        const StreamPoint *blocker = firstUnreached(*next);
        if (blocker == nullptr) {
            if (!mayRunHere || !runsOnSubmitter(*next)) return dispatchStream(stream);
            runOnSubmitter(stream);
            mayRunHere = false;
            continue;
        }
        if (!parkStream(stream, *blocker)) return;
    }
}

std::vector<StreamPointer> streamsOfDevice(int device) {
    std::vector<StreamPointer> result;
    DeviceStreams &streams = registry().devices[device];
    std::lock_guard lock(streams.mutex);
    for (const auto &weak : streams.all)
        if (StreamPointer stream = weak.lock()) result.push_back(std::move(stream));
    return result;
}

}  // namespace

bool StreamPoint::reached() const { return !stream || stream->completed.load(std::memory_order_acquire) >= sequence; }

void StreamPoint::wait(bool spinFirst) const {
    if (!stream || reached()) return;
    if (spinFirst && pollBriefly(waiterPoll, [&] { return reached(); })) return;
    stream->completed.waitUntilAtLeast(sequence);
}

namespace {

std::atomic<bool> &runnersFollowWork() {
    static std::atomic<bool> enabled{emulationSettings().runnersFollowWork};
    return enabled;
}

// Note [Runners follow the work]: how much brief work a runner may run for other streams while a
// stream it holds waits with work that may be long, before that stream goes to another runner; and
// how many operations in a row one held stream may run while the runner holds others.
constexpr std::chrono::steady_clock::duration longestHeldWait = std::chrono::microseconds(50);
constexpr int longestTurn = 8;

// A stream a runner owns, and how much work the runner had run when the stream last ran an operation
// (or was claimed).
struct HeldStream {
    StreamPointer stream;
    std::chrono::steady_clock::duration since;
};

// Whether the runner that holds the stream of `item`, ready to run, runs it while it holds other
// streams (Note [Runners follow the work]).
bool runsAmongHeld(const StreamState::Queued &item) {
    return item.operation.brief && runnersFollowWork().load(std::memory_order_relaxed);
}

// Settles the held streams in order, giving up the idle ones and parking the blocked ones, until it
// finds one whose next operation runs among the others; returns its index, or held.size() when every
// stream left has a ready next operation that may be long (or none is left). The last stream left,
// idle, is kept while it polls for a submission; null when a submitter took it over meanwhile.
size_t settleHeldStreams(std::vector<HeldStream> &held, bool &takenOver) {
    for (size_t i = 0; i < held.size();) {
        StreamState &stream = *held[i].stream;
        StreamState::Queued *next = nextOperation(stream);
        bool keep = true;
        if (next == nullptr) {
            // A submission meanwhile finds the stream owned and costs no hand-off, unless its submitter
            // takes the stream over to run it (Note [Work run by its submitter]).
            if (held.size() == 1) {
                uint64_t poll = nextPollToken().fetch_add(1, std::memory_order_relaxed);
                stream.ownerPoll.store(poll);
                const bool work = pollForMoreWork(stream, poll);
                if (!stream.ownerPoll.compare_exchange_strong(poll, 0)) {
                    takenOver = true;
                    return held.size();
                }
                if (work) continue;
            }
            keep = releaseStream(stream, nullptr);
        } else if (const StreamPoint *blocker = firstUnreached(*next)) {
            keep = parkStream(held[i].stream, *blocker);
        } else if (runsAmongHeld(*next)) {
            return i;
        } else {
            ++i;
            continue;
        }
        // A stream taken back is looked at again.
        if (!keep) held.erase(held.begin() + std::ptrdiff_t(i));
    }
    return held.size();
}

}  // namespace

void drainOwnedStream(StreamPointer first) {
    RunningStreamWork running;
    // The run time of the operations run so far: the measure of how long a held stream waited, which
    // a thread switch between two operations does not lengthen.
    std::chrono::steady_clock::duration workRun{};
    // The streams the runner owns, the one it ran last first (Note [Runners follow the work]).
    std::vector<HeldStream> held{{std::move(first), workRun}};
    std::vector<StreamPointer> released;
    int turn = 0;  // operations the front stream ran in a row
    for (;;) {
        // A turn over, the front stream goes last, so that every held stream's brief work runs.
        if (turn >= longestTurn && held.size() > 1) {
            std::rotate(held.begin(), held.begin() + 1, held.end());
            turn = 0;
        }
        bool takenOver = false;
        size_t runHere = settleHeldStreams(held, takenOver);
        if (takenOver || held.empty()) return;
        if (runHere == held.size()) {
            // Work that may be long runs with no other stream held: the others go to other runners.
            for (size_t i = 1; i < held.size(); ++i) dispatchStream(std::move(held[i].stream));
            held.resize(1);
            runHere = 0;
        } else {
            // A stream ready with work that may be long (those before the one that runs) that has waited
            // long enough goes to another runner.
            size_t kept = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                if (i < runHere && workRun - held[i].since > longestHeldWait) {
                    dispatchStream(std::move(held[i].stream));
                    continue;
                }
                if (i == runHere) runHere = kept;
                held[kept++] = std::move(held[i]);
            }
            held.resize(kept);
        }
        // The stream that runs goes first, so that a stream's operations run back to back.
        turn = runHere == 0 ? turn + 1 : 1;
        std::rotate(held.begin(), held.begin() + std::ptrdiff_t(runHere), held.begin() + std::ptrdiff_t(runHere) + 1);
        StreamState &stream = *held.front().stream;
        setCurrentDevice(stream.device);
        StreamState::Queued item = takeNextOperation(stream);
        const auto started = std::chrono::steady_clock::now();
        runOperation(stream, std::move(item));
        workRun += std::chrono::steady_clock::now() - started;
        held.front().since = workRun;
        claimDependents(stream, released);
        for (StreamPointer &other : released) {
            countStreamInherited();
            held.push_back({std::move(other), workRun});
        }
        released.clear();
    }
}

cudaError_t resolveStream(cudaStream_t handle, StreamPointer &stream) {
    if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
        int device = currentDevice();
        if (!isValidDevice(device)) return cudaErrorNoDevice;
        if (handle == cudaStreamPerThread) {
            StreamPointer &slot = threadStreams().streams[device];
            if (!slot) {
                slot = newState(device, 0, 0, StreamRole::PerThread);
                slot->handle = cudaStreamPerThread;
            }
            stream = slot;
        } else {
            stream = legacyStream(device);
        }
        return cudaSuccess;
    }
    StreamRegistry &r = registry();
    RecentHandles<cudaStream_t, StreamState> *recent = RecentHandles<cudaStream_t, StreamState>::ofThisThread();
    const uint64_t removals = r.removals.load(std::memory_order_acquire);
    if (recent != nullptr) {
        if (StreamPointer known = recent->find(handle, removals)) {
            stream = std::move(known);
            return cudaSuccess;
        }
    }
    std::shared_lock lock(r.mutex);
    auto it = r.created.find(handle);
    if (it == r.created.end()) return cudaErrorInvalidResourceHandle;
    stream = it->second;
    if (recent != nullptr) recent->remember(handle, removals, stream);
    return cudaSuccess;
}

cudaError_t enqueue(const StreamPointer &stream, cudaStream_t handle, StreamOperation operation, StreamPoint *point,
                    StreamPoint after) {
    if (cudaError_t sticky = stickyError(stream->device); sticky != cudaSuccess) return sticky;
    // No operation that may touch memory finds a freed block open or a block allocated before it
    // closed (Notes [Freed blocks closed before device work] and [Slab slots opened before device work]);
    // recording an event or waiting for one touches none.
    if (operation.kind != OperationKind::EventRecord && operation.kind != OperationKind::EventWait &&
        !operation.leavesMemoryAsIs)
        prepareDeviceMemoryForWork();

    StreamState::Queued item{std::move(operation), {}};
    if (operationTimelineRecording()) item.submittedAt = timelineNow();
    if (!after.reached()) item.waits.push_back(std::move(after));
    if (stream->role == StreamRole::Legacy) {
        for (StreamPointer &other : streamsOfDevice(stream->device)) {
            if (other == stream || !other->blocking()) continue;
            if (std::shared_ptr<StreamCaptureSink> otherSink = captureSinkOf(other))
                return otherSink->implicitSynchronization(other->handle);
            StreamPoint tail = other->tail(other);
            if (!tail.reached()) item.waits.push_back(std::move(tail));
        }
    } else if (stream->blocking()) {
        if (StreamPointer legacy = existingLegacyStream(stream->device)) {
            StreamPoint tail = legacy->tail(legacy);
            if (!tail.reached()) item.waits.push_back(std::move(tail));
        }
    }

    std::unique_lock lock = lockStream(*stream);
    if (stream->destroyed) return cudaErrorInvalidResourceHandle;
    if (stream->captureSink) {
        std::shared_ptr<StreamCaptureSink> sink = stream->captureSink;
        lock.unlock();
        if (point != nullptr) *point = StreamPoint{};
        return sink->append(handle, std::move(item.operation));
    }
    // Checked before the operation is queued, so that a failure to start a runner leaves nothing behind.
    if (!stream->owned.load() && !reserveStreamRunner()) return cudaErrorOperatingSystem;
    // Whether the operation, queued first, would be ready and run here (Note [Work run by its submitter]).
    const bool runnableHere = stream->queue.empty() && item.waits.empty() && runsOnSubmitter(item);
    stream->queue.push_back(std::move(item));
    uint64_t sequence = stream->submitted.fetch_add(1) + 1;
    if (point != nullptr) *point = StreamPoint{stream, sequence};
    lock.unlock();
    // Note [Stream ownership]: the submission after `submitted` grew, then the attempt to own; a
    // runner that only polls the drained stream gives it up to a submitter that would run its work.
    if (!stream->owned.exchange(true) ||
        (runnableHere && stream->ownerPoll.load() != 0 && stream->ownerPoll.exchange(0) != 0))
        startOwnedStream(stream);
    return cudaSuccess;
}

std::shared_ptr<StreamCaptureSink> captureSinkOf(const StreamPointer &stream) {
    if (!stream->capturing.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(stream->mutex);
    return stream->captureSink;
}

StreamPointer createStream(int device, unsigned flags, int priority) {
    StreamPointer stream = newState(device, flags, priority, StreamRole::Created);
    stream->handle = handleForId(stream->id);
    StreamRegistry &r = registry();
    std::unique_lock lock(r.mutex);
    r.created.emplace(stream->handle, stream);
    return stream;
}

void destroyStream(const StreamPointer &stream) {
    if (stream->role == StreamRole::Created) {
        StreamRegistry &r = registry();
        std::unique_lock lock(r.mutex);
        r.created.erase(stream->handle);
        r.removals.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(stream->mutex);
    stream->destroyed = true;
    stream->captureSink.reset();
    stream->capturing.store(false, std::memory_order_release);
}

namespace {

/// Whether a thread that waits for `stream` sleeps at once rather than polling first.
bool waitsBlocking(const StreamPointer &stream) {
    bool blockingSync = deviceUsesBlockingSync(stream->device);
    std::lock_guard lock(stream->mutex);
    if (stream->synchronizationPolicy == cudaSyncPolicyBlockingSync) blockingSync = true;
    if (stream->synchronizationPolicy == cudaSyncPolicySpin || stream->synchronizationPolicy == cudaSyncPolicyYield)
        blockingSync = false;
    return blockingSync;
}

}  // namespace

cudaError_t synchronizeStream(const StreamPointer &stream) {
    stream->tail(stream).wait(!waitsBlocking(stream));
    if (cudaError_t sticky = stickyError(stream->device); sticky != cudaSuccess) return sticky;
    std::lock_guard lock(stream->mutex);
    cudaError_t error = stream->pendingError;
    stream->pendingError = cudaSuccess;
    return error;
}

cudaError_t synchronizeDevice(int device) {
    cudaError_t first = cudaSuccess;
    for (StreamPointer &stream : streamsOfDevice(device)) {
        cudaError_t error = synchronizeStream(stream);
        if (first == cudaSuccess) first = error;
    }
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    return first;
}

void waitForDeviceWork(int device) {
    // Every cudaFree comes here, and a matrix product's tuning frees some 20,000 blocks while the
    // device is idle: an idle stream is passed over on its counters, with no point made for it. The
    // streams are let go outside the lock, as the last holder of one may free memory.
    std::vector<StreamPointer> streams;
    {
        DeviceStreams &listed = registry().devices[device];
        std::lock_guard lock(listed.mutex);
        streams.reserve(listed.all.size());
        for (const auto &weak : listed.all)
            if (StreamPointer stream = weak.lock()) streams.push_back(std::move(stream));
    }
    for (StreamPointer &stream : streams) {
        const uint64_t submitted = stream->submitted.load();
        if (stream->completed.load(std::memory_order_acquire) >= submitted) continue;
        const StreamPoint tail{stream, submitted};
        if (!tail.reached()) tail.wait(!waitsBlocking(stream));
    }
}

void destroyDeviceStreams(int device) {
    std::vector<StreamPointer> doomed;
    {
        StreamRegistry &r = registry();
        std::shared_lock lock(r.mutex);
        for (auto &[handle, stream] : r.created)
            if (stream->device == device) doomed.push_back(stream);
    }
    for (StreamPointer &stream : doomed) destroyStream(stream);
}

StreamCaptureSink::~StreamCaptureSink() = default;

cudaError_t StreamCaptureSink::illegalOperation(cudaStream_t, const char *) { return cudaErrorStreamCaptureUnsupported; }

cudaError_t StreamCaptureSink::implicitSynchronization(cudaStream_t) { return cudaErrorStreamCaptureImplicit; }

cudaError_t setStreamCaptureSink(cudaStream_t handle, std::shared_ptr<StreamCaptureSink> sink) {
    StreamPointer stream;
    if (cudaError_t error = resolveStream(handle, stream); error != cudaSuccess) return error;
    std::lock_guard lock(stream->mutex);
    if (stream->destroyed) return cudaErrorInvalidResourceHandle;
    stream->capturing.store(sink != nullptr, std::memory_order_release);
    stream->captureSink = std::move(sink);
    return cudaSuccess;
}

std::shared_ptr<StreamCaptureSink> streamCaptureSink(cudaStream_t handle) {
    StreamPointer stream;
    if (resolveStream(handle, stream) != cudaSuccess) return nullptr;
    return captureSinkOf(stream);
}

cudaError_t submitToStream(cudaStream_t handle, StreamOperation operation) {
    StreamPointer stream;
    if (cudaError_t error = resolveStream(handle, stream); error != cudaSuccess) return error;
    return enqueue(stream, handle, std::move(operation));
}

bool setSubmittersRunBriefWork(bool enabled) { return submittersRunBriefWork().exchange(enabled); }

bool setRunnersFollowWork(bool enabled) { return runnersFollowWork().exchange(enabled); }

int deviceOfStream(cudaStream_t handle) {
    StreamPointer stream;
    if (resolveStream(handle, stream) != cudaSuccess) return -1;
    return stream->device;
}

}  // namespace VexaEmulation
