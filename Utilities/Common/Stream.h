// The library's handle to one CUDA stream on one GPU, with the library handles bound to it.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/PersistingL2.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

typedef struct cudnnContext *cudnnHandle_t;
typedef struct cublasContext *cublasHandle_t;
typedef struct cublasLtContext *cublasLtHandle_t;

namespace VexaImplementation {

/// A shared handle: copies denote one CUDA stream (created non-blocking, default priority). Every
/// asynchronous operation of the library is issued on a Stream; the stream also owns one cuDNN
/// handle per calling thread, one cuBLAS and one cuBLASLt handle, all bound to it. A
/// default-constructed handle is uninitialized; using it is a failed check. Members switch to the
/// stream's GPU as needed and restore the caller's active device, also on failure.
class Stream {
   public:
    Stream() = default;
    /// Creates a stream on `gpuNum`.
    explicit Stream(int32_t gpuNum);
    /// Creates a stream on the placement's GPU; GPU 0 for a host placement.
    explicit Stream(TensorPlacement placement);
    virtual ~Stream() = default;
    Stream(const Stream &) = default;
    Stream(Stream &&) noexcept = default;
    Stream &operator=(const Stream &) = default;
    Stream &operator=(Stream &&) noexcept = default;

    /// Replaces this handle's stream by a new one on `gpuNum`; the old one is released when its last
    /// holder lets go.
    void construct(int32_t gpuNum);

    bool isInitialized() const { return state != nullptr; }
    /// Process-wide identity, never 0 for a created stream; 0 when uninitialized.
    uint64_t getId() const;
    int32_t getGpuNum() const;
    cudaStream_t getStream() const;
    operator cudaStream_t() const;
    virtual const char *getObjectName() const { return "Stream"; }
    /// Marks the stream as living until process exit: its CUDA resources are never released.
    void informIsStatic();

    /// The calling thread's cuDNN handle for this stream, created on first request.
    cudnnHandle_t getCudnnHandle();
    /// The stream's cuBLAS handle, created on first request.
    cublasHandle_t getCublasHandle();
    /// The stream's cuBLASLt handle, created with the stream.
    cublasLtHandle_t getCublasLtHandle();
    cublasLtHandle_t getCublasLtHandleUnchecked();

    /// A new event on this stream's GPU with these flags, recorded on this stream. Asynchronous.
    Event putEvent(bool enableTiming = false, bool expectingHostToWaitOnThisOne = false);
    /// Records `event` on this stream, first creating it on this GPU when uninitialized; an
    /// initialized event must belong to this GPU and have these flags. Asynchronous.
    void putEvent(Event &event, bool enableTiming, bool expectingHostToWaitOnThisOne);
    /// Later work on this stream waits for the event's last record. The host does not block.
    void waitEvent(const Event &event);
    /// Later work on this stream waits for everything enqueued so far on `producer`, by recording
    /// `event` there (the caller keeps it for reuse). Nothing happens when `producer` is this stream.
    void waitFor(Stream producer, Event &event);
    /// Blocks until everything enqueued so far has run, then rethrows a recorded host-function
    /// failure.
    void synchronize();
    /// Blocks until all work on `gpuNum` has finished.
    static void deviceSynchronize(int32_t gpuNum);

    /// Enqueues `function(args)` in stream order. It runs once, on the CUDA callback thread (so it must
    /// not call CUDA), after earlier work and before later work, and receives the block's address.
    /// On return the cleanup queue owns `args` (the caller's pointer is empty) and destroys it on one
    /// of its workers after the function has run. The first exception the function throws is rethrown
    /// by the next synchronize() or rethrowHostFunctionFailure(). Blocks while the cleanup queue is
    /// full. When the call throws, `args` stays with the caller and nothing is enqueued.
    template <typename Args>
    void enqueueHostFunction(void (*function)(void *), std::unique_ptr<Args> &args) {
        static_assert(std::is_base_of_v<HostFunctionArgsBase, Args>, "argument blocks derive from HostFunctionArgsBase");
        std::unique_ptr<HostFunctionArgsBase> block(args.release());
        try {
            enqueueHostFunctionBlock(function, block);
        } catch (...) {
            args.reset(static_cast<Args *>(block.release()));
            throw;
        }
    }
    template <typename Args>
    void enqueueHostFunction(void (*function)(void *), std::unique_ptr<Args> &&args) {
        enqueueHostFunction(function, args);
    }
    /// Rethrows (once) and clears the recorded host-function failure, if any.
    void rethrowHostFunctionFailure();

    /// Gives this stream a persisting-L2 access-policy window (see PersistingL2.h). The stream
    /// remembers the last window CUDA accepted: repeating it exactly (all five values) makes no CUDA
    /// call. The tags identify the data source and its version; they never reach CUDA. Never throws.
    PersistingL2Result trySetPersistingL2AccessPolicyWindow(const void *base, size_t bytes, float hitRatio,
                                                            uint64_t sourceTag, uint64_t versionTag) const;
    /// Removes this stream's window; no CUDA call when none is recorded. Never throws.
    PersistingL2Result tryClearPersistingL2AccessPolicyWindow() const;

    /// The next stream of `gpuNum`'s upload pool: the first calls create streams up to the maximum,
    /// later calls rotate through them. Pool streams are static.
    static Stream getNextUploadStream(uint32_t gpuNum);
    static Stream getNextDownloadStream(uint32_t gpuNum);
    static void setMaxNumUploadStreams(uint32_t n);
    static void setMaxNumDownloadStreams(uint32_t n);

    bool operator==(const Stream &other) const { return state == other.state; }

    struct State;

   private:
    static void hostFunctionTrampoline(void *userData);
    void enqueueHostFunctionBlock(void (*function)(void *), std::unique_ptr<HostFunctionArgsBase> &args);
    bool uninitialized() const { return state == nullptr; }
    State &checkedState() const;

    std::shared_ptr<State> state;
};

namespace detail {

/// Makes `consumer` wait once for each distinct producer stream from index `firstLogicalProducer`
/// on, skipping the consumer itself, with the event of the same index.
void waitForDistinctProducerStreams(Stream &consumer, const std::vector<Stream> &producerStreams,
                                    std::vector<Event> &reusableEvents, uint64_t firstLogicalProducer);

/// When any target stream differs from `producer`, records `completionEvent` on `producer` once and
/// makes each distinct other target wait for it once; nothing when all targets are the producer.
void recordCompletionAndWaitOnDistinctTargetStreams(Stream &producer, std::vector<Stream> &targets,
                                                    Event &completionEvent);

}  // namespace detail

}  // namespace VexaImplementation
