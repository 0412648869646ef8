/*
 * Checks a bounded queue, first from one thread and then with threads blocked on it. The queue
 * needs a size above zero before it opens and can be resized only while closed. Closing drops what
 * is queued and makes push, pop and waitForEmpty return false, which is how worker threads learn
 * to stop. Owners are expected to close the queue and join their threads before destroying it.
 */
#include "Utilities/WorkQueue/AsyncQueue.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(AsyncQueue, OpenResizeAndNonBlockingOperations) {
    AsyncQueue<int> queue;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { queue.open(); }), "queueSize > 0"));
    queue.resize(2);
    queue.open();
    // The two refused calls must leave the queue as it was: below, two pushes fit and the third
    // does not, so the capacity is still 2 and not 3.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { queue.open(); }), "queueOpen == false"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { queue.resize(3); }), "queueOpen == false"));

    int item = 0;
    EXPECT_FALSE(queue.tryPop(item));
    EXPECT_TRUE(queue.tryPush(1));
    EXPECT_TRUE(queue.tryPush(2));
    EXPECT_FALSE(queue.tryPush(3));
    EXPECT_TRUE(queue.isOpen()) << "full, not closed";
    EXPECT_EQ(queue.size(), 2u);
    ASSERT_TRUE(queue.tryPop(item));
    EXPECT_EQ(item, 1);
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, 2);

    EXPECT_TRUE(queue.tryPush(5));
    queue.close();
    EXPECT_FALSE(queue.isOpen());
    EXPECT_EQ(queue.size(), 0u) << "closing discards queued items";
    EXPECT_FALSE(queue.tryPush(6));
    EXPECT_FALSE(queue.push(6));
    EXPECT_FALSE(queue.pop(item));
    queue.resize(4);
    queue.open();
    EXPECT_EQ(queue.capacity(), 4u);
    queue.close();
}

TEST(AsyncQueue, RefusedPushKeepsTheItem) {
    AsyncQueue<std::unique_ptr<int>> queue(1);
    queue.open();
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_TRUE(queue.tryPush(std::move(first)));
    EXPECT_FALSE(queue.tryPush(std::move(second)));
    // std::move is only a cast, so the pointer survives if the queue moves from it only after
    // accepting the item. A caller can therefore retry or keep a refused item.
    ASSERT_NE(second, nullptr);
    queue.close();
    EXPECT_FALSE(queue.push(std::move(second)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
}

TEST(AsyncQueue, ProducersAndConsumersPassEveryItemInOrder) {
    AsyncQueue<int> queue(3);
    queue.open();
    constexpr int count = 5000;
    std::vector<int> received;
    std::thread consumer([&] {
        int item = 0;
        // The size test comes first so that the consumer leaves after item 5000; another pop would
        // wait on an open, empty queue and the join below would hang.
        while ((int)received.size() < count && queue.pop(item))
            received.push_back(item);
    });
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(queue.push(i));
    consumer.join();
    EXPECT_TRUE(queue.waitForEmpty());
    queue.close();
    ASSERT_EQ(received.size(), (size_t)count);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(received[i], i);
}

TEST(AsyncQueue, CloseWakesBlockedThreads) {
    AsyncQueue<int> queue(1);
    queue.open();
    ASSERT_TRUE(queue.push(1));
    std::latch started(2);
    bool pushed = true;
    bool emptied = true;
    std::thread pusher([&] {
        started.count_down();
        pushed = queue.push(2);  // blocks: the queue is full
    });
    std::thread waiter([&] {
        started.count_down();
        emptied = queue.waitForEmpty();  // blocks: an item is queued
    });
    // The latch shows that both threads have started, not that they are already blocked. Both
    // calls must return false in either case, so the test does not depend on timing.
    started.wait();
    queue.close();
    pusher.join();
    waiter.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(emptied);

    AsyncQueue<int> empty(1);
    empty.open();
    bool popped = true;
    std::thread popper([&] {
        int item = 0;
        popped = empty.pop(item);
    });
    empty.close();
    popper.join();
    EXPECT_FALSE(popped);
}

TEST(AsyncQueue, DestroyingAnOpenQueueClosesItWithAWarning) {
    testing::internal::CaptureStderr();
    {
        // The inner block ends the queue's life before the captured text is read, so the
        // destructor's warning is in it.
        AsyncQueue<int> queue(1);
        queue.open();
        EXPECT_TRUE(queue.tryPush(1));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexa warning: AsyncQueue destroyed while still open. Close queue and join worker threads before "
              "destruction.\n");
}
