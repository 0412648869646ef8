/*
 * Checks the pools that hand out events and streams for reuse. Events go back to a free list
 * chosen by GPU number and flags and come out again in last-in, first-out order, while streams are
 * created up to a maximum and then handed out in rotation. The upload and download rotations are
 * reached through static functions, so their position and maximum outlast a single call and a test
 * has to put the maximum back. Requests for a GPU the machine lacks must print an error and then
 * throw.
 */
#include "Utilities/Common/GradientUpdateStreamPool.h"
#include "Utilities/Common/ReusableEventPool.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(ReusableEventPool, LeasesReturnTheirEventsLastReleasedFirst) {
    // A fresh thread has a fresh pool.
    std::thread([] {
        ReusableEventPool &pool = threadLocalReusableEventPool();
        EXPECT_EQ(&pool, &threadLocalReusableEventPool());
        // Asking for the count of a list that was never used gives 0, also for a GPU number such
        // as 7; the query needs no existing GPU.
        EXPECT_EQ(pool.freeEventCountForTests(0, false, false), 0u);
        EXPECT_EQ(pool.freeEventCountForTests(7, true, true), 0u);
        uint64_t lastLeasedId = 0;
        {
            // Events acquired through the leases stay out of the free list until this block ends,
            // so the count is 0 inside it and 3 after it.
            ReusableEventLeases leases(3);
            for (int i = 0; i < 3; ++i)
                lastLeasedId = leases.acquire(0, false, false).getId();
            EXPECT_EQ(pool.freeEventCountForTests(0, false, false), 0u);
        }
        EXPECT_EQ(pool.freeEventCountForTests(0, false, false), 3u);
        EXPECT_EQ(pool.freeEventCountForTests(0, true, false), 0u);
        // This event is taken from the pool directly and not through a lease, so no block end
        // returns it and the count drops from 3 to 2.
        const Event reused = pool.acquire(0, false, false);
        EXPECT_EQ(reused.getId(), lastLeasedId);
        EXPECT_EQ(pool.freeEventCountForTests(0, false, false), 2u);
    }).join();
}

TEST(ReusableEventPool, FlagsSelectTheList) {
    ReusableEventPool pool;
    const Event timed = pool.acquire(0, true, false);
    // Puts one event in the list for timing without blocking. The three other flag combinations
    // below must miss it and get events of their own.
    pool.release(timed);
    struct Case {
        bool timing, blocking;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
        const Event event = pool.acquire(0, c.timing, c.blocking);
        EXPECT_NE(event.getId(), timed.getId());
        EXPECT_EQ(event.usesTiming(), c.timing);
        EXPECT_EQ(event.usesBlockingSync(), c.blocking);
    }
    // The released event is still waiting in its own list after the three requests that differ in
    // a flag.
    EXPECT_EQ(pool.acquire(0, true, false).getId(), timed.getId());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { pool.release(Event()); }), "event.isInitialized()"));
}

TEST(StreamPools, UploadAndDownloadStreamsRotate) {
    struct Case {
        Stream (*next)(uint32_t);
        void (*setMax)(uint32_t);
        const char *emptyCondition;
    };
    const Case cases[] = {
        {&Stream::getNextUploadStream, &Stream::setMaxNumUploadStreams, "maxNumUploadStreams > 0"},
        {&Stream::getNextDownloadStream, &Stream::setMaxNumDownloadStreams, "maxNumDownloadStreams > 0"},
    };
    for (const Case &c : cases) {
        std::vector<Stream> streams;
        for (int i = 0; i < 9; ++i)
            streams.push_back(c.next(0));
        // Four different ids show that the pool makes new streams until the maximum is reached,
        // before it repeats one.
        std::set<uint64_t> ids;
        for (int i = 0; i < 4; ++i)
            ids.insert(streams[i].getId());
        EXPECT_EQ(ids.size(), 4u);
        for (int i = 4; i < 9; ++i)
            EXPECT_TRUE(streams[i] == streams[i - 4]) << i;

        // A maximum of zero is accepted here and refused only when the next stream is requested.
        c.setMax(0);
        EXPECT_TRUE(isFailedCheck(thrownText([&] { c.next(0); }), c.emptyCondition));
        // Lowering the maximum never removes streams: the pool keeps cycling through all four.
        c.setMax(2);
        // The ninth request above returned the first stream again, so the second is due, which is
        // also `streams[5]`. The refused request in between did not move the rotation on.
        EXPECT_TRUE(c.next(0) == streams[5]);
        c.setMax(4);
    }
}

TEST(StreamPools, RefuseGpusTheMachineDoesNotHave) {
    // GPU numbers start at 0, so the count itself is the smallest number that does not exist.
    const uint32_t numGpus = MachineEvaluator::instance().getNumGpus();
    testing::internal::CaptureStdout();
    const std::string text = thrownText([&] { Stream::getNextUploadStream(numGpus); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: trying to get a stream for gpu " + std::to_string(numGpus) + " but there are only " +
                  std::to_string(numGpus) + " gpus\n");
    EXPECT_TRUE(isFailedCheck(text, "deviceNum < numGpus")) << text;
}

TEST(GradientUpdateStreamPool, HandsOutThreeStreamsThenCycles) {
    GradientUpdateStreamPool pool(0);
    EXPECT_EQ(pool.getDeviceNum(), 0u);
    std::vector<Stream> streams;
    for (int i = 0; i < 7; ++i)
        streams.push_back(pool.getNext());
    EXPECT_EQ(pool.getNumAllocatedStreams(), 3u);
    EXPECT_FALSE(streams[0] == streams[1]);
    EXPECT_FALSE(streams[1] == streams[2]);
    EXPECT_FALSE(streams[0] == streams[2]);
    // With three streams, request 3 repeats 0 and request 6 repeats 3.
    for (int i = 3; i < 7; ++i)
        EXPECT_TRUE(streams[i] == streams[i - 3]) << i;

    // Construction accepts a GPU number that does not exist. The check comes with the first
    // request, which must leave the pool without streams.
    GradientUpdateStreamPool beyond(MachineEvaluator::instance().getNumGpus());
    testing::internal::CaptureStdout();
    const std::string text = thrownText([&] { beyond.getNext(); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(startsWith(out, "Error: trying to get a gradient-update stream for gpu ")) << out;
    EXPECT_TRUE(isFailedCheck(text, "deviceNum < numGpus")) << text;
    EXPECT_EQ(beyond.getNumAllocatedStreams(), 0u);
}
