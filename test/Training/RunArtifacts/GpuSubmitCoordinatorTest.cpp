/*
 * Checks that work submitted for one GPU runs on one shared thread without overlapping, and that
 * an environment variable can switch this off. Runs submit through RunGpuSubmitCoordinators, while
 * the registry hands out the coordinator for a GPU and does not keep it alive once its last holder
 * lets go. The tests record thread ids inside the tasks to see where they ran, and also cover
 * exceptions, shutdown and errors left behind on reused threads.
 */
#include "DeepLearning/Api/Training/Executors/GpuSubmitCoordinator.h"
#include "Utilities/WorkQueue/SmallStackThread.h"

#include <cuda_runtime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

using namespace Vexa;
using VexaImplementation::Event;

namespace {

// Sets VEXA_TRAINING_GPU_SUBMIT_COORDINATOR for one scope (unset for an empty optional).
class CoordinatorSetting {
   public:
    // Null removes the variable, while an empty string sets it to an empty value; the tests treat
    // these as separate cases. The environment belongs to the whole process, so create this before
    // starting threads that may read it.
    explicit CoordinatorSetting(const char *value) {
        if (value == nullptr)
            unsetenv("VEXA_TRAINING_GPU_SUBMIT_COORDINATOR");
        else
            setenv("VEXA_TRAINING_GPU_SUBMIT_COORDINATOR", value, 1);
    }
    // Removes the variable without restoring an earlier value, so a test that follows starts with
    // it unset.
    ~CoordinatorSetting() { unsetenv("VEXA_TRAINING_GPU_SUBMIT_COORDINATOR"); }
};

}  // namespace

TEST(GpuSubmitCoordinator, RunsOnOneGpuShareOneThreadAndNeverOverlap) {
    CoordinatorSetting setting(nullptr);
    std::mutex idsMutex;
    std::map<int, std::set<std::thread::id>> threadsByGpu;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto task = [&](int gpu) {
        // The GPU number is captured by value because the outer lambda's parameter is gone by the
        // time the task runs.
        return [&, gpu] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // task was still inside.
            if (running.fetch_add(1) != 0 && gpu == 0)
                overlapped = true;
            {
                std::lock_guard<std::mutex> lock(idsMutex);
                threadsByGpu[gpu].insert(std::this_thread::get_id());
            }
            // Yielding while counted as running gives an overlapping task a better chance to be
            // noticed.
            std::this_thread::yield();
            running.fetch_sub(1);
            return Event();
        };
    };
    // Another run on GPU 0 holds its coordinator throughout, so the four runs overlap with it.
    const std::shared_ptr<GpuSubmitCoordinator> otherRun = GpuSubmitCoordinatorRegistry::instance().get(0);
    std::vector<std::thread> runs;
    for (int run = 0; run < 4; ++run)
        runs.emplace_back([&] {
            // Each of the four threads acts as a separate run with its own object and submits 100
            // tasks, so 400 tasks must end up on one thread.
            RunGpuSubmitCoordinators coordinators;
            for (int batch = 0; batch < 100; ++batch)
                coordinators.submit(0, task(0));
        });
    for (std::thread &run : runs)
        run.join();
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(threadsByGpu[0].size(), 1u);
    EXPECT_EQ(*threadsByGpu[0].begin(), otherRun->getThreadId());

    RunGpuSubmitCoordinators twoGpus;
    twoGpus.submit(1, task(1));
    ASSERT_EQ(threadsByGpu[1].size(), 1u);
    // The first coordinator is still held here, so its thread has not ended and its id cannot have
    // been reused.
    EXPECT_NE(*threadsByGpu[1].begin(), otherRun->getThreadId());
    EXPECT_NE(*threadsByGpu[1].begin(), std::this_thread::get_id());
}

TEST(GpuSubmitCoordinator, ATasksExceptionReachesItsCallerAndTheNextTaskStillRuns) {
    CoordinatorSetting setting("1");
    RunGpuSubmitCoordinators coordinators;
    // The return type must be spelled out, since a lambda that only throws would otherwise return
    // void.
    EXPECT_THROW(coordinators.submit(0, []() -> Event { throw std::runtime_error("submit failed"); }), std::runtime_error);
    bool ran = false;
    coordinators.submit(0, [&] {
        ran = true;
        return Event();
    });
    EXPECT_TRUE(ran);
    // An empty function also fails when it is called, and that exception reaches the caller like
    // any other.
    EXPECT_THROW(coordinators.submit(0, std::function<Event()>()), std::bad_function_call);
}

TEST(GpuSubmitCoordinator, TheSettingZeroRunsSubmissionsOnTheCallersThread) {
    struct Case {
        const char *value;
        bool coordinated;
    };
    // Only the exact text "0" switches coordination off; "00" and an empty value leave it on.
    for (const Case &c : std::vector<Case>{{nullptr, true}, {"1", true}, {"00", true}, {"", true}, {"0", false}}) {
        CoordinatorSetting setting(c.value);
        EXPECT_EQ(gpuSubmitCoordinatorEnabled(), c.coordinated) << (c.value ? c.value : "unset");
        RunGpuSubmitCoordinators coordinators;
        std::thread::id ranOn;
        coordinators.submit(0, [&] {
            ranOn = std::this_thread::get_id();
            return Event();
        });
        EXPECT_EQ(ranOn != std::this_thread::get_id(), c.coordinated) << (c.value ? c.value : "unset");
    }
}

TEST(GpuSubmitCoordinator, TheLastRunOfAGpuStopsAndJoinsItsCoordinator) {
    std::shared_ptr<GpuSubmitCoordinator> first = GpuSubmitCoordinatorRegistry::instance().get(5);
    std::shared_ptr<GpuSubmitCoordinator> second = GpuSubmitCoordinatorRegistry::instance().get(5);
    EXPECT_EQ(first, second);
    // A weak pointer observes the coordinator without keeping it alive, which shows whether the
    // registry holds on to it.
    std::weak_ptr<GpuSubmitCoordinator> watched = first;
    first.reset();
    EXPECT_FALSE(watched.expired());

    // Queued tasks still run before the thread ends.
    std::atomic<int> ran{0};
    std::vector<std::future<Event>> pending;
    for (int i = 0; i < 10; ++i)
        pending.push_back(second->submit([&] {
            ++ran;
            return Event();
        }));
    // Dropping the last holder must finish the queue and join the thread before it returns. The
    // count of 10 is read right afterwards without waiting on the futures.
    second.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(ran.load(), 10);
    // After the old coordinator is gone, asking for the same GPU must give a new one.
    EXPECT_NE(GpuSubmitCoordinatorRegistry::instance().get(5), nullptr);
}

// The coordinator runs on a parked thread, which may have run a body that left a runtime error. So
// that every parked thread has left one, as many bodies as the pool keeps run at once.
TEST(GpuSubmitCoordinator, ATaskNeverSeesAnErrorAnEarlierBodyLeftOnItsThread) {
    CoordinatorSetting setting(nullptr);
    constexpr size_t bodies = VexaImplementation::SmallStackThread::kMaxParkedThreads;
    std::mutex mutex;
    std::condition_variable allRunning;
    size_t running = 0;
    std::set<std::thread::id> leftAnError;
    std::vector<VexaImplementation::SmallStackThread> threads;
    for (size_t i = 0; i < bodies; ++i)
        threads.emplace_back([&] {
            (void)cudaSetDevice(1 << 20);
            std::unique_lock<std::mutex> lock(mutex);
            // Peeking does not clear the error, so it stays on this thread after the body ends.
            if (cudaPeekAtLastError() != cudaSuccess)
                leftAnError.insert(std::this_thread::get_id());
            if (++running == bodies)
                allRunning.notify_all();
            // No body returns until the last has arrived, so no thread can serve two of them.
            allRunning.wait(lock, [&] { return running == bodies; });
        });
    for (VexaImplementation::SmallStackThread &thread : threads)
        thread.join();
    // One distinct id per body shows that each ran on its own thread and left an error there.
    ASSERT_EQ(leftAnError.size(), bodies);

    RunGpuSubmitCoordinators coordinators;
    // Starts as an error so that success can only come from the task itself.
    cudaError_t seen = cudaErrorUnknown;
    std::thread::id ranOn;
    coordinators.submit(7, [&] {
        seen = cudaPeekAtLastError();
        ranOn = std::this_thread::get_id();
        return Event();
    });
    // Without this check the test could pass on a fresh thread that never had an error.
    EXPECT_EQ(leftAnError.count(ranOn), 1u) << "the coordinator did not take a parked thread";
    EXPECT_EQ(seen, cudaSuccess);
}
