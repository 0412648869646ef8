// The cleanup queue of host-function argument blocks; see HostFunctionCleanupQueue.h.
#include "Utilities/Common/HostFunctionCleanupQueue.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_runtime.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VexaImplementation {

HostFunctionCleanupQueue::Reservation::Reservation(Reservation &&other) noexcept
    : queue(other.queue), node(std::move(other.node)) {
    other.queue = nullptr;
}

HostFunctionCleanupQueue::Reservation::~Reservation() {
    if (queue != nullptr && !node.empty())
        queue->releaseReservation();
}

void HostFunctionCleanupQueue::Reservation::commit(Stream stream, std::unique_ptr<HostFunctionArgsBase> args) noexcept {
    node.front().stream = std::move(stream);
    node.front().args = std::move(args);
    State &state = *queue->state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Splicing a node allocated at reservation time: nothing here can fail.
        state.queue.splice(state.queue.end(), node);
        --state.reserved;
    }
    state.workAvailable.notify_one();
    queue = nullptr;
}

HostFunctionCleanupQueue &HostFunctionCleanupQueue::instance() {
    static HostFunctionCleanupQueue queue;
    return queue;
}

HostFunctionCleanupQueue::HostFunctionCleanupQueue() : state(std::make_unique<State>()) {
    try {
        for (uint32_t i = 0; i < workerCount; ++i)
            state->workers.emplace_back([this] { workerLoop(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopping = true;
        }
        state->workAvailable.notify_all();
        for (std::thread &worker : state->workers)
            worker.join();
        throw;
    }
}

HostFunctionCleanupQueue::~HostFunctionCleanupQueue() {
    SharedOwnership::releaseReportingFailure("HostFunctionCleanupQueue", "drain and stop the workers", [this] {
        waitForEmpty();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopping = true;
        }
        state->workAvailable.notify_all();
        state->spaceAvailable.notify_all();
        for (std::thread &worker : state->workers)
            if (worker.joinable())
                worker.join();
        state->queue.clear();
    });
}

HostFunctionCleanupQueue::Reservation HostFunctionCleanupQueue::reserve() {
    // The node is allocated before the lock is taken and before anything is launched.
    std::list<Entry> node(1);
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto hasSpace = [this] { return state->stopping || state->queue.size() + state->reserved < queueCapacity; };
    if (!hasSpace()) {
        ++state->blockedEnqueues;
        state->spaceAvailable.wait(lock, hasSpace);
        --state->blockedEnqueues;
    }
    VEXA_CHECK(!state->stopping);
    ++state->reserved;
    return Reservation(*this, std::move(node));
}

void HostFunctionCleanupQueue::releaseReservation() noexcept {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->reserved;
    }
    state->spaceAvailable.notify_one();
    state->idle.notify_all();
}

void HostFunctionCleanupQueue::push(Stream stream, std::unique_ptr<HostFunctionArgsBase> &&args) {
    VEXA_CHECK(args != nullptr);
    reserve().commit(std::move(stream), std::move(args));
}

void HostFunctionCleanupQueue::waitForEmpty() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->idle.wait(lock, [this] { return state->queue.empty() && state->reserved == 0 && state->active == 0; });
}

// Note [Blocks of a failed device]: a device that has failed runs nothing more, and the host
// functions still queued on its streams never run, so a worker waiting for one would wait for ever,
// and the queue's destructor with it at the end of the process. While it waits, a worker therefore
// asks the block's device now and then whether it has failed. The block is then left allocated
// rather than destroyed, because a function that had already begun when the device failed may still
// be using it; the process cannot use the device again anyway.
// A block left so is kept in a process-wide list that is never freed: it stays reachable, so a leak
// checker at the end of the process does not count as lost what was kept on purpose.
namespace {

void keepBlockOfFailedDevice(std::unique_ptr<HostFunctionArgsBase> args) {
    static std::mutex mutex;
    static auto *kept = new std::vector<std::unique_ptr<HostFunctionArgsBase>>();
    std::lock_guard<std::mutex> lock(mutex);
    try {
        kept->push_back(std::move(args));
    } catch (...) {
        (void)args.release();  // the list could not grow: the block is left allocated all the same
    }
}

}  // namespace

bool HostFunctionCleanupQueue::waitForCallbackCompletion(const DeviceFailureProbe *device, HostFunctionArgsBase &args) {
    constexpr auto deviceCheckInterval = std::chrono::milliseconds(100);
    // The callback thread sets the flag under this mutex: once we hold it, it has left the block.
    std::unique_lock<std::mutex> lock(args.completionMutex);
    while (!args.completion.wait_for(lock, deviceCheckInterval, [&] { return args.completed.load(); })) {
        lock.unlock();
        const bool failed = device != nullptr && device->failure() != cudaSuccess;
        lock.lock();
        if (failed && !args.completed.load())
            return false;
    }
    return true;
}

void HostFunctionCleanupQueue::prepareDeviceProbe(int32_t gpuNum) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->deviceProbes.count(gpuNum) != 0)
            return;
    }
    DeviceFailureProbe probe(gpuNum);  // made without the lock: it calls CUDA
    std::lock_guard<std::mutex> lock(state->mutex);
    state->deviceProbes.emplace(gpuNum, std::move(probe));
}

uint64_t HostFunctionCleanupQueue::getPendingCount() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->queue.size() + state->reserved;
}

uint64_t HostFunctionCleanupQueue::getBlockedEnqueueCountForTests() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->blockedEnqueues;
}

uint64_t HostFunctionCleanupQueue::getBusyWorkerCountForTests() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->busyWorkers;
}

uint64_t HostFunctionCleanupQueue::getActiveCount() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->active;
}

void HostFunctionCleanupQueue::workerLoop() {
    // Note [Cleanup workers and graph capture]: the blocks this worker destroys free device memory
    // and graph executables (cudaFree, cudaGraphExecDestroy). While any other thread captures a
    // stream in global mode, such calls from a thread in the default mode are refused and
    // invalidate that capture, so a batch's one-shot graph failed at random whenever the previous
    // batch's graph was being released at the time. What the workers release is no longer used
    // by any work a capture can record, so they are not bound by other threads' captures.
    cudaStreamCaptureMode relaxed = cudaStreamCaptureModeRelaxed;
    (void)cudaThreadExchangeStreamCaptureMode(&relaxed);
    for (;;) {
        std::list<Entry> batch;
        uint64_t batchSize = 1;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->workAvailable.wait(lock, [this] { return state->stopping || !state->queue.empty(); });
            if (state->queue.empty())
                return;
            // A run of one stream's blocks completes in stream order, so it is waited for front to
            // back without idling on a later entry.
            const uint64_t streamId = state->queue.front().stream.getId();
            auto end = std::next(state->queue.begin());
            while (end != state->queue.end() && batchSize < maxBatchSize && end->stream.getId() == streamId) {
                ++end;
                ++batchSize;
            }
            batch.splice(batch.end(), state->queue, state->queue.begin(), end);
            state->active += batchSize;
            ++state->busyWorkers;
        }
        state->spaceAvailable.notify_all();

        const DeviceFailureProbe *device = nullptr;
        {
            // Entries of a batch share one stream, and probes are never removed.
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto probe = state->deviceProbes.find(batch.front().stream.getGpuNum());
            if (probe != state->deviceProbes.end())
                device = &probe->second;
        }
        for (Entry &entry : batch) {
            if (!waitForCallbackCompletion(device, *entry.args)) {
                keepBlockOfFailedDevice(std::move(entry.args));  // Note [Blocks of a failed device]
                SharedOwnership::reportCleanupFailure("HostFunctionCleanupQueue", "release a host function's block",
                                                      "the stream's device failed before the function ran; the "
                                                      "block is left allocated");
            }
        }
        batch.clear();

        bool nowIdle = false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const uint64_t completedCount = batchSize;
            if (state->active < completedCount) {
                // A worker has nobody to throw to; the accounting fault is reported and repaired.
                SharedOwnership::reportCleanupFailure("HostFunctionCleanupQueue", "account completed entries",
                                                      "Vexa check failed: active >= completedCount");
                state->active = completedCount;
            }
            state->active -= completedCount;
            --state->busyWorkers;
            nowIdle = state->queue.empty() && state->reserved == 0 && state->active == 0;
        }
        if (nowIdle)
            state->idle.notify_all();
    }
}

}  // namespace VexaImplementation
