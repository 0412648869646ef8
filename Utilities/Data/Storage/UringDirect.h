// Exact positional file I/O through one io_uring ring, or a pread/pwrite thread pool when io_uring
// can't be used, with completions handed back in submission order.
#pragma once

#include <liburing.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/uio.h>

namespace VexaImplementation {

/// Failures and timings a test can force on the next engines built in this process, and what it can
/// count. Each injected errno is used once (for the next matching call) and then cleared.
struct UringDirectTestHooks {
    static inline std::atomic<int> failNextQueueInit{0};
    static inline std::atomic<int> failNextFileRegistration{0};
    static inline std::atomic<int> failNextBufferRegistration{0};
    /// The code the next `posix_fallocate` of `preallocateDumpFile` returns in place of its own.
    static inline std::atomic<int> failNextFallocate{0};
    /// Ask the kernel for only part of each transfer (half a plain read, one iovec of a readv), so
    /// that every request completes short and has to be continued.
    static inline std::atomic<bool> splitSubmissions{false};
    /// The pread workers hold completions until this many have finished, then hand them back in
    /// reverse order.
    static inline std::atomic<uint32_t> reverseFallbackCompletions{0};
    /// Bytes of every read queued by any engine of this process, in every backend: a test sees
    /// whether a reader goes through the engine.
    static inline std::atomic<uint64_t> queuedReadBytes{0};
    /// Whether the compatibility warning may print again (for the test that checks it prints once).
    static void resetCompatibilityWarning();
};

/// One engine per user and thread: it owns one open file (fixed file 0 of the ring) and optional
/// registered buffers. Every transfer moves exactly the requested bytes (short transfers are
/// continued internally); completions come back strictly in submission order. Not thread-safe: one
/// thread drives an engine at a time.
class UringDirect {
   public:
    enum class IoBackend : uint32_t { Auto = 0, UringDirect = 1, PreadDirect = 2, PreadBuffered = 3 };

    struct Completion {
        uint64_t userData = 0;
        int32_t responseCode = 0;
    };

    struct BufferDesc {
        void *ptr = nullptr;
        uint64_t lenBytes = 0;
    };

    /// One exact transfer, kept while in flight in the ring.
    struct ExactIoRequest {
        uint32_t op = 0;  // 0 read, 1 write
        bool fixedBuffer = false;
        bool vectored = false;
        uint32_t bufferIndex = 0;
        uint8_t *buffer = nullptr;
        iovec *iovecs = nullptr;
        uint32_t iovecEnd = 0;
        uint32_t iovecCursor = 0;
        uint32_t totalBytes = 0;
        uint32_t remainingBytes = 0;
        uint32_t submittedBytes = 0;
        uint64_t fileOffset = 0;
    };

    /// One job of the pread/pwrite worker threads.
    struct FallbackRequest {
        uint32_t op = 0;  // 0 read, 1 write
        uint64_t userData = 0;
        int32_t fd = -1;
        uint8_t *buffer = nullptr;
        uint32_t lenBytes = 0;
        iovec *iovecs = nullptr;
        uint32_t iovCount = 0;
        bool vectored = false;
        uint64_t fileOffset = 0;
    };

    /// Resolves Auto at once: a ring of `queueDepth` entries when io_uring works, else the O_DIRECT
    /// pread pool (with the compatibility warning). Requesting UringDirect makes a ring failure an error.
    UringDirect(uint32_t queueDepth, IoBackend requestedBackend);
    /// Stops the worker threads and releases the ring and the file; never throws.
    virtual ~UringDirect();
    UringDirect(const UringDirect &) = delete;
    UringDirect &operator=(const UringDirect &) = delete;

    /// The backend named by `variableName` (or, when that is unset or empty, VEXA_IO_BACKEND);
    /// Auto when neither is set. An unknown spelling throws.
    static IoBackend ioBackendFromEnv(const std::string &variableName);
    /// "auto", "uring_direct", "pread_direct", "pread_buffered"; "unknown" for any other value.
    static const char *backendName(IoBackend backend);

    IoBackend getActiveBackend() const { return activeBackend; }
    IoBackend getRequestedBackend() const { return requestedBackend; }

    /// Opens `path` for reading and registers it, closing the previous file first; `direct` asks for
    /// O_DIRECT (refused O_DIRECT degrades to buffered reads under Auto).
    void registerLoadFileImpl(const std::string &path, bool direct);
    /// Creates or truncates `path` for writing (O_DIRECT unless the backend is pread_buffered) and
    /// registers it, closing the previous file first.
    void registerDumpFile(const std::string &path);
    /// Allocates the first `lengthBytes` of the registered dump file (or, where the file system
    /// cannot allocate, sets its size), so the writes that follow never extend it.
    void preallocateDumpFile(uint64_t lengthBytes);
    /// fsync of the written file, in order after every earlier request; requires the drained state.
    void finishDumpedFile();
    /// Closes the registered file; requires the drained state.
    void closeRegisteredFile();

    /// Registers 4096-aligned areas (multiples of 4096 bytes) for the fixed-buffer operations. The
    /// caller keeps them alive and pinned while the engine uses them.
    void registerReusableBuffers(const std::vector<BufferDesc> &buffers);
    void registerReusableBuffers(const std::vector<void *> &ptrs, const std::vector<uint64_t> &lens);

    /// Queues a write of `lenBytes` from registered buffer `bufIndex` at `bufOffset` to `fileOffset`.
    /// Returns false when there is no room: the caller consumes a completion and retries.
    bool submitWriteFixed(uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset, uint64_t lenBytes);
    /// Queues a read of `lenBytes` at `fileOffset` into registered buffer `bufIndex` at `bufOffset`.
    bool submitReadFixed(uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset, uint64_t lenBytes);
    /// Queues a read into any memory.
    bool submitReadCached(uint64_t fileOffset, void *destination, uint64_t lenBytes);
    /// Queues a read of `totalBytes` into the areas of `iovecs`, which the engine advances in place
    /// and the caller keeps alive until the completion is delivered.
    bool submitReadvCached(uint64_t fileOffset, iovec *iovecs, uint32_t iovCount, uint64_t totalBytes);
    /// Hands queued ring entries to the kernel; nothing to do in the pread backends.
    void submit();
    /// The next completion in submission order, waiting as needed.
    Completion waitCompletionInOrder();
    /// `count` (at least 1) successive completions, each required to have moved bytes.
    std::vector<Completion> waitCompletionsInOrder(uint32_t count);

    /// Tears the ring down and continues with `backend`, warning once per process.
    void fallbackFromIoUring(const std::string &reason, IoBackend backend);
    static void emitCompatibilityWarningOnce(const std::string &reason, IoBackend backend);

    /// Requests queued or in flight and not yet handed back.
    uint64_t pendingCompletions() const { return nextRequestId - nextCompletionId; }

   private:
    bool usingRing() const { return ringInitialised && activeBackend == IoBackend::UringDirect; }
    /// Opens `path` into `fd` with `flags`, O_DIRECT added when `direct`. A refused O_DIRECT under
    /// Auto degrades to buffered reads and writes (warning once) and opens again without it; any
    /// other failure throws "<directName or bufferedName> failed for '<path>': <error>".
    void openDegradingDirect(const std::string &path, int flags, bool direct, const char *directName,
                             const char *bufferedName);
    /// Registers the open `fd` with the ring when one is in use (a refused registration degrades to
    /// pread_direct under Auto, else closes the file and throws) and marks the file registered.
    void registerOpenFile();
    bool drained();
    void tearDownRing();
    void queueExactIoRequest(io_uring_sqe *sqe, uint64_t sequence, const ExactIoRequest &request, const char *context);
    void prepareExactIoSqe(io_uring_sqe *sqe, uint64_t sequence, ExactIoRequest &request);
    bool submitFallbackIo(const FallbackRequest &request, const char *context);
    bool submitFallbackReadv(const FallbackRequest &request);
    bool submitFixed(uint32_t op, uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset, uint64_t lenBytes,
                     const char *name);
    /// Keeps a failed exact request's error to be thrown in its turn; that throw counts as its
    /// delivery, so later in-order waits never wait for it.
    void recordFailedExactRequest(uint64_t sequence, const std::string &message);
    /// Hands back the next completion in order when it has arrived (throwing when it failed).
    bool takeNextInOrder(Completion &out);
    /// Waits for every request the kernel still owns, so no transfer outlives the engine's caller's
    /// buffers.
    void drainRingForShutdown();
    void ensureFallbackWorkers();
    void fallbackWorkerLoop();
    /// Records a completion that arrived; returns true (and sets `out`) when it is the next in order.
    bool deliver(const Completion &completion, Completion &out);
    static bool degradable(int errorNumber);

    io_uring ring{};
    uint32_t ringEntries = 0;
    bool ringInitialised = false;
    IoBackend requestedBackend = IoBackend::Auto;
    IoBackend activeBackend = IoBackend::PreadBuffered;
    int32_t fd = -1;
    bool fileRegistered = false;
    std::vector<iovec> registeredBuffers;
    bool buffersRegistered = false;
    std::unordered_map<uint64_t, Completion> readyCompletions;
    std::unordered_map<uint64_t, ExactIoRequest> inflightRequests;
    // Failed exact requests not yet reached in order: their errors are thrown in their turn.
    std::unordered_map<uint64_t, std::string> failedRequests;

    std::mutex fallbackMutex;
    std::condition_variable fallbackRequestReady;
    std::condition_variable fallbackCompletionReady;
    std::deque<FallbackRequest> fallbackRequests;
    std::deque<Completion> fallbackCompletions;
    std::vector<std::thread> fallbackWorkers;
    bool fallbackShuttingDown = false;
    uint64_t fallbackQueueDepth = 1;
    uint64_t fallbackOutstanding = 0;
    std::vector<Completion> heldFallbackCompletions;

    uint64_t nextRequestId = 1000;
    uint64_t nextCompletionId = 1000;
};

}  // namespace VexaImplementation
