#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// Records where the block's function ran and where the block was destroyed.
struct RecordingArgs : HostFunctionArgsBase {
    struct Log {
        std::mutex mutex;
        std::vector<int> order;
        std::set<std::thread::id> callbackThreads;
        std::set<std::thread::id> destroyingThreads;
        std::atomic<int> destroyed{0};
    };
    RecordingArgs(Log &log, int index, bool throws = false) : log(log), index(index), throws(throws) {}
    ~RecordingArgs() override {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.destroyingThreads.insert(std::this_thread::get_id());
        }
        log.destroyed.fetch_add(1);
    }
    static void run(void *data) {
        auto *args = static_cast<RecordingArgs *>(data);
        {
            std::lock_guard<std::mutex> lock(args->log.mutex);
            args->log.order.push_back(args->index);
            args->log.callbackThreads.insert(std::this_thread::get_id());
        }
        if (args->throws)
            throw std::runtime_error("host function " + std::to_string(args->index) + " failed");
    }
    Log &log;
    int index;
    bool throws;
};

// Blocks are destroyed after their functions ran, on the cleanup workers: the log they write to
// must outlive them.
class HostFunction : public testing::Test {
   protected:
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    RecordingArgs::Log log;
};

TEST_F(HostFunction, RunInStreamOrderAndAreDestroyedOnCleanupWorkers) {
    Stream stream(0);
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        auto args = std::make_unique<RecordingArgs>(log, i);
        stream.enqueueHostFunction(&RecordingArgs::run, args);
        EXPECT_EQ(args, nullptr);
    }
    stream.synchronize();
    HostFunctionCleanupQueue::instance().waitForEmpty();
    EXPECT_EQ(log.destroyed.load(), count);
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i)
        expected[i] = i;
    EXPECT_EQ(log.order, expected);
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_EQ(log.destroyingThreads.count(self), 0u);
    for (const std::thread::id &callbackThread : log.callbackThreads)
        EXPECT_EQ(log.destroyingThreads.count(callbackThread), 0u);
    EXPECT_LE(log.destroyingThreads.size(), HostFunctionCleanupQueue::getWorkerCount());
}

TEST_F(HostFunction, FirstFailureIsRethrownOnceBySynchronize) {
    Stream stream(0);
    stream.enqueueHostFunction(&RecordingArgs::run, std::make_unique<RecordingArgs>(log, 1, true));
    stream.enqueueHostFunction(&RecordingArgs::run, std::make_unique<RecordingArgs>(log, 2));
    stream.enqueueHostFunction(&RecordingArgs::run, std::make_unique<RecordingArgs>(log, 3, true));
    EXPECT_EQ(thrownText([&] { stream.synchronize(); }), "host function 1 failed");
    EXPECT_NO_THROW(stream.synchronize());
    EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3})) << "a failure does not stop later host functions";

    // Waiting through an event does not report the failure; the next synchronize does.
    stream.enqueueHostFunction(&RecordingArgs::run, std::make_unique<RecordingArgs>(log, 4, true));
    stream.putEvent(false, true).synchronize();
    EXPECT_EQ(thrownText([&] { stream.rethrowHostFunctionFailure(); }), "host function 4 failed");
    EXPECT_NO_THROW(stream.rethrowHostFunctionFailure());
}

TEST_F(HostFunction, RefusedEnqueueLeavesTheBlockWithTheCaller) {
    Stream stream(0);
    auto args = std::make_unique<RecordingArgs>(log, 1);
    const std::string text = thrownText([&] { stream.enqueueHostFunction(nullptr, args); });
    EXPECT_TRUE(isFailedCheck(text, "function != nullptr")) << text;
    EXPECT_NE(args, nullptr);

    std::unique_ptr<RecordingArgs> empty;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stream.enqueueHostFunction(&RecordingArgs::run, empty); }),
                              "args != nullptr"));
    Stream uninitialized;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { uninitialized.enqueueHostFunction(&RecordingArgs::run, args); }),
                              "!uninitialized()"));
    ASSERT_NE(args, nullptr);
    // The refused block is as built and can be enqueued after all.
    stream.enqueueHostFunction(&RecordingArgs::run, args);
    stream.synchronize();
    EXPECT_EQ(log.order, (std::vector<int>{1}));
}

TEST(HostFunctionCleanupQueue, BlocksEnqueueWhileFull) {
    HostFunctionCleanupQueue &queue = HostFunctionCleanupQueue::instance();
    queue.waitForEmpty();
    Stream stream(0);

    // The first function holds the callback thread, so no later block of the stream completes.
    struct GateArgs : HostFunctionArgsBase {
        std::atomic<bool> *open;
        static void run(void *data) { static_cast<GateArgs *>(data)->open->wait(false); }
    };
    std::atomic<bool> gateOpen{false};
    auto gate = std::make_unique<GateArgs>();
    gate->open = &gateOpen;
    stream.enqueueHostFunction(&GateArgs::run, gate);

    struct EmptyArgs : HostFunctionArgsBase {
        static void run(void *) {}
    };
    const uint64_t capacity = HostFunctionCleanupQueue::getQueueCapacity();
    const uint64_t maxHeldByWorkers = HostFunctionCleanupQueue::getWorkerCount() * 64;
    const uint64_t toEnqueue = capacity + maxHeldByWorkers + 100;
    std::atomic<uint64_t> enqueued{0};
    std::thread producer([&] {
        for (uint64_t i = 0; i < toEnqueue; ++i) {
            stream.enqueueHostFunction(&EmptyArgs::run, std::make_unique<EmptyArgs>());
            enqueued.fetch_add(1);
        }
    });

    // Wait (bounded) until the state is fixed: every worker holds a batch, the queue is full and
    // the producer waits for space. Each is read only once the ones before it hold, as each then
    // stays true: with the gate closed no batch completes, so busy workers take no more entries;
    // then nothing makes room; then a waiting producer stays waiting. A producer seen blocked is
    // not enough on its own: a worker that has not yet taken its first batch makes room, and the
    // producer stays counted as blocked until it runs again and refills the queue.
    const auto settled = [&] {
        return queue.getBusyWorkerCountForTests() == HostFunctionCleanupQueue::getWorkerCount() &&
               queue.getPendingCount() == capacity && queue.getBlockedEnqueueCountForTests() == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!settled() && enqueued.load() < toEnqueue && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(queue.getBlockedEnqueueCountForTests(), 1u);
    EXPECT_EQ(queue.getBusyWorkerCountForTests(), HostFunctionCleanupQueue::getWorkerCount());
    const uint64_t pending = queue.getPendingCount();
    const uint64_t active = queue.getActiveCount();
    EXPECT_EQ(pending, capacity);
    EXPECT_LE(active, maxHeldByWorkers);
    // Every block handed over is waiting or held (the gate included): none was lost or let through.
    EXPECT_EQ(enqueued.load() + 1, pending + active);
    EXPECT_LT(enqueued.load(), toEnqueue);

    gateOpen.store(true);
    gateOpen.notify_all();
    producer.join();
    EXPECT_EQ(enqueued.load(), toEnqueue);
    stream.synchronize();
    queue.waitForEmpty();
    EXPECT_EQ(queue.getPendingCount(), 0u);
    EXPECT_EQ(queue.getActiveCount(), 0u);
}

// Frees a device allocation when destroyed, as the blocks that keep a launched graph's buffers do.
struct FreeingArgs : HostFunctionArgsBase {
    FreeingArgs(void *memory, std::atomic<int> &status) : memory(memory), status(status) {}
    ~FreeingArgs() override { status.store(cudaFree(memory)); }
    static void run(void *) {}
    void *memory;
    std::atomic<int> &status;
};

// Another thread's global-mode capture must survive a cleanup worker freeing memory meanwhile: a
// refused free there invalidated the capture, and the next one-shot graph launch failed at random.
TEST_F(HostFunction, CleanupWorkersDoNotInvalidateAnotherThreadsGlobalCapture) {
    Stream capturing(0), releasing(0);
    void *memory = nullptr;
    ASSERT_EQ(cudaMalloc(&memory, 256), cudaSuccess);
    std::atomic<int> freeStatus{-1};
    ASSERT_EQ(cudaStreamBeginCapture(capturing.getStream(), cudaStreamCaptureModeGlobal), cudaSuccess);
    auto args = std::make_unique<FreeingArgs>(memory, freeStatus);
    releasing.enqueueHostFunction(&FreeingArgs::run, args);
    while (freeStatus.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(capturing.getStream(), &graph), cudaSuccess);
    EXPECT_EQ(freeStatus.load(), cudaSuccess);
    if (graph != nullptr) EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    releasing.synchronize();
}

}  // namespace
