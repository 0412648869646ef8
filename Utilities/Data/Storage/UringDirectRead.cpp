// The read side of the direct I/O engine: registering a file to read and queuing exact reads into
// any memory or into several areas at once.
#include "Utilities/Data/Storage/UringDirect.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VexaImplementation {

namespace {

// Opens and checks a file for reading, then turns read calls into exact requests on whichever
// backend is active. Both submit methods validate first, then either fill a ring entry or build a
// FallbackRequest for the worker pool. They throw on bad arguments and return false when the queue
// is full, in which case nothing was queued and the same call can be repeated. A file must have
// been registered before a read is submitted.
std::string errorTextUringDirectRead(int errorNumber) { return std::strerror(errorNumber); }

constexpr uint64_t maxOffTUringDirectRead = uint64_t(std::numeric_limits<int64_t>::max());
// Exclusive limit: the largest accepted read is 2147483647 bytes, the most that the int32_t
// responseCode can report as a positive count.
constexpr uint64_t maxResponseBytes = uint64_t(1) << 31;
constexpr uint32_t maxIovecs = 1024;

// The length is compared with the room left after the offset, because adding the two could wrap.
// The first test guarantees that the subtraction cannot go below zero. At 10 bytes below the
// limit, a length of 10 passes and 11 throws.
void checkOffTRange(uint64_t fileOffset, uint64_t lenBytes, const char *operation) {
    if (fileOffset > maxOffTUringDirectRead || lenBytes > maxOffTUringDirectRead - fileOffset)
        throw std::runtime_error(std::string(operation) + ": file offset range exceeds off_t range");
}

}  // namespace

void UringDirect::registerLoadFileImpl(const std::string &path, bool direct) {
    closeRegisteredFile();
    openDegradingDirect(path, O_RDONLY | O_CLOEXEC, direct && activeBackend != IoBackend::PreadBuffered,
                        "open(O_DIRECT, RDONLY)", "open(RDONLY)");
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        fd = -1;
        throw std::runtime_error("fstat failed for '" + path + "': " + errorTextUringDirectRead(error));
    }
    // Opening a directory read-only succeeds, so the type has to be checked on the open
    // descriptor. Resetting fd to -1 keeps later submits from using a closed descriptor.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        fd = -1;
        throw std::runtime_error("registerReadFile: path is not a regular file: '" + path + "'");
    }
    // Runs last, so only a file that passed both checks is marked registered.
    registerOpenFile();
}

bool UringDirect::submitReadCached(uint64_t fileOffset, void *destination, uint64_t lenBytes) {
    if (!fileRegistered || fd < 0)
        throw std::runtime_error("submitReadCached: no registered file");
    if (lenBytes >= maxResponseBytes)
        throw std::runtime_error("submitReadCached: lenBytes exceeds completion responseCode range");
    checkOffTRange(fileOffset, lenBytes, "submitReadCached");
    if (lenBytes == 0 || destination == nullptr)
        throw std::runtime_error("submitReadCached: empty read or null destination");
    if (usingRing()) {
        // A null entry means the submission queue is full. It is requested before the sequence
        // number is taken, so a refused read leaves no hole in the order.
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr)
            return false;
        ExactIoRequest request;
        request.buffer = static_cast<uint8_t *>(destination);
        request.totalBytes = request.remainingBytes = uint32_t(lenBytes);
        request.fileOffset = fileOffset;
        const uint64_t sequence = nextRequestId++;
        queueExactIoRequest(sqe, sequence, request, "submitReadCached");
        UringDirectTestHooks::queuedReadBytes += lenBytes;
        return true;
    }
    FallbackRequest request;
    request.fd = fd;
    request.buffer = static_cast<uint8_t *>(destination);
    request.lenBytes = uint32_t(lenBytes);
    request.fileOffset = fileOffset;
    const bool queued = submitFallbackIo(request, "submitFallbackIo");
    // Counts accepted reads only, so a caller that retries after false does not have its bytes
    // counted twice.
    if (queued)
        UringDirectTestHooks::queuedReadBytes += lenBytes;
    return queued;
}

bool UringDirect::submitReadvCached(uint64_t fileOffset, iovec *iovecs, uint32_t iovCount, uint64_t totalBytes) {
    const std::string name = "submitReadvCached";
    if (!fileRegistered || fd < 0)
        throw std::runtime_error(name + ": no registered file");
    if (iovecs == nullptr)
        throw std::runtime_error(name + ": null iovec array");
    if (iovCount == 0)
        throw std::runtime_error(name + ": iovCount is 0");
    // Linux accepts at most 1024 areas in one vectored call.
    if (iovCount > maxIovecs)
        throw std::runtime_error(name + ": iovCount exceeds IOV_MAX");
    uint64_t sum = 0;
    for (uint32_t i = 0; i < iovCount; ++i) {
        if (iovecs[i].iov_base == nullptr)
            throw std::runtime_error(name + ": null iov_base at index " + std::to_string(i));
        if (iovecs[i].iov_len == 0)
            throw std::runtime_error(name + ": zero iov_len at index " + std::to_string(i));
        sum += iovecs[i].iov_len;
        if (sum > std::numeric_limits<uint32_t>::max())
            throw std::runtime_error(name + ": iovec byte count exceeds uint32_t range");
    }
    // The caller states the total separately and it must agree exactly: areas of 4096 and 8192
    // bytes need totalBytes of 12288.
    if (sum != totalBytes)
        throw std::runtime_error(name + ": iovec byte count does not match totalBytes");
    if (totalBytes >= maxResponseBytes)
        throw std::runtime_error(name + ": lenBytes exceeds completion responseCode range");
    checkOffTRange(fileOffset, totalBytes, "submitReadvCached");
    if (usingRing()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr)
            return false;
        ExactIoRequest request;
        request.vectored = true;
        // Only the pointer is stored. The array, not just the memory it describes, has to outlive
        // the request, since continuing a short read changes its entries.
        request.iovecs = iovecs;
        request.iovecEnd = iovCount;
        request.totalBytes = request.remainingBytes = uint32_t(totalBytes);
        request.fileOffset = fileOffset;
        const uint64_t sequence = nextRequestId++;
        queueExactIoRequest(sqe, sequence, request, "submitReadvCached");
        UringDirectTestHooks::queuedReadBytes += totalBytes;
        return true;
    }
    FallbackRequest request;
    request.fd = fd;
    request.iovecs = iovecs;
    request.iovCount = iovCount;
    request.vectored = true;
    request.lenBytes = uint32_t(totalBytes);
    request.fileOffset = fileOffset;
    const bool queued = submitFallbackReadv(request);
    if (queued)
        UringDirectTestHooks::queuedReadBytes += totalBytes;
    return queued;
}

}  // namespace VexaImplementation
