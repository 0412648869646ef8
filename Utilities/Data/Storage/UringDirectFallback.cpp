// The pread/pwrite side of the direct I/O engine: a small pool of worker threads that runs the same
// exact requests when io_uring can't be used.
#include "Utilities/Data/Storage/UringDirect.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace VexaImplementation {

bool UringDirect::submitFallbackIo(const FallbackRequest &request, const char *context) {
    ensureFallbackWorkers();
    std::lock_guard<std::mutex> lock(fallbackMutex);
    if (fallbackShuttingDown)
        throw std::runtime_error(std::string(context) + ": fallback worker pool is shutting down");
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
    const uint64_t count = std::max<uint64_t>(std::min<uint64_t>(fallbackQueueDepth, 64), 1);
    for (uint64_t i = 0; i < count; ++i)
        fallbackWorkers.emplace_back([this] { fallbackWorkerLoop(); });
}

namespace {

/// Moves all of the request's bytes, retrying interrupted and short calls. Returns the byte count or
/// a negated errno (-EIO when the file ends first).
int32_t runFallbackRequest(UringDirect::FallbackRequest &request) {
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
            if (fallbackRequests.empty())
                return;
            request = fallbackRequests.front();
            fallbackRequests.pop_front();
        }
        const int32_t code = runFallbackRequest(request);
        {
            std::lock_guard<std::mutex> lock(fallbackMutex);
            fallbackCompletions.push_back(Completion{request.userData, code});
        }
        fallbackCompletionReady.notify_one();
    }
}

}  // namespace VexaImplementation
