// Note [Coordinator lifetime]
// A coordinator thread per GPU must outlive every run that submits to it, but a registry that owns
// coordinators until a static destructor at process exit stops them would join threads after the
// CUDA runtime's own static state may be gone. So the runs own the coordinators (shared pointers,
// one per run and GPU, taken at the run's first submission on that GPU and dropped when the run
// ends), and the registry only finds the live one. When the last run of a GPU ends, its coordinator
// is stopped and joined right there; its queue is empty by then, because every run waits for each
// of its tasks. The next run on that GPU starts a new coordinator.
//
// Note [A short spin before the hop sleeps]
// A fit hands every batch to the coordinator and waits for it, so each batch pays two thread wake-ups
// on top of the submission itself: the coordinator's and then the worker's. Asleep, each costs tens of
// microseconds, about as much as a small network's whole submission. The next task usually arrives, and
// a submission usually ends, within that time, so both sides first poll for a bounded moment, yielding
// the core while they do, and only then sleep on their condition. Order and blocking are unchanged.
#include "DeepLearning/Api/Training/Executors/GpuSubmitCoordinator.h"

#include <cuda_runtime.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Vexa {

using VexaImplementation::Event;

namespace {

// How long either side of the hop polls before it sleeps (Note [A short spin before the hop sleeps]).
constexpr std::chrono::microseconds kSpinBeforeSleep{200};

// Polls `ready` until it holds or the spin time is over; returns whether it held.
template <typename Ready>
bool spinUntil(const Ready &ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

bool gpuSubmitCoordinatorEnabled() {
    const char *setting = std::getenv("VEXA_TRAINING_GPU_SUBMIT_COORDINATOR");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

GpuSubmitCoordinator::GpuSubmitCoordinator(int32_t gpuNum)
    : gpuNum(gpuNum), thread([this] {
          // A parked thread keeps the last error of the body before it; these submissions must not see it.
          (void)cudaGetLastError();
          {
              std::lock_guard<std::mutex> lock(mutex);
              threadId = std::this_thread::get_id();
          }
          started.notify_all();
          workerLoop();
      }) {}

std::thread::id GpuSubmitCoordinator::getThreadId() const {
    std::unique_lock<std::mutex> lock(mutex);
    started.wait(lock, [this] { return threadId != std::thread::id(); });
    return threadId;
}

GpuSubmitCoordinator::~GpuSubmitCoordinator() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    condition.notify_all();
    // A last reference dropped by a task on the coordinator's own thread cannot join itself: the
    // thread is let go when its member is destroyed.
    if (thread.joinable() && !thread.isCurrentThread())
        thread.join();
}

std::future<Event> GpuSubmitCoordinator::submit(std::function<Event()> task) {
    auto packaged = std::make_shared<std::packaged_task<Event()>>(std::move(task));
    std::future<Event> result = packaged->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back([packaged] { (*packaged)(); });
        queuedTasks.fetch_add(1, std::memory_order_release);
    }
    condition.notify_one();
    return result;
}

void GpuSubmitCoordinator::workerLoop() {
    while (true) {
        std::function<void()> next;
        (void)spinUntil([this] { return queuedTasks.load(std::memory_order_acquire) != 0; });
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return stopRequested || !queue.empty(); });
            if (queue.empty())
                return;
            next = std::move(queue.front());
            queue.pop_front();
            queuedTasks.fetch_sub(1, std::memory_order_relaxed);
        }
        // A task's own exception is stored in its future; it never reaches this loop.
        next();
    }
}

GpuSubmitCoordinatorRegistry &GpuSubmitCoordinatorRegistry::instance() {
    static GpuSubmitCoordinatorRegistry *registry = new GpuSubmitCoordinatorRegistry();
    return *registry;
}

std::shared_ptr<GpuSubmitCoordinator> GpuSubmitCoordinatorRegistry::get(int32_t gpuNum) {
    std::lock_guard<std::mutex> lock(mutex);
    std::weak_ptr<GpuSubmitCoordinator> &slot = coordinators[gpuNum];
    std::shared_ptr<GpuSubmitCoordinator> coordinator = slot.lock();
    if (coordinator == nullptr) {
        coordinator = std::make_shared<GpuSubmitCoordinator>(gpuNum);
        slot = coordinator;
    }
    return coordinator;
}

Event RunGpuSubmitCoordinators::submit(int32_t gpuNum, const std::function<Event()> &task) {
    if (!gpuSubmitCoordinatorEnabled())
        return task();
    std::shared_ptr<GpuSubmitCoordinator> &coordinator = held[gpuNum];
    if (coordinator == nullptr)
        coordinator = GpuSubmitCoordinatorRegistry::instance().get(gpuNum);
    std::future<Event> result = coordinator->submit(task);
    (void)spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
}

}  // namespace Vexa
