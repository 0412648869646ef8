// Start-up memory checks against emulated device memory and CUDA error state, and whole model
// start-ups that run out of memory: the retry on an empty device, and several threads taking turns
// on one GPU that only ever holds one model.
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include "Support/ThrownText.h"

#include <VexaEmulation/TestHooks.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint64_t GiB = 1ull << 30;
// Equals the figure Main.cpp puts into VEXA_EMULATED_GPU_MEMORY_BYTES, 5.5 GiB. SetUp compares
// both devices' free memory with it, so the two numbers must change together.
constexpr uint64_t deviceBytes = 5905580032ull;  // Main.cpp

int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

/// Device memory that a test model holds.
class DeviceBuffer {
   public:
    DeviceBuffer() = default;
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;
    ~DeviceBuffer() { release(); }

    // Expects an empty buffer, because the pointer is overwritten without being freed. ScopedGpu
    // makes `device` current for the allocation, and a failed status leaves as an exception that
    // startModel then classifies.
    void allocate(int device, uint64_t bytes) {
        ScopedGpu onDevice(device);
        VEXA_CHECK_STATUS(cudaMalloc(&pointer, bytes));
    }
    // Clearing the pointer makes a second call a no-op. startModel relies on this: it releases
    // after a failed attempt even if nothing was allocated, and the destructor releases again.
    void release() {
        if (pointer != nullptr)
            EXPECT_EQ(cudaFree(pointer), cudaSuccess);
        pointer = nullptr;
    }

   private:
    void *pointer = nullptr;
};

/// A started model: its memory goes before its residency lease, as in a placed network.
struct StartedModel {
    // Members are destroyed in reverse order, so `memory` must stay declared after `placed`. A
    // start-up whose wait ends with the lease then finds the bytes already free.
    Vexa::PlacedNetwork placed;
    DeviceBuffer memory;
};

struct StartUpRecord {
    int attempts = 0;
    int waits = 0;
    bool emptyRetryAttempted = false;
};

/// One model start-up as the training executor drives it: placement (here: allocating `bytes`)
/// under the device's turn, and on a memory failure the disposition's wait, empty retry or failure.
/// `onWaitStarted` runs once at the start of each wait for a model release.
std::unique_ptr<StartedModel> startModel(int32_t device, uint64_t bytes, StartUpRecord &record,
                                         const std::function<void()> &onWaitStarted = {},
                                         const std::function<void(bool holding)> &onTurn = {}) {
    auto model = std::make_unique<StartedModel>();
    // The guard is kept through the whole loop, waits included: the threaded test counts a turn
    // from here to just before complete() and expects never more than one holder.
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    if (onTurn)
        onTurn(true);
    while (true) {
        ++record.attempts;
        std::exception_ptr failure;
        // An error still pending from earlier calls would otherwise be reported below as a failure
        // of this attempt.
        clearDeviceStartupCudaErrorState(device);
        try {
            model->memory.allocate(device, bytes);
            requireCleanDeviceStartupCudaErrorState(device);
            // The turn is reported as given up before complete(), since afterwards the next thread
            // may report its own turn first and the count would read two. If complete() throws, as
            // for a model that leaves too little memory free, the report is taken back.
            if (onTurn)
                onTurn(false);
            try {
                guard.complete(model->placed, std::nullopt);
            } catch (...) {
                if (onTurn)
                    onTurn(true);
                throw;
            }
            return model;
        } catch (...) {
            failure = std::current_exception();
        }
        // A model that was placed but broke the reserve would otherwise still occupy the device
        // during the wait or the empty retry.
        model->memory.release();
        if (!isDeviceStartupMemoryFailure(failure)) {
            if (onTurn)
                onTurn(false);
            std::rethrow_exception(failure);
        }
        // On a device with no loaded model the first memory failure leads to the empty retry and
        // the second to Fail: two attempts, no wait. With another model resident the start-up
        // waits for its release, and the loop then tries again.
        switch (decideDeviceStartupMemoryFailureDisposition(
            guard.getLoadedModelCount(), guard.getRetryableLoadedModelCount(nullptr), record.emptyRetryAttempted)) {
            case DeviceStartupMemoryFailureDisposition::WaitForModelRelease: {
                ++record.waits;
                // The callback may run more than once within one wait; the flag keeps it to one
                // announcement, because the threaded test counts one room request per wait.
                bool announced = false;
                guard.waitForModelRelease(
                    [&] {
                        if (!announced && onWaitStarted)
                            onWaitStarted();
                        announced = true;
                    },
                    nullptr);
                break;
            }
            case DeviceStartupMemoryFailureDisposition::RetryOnEmptyDevice:
                prepareDeviceForEmptyStartupRetry(device);
                // Stays set for the rest of the start-up, waits included, so that the decision
                // above can refuse a second empty retry.
                record.emptyRetryAttempted = true;
                break;
            case DeviceStartupMemoryFailureDisposition::Fail:
                if (onTurn)
                    onTurn(false);
                std::rethrow_exception(failure);
        }
    }
}

class DeviceStartup : public testing::Test {
   protected:
    void SetUp() override {
        // Device 0 is made current because the tests check that work on device 1 leaves it so.
        // Both devices must also start empty, or memory left by an earlier test would shift the
        // expected byte counts.
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearInjectedFailures();
        VexaEmulation::resetCallCounts();
        ASSERT_EQ(queryDeviceStartupAvailableBytes(0), deviceBytes);
        ASSERT_EQ(queryDeviceStartupAvailableBytes(1), deviceBytes);
    }
    void TearDown() override {
        // Injected failures and a pending CUDA error outlive a test body, so both are dropped
        // before the next test.
        VexaEmulation::clearInjectedFailures();
        (void)cudaGetLastError();
        EXPECT_EQ(activeDevice(), 0);
    }
};

TEST_F(DeviceStartup, AvailableBytesAreTheDevicesFreeMemoryAndTheActiveDeviceStays) {
    DeviceBuffer buffer;
    buffer.allocate(1, GiB);
    EXPECT_EQ(queryDeviceStartupAvailableBytes(1), deviceBytes - GiB);
    EXPECT_EQ(queryDeviceStartupAvailableBytes(0), deviceBytes);
    EXPECT_EQ(activeDevice(), 0);

    VexaEmulation::injectFailure("cudaMemGetInfo", cudaErrorInvalidValue);
    EXPECT_EQ(thrownText([] { queryDeviceStartupAvailableBytes(1); }),
              "device_startup_memory_query_failed:invalid argument");
    EXPECT_EQ(activeDevice(), 0);
}

TEST_F(DeviceStartup, TheSafetyReserveIsMeasuredOnTheDeviceWhenNoCountIsGiven) {
    DeviceBuffer upToTheReserve, oneBlockMore;
    // Leaves exactly 2147483648 bytes free, which still passes because the limit is inclusive. The
    // 256 bytes allocated next bring it down to 2147483392, the figure in the message.
    upToTheReserve.allocate(1, deviceBytes - 2147483648ull);
    EXPECT_NO_THROW(enforceDeviceStartupSafetyReserve(1, std::nullopt));
    oneBlockMore.allocate(1, 256);
    try {
        enforceDeviceStartupSafetyReserve(1, std::nullopt);
        FAIL() << "the reserve held with 256 bytes too few";
    } catch (const DeviceStartupSafetyReserveError &error) {
        EXPECT_EQ(error.availableBytes, 2147483648ull - 256);
        EXPECT_TRUE(contains(error.what(), " device=1 available_bytes=2147483392 required_unused_bytes=2147483648"));
    }
    EXPECT_EQ(activeDevice(), 0);
}

TEST_F(DeviceStartup, APendingCudaErrorIsReportedOrCleared) {
    // A failed cudaMalloc leaves its code in CUDA's last-error state until cudaGetLastError reads
    // it, and the lambda returns without doing so.
    const auto leaveErrorPending = [] {
        VexaEmulation::injectFailure("cudaMalloc", cudaErrorMemoryAllocation);
        void *pointer = nullptr;
        EXPECT_EQ(cudaMalloc(&pointer, 256), cudaErrorMemoryAllocation);
    };
    EXPECT_NO_THROW(requireCleanDeviceStartupCudaErrorState(1));

    // The error arises with device 0 current but is found by the check for device 1, because CUDA
    // keeps the last error per host thread, not per device.
    leaveErrorPending();
    const std::string text = thrownText([] { requireCleanDeviceStartupCudaErrorState(1); });
    EXPECT_TRUE(isStatusFailure(text, "cudaGetLastError()")) << text;
    EXPECT_TRUE(contains(text, "DeviceStartupMemoryChecks.cpp:")) << text;
    EXPECT_TRUE(contains(text, " failed with cudaErrorMemoryAllocation (2): out of memory")) << text;
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_NO_THROW(requireCleanDeviceStartupCudaErrorState(1));  // reading the error cleared it

    leaveErrorPending();
    clearDeviceStartupCudaErrorState(1);
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_NO_THROW(requireCleanDeviceStartupCudaErrorState(1));
    // A device that cannot be switched to is not an error of its own here.
    EXPECT_NO_THROW(clearDeviceStartupCudaErrorState(7));
    EXPECT_EQ(activeDevice(), 0);
}

TEST_F(DeviceStartup, AnEmptyRetryGoesAheadAfterASynchronisationThatRanOutOfMemory) {
    VexaEmulation::injectFailure("cudaDeviceSynchronize", cudaErrorMemoryAllocation);
    EXPECT_NO_THROW(prepareDeviceForEmptyStartupRetry(1));
    EXPECT_EQ(VexaEmulation::callCount("cudaDeviceSynchronize"), 1u);
    // The tolerated error must also be gone from the last-error state, where a later clean-state
    // check would report it.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(activeDevice(), 0);

    VexaEmulation::injectFailure("cudaDeviceSynchronize", cudaErrorLaunchFailure);
    EXPECT_EQ(thrownText([] { prepareDeviceForEmptyStartupRetry(1); }),
              "device_startup_empty_retry_synchronize_failed with cudaErrorLaunchFailure (719): unspecified launch "
              "failure");
    EXPECT_EQ(activeDevice(), 0);
}

TEST_F(DeviceStartup, AModelThatDoesNotFitAnEmptyDeviceIsRetriedOnceThenFails) {
    // On 5.5 GiB the first size is 4.5 GiB, which fits but leaves 1 GiB of the 2 GiB reserve; the
    // second is 6.5 GiB, more than the device has.
    const struct {
        uint64_t bytes;
        bool safetyReserveError;
    } cases[] = {
        {deviceBytes - GiB, true},   // placed, but leaves too little free
        {deviceBytes + GiB, false},  // its allocation fails
    };
    for (const auto &c : cases) {
        StartUpRecord record;
        std::exception_ptr failure;
        try {
            startModel(0, c.bytes, record);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure) << c.bytes;
        EXPECT_TRUE(isDeviceStartupMemoryFailure(failure));
        EXPECT_EQ(thrownText([&] { std::rethrow_exception(failure); }).find("Device startup out of memory") == 0,
                  c.safetyReserveError);
        EXPECT_EQ(record.attempts, 2);
        EXPECT_TRUE(record.emptyRetryAttempted);
        EXPECT_EQ(record.waits, 0);
        EXPECT_EQ(queryDeviceStartupAvailableBytes(0), deviceBytes);
        EXPECT_EQ(acquireDeviceStartupGuard(0).getLoadedModelCount(), 0u);
    }
}

// Each thread starts one model and keeps it until a later start-up asks for room (or every thread
// has started). Only one model fits at a time, so every start-up after the first runs out of memory
// (a failed allocation or the safety reserve), waits for the resident model to be released and then
// succeeds.
TEST_F(DeviceStartup, SeveralThreadsTakeTurnsOnOneGpuAndNoStartUpIsLost) {
    constexpr int threadCount = 6;
    std::mutex mutex;
    std::condition_variable changed;
    int roomRequests = 0;
    int finished = 0;
    int turnHolders = 0;
    int mostTurnHolders = 0;
    int totalWaits = 0;
    int successes = 0;
    std::vector<std::exception_ptr> failures(threadCount);

    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
            // Even threads take 3 GiB and odd ones 2 GiB. Beside a resident model, 3 + 3 exceeds
            // 5.5 GiB and the allocation fails, while 2 + 2 leaves 1.5 GiB and 3 + 2 leaves 0.5
            // GiB, both under the reserve.
            const uint64_t bytes = (i % 2 == 0 ? 3 : 2) * GiB;
            StartUpRecord record;
            std::unique_ptr<StartedModel> model;
            try {
                model = startModel(
                    0, bytes, record,
                    [&] {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++roomRequests;
                        changed.notify_all();
                    },
                    [&](bool holding) {
                        std::lock_guard<std::mutex> lock(mutex);
                        turnHolders += holding ? 1 : -1;
                        mostTurnHolders = std::max(mostTurnHolders, turnHolders);
                    });
            } catch (...) {
                // An exception leaving a thread function would end the process. A failed thread
                // also still counts as finished below, so the others do not wait for it forever.
                failures[i] = std::current_exception();
            }
            std::unique_lock<std::mutex> lock(mutex);
            totalWaits += record.waits;
            successes += model != nullptr;
            ++finished;
            changed.notify_all();
            // Requests are counted, not just signalled, so one made before this thread gets here
            // is still seen. Five of the six threads each use up one request; the last leaves
            // because `finished` reaches six.
            changed.wait(lock, [&] { return roomRequests > 0 || finished == threadCount; });
            if (roomRequests > 0)
                --roomRequests;
            // Destroying the model can end another start-up's wait, and that thread's callbacks
            // take this mutex, so it is given up first.
            lock.unlock();
            model.reset();
        });
    for (std::thread &thread : threads)
        thread.join();

    for (const std::exception_ptr &failure : failures)
        EXPECT_EQ(thrownText([&] {
                      if (failure)
                          std::rethrow_exception(failure);
                  }),
                  "<no exception>");
    EXPECT_EQ(successes, threadCount);
    // Each start-up after the first meets one resident model that stays until asked to go, so six
    // threads give exactly five waits.
    EXPECT_EQ(totalWaits, threadCount - 1);
    EXPECT_EQ(roomRequests, 0);
    EXPECT_EQ(mostTurnHolders, 1);
    EXPECT_EQ(acquireDeviceStartupGuard(0).getLoadedModelCount(), 0u);
    EXPECT_EQ(queryDeviceStartupAvailableBytes(0), deviceBytes);
}

}  // namespace
