// The pread/pwrite side of the direct I/O engine: a small pool of worker threads that runs the same
// exact requests when io_uring can't be used.
#include "Utilities/Data/Storage/UringDirect.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace VexaImplementation {

// Runs exact transfers on worker threads with blocking preadv, pread and pwrite calls. A
// submission takes the next sequence number and joins fallbackRequests under fallbackMutex; a
// worker pops it, moves the bytes with the mutex released, and posts a Completion that carries the
// same number. Workers finish in no fixed order, so that number is what lets completions be put
// back into submission order. A result is the full byte count or a negated errno, not a partial
// count.
bool UringDirect::submitFallbackReadv(const FallbackRequest &request) {
    return submitFallbackIo(request, "submitFallbackReadv");
}

bool UringDirect::submitFallbackIo(const FallbackRequest &request, const char *context) {
    ensureFallbackWorkers();
    std::lock_guard<std::mutex> lock(fallbackMutex);
    if (fallbackShuttingDown)
        throw std::runtime_error(std::string(context) + ": fallback worker pool is shutting down");
    // This test comes before a sequence number is taken. A refused request that had used one up
    // would leave a gap that in-order delivery would wait on.
    if (fallbackOutstanding >= fallbackQueueDepth)
        return false;
    FallbackRequest queued = request;
    queued.userData = nextRequestId++;
    fallbackRequests.push_back(queued);
    ++fallbackOutstanding;
    fallbackRequestReady.notify_one();
    return true;
}

void UringDirect::ensureFallbackWorkers() {
    std::lock_guard<std::mutex> lock(fallbackMutex);
    if (!fallbackWorkers.empty())
        return;
    fallbackShuttingDown = false;
    // One thread per queue slot, kept between 1 and 64: a depth of 16 starts 16 threads, 256
    // starts 64, and 0 still starts one.
    const uint64_t count = std::max<uint64_t>(std::min<uint64_t>(fallbackQueueDepth, 64), 1);
    for (uint64_t i = 0; i < count; ++i)
        fallbackWorkers.emplace_back([this] { fallbackWorkerLoop(); });
}

namespace {

/// Moves all of the request's bytes, retrying interrupted and short calls. Returns the byte count or
/// a negated errno (-EIO when the file ends first).
int32_t runVectoredRead(UringDirect::FallbackRequest &request) {
    uint64_t done = 0;
    uint32_t cursor = 0;
    while (done < request.lenBytes) {
        if (cursor >= request.iovCount)
            return -EIO;  // the areas hold fewer bytes than the request: cannot happen with checked input
        // Both the area list and the file offset move past what is already read, so a short call
        // resumes exactly where it stopped.
        const ssize_t moved = ::preadv(request.fd, request.iovecs + cursor, int(request.iovCount - cursor),
                                       off_t(request.fileOffset + done));
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (moved == 0 || uint64_t(moved) > 4294967295u)
            return -EIO;
        done += uint64_t(moved);
        uint64_t left = uint64_t(moved);
        // Steps over the areas just filled. With areas of 4096 and 8192 bytes and 6144 moved, the
        // first is passed and the second advances by 2048, leaving 6144. This edits the
        // submitter's own iovec array.
        while (left > 0 && cursor < request.iovCount) {
            iovec &current = request.iovecs[cursor];
            if (left >= current.iov_len) {
                left -= current.iov_len;
                ++cursor;
            } else {
                current.iov_base = static_cast<uint8_t *>(current.iov_base) + left;
                current.iov_len -= left;
                left = 0;
            }
        }
    }
    return int32_t(request.lenBytes);
}

int32_t runFallbackRequest(UringDirect::FallbackRequest &request) {
    if (request.vectored)
        return runVectoredRead(request);
    uint64_t done = 0;
    while (done < request.lenBytes) {
        const size_t left = request.lenBytes - done;
        const off_t offset = off_t(request.fileOffset + done);
        const ssize_t moved = request.op == 1 ? ::pwrite(request.fd, request.buffer + done, left, offset)
                                              : ::pread(request.fd, request.buffer + done, left, offset);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // No progress with bytes still wanted means the file ended early. Without this exit the
        // loop would spin forever.
        if (moved == 0)
            return -EIO;
        done += uint64_t(moved);
    }
    return int32_t(request.lenBytes);
}

}  // namespace

void UringDirect::fallbackWorkerLoop() {
    while (true) {
        FallbackRequest request;
        {
            std::unique_lock<std::mutex> lock(fallbackMutex);
            fallbackRequestReady.wait(lock, [this] { return fallbackShuttingDown || !fallbackRequests.empty(); });
            // An empty queue after the wait means shutdown. Requests still queued at shutdown are
            // therefore run before the workers leave.
            if (fallbackRequests.empty())
                return;
            request = fallbackRequests.front();
            fallbackRequests.pop_front();
        }
        const int32_t code = runFallbackRequest(request);
        {
            std::lock_guard<std::mutex> lock(fallbackMutex);
            const uint32_t hold = UringDirectTestHooks::reverseFallbackCompletions.load();
            if (hold > 1) {
                heldFallbackCompletions.push_back(Completion{request.userData, code});
                // Nothing is deliverable yet, so the notification is skipped too. With a hold of
                // 3, requests finishing as 1000, 1001, 1002 are released together as 1002, 1001,
                // 1000.
                if (heldFallbackCompletions.size() < hold)
                    continue;
                fallbackCompletions.insert(fallbackCompletions.end(), heldFallbackCompletions.rbegin(),
                                           heldFallbackCompletions.rend());
                heldFallbackCompletions.clear();
            } else {
                fallbackCompletions.push_back(Completion{request.userData, code});
            }
        }
        fallbackCompletionReady.notify_all();
    }
}

}  // namespace VexaImplementation
