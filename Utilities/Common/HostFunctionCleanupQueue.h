// The process-wide queue whose workers destroy host-function argument blocks after they have run.
#pragma once

#include "Utilities/Common/DeviceFailureProbe.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/Stream.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace VexaImplementation {

/// Four worker threads take argument blocks in FIFO order, wait until each block's function has
/// completed and destroy it there (never on the enqueuing or the CUDA callback thread), so a block
/// may own resources whose release calls CUDA. At process exit the destructor waits until every
/// enqueued host function has run.
class HostFunctionCleanupQueue {
   public:
    struct Entry {
        Stream stream;
        std::unique_ptr<HostFunctionArgsBase> args;
    };

    /// A queue slot taken ahead of a host-function launch, so that handing the block over after the
    /// launch cannot fail (see Note [Enqueue order of host functions] in StreamHostFunctions.cpp).
    /// An uncommitted reservation gives its slot back when destroyed.
    class Reservation {
       public:
        Reservation(Reservation &&other) noexcept;
        Reservation &operator=(Reservation &&) = delete;
        ~Reservation();
        /// Appends (stream, args) in the reserved slot. Never fails and never blocks.
        void commit(Stream stream, std::unique_ptr<HostFunctionArgsBase> args) noexcept;

       private:
        friend class HostFunctionCleanupQueue;
        Reservation(HostFunctionCleanupQueue &queue, std::list<Entry> node) : queue(&queue), node(std::move(node)) {}
        HostFunctionCleanupQueue *queue;
        std::list<Entry> node;
    };

    /// The queue of the process, created on first use.
    static HostFunctionCleanupQueue &instance();

    HostFunctionCleanupQueue();
    ~HostFunctionCleanupQueue();
    HostFunctionCleanupQueue(const HostFunctionCleanupQueue &) = delete;
    HostFunctionCleanupQueue &operator=(const HostFunctionCleanupQueue &) = delete;

    /// Takes a slot, blocking while the queue is full; fails a check once the queue is stopping.
    Reservation reserve();
    /// Appends an entry, blocking while the queue is full.
    void push(Stream stream, std::unique_ptr<HostFunctionArgsBase> &&args);
    /// Blocks until the queue is empty and no worker holds an entry.
    void waitForEmpty();
    /// Blocks until the block's function has completed and the callback thread has left the block;
    /// false when `device` (if any) has failed before that (Note [Blocks of a failed device]).
    static bool waitForCallbackCompletion(const DeviceFailureProbe *device, HostFunctionArgsBase &args);
    /// Makes the probe the workers ask about `gpuNum` (Note [Blocks of a failed device]), once per GPU:
    /// called before a host function is launched there, while failing is harmless.
    void prepareDeviceProbe(int32_t gpuNum);

    static constexpr uint32_t getWorkerCount() { return workerCount; }
    static constexpr uint32_t getQueueCapacity() { return queueCapacity; }
    /// Entries waiting for a worker (reserved slots included).
    uint64_t getPendingCount();
    /// Entries taken by workers and not yet destroyed.
    uint64_t getActiveCount();
    /// Enqueues currently waiting for space, so tests can see a full queue hold its producers.
    uint64_t getBlockedEnqueueCountForTests();
    /// Workers currently holding a batch, so tests can tell when no worker will take more entries.
    uint64_t getBusyWorkerCountForTests();

   private:
    static constexpr uint32_t workerCount = 4;
    static constexpr uint32_t queueCapacity = 4096;
    static constexpr uint32_t maxBatchSize = 64;

    void workerLoop();
    void releaseReservation() noexcept;

    struct State {
        std::mutex mutex;
        std::condition_variable workAvailable;
        std::condition_variable spaceAvailable;
        std::condition_variable idle;
        std::list<Entry> queue;
        uint64_t reserved = 0;
        uint64_t blockedEnqueues = 0;
        uint64_t busyWorkers = 0;
        std::vector<std::thread> workers;
        uint64_t active = 0;
        bool stopping = false;
        /// One per GPU that host functions were launched on; never removed.
        std::map<int32_t, DeviceFailureProbe> deviceProbes;
    };
    std::unique_ptr<State> state;
};

}  // namespace VexaImplementation
