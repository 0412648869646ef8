// Idle host buffers of a closed tensor buffer queue go to the pinned buffer pool and the next queue
// of the same shape takes them; buffers a side still holds never do, and the pool keeps at most its
// capacity, the buffers given back longest ago going first.
#include "Utilities/WorkQueue/AsyncTensorQueue.h"
#include "Utilities/WorkQueue/PinnedBufferPool.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace VexaImplementation;
using VexaTest::gpuPlacement;
using VexaTest::hostPlacement;

namespace {

std::set<void *> memoryOf(const std::vector<Tensor> &buffers) {
    std::set<void *> memory;
    for (const Tensor &buffer : buffers)
        memory.insert(buffer.getBaseMemPtr());
    return memory;
}

/// Every buffer of an open queue with none out, taken and given back.
std::set<void *> memoryOf(AsyncTensorQueue &queue) {
    std::vector<Tensor> buffers;
    Tensor buffer;
    while (queue.tryGetBufferToLoad(buffer))
        buffers.push_back(buffer);
    for (const Tensor &taken : buffers) {
        EXPECT_TRUE(queue.bufferLoaded(taken));
        Tensor unloaded;
        EXPECT_TRUE(queue.tryGetBufferToUnload(unloaded));
        EXPECT_TRUE(queue.bufferUnloaded(unloaded));
    }
    return memoryOf(buffers);
}

}  // namespace

TEST(PinnedBufferPool, AClosedQueuesIdleBuffersGoToTheNextQueueOfTheirShapeButNotOnesASideHolds) {
    std::vector<Tensor> earlier = PinnedBufferPool::instance().drain();
    const TensorDescriptor shape(DataType::FP32, {64, 3});
    AsyncTensorQueue first(4, shape, hostPlacement());
    first.open();
    const std::set<void *> firstMemory = memoryOf(first);
    // One buffer out for loading, one loaded and waiting, one out for unloading, one free.
    Tensor loading, loaded, unloading;
    ASSERT_TRUE(first.tryGetBufferToLoad(unloading));
    ASSERT_TRUE(first.bufferLoaded(unloading));
    ASSERT_TRUE(first.tryGetBufferToUnload(unloading));
    ASSERT_TRUE(first.tryGetBufferToLoad(loaded));
    ASSERT_TRUE(first.bufferLoaded(loaded));
    ASSERT_TRUE(first.tryGetBufferToLoad(loading));
    unloading.setElement<float>({0, 0}, 7.0f);
    first.close();
    EXPECT_EQ(PinnedBufferPool::instance().pooledBuffers(), 2u) << "the free and the waiting loaded buffer";
    EXPECT_EQ(PinnedBufferPool::instance().pooledBytes(), 2 * shape.getArraySizeInBytes());

    AsyncTensorQueue other(2, TensorDescriptor(DataType::FP32, {64, 4}), hostPlacement());
    other.open();
    EXPECT_EQ(PinnedBufferPool::instance().pooledBuffers(), 2u) << "another shape allocates its own";

    AsyncTensorQueue second(3, shape, hostPlacement());
    second.open();
    EXPECT_EQ(PinnedBufferPool::instance().pooledBuffers(), 0u);
    const std::set<void *> secondMemory = memoryOf(second);
    EXPECT_EQ(secondMemory.size(), 3u);
    EXPECT_EQ(secondMemory.count(loading.getBaseMemPtr()), 0u) << "a buffer out for loading is the loader's";
    EXPECT_EQ(secondMemory.count(unloading.getBaseMemPtr()), 0u) << "a buffer out for unloading is the consumer's";
    EXPECT_EQ(firstMemory.count(loaded.getBaseMemPtr()), 1u);
    EXPECT_EQ(secondMemory.count(loaded.getBaseMemPtr()), 1u) << "the loaded buffer nobody took is reused";
    uint64_t reused = 0;
    for (void *memory : secondMemory)
        reused += firstMemory.count(memory);
    EXPECT_EQ(reused, 2u) << "two pooled buffers and one new one";
    EXPECT_EQ(unloading.getElement<float>({0, 0}), 7.0f) << "the consumer's buffer is untouched";

    // Device buffers are not pooled: the device's free memory is what placement estimates from.
    AsyncTensorQueue device(2, shape, gpuPlacement(0));
    device.open();
    device.close();
    EXPECT_EQ(PinnedBufferPool::instance().pooledBuffers(), 0u);
    second.close();
    other.close();
    EXPECT_EQ(PinnedBufferPool::instance().pooledBuffers(), 5u);
    std::vector<Tensor> left = PinnedBufferPool::instance().drain();
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(PinnedBufferPool::instance().pooledBytes(), 0u);
}

TEST(PinnedBufferPool, KeepsAtMostItsCapacityDroppingTheBuffersGivenBackLongestAgo) {
    const TensorDescriptor small(DataType::UINT8, {100}), large(DataType::UINT8, {150});
    auto buffersOf = [](const TensorDescriptor &descriptor, int count) {
        std::vector<Tensor> buffers;
        for (int i = 0; i < count; ++i)
            buffers.emplace_back(hostPlacement(), descriptor);
        return buffers;
    };
    PinnedBufferPool pool(500);
    const std::vector<Tensor> oldSmall = buffersOf(small, 3);
    EXPECT_TRUE(pool.give(hostPlacement(), small, oldSmall).empty());
    const std::vector<Tensor> newLarge = buffersOf(large, 2);
    // 300 + 300 bytes: the oldest small buffer goes.
    const std::vector<Tensor> evicted = pool.give(hostPlacement(), large, newLarge);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted.front().getBaseMemPtr(), oldSmall.front().getBaseMemPtr());
    EXPECT_EQ(pool.pooledBytes(), 500u);
    EXPECT_EQ(memoryOf(pool.take(hostPlacement(), large, 5)), memoryOf(newLarge));
    EXPECT_EQ(memoryOf(pool.take(hostPlacement(), small, 5)),
              memoryOf({oldSmall.begin() + 1, oldSmall.end()}));
    EXPECT_EQ(pool.pooledBytes(), 0u);

    // A set larger than the whole pool, a view and a reshaped handle are handed straight back.
    EXPECT_EQ(pool.give(hostPlacement(), large, buffersOf(large, 4)).size(), 4u);
    std::vector<Tensor> odd = buffersOf(small, 2);
    odd[0] = odd[0].aliasView({50}, {1}, 10);
    odd[1].reshape({10, 10});
    EXPECT_EQ(pool.give(hostPlacement(), small, odd).size(), 2u);
    EXPECT_EQ(pool.pooledBuffers(), 0u);
}
