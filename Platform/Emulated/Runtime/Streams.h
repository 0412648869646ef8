// The emulated runtime's streams: ordered queues of StreamOperations, drained by the threads of one
// runner pool (Runtime/StreamRunners.h).
//
// Note [Emulation lifetime]
// The runtime's global state (device tables, allocators, stream and event registries, the runner
// and callback threads) is created on first use and never destroyed. The library and its users call
// CUDA from their own static destructors (streams and events of static pools, memory of static
// tensors); a runtime that tore itself down first would crash them. Runner threads are detached for
// the same reason: they simply stop with the process.
//
// Note [Legacy default stream]
// The null stream (and cudaStreamLegacy) is one stream per device that synchronises with every
// blocking stream of the device (created without cudaStreamNonBlocking, per-thread default streams
// included): an operation on it waits for all work submitted before it to the device's blocking
// streams, and an operation on a blocking stream waits for all work submitted before it to the null
// stream. Each queued operation carries these waits as (stream, sequence number) pairs taken at
// submission, so no wait ever refers to later work and no cycle can form. A stream wait for an
// event is carried the same way: the point of the event's record joins the operation's waits.
//
// Note [Stream ownership]
// Streams have no threads of their own: a stream is drained by whichever thread owns it (`owned`),
// never by two at once. A training step touches some twenty streams, and with a worker thread per
// stream each wait for another stream's event was a worker sleeping until the other's worker woke
// it, a thread switch per cross-stream wait. Now:
// - Whoever sets `owned` from false to true owns the stream: a submitter whose operation found the
//   stream unowned, a runner finishing the operation another stream's next operation waited for.
// - The owner runs the stream's operations in order while the next one's waits are all reached.
//   When a wait is not reached it parks the stream: it lists (stream, sequence) among the awaited
//   stream's `dependents` and gives the stream up. It never sleeps inside a wait.
// - A runner that finishes an operation claims every parked stream whose point that operation
//   reached and holds it beside its own (Note [Runners follow the work]).
// - A submitter that owns an unowned stream hands it to a runner only when the stream's next
//   operation is ready; otherwise it parks the stream, which costs no thread at all.
// - A runner whose stream ran dry, with no stream to take over, keeps it while it polls briefly for
//   a submission (Note [Worker spinning]): a submission meanwhile finds the stream owned.
// No work is left unowned while it could run. Giving a stream up is `owned = false`, then one more
// look: at the parked-on point, or at `submitted` beside `completed` for an idle stream; when it
// shows the reason to stop has gone, the thread takes ownership back if nobody else did. All of
// `owned`, `submitted`, `completed` and `hasDependents` are sequentially consistent:
// - A submission increments `submitted`, then tries to take `owned`. If its attempt finds the owner
//   still there, the owner's `owned = false` comes after it, so the owner's look that follows sees
//   the submission.
// - A parker lists itself (setting `hasDependents` under the awaited stream's dependentsMutex),
//   then sets `owned = false`, then looks at the point. A finisher advances `completed`, then reads
//   `hasDependents`, then (under the mutex) takes the listed entries its advance reached, then
//   tries to take `owned`. If the finisher missed the entry (read `hasDependents` false, or took the
//   mutex first), or found the stream still owned, its advance comes before the parker's look,
//   which then sees the point reached.
// An entry leaves a list only once its point is reached, so a stream parked again on the point it
// is listed for does not list itself twice.
//
// Note [Runners follow the work]
// A training step of a small network runs some 125 operations on 20 streams joined by 40 waits for
// other streams' events, most of them event records and waits and kernels of a few microseconds.
// Handing each stream an operation released to another runner cost a wake-up per wait: the waker
// spent 7 to 20 microseconds in the futex call before its own next operation (the "hand-off"
// between two operations of one stream on one thread), the woken runner started 25 to 80
// microseconds later, and the step's path crossed threads eight times. So a runner holds every
// stream it owns (its first and those its operations released) and runs them by one rule, before
// each operation:
// - It settles the held streams in order: an idle one is given up (the last one polls first, Note
//   [Worker spinning]), a blocked one is parked (Note [Stream ownership]).
// - The first stream whose ready next operation is brief (StreamOperation::brief, the rule of Note
//   [Work run by its submitter]) runs that operation here, and moves to the front, so that a
//   stream's operations run back to back; after eight in a row, while the runner holds others, it
//   goes last, so that every held stream's brief work runs, whatever the others submit.
// - A held stream whose ready next operation is not brief waits for the brief work of the others
//   through 50 microseconds of their run time (a wake-up costs some 10 to 80 on this machine), then
//   goes to another runner. The run time is counted, not the clock: on a loaded machine a thread
//   switch between two operations would otherwise send every held stream away, each a wake-up.
// - When no held stream has a brief operation ready, every held stream but the first goes to
//   another runner, and the first runs its operation.
// Why it is sound:
// - Ownership moves as before: a claimed stream is owned by the claimer, a held stream is given up
//   only through the release or park with its one more look, and a stream handed on goes whole to
//   one runner. A stream runs its operations in order, each only once its waits are reached (checked
//   right before it runs), so the order across streams is the waits' order, the legacy stream's
//   implicit waits included.
// - An operation that may block or run long (a host function, which may take locks and waits for
//   the callback thread; a graph launch; a library call of unknown size; a kernel not seen before,
//   or one with a pointer into page-locked host memory, where the host may set a flag it spins on)
//   is not brief, so it runs only on a runner that holds no other stream: nothing that would let it
//   finish can be stuck behind it on the same thread. The runner holds no lock while it runs work.
// - Errors are the operations' as before: a sticky fault makes every later operation of the device
//   skip its work (runOperation), whichever thread runs it, and is reported by later calls.
// - Streams under capture never reach a runner (enqueue appends to the graph).
// What the rule cannot see is what the submitter's cannot (Note [Work run by its submitter]): a
// kernel of a brief shape that spins on a flag only another held stream's later operation sets.
// VEXA_EMULATION_RUNNERS_FOLLOW_WORK=0 turns the rule off: a runner then runs only its first stream
// and one stream released while that one is idle or parked, and hands the others to other runners.
//
// Note [Work run by its submitter]
// A stream call may return after its work has run: stream order only says that an operation runs
// after the earlier ones, and the caller learns of its completion through events and
// synchronisation either way. So a submitter that owns the stream (it found it unowned) and whose
// operation is ready (every wait reached, which means every earlier operation of the stream ran)
// runs that operation itself when the operation is brief, instead of handing the stream to a runner
// and waiting later for the runner's wake-up and then for its own: a batch of one through a small
// layer crossed threads four times, host to upload to compute to download to host. What is left
// after it (later submissions of other threads, streams its operation released) goes to runners as
// before, so the submitter runs at most its own operation per call. `runsOnSubmitter` is the rule:
// - The operation says it is brief (StreamOperation::brief): a kernel whose shape ran under 30
//   microseconds last time, without fibers (a thread running blocks on fibers keeps a stack for each
//   of their threads), with no pointer argument into page-locked host memory (the host may set a
//   flag there after the launch and the kernel spin on it); a copy or set of at most 256 KiB; an
//   event record; an event wait; a library call whose library gave its problem's size and whose
//   size ran under 30 microseconds last time (a small product). Never a host function (it may take
//   a lock the submitter holds, and runs on the callback thread anyway), never a graph launch or
//   another library call, whose work is unbounded, never a kernel or product seen for the first
//   time or submitted from device code.
// - The submitter is not a runner nor inside a submitter's run, so a runner's library call that
//   submits to another stream hands it on as before, and an operation never runs inside another.
// - A runner polling a stream it drained (Note [Worker spinning]) still owns it. A submitter whose
//   operation would run here, first in the queue with no waits, takes the stream over by clearing
//   the runner's `ownerPoll`; the runner clears it too when its poll ends, and whichever of the two
//   cleared it owns the stream (the other leaves it alone). The runner clears only its own poll's
//   token, never reused, so a runner slow to notice does not clear a later poller's. Without this
//   the host's work went to the runner that had run the last batch, still polling.
// - A capture appends the operation to its graph before any of this (enqueue), and the legacy
//   stream's implicit waits are waits like any other: its operation runs here only once they are
//   reached.
// - Errors stay where they were: a sticky fault poisons the device before the call returns, and the
//   launch itself still returns cudaSuccess (the fault is the work's, reported by later calls), as
//   the fault of work a runner ran would be.
// What the rule cannot see: a kernel of a brief shape that waits for a flag reached other than
// through a pointer argument (a structure holding the pointer, a value the host writes to device
// memory from another stream later) would wait for ever in its launch call. It relies on the device
// running it beside the host's later calls, which CUDA does not promise either;
// VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK=0 turns the rule off (every operation goes to a runner).
#pragma once

#include "Runtime/ProgressCounter.h"
#include "Runtime/StreamCapture.h"
#include "Runtime/StreamOperation.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VexaEmulation {

struct StreamState;
using StreamPointer = std::shared_ptr<StreamState>;

enum class StreamRole { Created, Legacy, PerThread };

/// A point in a stream's order: done once the stream has completed `sequence` operations.
struct StreamPoint {
    StreamPointer stream;
    uint64_t sequence = 0;
    bool reached() const;
    /// Blocks until reached; `spinFirst` polls briefly before sleeping (Note [Worker spinning]).
    void wait(bool spinFirst = true) const;
};

/// A stream parked until another stream completes `sequence` operations (Note [Stream ownership]).
struct ParkedStream {
    StreamPointer stream;
    uint64_t sequence = 0;
};

/// The points a queued operation waits for. Nearly every operation waits for one at most (an event
/// wait, a blocking stream's wait for the legacy stream), which is held without a heap allocation.
class StreamWaits {
public:
    /// Adds `point`, which names a stream.
    void push_back(StreamPoint point) {
        if (!first_.stream)
            first_ = std::move(point);
        else
            more_.push_back(std::move(point));
    }
    bool empty() const { return !first_.stream; }
    size_t size() const { return empty() ? 0 : 1 + more_.size(); }
    const StreamPoint &operator[](size_t i) const { return i == 0 ? first_ : more_[i - 1]; }

    class const_iterator {
    public:
        const_iterator(const StreamWaits &waits, size_t index) : waits_(&waits), index_(index) {}
        const StreamPoint &operator*() const { return (*waits_)[index_]; }
        const_iterator &operator++() {
            ++index_;
            return *this;
        }
        bool operator!=(const const_iterator &other) const { return index_ != other.index_; }

    private:
        const StreamWaits *waits_;
        size_t index_;
    };
    const_iterator begin() const { return {*this, 0}; }
    const_iterator end() const { return {*this, size()}; }

private:
    StreamPoint first_;
    std::vector<StreamPoint> more_;
};

struct StreamState {
    struct Queued {
        StreamOperation operation;
        StreamWaits waits;
        /// When it was submitted, while the operation timeline records; 0 otherwise.
        uint64_t submittedAt = 0;
    };

    uint64_t id = 0;
    int device = 0;
    unsigned flags = 0;
    int priority = 0;
    StreamRole role = StreamRole::Created;
    /// The handle users pass (null for the legacy stream, cudaStreamPerThread for per-thread ones).
    cudaStream_t handle = nullptr;

    // Written by submitting threads and by the stream's owner respectively; kept on cache lines of
    // their own so that the two sides do not slow each other down.
    alignas(64) std::atomic<uint64_t> submitted{0};
    /// Operations run to the end; host threads sleep on it until it reaches their point (Note [Waking
    /// only those who sleep]).
    alignas(64) ProgressCounter completed;

    /// Whether a thread drains the stream (Note [Stream ownership]).
    alignas(64) std::atomic<bool> owned{false};
    /// The token of the poll an owning runner makes on the drained stream, 0 when none: a submitter
    /// that clears it owns the stream from then on (Note [Work run by its submitter]).
    std::atomic<uint64_t> ownerPoll{0};
    /// Operations the owner took from `queue`, the next one at `takenNext`; only the owner touches
    /// them. The owner swaps the drained `taken` with `queue`, so the two buffers pass back and forth
    /// and, once grown, a stream queues operations without allocating.
    std::vector<Queued> taken;
    size_t takenNext = 0;
    /// The point the stream is listed as parked on (Note [Stream ownership]); owner only.
    const StreamState *parkedOn = nullptr;
    uint64_t parkedAt = 0;

    /// Streams parked until this one reaches their sequence; `hasDependents` tells whether there are
    /// any without the mutex.
    alignas(64) std::atomic<bool> hasDependents{false};
    std::mutex dependentsMutex;
    std::vector<ParkedStream> dependents;

    alignas(64) std::mutex mutex;  // guards everything below
    std::vector<Queued> queue;
    bool destroyed = false;
    /// First non-sticky error raised by the stream's work since the last synchronisation.
    cudaError_t pendingError = cudaSuccess;
    std::shared_ptr<StreamCaptureSink> captureSink;
    /// Whether captureSink is set, readable without the mutex.
    std::atomic<bool> capturing{false};
    cudaAccessPolicyWindow accessPolicyWindow{};
    cudaSynchronizationPolicy synchronizationPolicy = cudaSyncPolicyAuto;
    cudaLaunchMemSyncDomainMap memSyncDomainMap{0, 1};
    cudaLaunchMemSyncDomain memSyncDomain = cudaLaunchMemSyncDomainDefault;

    bool blocking() const { return role != StreamRole::Legacy && (flags & cudaStreamNonBlocking) == 0; }
    /// The point after everything submitted so far.
    StreamPoint tail(const StreamPointer &self) const { return {self, submitted.load()}; }
};

/// Resolves a user's handle: null and cudaStreamLegacy give the current device's legacy stream,
/// cudaStreamPerThread the calling thread's per-thread stream; cudaErrorInvalidResourceHandle for an
/// unknown or destroyed stream.
cudaError_t resolveStream(cudaStream_t handle, StreamPointer &stream);

/// Submits `operation` to `stream` (or its capture sink); on success `point` (when given) is the point
/// right after the operation, with a null stream when the operation went to a capture sink. The
/// operation runs only once `after` (when it names a stream) is reached.
cudaError_t enqueue(const StreamPointer &stream, cudaStream_t handle, StreamOperation operation,
                    StreamPoint *point = nullptr, StreamPoint after = {});

/// Runs the operations of `stream`, which the calling runner owns, and of the streams their work
/// released, until it holds none (Note [Runners follow the work]).
void drainOwnedStream(StreamPointer stream);

/// The capture sink of a resolved stream, or null.
std::shared_ptr<StreamCaptureSink> captureSinkOf(const StreamPointer &stream);

/// Creates a stream of `device`.
StreamPointer createStream(int device, unsigned flags, int priority);
/// Unregisters `stream`; its pending work still runs.
void destroyStream(const StreamPointer &stream);

/// Waits for everything submitted so far to `stream`, then returns and clears its pending error (the
/// device's sticky error first).
cudaError_t synchronizeStream(const StreamPointer &stream);
/// Waits for everything submitted so far to every stream of `device`; returns the first pending error.
cudaError_t synchronizeDevice(int device);
/// Waits for every stream of `device` to finish its queued work, as synchronizeDevice, but leaves each
/// stream's error for its own synchronization to report (what cudaFree waits for).
void waitForDeviceWork(int device);
/// Destroys every created stream of `device` (cudaDeviceReset), after their work has finished.
void destroyDeviceStreams(int device);

}  // namespace VexaEmulation
