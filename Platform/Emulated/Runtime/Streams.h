// The emulated runtime's streams: ordered queues of StreamOperations, each drained by a worker
// thread of its own, started when the stream first gets work.
//
// Note [Emulation lifetime]
// The runtime's global state (device tables, allocators, stream and event registries, the callback
// thread) is created on first use and never destroyed. The library and its users call CUDA from
// their own static destructors (streams and events of static pools, memory of static tensors); a
// runtime that tore itself down first would crash them. Worker threads are detached for the same
// reason: they simply stop with the process.
//
// Note [Legacy default stream]
// The null stream (and cudaStreamLegacy) is one stream per device that synchronises with every
// blocking stream of the device (created without cudaStreamNonBlocking, per-thread default streams
// included): an operation on it waits for all work submitted before it to the device's blocking
// streams, and an operation on a blocking stream waits for all work submitted before it to the null
// stream. Each queued operation carries these waits as (stream, sequence number) pairs taken at
// submission, so no wait ever refers to later work and no cycle can form.
#pragma once

#include "Runtime/ProgressCounter.h"
#include "Runtime/StreamCapture.h"
#include "Runtime/StreamOperation.h"

#include <cuda_runtime.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

struct StreamState {
    struct Queued {
        StreamOperation operation;
        std::vector<StreamPoint> waits;
    };

    uint64_t id = 0;
    int device = 0;
    unsigned flags = 0;
    int priority = 0;
    StreamRole role = StreamRole::Created;
    /// The handle users pass (null for the legacy stream, cudaStreamPerThread for per-thread ones).
    cudaStream_t handle = nullptr;

    // Written by submitting threads and by the worker respectively; kept on cache lines of their own so
    // that the two sides do not slow each other down.
    alignas(64) std::atomic<uint64_t> submitted{0};
    /// Operations run to the end; host threads and other streams' workers sleep on it until it reaches
    /// their point (Note [Waking only those who sleep]).
    alignas(64) ProgressCounter completed;

    alignas(64) std::mutex mutex;  // guards everything below
    std::condition_variable workAvailable;
    std::deque<Queued> queue;
    bool workerStarted = false;
    /// True while the worker sleeps on workAvailable; submissions wake it only then.
    bool workerSleeping = false;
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
/// right after the operation, with a null stream when the operation went to a capture sink.
cudaError_t enqueue(const StreamPointer &stream, cudaStream_t handle, StreamOperation operation,
                    StreamPoint *point = nullptr);

/// The capture sink of a resolved stream, or null.
std::shared_ptr<StreamCaptureSink> captureSinkOf(const StreamPointer &stream);

/// Creates a stream of `device`.
StreamPointer createStream(int device, unsigned flags, int priority);
/// Unregisters `stream`; its pending work still runs, then its worker ends.
void destroyStream(const StreamPointer &stream);

/// Waits for everything submitted so far to `stream`, then returns and clears its pending error (the
/// device's sticky error first).
cudaError_t synchronizeStream(const StreamPointer &stream);
/// Waits for everything submitted so far to every stream of `device`; returns the first pending error.
cudaError_t synchronizeDevice(int device);
/// Destroys every created stream of `device` (cudaDeviceReset), after their work has finished.
void destroyDeviceStreams(int device);

}  // namespace VexaEmulation
