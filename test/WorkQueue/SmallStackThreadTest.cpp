#include "Utilities/WorkQueue/SmallStackThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using VexaImplementation::SmallStackThread;

// The small stack still leaves the data path's threads room (the library's static thread-local
// storage is carved from it): a body using a megabyte of stack runs, and join waits for it.
TEST(SmallStackThread, RunsABodyWithRoomOnItsStackAndJoins) {
    std::atomic<uint64_t> sum{0};
    std::vector<SmallStackThread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&sum, t] {
            volatile unsigned char frame[1 << 20];
            std::memset(const_cast<unsigned char *>(frame), t + 1, sizeof(frame));
            sum += frame[sizeof(frame) - 1];
        });
    for (SmallStackThread &thread : threads) {
        EXPECT_TRUE(thread.joinable());
        EXPECT_FALSE(thread.isCurrentThread());
        thread.join();
        EXPECT_FALSE(thread.joinable());
    }
    EXPECT_EQ(sum.load(), 1u + 2u + 3u);

    SmallStackThread moved = SmallStackThread([] {});
    SmallStackThread target(std::move(moved));
    EXPECT_FALSE(moved.joinable());
    EXPECT_TRUE(target.joinable());
}

// A thread that drops the last owner of itself (a session released from its own recycler) cannot
// join itself: the destructor run on that thread detaches it and returns.
TEST(SmallStackThread, ThreadEndingItsOwnOwnerEndsOnItsOwn) {
    std::atomic<bool> handedOver{false}, ownedItself{false}, destroyed{false};
    std::shared_ptr<SmallStackThread> forBody;
    auto owner = std::make_shared<SmallStackThread>();
    *owner = SmallStackThread([&] {
        while (!handedOver)
            std::this_thread::yield();
        std::shared_ptr<SmallStackThread> last = std::move(forBody);
        ownedItself = last.use_count() == 1 && last->isCurrentThread();
        last.reset();
        destroyed = true;
    });
    forBody = owner;
    owner.reset();
    handedOver = true;
    while (!destroyed)
        std::this_thread::yield();
    EXPECT_TRUE(ownedItself);
}
