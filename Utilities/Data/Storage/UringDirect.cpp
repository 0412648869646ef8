// The io_uring side of the direct I/O engine: backend choice, file and buffer registration, exact
// submissions and in-order completion delivery.
#include "Utilities/Data/Storage/UringDirect.h"
#include "Utilities/Data/Storage/UringRingPool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VexaImplementation {

namespace {

// Takes a positive errno, so callers negate liburing's negative status first. The text is copied
// into a string because strerror may reuse its buffer on a later call.
std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

// Largest offset a signed 64-bit file position can hold, kept unsigned so the range checks compare
// like with like.
constexpr uint64_t maxOffT = uint64_t(std::numeric_limits<int64_t>::max());

// A function-local static is built on first use, with initialisation the language makes
// thread-safe, so engines on several threads share one mutex.
std::mutex &compatibilityWarningMutex() {
    static std::mutex mutex;
    return mutex;
}

// Process-wide flag, read and written only while compatibilityWarningMutex is held.
bool &compatibilityWarningEmitted() {
    static bool emitted = false;
    return emitted;
}

}  // namespace

// Settles the starting backend. A pread request returns before any ring is set up; otherwise a
// pooled ring is tried first and a new one is created only if the pool has none to give. Later
// registration or open failures can still move an Auto engine down.
UringDirect::UringDirect(uint32_t queueDepth, IoBackend requested) : requestedBackend(requested) {
    fallbackQueueDepth = std::max<uint64_t>(queueDepth, 1);
    if (requested == IoBackend::PreadBuffered || requested == IoBackend::PreadDirect) {
        activeBackend = requested;
        return;
    }
    // The exchange clears the hook as it reads it, so an injected failure hits one constructor
    // only.
    const int injected = UringDirectTestHooks::failNextQueueInit.exchange(0);
    ringEntries = std::max<uint32_t>(queueDepth, 1);
    // The injected value is a positive errno and is negated to look like liburing's return value,
    // so both kinds of failure share the code below.
    const int status = injected != 0                             ? -injected
                       : UringRingPool::take(ringEntries, ring) ? 0
                                                                : io_uring_queue_init(ringEntries, &ring, 0);
    if (status == 0) {
        ringInitialised = true;
        activeBackend = IoBackend::UringDirect;
        return;
    }
    const std::string reason = "io_uring_queue_init failed: " + errorText(-status);
    // A caller who named uring_direct gets an error instead of a silent change of backend; only
    // Auto goes on to the fallback.
    if (requested == IoBackend::UringDirect)
        throw std::runtime_error(reason);
    activeBackend = IoBackend::PreadDirect;
    emitCompatibilityWarningOnce(reason, IoBackend::PreadDirect);
}

// Lets the next fallback print its warning again in the same process.
void UringDirectTestHooks::resetCompatibilityWarning() {
    std::lock_guard<std::mutex> lock(compatibilityWarningMutex());
    compatibilityWarningEmitted() = false;
}

void UringDirect::drainRingForShutdown() {
    if (!ringInitialised)
        return;
    // Entries taken but not yet handed over would otherwise be lost or run after the ring is gone;
    // then every request the kernel owns must complete before its buffers may be freed.
    if (io_uring_submit(&ring) < 0 && !inflightRequests.empty()) {
        // Nothing reached the kernel that isn't already counted; waiting below covers what did.
    }
    while (!inflightRequests.empty()) {
        io_uring_cqe *cqe = nullptr;
        const int status = io_uring_wait_cqe(&ring, &cqe);
        // A signal can interrupt the wait while requests are still pending, so it is retried.
        if (status == -EINTR)
            continue;
        // Giving up here leaves inflightRequests non-empty, which the destructor reads as a sign
        // that the ring must not go back to the pool.
        if (status < 0)
            break;
        // One completion ends a request here even if it was short: no continuation is queued
        // during shutdown, because only the kernel's use of the buffers has to end.
        inflightRequests.erase(io_uring_cqe_get_data64(cqe));
        io_uring_cqe_seen(&ring, cqe);
    }
}

// The order matters: ring requests finish and the workers are joined before the descriptor they
// use is closed, and registrations are removed before the ring is pooled or destroyed.
UringDirect::~UringDirect() {
    drainRingForShutdown();
    {
        // Setting the flag under the mutex keeps the change from falling between a worker's check
        // of it and its sleep, where the notify would be missed.
        std::lock_guard<std::mutex> lock(fallbackMutex);
        fallbackShuttingDown = true;
    }
    fallbackRequestReady.notify_all();
    for (std::thread &worker : fallbackWorkers)
        worker.join();
    // A ring is kept for the next engine only when nothing of this one is left in it.
    bool reusable = ringInitialised && inflightRequests.empty();
    if (ringInitialised) {
        // The unregister call stands left of && so that it runs even when reusable is already
        // false. A failure also bars the ring from the pool, since the next engine could inherit
        // this registration.
        if (fileRegistered)
            reusable = io_uring_unregister_files(&ring) == 0 && reusable;
        if (buffersRegistered)
            reusable = io_uring_unregister_buffers(&ring) == 0 && reusable;
    }
    if (fd >= 0)
        ::close(fd);
    // ringEntries is the same clamped depth that was passed to UringRingPool::take, so the ring is
    // filed under the size it is asked for.
    if (reusable)
        UringRingPool::give(ringEntries, ring);
    else if (ringInitialised)
        io_uring_queue_exit(&ring);
}

const char *UringDirect::backendName(IoBackend backend) {
    switch (backend) {
        case IoBackend::Auto:
            return "auto";
        case IoBackend::UringDirect:
            return "uring_direct";
        case IoBackend::PreadDirect:
            return "pread_direct";
        case IoBackend::PreadBuffered:
            return "pread_buffered";
    }
    return "unknown";
}

// Reads the named variable first and VEXA_IO_BACKEND second; an empty value counts as unset. With
// neither set the result is Auto, while an unknown spelling throws instead of quietly picking a
// backend.
UringDirect::IoBackend UringDirect::ioBackendFromEnv(const std::string &variableName) {
    std::string source = variableName;
    const char *value = variableName.empty() ? nullptr : std::getenv(variableName.c_str());
    if (value == nullptr || *value == '\0') {
        source = "VEXA_IO_BACKEND";
        value = std::getenv("VEXA_IO_BACKEND");
        if (value == nullptr || *value == '\0')
            return IoBackend::Auto;
    }
    std::string spelled;
    for (const char *c = value; *c != '\0'; ++c) {
        // Drops white space anywhere and ignores case, so " IO_Uring " is compared as "io_uring".
        // The unsigned char casts are needed because isspace and tolower are undefined for
        // negative char values.
        if (!std::isspace(static_cast<unsigned char>(*c)))
            spelled.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    }
    if (spelled == "auto")
        return IoBackend::Auto;
    if (spelled == "uring_direct" || spelled == "io_uring" || spelled == "io_uring_direct")
        return IoBackend::UringDirect;
    if (spelled == "pread_direct" || spelled == "direct_pread" || spelled == "pread_odirect" || spelled == "pread_o_direct")
        return IoBackend::PreadDirect;
    if (spelled == "pread_buffered" || spelled == "buffered_pread" || spelled == "pread" || spelled == "buffered")
        return IoBackend::PreadBuffered;
    // The message quotes the value as typed and the variable it really came from, which is
    // VEXA_IO_BACKEND when the named one was empty or unset.
    throw std::runtime_error("Unsupported " + source + "='" + value +
                             "'. Supported values: auto, uring_direct, pread_direct, pread_buffered.");
}

// Takes a positive errno and tells refusals by the runtime, such as missing support, permission or
// memory, from errors like ENOENT that another backend would meet as well.
bool UringDirect::degradable(int errorNumber) {
    return errorNumber == EPERM || errorNumber == EACCES || errorNumber == EINVAL || errorNumber == ENOSYS ||
           errorNumber == EOPNOTSUPP || errorNumber == ENOMEM;
}

// The lock is held across the test and the print, so engines that fall back at the same moment
// produce one warning between them. Later reasons are dropped.
void UringDirect::emitCompatibilityWarningOnce(const std::string &reason, IoBackend backend) {
    std::lock_guard<std::mutex> lock(compatibilityWarningMutex());
    if (compatibilityWarningEmitted())
        return;
    compatibilityWarningEmitted() = true;
    std::fprintf(stderr,
                 "Vexa warning: I/O backend uring_direct is unavailable or not usable in this runtime.\n"
                 "  Reason: %s\n"
                 "  Falling back to %s.\n"
                 "  Backend order for VEXA_IO_BACKEND=auto is: uring_direct, pread_direct, pread_buffered.\n"
                 "  Docker/dev-container workaround: run with a seccomp profile that allows io_uring_setup,\n"
                 "    io_uring_enter, and io_uring_register, or use --security-opt seccomp=unconfined when that is acceptable.\n"
                 "  Managed cloud training environments may block io_uring through container seccomp,\n"
                 "    kernel.io_uring_disabled, or provider security policy; those settings are often not configurable by jobs.\n"
                 "  Fixed-buffer registration can also fail when the runtime's memlock or pinned-memory budget is too small.\n"
                 "  For deterministic behavior set VEXA_IO_BACKEND=uring_direct, pread_direct, or pread_buffered.\n",
                 reason.c_str(), backend == IoBackend::PreadBuffered ? "pread_buffered" : "pread_direct");
}

// Leaves fileRegistered and buffersRegistered set: the pread backends go on using the same fd and
// registeredBuffers, and for them the flags mean only that a file and buffers are in place.
// Clearing ringInitialised keeps the destructor from touching the ring again.
void UringDirect::tearDownRing() {
    if (!ringInitialised)
        return;
    // Results are ignored because io_uring_queue_exit, called next, gives up the whole ring along
    // with its registrations.
    if (fileRegistered)
        (void)io_uring_unregister_files(&ring);
    if (buffersRegistered)
        (void)io_uring_unregister_buffers(&ring);
    io_uring_queue_exit(&ring);
    ringInitialised = false;
}

void UringDirect::fallbackFromIoUring(const std::string &reason, IoBackend backend) {
    tearDownRing();
    activeBackend = backend;
    emitCompatibilityWarningOnce(reason, backend);
}

// True when each issued id has been handed back and no queue or map still holds work. With
// nextRequestId at 5 and nextCompletionId at 4, request 4 is still owed and the answer is false.
// Files and buffers are replaced only in this state.
bool UringDirect::drained() {
    if (nextCompletionId != nextRequestId || !readyCompletions.empty() || !inflightRequests.empty() ||
        !failedRequests.empty())
        return false;
    // Only the fallback queues and their counter are shared with the workers; the ids and maps
    // above are read without the lock, so they belong to the calling thread.
    std::lock_guard<std::mutex> lock(fallbackMutex);
    return fallbackCompletions.empty() && fallbackRequests.empty() && fallbackOutstanding == 0;
}

// Opens into fd, with O_DIRECT if asked. When Auto meets a degradable refusal of O_DIRECT, it
// switches to buffered pread and opens again without the flag. The switch lasts: later dump files
// see the changed activeBackend and are opened buffered at once.
void UringDirect::openDegradingDirect(const std::string &path, int flags, bool direct, const char *directName,
                                      const char *bufferedName) {
    // The mode 0644 matters only when flags contain O_CREAT.
    fd = ::open(path.c_str(), flags | (direct ? O_DIRECT : 0), 0644);
    if (fd >= 0)
        return;
    // Saved at once, because building the message below may change errno.
    const int error = errno;
    const std::string reason = std::string(direct ? directName : bufferedName) + " failed for '" + path +
                               "': " + errorText(error);
    if (!(direct && requestedBackend == IoBackend::Auto && degradable(error)))
        throw std::runtime_error(reason);
    // Only an engine on the ring has one to tear down; an engine already on direct pread just
    // changes its backend.
    if (activeBackend == IoBackend::UringDirect) {
        fallbackFromIoUring(reason, IoBackend::PreadBuffered);
    } else {
        activeBackend = IoBackend::PreadBuffered;
        emitCompatibilityWarningOnce(reason, IoBackend::PreadBuffered);
    }
    fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        throw std::runtime_error(std::string(bufferedName) + " failed for '" + path + "': " + errorText(errno));
}

// Registers fd as the ring's only file, which is why the submissions in this file name file index
// 0. On the pread backends there is nothing to register and only the flag is set.
void UringDirect::registerOpenFile() {
    if (usingRing()) {
        const int injected = UringDirectTestHooks::failNextFileRegistration.exchange(0);
        const int status = injected != 0 ? -injected : io_uring_register_files(&ring, &fd, 1);
        if (status < 0) {
            const std::string reason = "io_uring_register_files failed: " + errorText(-status);
            if (requestedBackend == IoBackend::Auto && degradable(-status)) {
                // The descriptor stays open and is used as it is: a ring engine opened it with
                // O_DIRECT, which is what PreadDirect needs.
                fallbackFromIoUring(reason, IoBackend::PreadDirect);
            } else {
                ::close(fd);
                // Reset so that neither the destructor nor closeRegisteredFile closes the same
                // number again, which by then could belong to another file.
                fd = -1;
                throw std::runtime_error(reason);
            }
        }
    }
    fileRegistered = true;
}

// Throws if work on the previous file is still pending. An existing file at the path is truncated.
void UringDirect::registerDumpFile(const std::string &path) {
    closeRegisteredFile();
    openDegradingDirect(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, activeBackend != IoBackend::PreadBuffered,
                        "open(O_DIRECT)", "open");
    registerOpenFile();
}

// Reserves the file's full length before writing. Needs registerDumpFile first, and rejects zero
// or any length that would turn negative as off_t.
void UringDirect::preallocateDumpFile(uint64_t lengthBytes) {
    if (!fileRegistered || fd < 0)
        throw std::runtime_error("preallocateDumpFile: no registered/open dump file");
    if (lengthBytes == 0)
        throw std::runtime_error("preallocateDumpFile: lengthBytes is 0");
    if (lengthBytes > maxOffT)
        throw std::runtime_error("preallocateDumpFile: length exceeds off_t range");
    const int injected = UringDirectTestHooks::failNextFallocate.exchange(0);
    // posix_fallocate returns a positive error number and does not set errno, so unlike the
    // liburing hooks the injected value is used without a sign change.
    const int status = injected != 0 ? injected : ::posix_fallocate(fd, 0, off_t(lengthBytes));
    if (status == 0)
        return;
    // File systems without block allocation still get the file's final size, so later writes
    // never extend it.
    if (status == EINVAL || status == ENOSYS || status == EOPNOTSUPP) {
        if (::ftruncate(fd, off_t(lengthBytes)) != 0)
            throw std::runtime_error("preallocateDumpFile: posix_fallocate is unsupported and ftruncate failed: " +
                                     errorText(errno));
        return;
    }
    throw std::runtime_error("preallocateDumpFile: posix_fallocate failed: " + errorText(status));
}

// Can be called with no file open, and again after a close, because fd is then -1. A descriptor
// that was opened but never registered is closed without the drain check.
void UringDirect::closeRegisteredFile() {
    if (!fileRegistered) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return;
    }
    // Queued requests name the file by ring index or by descriptor number, so replacing it early
    // could send them to the wrong file.
    if (!drained())
        throw std::runtime_error(std::string("closeRegisteredFile: pending ") + backendName(activeBackend) +
                                 " completions must be drained before replacing the file");
    if (usingRing()) {
        const int status = io_uring_unregister_files(&ring);
        if (status < 0)
            throw std::runtime_error("io_uring_unregister_files failed: " + errorText(-status));
    }
    ::close(fd);
    fd = -1;
    fileRegistered = false;
}

// Flushes the file after all its writes. The drain check comes first because an fsync covers only
// writes that have completed, and the ring may run entries in a different order from their
// submission.
void UringDirect::finishDumpedFile() {
    if (!fileRegistered || fd < 0)
        throw std::runtime_error("finishDumpedFile: no registered/open file");
    if (!drained())
        throw std::runtime_error("finishDumpedFile: pending read/write completions must be drained before fsync");
    if (usingRing()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr)
            throw std::runtime_error("finishDumpedFile: SQ ring is full despite no pending completions");
        // The fsync takes an ordinary id so the in-order wait can return it. It is not entered in
        // inflightRequests, so waitCompletionInOrder passes its raw result through, including a
        // negative one, which is checked below.
        const uint64_t sequence = nextRequestId++;
        // The first 0 is the index of the registered file, not descriptor 0; IOSQE_FIXED_FILE
        // gives it that meaning. The flag is set after the prep call, which resets the entry's
        // fields.
        io_uring_prep_fsync(sqe, 0, 0);
        sqe->flags |= IOSQE_FIXED_FILE;
        io_uring_sqe_set_data64(sqe, sequence);
        submit();
        const Completion completion = waitCompletionInOrder();
        if (completion.userData != sequence)
            throw std::runtime_error("finishDumpedFile: received non-fsync completion while waiting for fsync");
        if (completion.responseCode < 0)
            throw std::runtime_error("finishDumpedFile: fsync failed: " + errorText(-completion.responseCode));
        if (completion.responseCode > 0)
            throw std::runtime_error("finishDumpedFile: fsync returned unexpected positive completion responseCode " +
                                     std::to_string(completion.responseCode));
        return;
    }
    // The direct fsync uses up one id on both counters, so the numbering matches the ring path and
    // drained() still holds after success.
    ++nextRequestId;
    if (::fsync(fd) != 0)
        throw std::runtime_error("finishDumpedFile: fsync failed: " + errorText(errno));
    ++nextCompletionId;
}

// Pairs the two lists by position and hands them to the BufferDesc overload, which does the
// checking.
void UringDirect::registerReusableBuffers(const std::vector<void *> &ptrs, const std::vector<uint64_t> &lens) {
    if (ptrs.size() != lens.size())
        throw std::runtime_error("registerReusableBuffers: ptrs/lens size mismatch");
    std::vector<BufferDesc> buffers(ptrs.size());
    for (size_t i = 0; i < ptrs.size(); ++i)
        buffers[i] = BufferDesc{ptrs[i], lens[i]};
    registerReusableBuffers(buffers);
}

// Checks the whole list before changing any state, so a bad entry leaves the former buffers in
// use. Only pointers are kept: the caller owns the memory and must keep it alive while the engine
// may use it.
void UringDirect::registerReusableBuffers(const std::vector<BufferDesc> &buffers) {
    if (buffers.empty())
        throw std::runtime_error("registerReusableBuffers: bufs is empty");
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::string index = std::to_string(i);
        if (buffers[i].ptr == nullptr)
            throw std::runtime_error("registerReusableBuffers: null ptr at index " + index);
        // The low 12 bits must be zero, as direct I/O needs aligned memory. Address 0x2000 passes,
        // while 0x2200 leaves 0x200 and is refused; in the same way a length of 6144 leaves 2048
        // and fails below.
        if ((reinterpret_cast<uintptr_t>(buffers[i].ptr) & 4095) != 0)
            throw std::runtime_error("registerReusableBuffers: ptr not 4k aligned at index " + index);
        if (buffers[i].lenBytes == 0)
            throw std::runtime_error("registerReusableBuffers: lenBytes is 0 at index " + index);
        if ((buffers[i].lenBytes & 4095) != 0)
            throw std::runtime_error("registerReusableBuffers: lenBytes not multiple of 4k at index " + index);
    }
    if (buffersRegistered) {
        if (!drained())
            throw std::runtime_error("registerReusableBuffers: pending completions must be drained before replacing buffers");
        if (usingRing()) {
            const int status = io_uring_unregister_buffers(&ring);
            if (status < 0)
                throw std::runtime_error("io_uring_unregister_buffers failed: " + errorText(-status));
        }
        // Cleared before the new set goes in, so if registration throws, submitFixed refuses to
        // run instead of using buffers the ring does not know.
        buffersRegistered = false;
    }
    // Buffers are addressed by a 32-bit bufIndex.
    if (buffers.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("registerReusableBuffers: too many buffers");
    registeredBuffers.clear();
    for (const BufferDesc &buffer : buffers)
        registeredBuffers.push_back(iovec{buffer.ptr, static_cast<size_t>(buffer.lenBytes)});
    if (usingRing()) {
        const int injected = UringDirectTestHooks::failNextBufferRegistration.exchange(0);
        const int status = injected != 0 ? -injected
                                         : io_uring_register_buffers(&ring, registeredBuffers.data(),
                                                                     static_cast<unsigned>(registeredBuffers.size()));
        if (status < 0) {
            const std::string reason = "io_uring_register_buffers failed: " + errorText(-status);
            if (!(requestedBackend == IoBackend::Auto && degradable(-status)))
                throw std::runtime_error(reason);
            // registeredBuffers stays filled, because the pread path looks up addresses in the
            // same list.
            fallbackFromIoUring(reason, IoBackend::PreadDirect);
        }
    }
    buffersRegistered = true;
}

// Queues a write, marked by op 1. On the ring, false means no submission slot was free and nothing
// was queued; the caller can submit() and try again.
bool UringDirect::submitWriteFixed(uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset, uint64_t lenBytes) {
    return submitFixed(1, bufIndex, bufOffset, fileOffset, lenBytes, "submitWriteFixed");
}

bool UringDirect::submitReadFixed(uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset, uint64_t lenBytes) {
    const bool queued = submitFixed(0, bufIndex, bufOffset, fileOffset, lenBytes, "submitReadFixed");
    // Counted only once queued, so a refused and repeated read is not counted twice.
    if (queued)
        UringDirectTestHooks::queuedReadBytes += lenBytes;
    return queued;
}

// Shared path for fixed reads and writes: checks the ranges, then fills a ring entry or a worker
// request. Ring entries reach the kernel only at the next submit().
bool UringDirect::submitFixed(uint32_t op, uint32_t bufIndex, uint64_t bufOffset, uint64_t fileOffset,
                              uint64_t lenBytes, const char *name) {
    const std::string operation = name;
    if (!buffersRegistered)
        throw std::runtime_error(operation + ": no registered buffers");
    if (!fileRegistered || fd < 0)
        throw std::runtime_error(operation + ": no registered file");
    if (bufIndex >= registeredBuffers.size())
        throw std::runtime_error(operation + ": bufIndex out of range");
    // Subtracting instead of adding keeps the check free of wrap-around for huge values. The
    // buffer check works alike: with 8192 bytes, offset 4096 and length 8192, 8192 > 4096 and the
    // call throws.
    if (fileOffset > maxOffT || lenBytes > maxOffT - fileOffset)
        throw std::runtime_error(operation + ": file offset range exceeds off_t range");
    if (bufOffset > registeredBuffers[bufIndex].iov_len || lenBytes > registeredBuffers[bufIndex].iov_len - bufOffset)
        throw std::runtime_error(operation + ": (bufOffset+len) exceeds registered buffer length");
    // Completion codes are 32-bit byte counts, so one transfer stays below 2 GiB.
    if (lenBytes == 0 || lenBytes >= (uint64_t(1) << 31))
        throw std::runtime_error(operation + ": lenBytes must be between 1 and 2^31 - 1");
    uint8_t *address = static_cast<uint8_t *>(registeredBuffers[bufIndex].iov_base) + bufOffset;
    if (usingRing()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr)
            return false;
        ExactIoRequest request;
        request.op = op;
        request.fixedBuffer = true;
        request.bufferIndex = bufIndex;
        request.buffer = address;
        request.totalBytes = request.remainingBytes = static_cast<uint32_t>(lenBytes);
        request.fileOffset = fileOffset;
        // The id is taken only after a slot was obtained. A refused call must not use one up, or
        // the in-order wait would wait for an id that never completes.
        const uint64_t sequence = nextRequestId++;
        queueExactIoRequest(sqe, sequence, request, name);
        return true;
    }
    FallbackRequest request;
    request.op = op;
    request.fd = fd;
    request.buffer = address;
    request.lenBytes = static_cast<uint32_t>(lenBytes);
    request.fileOffset = fileOffset;
    return submitFallbackIo(request, "submitFallbackIo");
}

// Stores a copy of the request under its id, since it must outlive this call:
// waitCompletionInOrder updates the copy after each partial transfer.
void UringDirect::queueExactIoRequest(io_uring_sqe *sqe, uint64_t sequence, const ExactIoRequest &request,
                                      const char *context) {
    auto [position, inserted] = inflightRequests.emplace(sequence, request);
    if (!inserted)
        throw std::runtime_error(std::string(context) + ": duplicate exact-I/O sequence");
    try {
        prepareExactIoSqe(sqe, sequence, position->second);
    } catch (...) {
        // Undoes the bookkeeping so the failed request is not owed. The id is given back only if
        // it was the last one issued, because otherwise later requests already follow it.
        inflightRequests.erase(position);
        if (nextRequestId == sequence + 1)
            nextRequestId = sequence;
        throw;
    }
}

// Fills an entry for whatever is left of a request, both on first submission and after a short
// completion. The continuation keeps the same id, so the caller sees one request.
void UringDirect::prepareExactIoSqe(io_uring_sqe *sqe, uint64_t sequence, ExactIoRequest &request) {
    if (request.remainingBytes == 0)
        throw std::runtime_error("prepareExactIoSqe: invalid exact-I/O submission byte count");
    const bool split = UringDirectTestHooks::splitSubmissions.load();
    uint32_t iovecCount = request.iovecEnd - request.iovecCursor;
    // Kept as the upper bound for the completion's result, which the wait checks before advancing
    // any pointer.
    request.submittedBytes = request.remainingBytes;
    // Test mode that forces partial transfers: a vectored read sends one iovec and others send
    // half. With 8192 bytes remaining, 4096 go out now. A single remaining byte is sent whole,
    // since half of it would be 0.
    if (split) {
        if (request.vectored) {
            iovecCount = 1;
            request.submittedBytes = uint32_t(request.iovecs[request.iovecCursor].iov_len);
        } else if (request.remainingBytes > 1) {
            request.submittedBytes = request.remainingBytes / 2;
        }
    }
    if (request.op == 1) {
        if (!request.fixedBuffer)
            throw std::runtime_error("prepareExactIoSqe: cached writes are not supported");
        io_uring_prep_write_fixed(sqe, 0, request.buffer, request.submittedBytes, request.fileOffset,
                                  static_cast<int>(request.bufferIndex));
    } else if (request.fixedBuffer) {
        io_uring_prep_read_fixed(sqe, 0, request.buffer, request.submittedBytes, request.fileOffset,
                                 static_cast<int>(request.bufferIndex));
    } else if (request.vectored) {
        io_uring_prep_readv(sqe, 0, request.iovecs + request.iovecCursor, iovecCount, request.fileOffset);
    } else {
        io_uring_prep_read(sqe, 0, request.buffer, request.submittedBytes, request.fileOffset);
    }
    // Set after the prep calls, which overwrite these fields. The flag makes the file argument 0
    // above an index into the registered files.
    sqe->flags |= IOSQE_FIXED_FILE;
    sqe->rw_flags = 0;
    sqe->ioprio = 0;
    io_uring_sqe_set_data64(sqe, sequence);
}

// Does nothing on the pread backends. On the ring, callers need it before waiting, because
// waitCompletionInOrder itself submits only continuations and would otherwise block on entries the
// kernel has not seen.
void UringDirect::submit() {
    if (!usingRing())
        return;
    const int status = io_uring_submit(&ring);
    if (status < 0)
        throw std::runtime_error("io_uring_submit failed: " + errorText(-status));
}

void UringDirect::recordFailedExactRequest(uint64_t sequence, const std::string &message) {
    // The throw is this request's delivery: it counts as handed back, in its turn, so a later
    // in-order wait never waits for it.
    inflightRequests.erase(sequence);
    failedRequests[sequence] = message;
}

// Hands out the result owed next if it has already arrived. A stored failure is thrown in its
// turn, and earlier ids are delivered first.
bool UringDirect::takeNextInOrder(Completion &out) {
    auto ready = readyCompletions.find(nextCompletionId);
    if (ready != readyCompletions.end()) {
        out = ready->second;
        readyCompletions.erase(ready);
        ++nextCompletionId;
        return true;
    }
    auto failed = failedRequests.find(nextCompletionId);
    if (failed != failedRequests.end()) {
        const std::string message = failed->second;
        failedRequests.erase(failed);
        // Advanced before the throw, so a caller that catches it can go on waiting for the next
        // id.
        ++nextCompletionId;
        throw std::runtime_error(message);
    }
    return false;
}

// Returns the completion at once if its turn has come and parks it otherwise. If 5 is owed and 7
// arrives, 7 is stored and the result is false; it goes out once 5 and 6 have been delivered.
bool UringDirect::deliver(const Completion &completion, Completion &out) {
    if (completion.userData == nextCompletionId) {
        ++nextCompletionId;
        out = completion;
        return true;
    }
    if (!readyCompletions.emplace(completion.userData, completion).second)
        throw std::runtime_error("waitCompletionInOrder: duplicate completion userData=" +
                                 std::to_string(completion.userData));
    return takeNextInOrder(out);
}

// Returns results in submission order, whatever order they arrive in. Each pass first looks for a
// stored result, then takes one arrival from the workers or the ring. Short ring transfers are
// continued here until the full byte count is reached, so the caller never sees a partial one.
UringDirect::Completion UringDirect::waitCompletionInOrder() {
    Completion out;
    while (true) {
        if (takeNextInOrder(out))
            return out;
        if (!usingRing()) {
            Completion arrived;
            {
                // The lock covers only the shared queue and counter and is released before
                // deliver, which works on maps the workers do not share.
                std::unique_lock<std::mutex> lock(fallbackMutex);
                while (fallbackCompletions.empty()) {
                    // Nothing queued can ever complete: waiting would hang.
                    if (fallbackOutstanding == 0)
                        throw std::runtime_error("waitCompletion: no pending completion for pread/pwrite backend");
                    fallbackCompletionReady.wait(lock);
                }
                arrived = fallbackCompletions.front();
                fallbackCompletions.pop_front();
                // The counter drops when a completion is collected, not when the I/O ends, so
                // drained() stays false until then.
                if (fallbackOutstanding > 0)
                    --fallbackOutstanding;
            }
            if (deliver(arrived, out))
                return out;
            continue;
        }
        // Nothing owed can ever complete: waiting would hang.
        if (nextCompletionId == nextRequestId)
            throw std::runtime_error("waitCompletion: no pending completion for io_uring backend");
        io_uring_cqe *cqe = nullptr;
        const int status = io_uring_wait_cqe(&ring, &cqe);
        if (status < 0)
            throw std::runtime_error("io_uring_wait_cqe failed: " + errorText(-status));
        const uint64_t sequence = io_uring_cqe_get_data64(cqe);
        // Copied before io_uring_cqe_seen, which gives the slot back to the kernel for reuse.
        const int32_t result = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        auto inflight = inflightRequests.find(sequence);
        // Ids without a stored request, such as the fsync from finishDumpedFile, are delivered
        // with their raw result.
        if (inflight == inflightRequests.end()) {
            if (deliver(Completion{sequence, result}, out))
                return out;
            continue;
        }
        // A reference into the map, so it is dead once the entry is erased; that is why each
        // failure branch leaves this pass right after recording.
        ExactIoRequest &request = inflight->second;
        if (result < 0) {
            recordFailedExactRequest(sequence, "UringDirect: exact io_uring request failed: " + errorText(-result));
            continue;
        }
        // Zero bytes, as when reading at end of file, would repeat on each retry, so the request
        // fails instead of looping forever.
        if (result == 0) {
            recordFailedExactRequest(sequence, "UringDirect: io_uring made no progress with " +
                                                   std::to_string(request.remainingBytes) +
                                                   " bytes remaining for exact-I/O request");
            continue;
        }
        if (uint32_t(result) > request.submittedBytes) {
            recordFailedExactRequest(sequence, "UringDirect: io_uring completion responseCode " +
                                                   std::to_string(result) + " exceeds submitted exact-I/O byte count " +
                                                   std::to_string(request.submittedBytes));
            continue;
        }
        uint32_t done = uint32_t(result);
        if (request.vectored) {
            // Steps over the iovecs that are full and trims the one the transfer stopped in. With
            // two of 4096 bytes and a result of 6144, the first is skipped and the second moves on
            // by 2048 with 2048 left. The array is changed in place, so it must stay alive and
            // writable until the request ends.
            while (done > 0) {
                if (request.iovecCursor >= request.iovecEnd) {
                    recordFailedExactRequest(sequence, "UringDirect: readv completion exceeded iovec range");
                    break;
                }
                iovec &current = request.iovecs[request.iovecCursor];
                if (done >= current.iov_len) {
                    done -= uint32_t(current.iov_len);
                    ++request.iovecCursor;
                } else {
                    current.iov_base = static_cast<uint8_t *>(current.iov_base) + done;
                    current.iov_len -= done;
                    done = 0;
                }
            }
            // The loop's failure branch has already erased the request, so the updates below must
            // not touch it.
            if (failedRequests.count(sequence) != 0)
                continue;
        } else {
            request.buffer += result;
        }
        request.fileOffset += uint32_t(result);
        request.remainingBytes -= uint32_t(result);
        if (request.remainingBytes == 0) {
            // Reports the full size, not the last piece: 8192 bytes that arrived as 4096 and 4096
            // give a single result of 8192.
            const Completion completion{sequence, int32_t(request.totalBytes)};
            inflightRequests.erase(inflight);
            if (deliver(completion, out))
                return out;
            continue;
        }
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        // Entries queued by callers but not yet submitted can fill the ring; submitting them frees
        // slots for the continuation.
        if (sqe == nullptr) {
            submit();
            sqe = io_uring_get_sqe(&ring);
            if (sqe == nullptr)
                throw std::runtime_error("UringDirect: unable to queue exact-I/O continuation after short completion");
        }
        prepareExactIoSqe(sqe, sequence, request);
        submit();
    }
}

// Collects results in order and throws on the first failed or empty one. The count is tested after
// each wait, so a count of 0 still waits for one completion.
std::vector<UringDirect::Completion> UringDirect::waitCompletionsInOrder(uint32_t count) {
    std::vector<Completion> completions;
    completions.reserve(count);
    do {
        const Completion completion = waitCompletionInOrder();
        // Failed exact requests on the ring have already thrown inside the wait; this catches
        // negative codes that were delivered as results.
        if (completion.responseCode < 0)
            throw std::runtime_error(std::string("waitCompletionsInOrder") +
                                     ": I/O completion failed: " + errorText(-completion.responseCode));
        if (completion.responseCode == 0)
            throw std::runtime_error(std::string("waitCompletionsInOrder") + ": read/write completion made no progress");
        completions.push_back(completion);
    } while (completions.size() < count);
    return completions;
}

}  // namespace VexaImplementation
