#include "Utilities/WorkQueue/SmallStackThread.h"

#include <gtest/gtest.h>

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using VexaImplementation::SmallStackThread;

namespace {

struct StackRoom {
    size_t stackBytes = 0;  // the thread's whole stack, its static thread-local storage included
    size_t belowHere = 0;   // what is left below the caller's frame
};

[[gnu::noinline]] StackRoom stackRoomOfThisThread() {
    pthread_attr_t attributes;
    void *lowest = nullptr;
    size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return {};
    pthread_attr_getstack(&attributes, &lowest, &bytes);
    pthread_attr_destroy(&attributes);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return {bytes, static_cast<size_t>(here - reinterpret_cast<uintptr_t>(lowest))};
}

// Fills all but `margin` bytes of the `room` left on the stack with `value`; returns the deepest byte.
[[gnu::noinline]] unsigned char fillStackRoom(size_t room, size_t margin, unsigned char value) {
    auto *frame = static_cast<volatile unsigned char *>(alloca(room - margin));
    std::memset(const_cast<unsigned char *>(frame), value, room - margin);
    return frame[0];
}

}  // namespace

// The small stack is the one the body runs on, and it leaves the data path's threads room: the C
// library carves the static thread-local storage (the library's, and a sanitizer's) from it, so the
// body measures what it really has, needs at least half a megabyte of it, and fills it all but a
// margin for the calls it makes. join waits for every body.
TEST(SmallStackThread, RunsABodyWithRoomOnItsStackAndJoins) {
    constexpr size_t kMarginBytes = 64 << 10;
    std::atomic<uint64_t> sum{0};
    std::vector<StackRoom> rooms(3);
    std::vector<SmallStackThread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&sum, &rooms, t] {
            rooms[t] = stackRoomOfThisThread();
            if (rooms[t].belowHere > kMarginBytes)
                sum += fillStackRoom(rooms[t].belowHere, kMarginBytes, static_cast<unsigned char>(t + 1));
        });
    for (SmallStackThread &thread : threads) {
        EXPECT_TRUE(thread.joinable());
        EXPECT_FALSE(thread.isCurrentThread());
        thread.join();
        EXPECT_FALSE(thread.joinable());
    }
    EXPECT_EQ(sum.load(), 1u + 2u + 3u);
    for (const StackRoom &room : rooms) {
        EXPECT_LE(room.stackBytes, SmallStackThread::kStackBytes);
        EXPECT_GE(room.belowHere, size_t(512) << 10) << "of a stack of " << room.stackBytes << " bytes";
    }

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

// A thread whose body has returned is parked and runs the next body: join has waited for the body
// and its captures, and the pool does not start a thread per body.
TEST(SmallStackThread, ParkedThreadRunsTheNextBody) {
    // Threads of earlier bodies park just after their joins return: let them settle first.
    size_t parked = SmallStackThread::parkedThreadCountForTesting();
    for (int quiet = 0; quiet < 20; ++quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t now = SmallStackThread::parkedThreadCountForTesting();
        quiet = now == parked ? quiet : 0;
        parked = now;
    }
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watched = capture;
    pthread_t first{};
    SmallStackThread a([&first, capture] { first = pthread_self(); });
    capture.reset();
    a.join();
    EXPECT_TRUE(watched.expired());
    // The thread that ran `a` parks last, so the next body takes it.
    parked = std::max<size_t>(parked, 1);
    while (SmallStackThread::parkedThreadCountForTesting() < parked)
        std::this_thread::yield();
    pthread_t second{};
    bool sawItself = false;
    std::atomic<bool> assigned{false};
    SmallStackThread b;
    b = SmallStackThread([&] {
        while (!assigned)
            std::this_thread::yield();
        second = pthread_self();
        sawItself = b.isCurrentThread();
    });
    assigned = true;
    b.join();
    EXPECT_TRUE(sawItself);
    EXPECT_NE(pthread_equal(first, second), 0) << "the parked thread was not reused";
    EXPECT_LE(SmallStackThread::parkedThreadCountForTesting(), parked);
}

// Many overlapping bodies: each runs exactly once, and no more threads stay parked than the pool
// keeps.
TEST(SmallStackThread, OverlappingBodiesEachRunOnce) {
    std::atomic<int> runs{0};
    for (int round = 0; round < 20; ++round) {
        std::vector<SmallStackThread> threads;
        for (int t = 0; t < 60; ++t)
            threads.emplace_back([&runs] { ++runs; });
        for (SmallStackThread &thread : threads)
            thread.join();
    }
    EXPECT_EQ(runs.load(), 20 * 60);
    EXPECT_LE(SmallStackThread::parkedThreadCountForTesting(), SmallStackThread::kMaxParkedThreads);
}
