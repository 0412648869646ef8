/*
 * Checks a queue that passes a fixed number of tensors round between a loading side and an
 * unloading side. A buffer goes from empty to loading when the loader gets it, to loaded when it
 * is reported, to unloading when the consumer gets it, and back to empty when that side reports
 * it. Each report must name a buffer its side currently holds. Closing empties all four states and
 * wakes both sides, while the configured size remains for the next open.
 */
#include "Utilities/WorkQueue/AsyncTensorQueue.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

namespace {

// Gives each test its own open queue of three buffers. The helpers use the non-blocking calls, so
// a test that expects a buffer where there is none fails instead of hanging.
class AsyncTensorQueueTest : public testing::Test {
   protected:
    AsyncTensorQueue queue{3, TensorDescriptor(DataType::FP32, {4}), hostPlacement()};

    void SetUp() override { queue.open(); }

    Tensor load() {
        Tensor buffer;
        EXPECT_TRUE(queue.tryGetBufferToLoad(buffer));
        return buffer;
    }
    Tensor unload() {
        Tensor buffer;
        EXPECT_TRUE(queue.tryGetBufferToUnload(buffer));
        return buffer;
    }
};

// Also requires the four states to add up to the queue size, so a buffer that is lost or counted
// twice is noticed. This holds for an open queue only: after close the size is still 3 while the
// states add up to 0.
bool sameCounts(const AsyncTensorQueue::Snapshot &s, uint32_t empty, uint32_t loading, uint32_t loaded,
                uint32_t unloading) {
    return s.emptyBuffers == empty && s.loadingBuffers == loading && s.loadedBuffers == loaded &&
           s.unloadingBuffers == unloading && s.queueSize == empty + loading + loaded + unloading;
}

TEST_F(AsyncTensorQueueTest, LoadedBuffersAreFifoAndEmptyBuffersLifo) {
    EXPECT_TRUE(sameCounts(queue.snapshot(), 3, 0, 0, 0));
    Tensor first = load();
    Tensor second = load();
    EXPECT_TRUE(first.isInitialized());
    EXPECT_EQ(first.getDimensions(), std::vector<uint64_t>{4});
    EXPECT_TRUE(first != second);
    // Reported loaded in the other order than handed out: the consumer follows the reports.
    EXPECT_TRUE(queue.bufferLoaded(second));
    EXPECT_TRUE(queue.bufferLoaded(first));
    EXPECT_EQ(queue.occupancy(), 2u);
    EXPECT_TRUE(sameCounts(queue.snapshot(), 1, 0, 2, 0));
    Tensor a = unload();
    Tensor b = unload();
    EXPECT_TRUE(a == second);
    EXPECT_TRUE(b == first);
    EXPECT_TRUE(queue.isEmpty());
    // Returned A then B: the loader gets B first.
    EXPECT_TRUE(queue.bufferUnloaded(a));
    EXPECT_TRUE(queue.bufferUnloaded(b));
    // The third buffer was never handed out and is still empty, yet b and a come before it because
    // they were returned later.
    EXPECT_TRUE(load() == b);
    EXPECT_TRUE(load() == a);
}

TEST_F(AsyncTensorQueueTest, ReportsMustNameABufferOfThatSide) {
    Tensor buffer = load();
    EXPECT_TRUE(queue.bufferLoaded(Tensor(buffer)));  // any copy of the handle names the buffer
    EXPECT_FAILED_CHECK(queue.bufferLoaded(buffer), "loadingBuffers.count(loadedBuffer) == 1");
    Tensor unloading = unload();
    EXPECT_FAILED_CHECK(queue.bufferLoaded(unloading), "loadingBuffers.count(loadedBuffer) == 1");
    // Same type, shape and placement as the queue's own buffers, but still refused: a report is
    // matched by the buffer itself, not by its description.
    EXPECT_FAILED_CHECK(queue.bufferUnloaded(Tensor(hostPlacement(), TensorDescriptor(DataType::FP32, {4}))),
                        "unloadingBuffers.count(unloadedBuffer) == 1");
    // The returned handle is dropped, but the queue goes on counting the buffer as loading. With
    // one buffer still unloading and one untouched, the final counts are 1, 1, 0, 1.
    load();
    EXPECT_FAILED_CHECK(queue.bufferLoaded(Tensor()), "!other.uninitialized()");
    EXPECT_TRUE(sameCounts(queue.snapshot(), 1, 1, 0, 1));
}

TEST_F(AsyncTensorQueueTest, ClosedQueueHoldsNothingAndRefusesQuietly) {
    Tensor out = load();
    EXPECT_FAILED_CHECK(queue.open(), "queueOpen == false");
    EXPECT_FAILED_CHECK(queue.resize(2, TensorDescriptor(DataType::FP32, {4}), hostPlacement()), "queueOpen == false");
    queue.close();
    EXPECT_FALSE(queue.isOpen());
    // Full means that the loader can get no empty buffer, and empty that the consumer can get no
    // loaded one. A closed queue has neither, so both are true at once.
    EXPECT_TRUE(queue.isFull());
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.occupancy(), 0u);
    EXPECT_EQ(queue.capacity(), 3u);
    const AsyncTensorQueue::Snapshot closed = queue.snapshot();
    EXPECT_EQ(closed.emptyBuffers + closed.loadingBuffers + closed.loadedBuffers + closed.unloadingBuffers, 0u);
    EXPECT_EQ(closed.queueSize, 3u);
    // A late report after close returns false instead of failing the check that an open queue
    // makes, so a loader can finish its last buffer during shutdown.
    EXPECT_FALSE(queue.bufferLoaded(out));
    Tensor untouched;
    EXPECT_FALSE(queue.getBufferToLoad(untouched));
    EXPECT_FALSE(queue.getBufferToUnload(untouched));
    EXPECT_TRUE(untouched.uninitialized());
    // The buffer a side still holds stays usable.
    EXPECT_NO_THROW(out.getMemPtr<float>()[3] = 1.0f);

    queue.resize(1, TensorDescriptor(DataType::INT8, {2}), hostPlacement());
    queue.open();
    EXPECT_TRUE(sameCounts(queue.snapshot(), 1, 0, 0, 0));
    EXPECT_EQ(load().getDescriptor().getDataType(), DataType::INT8);
}

TEST(AsyncTensorQueue, SizeZeroIsRefused) {
    EXPECT_FAILED_CHECK(AsyncTensorQueue(0, TensorDescriptor(DataType::FP32, {1}), hostPlacement()), "queueSize > 0");
    AsyncTensorQueue unsized;
    EXPECT_FAILED_CHECK(unsized.open(), "queueSize > 0");
    EXPECT_FAILED_CHECK(unsized.resize(0, TensorDescriptor(DataType::FP32, {1}), hostPlacement()), "queueSize > 0");
}

TEST(AsyncTensorQueue, SingleBufferMakesTheSidesAlternate) {
    AsyncTensorQueue queue(1, TensorDescriptor(DataType::INT32, {1}), hostPlacement());
    queue.open();
    constexpr int rounds = 50;
    std::thread loader([&] {
        for (int i = 0; i < rounds; ++i) {
            Tensor buffer;
            ASSERT_TRUE(queue.getBufferToLoad(buffer));
            // The value is written before the report, because afterwards the buffer may belong to
            // the consumer. With a single buffer the loader cannot write round i + 1 until round i
            // has been read and returned.
            buffer.setElement<int>({0}, i);
            ASSERT_TRUE(queue.bufferLoaded(buffer));
        }
    });
    for (int i = 0; i < rounds; ++i) {
        Tensor buffer;
        ASSERT_TRUE(queue.getBufferToUnload(buffer));
        EXPECT_EQ(buffer.getElement<int>({0}), i);
        // Full although nothing is loaded: the only buffer is in the consumer's hands, so the
        // loader has none to get.
        EXPECT_TRUE(queue.isFull());
        ASSERT_TRUE(queue.bufferUnloaded(buffer));
    }
    loader.join();
}

TEST(AsyncTensorQueue, CloseWakesBlockedSides) {
    AsyncTensorQueue queue(1, TensorDescriptor(DataType::INT32, {1}), hostPlacement());
    queue.open();
    Tensor held;
    // Holding the only buffer in the loading state starves both sides: there is no empty buffer
    // for the loader and no loaded one for the consumer, so only close can end their calls.
    ASSERT_TRUE(queue.tryGetBufferToLoad(held));
    std::latch started(2);
    auto loader = std::async(std::launch::async, [&] {
        started.count_down();
        Tensor buffer;
        return queue.getBufferToLoad(buffer);
    });
    auto consumer = std::async(std::launch::async, [&] {
        started.count_down();
        Tensor buffer;
        return queue.getBufferToUnload(buffer);
    });
    started.wait();
    // Whether they are already waiting or not, each sees the closed queue and returns false.
    queue.close();
    EXPECT_FALSE(loader.get());
    EXPECT_FALSE(consumer.get());
    Tensor after;
    EXPECT_FALSE(queue.tryGetBufferToLoad(after));
}

}  // namespace
