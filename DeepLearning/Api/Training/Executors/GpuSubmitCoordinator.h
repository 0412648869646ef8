// Funnels the batch submissions of all training runs on one GPU through one thread, so that they run
// one at a time in the order they were handed over, whichever run they come from.
// See Note [Coordinator lifetime].
#pragma once

#include "Utilities/Common/Event.h"
#include "Utilities/WorkQueue/SmallStackThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Vexa {

/// Whether batch submissions go through the per-GPU coordinators: yes unless the environment variable
/// VEXA_TRAINING_GPU_SUBMIT_COORDINATOR is exactly "0". Read at every call.
bool gpuSubmitCoordinatorEnabled();

/// One GPU's submission thread. Shared (through std::shared_ptr) by the runs that use the GPU; the
/// last one to let go stops and joins it.
class GpuSubmitCoordinator {
   public:
    /// Starts the thread (Note [A parked scheduler thread]).
    explicit GpuSubmitCoordinator(int32_t gpuNum);
    /// Requests stop, lets the queued tasks run, and joins the thread.
    ~GpuSubmitCoordinator();

    GpuSubmitCoordinator(const GpuSubmitCoordinator &) = delete;
    GpuSubmitCoordinator &operator=(const GpuSubmitCoordinator &) = delete;

    /// Queues `task` behind every earlier one and returns its future: the Event the task returns, or
    /// the exception it throws. Never blocks on the task.
    std::future<VexaImplementation::Event> submit(std::function<VexaImplementation::Event()> task);

    int32_t getGpuNum() const { return gpuNum; }
    /// The coordinator's thread, once it has started.
    std::thread::id getThreadId() const;

   private:
    void workerLoop();

    int32_t gpuNum;
    mutable std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> queue;
    // The queue's length, for the coordinator's poll without the mutex.
    std::atomic<size_t> queuedTasks{0};
    bool stopRequested = false;
    std::thread::id threadId;
    mutable std::condition_variable started;
    VexaImplementation::SmallStackThread thread;
};

/// The process's coordinators by GPU. It holds them weakly: a coordinator lives while some run holds
/// it, so nothing of it is left to stop at process exit.
class GpuSubmitCoordinatorRegistry {
   public:
    /// The process-wide registry (never destroyed).
    static GpuSubmitCoordinatorRegistry &instance();

    /// The GPU's coordinator, created (with its thread started) when no run holds one.
    std::shared_ptr<GpuSubmitCoordinator> get(int32_t gpuNum);

   private:
    std::mutex mutex;
    std::map<int32_t, std::weak_ptr<GpuSubmitCoordinator>> coordinators;
};

/// One run's use of the coordinators: the coordinator of each GPU the run submits to, taken at its
/// first submission and released with this object (at the run's end).
class RunGpuSubmitCoordinators {
   public:
    /// Runs `task` for `gpuNum` and returns its Event, through the GPU's coordinator when
    /// coordinators are enabled, else on the calling thread. Blocks until the task has run; its
    /// exception is rethrown here.
    VexaImplementation::Event submit(int32_t gpuNum, const std::function<VexaImplementation::Event()> &task);
    /// Lets go of every coordinator this run holds.
    void release() { held.clear(); }

   private:
    std::map<int32_t, std::shared_ptr<GpuSubmitCoordinator>> held;
};

}  // namespace Vexa
