/*
 * Checks that helper streams are handed out in a ring of eight, that concurrent callers share the
 * ring evenly, and that a GPU number out of range is refused with an exception. The pool is
 * reached through static calls and keeps its position between tests, so the tests compare streams
 * with each other and assume nothing about where the ring stands when they begin.
 */
#include "Utilities/Expression/HelperStreamPool.h"

#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace VexaImplementation;

TEST(HelperStreamPool, EightStreamsPerGpuHandedOutInTurn) {
    std::vector<Stream *> turns;
    // Nine calls make one full round of eight plus the first turn of the next, so turns[8] must
    // repeat turns[0] wherever the round began.
    for (int i = 0; i < 9; ++i)
        turns.push_back(&HelperStreamPool::getNextHelperStream(0));
    const std::set<Stream *> distinct(turns.begin(), turns.begin() + 8);
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_EQ(turns[8], turns[0]);
    for (Stream *stream : distinct) {
        EXPECT_TRUE(stream->isInitialized());
        EXPECT_EQ(stream->getGpuNum(), 0);
    }
}

TEST(HelperStreamPool, ConcurrentCallersSpreadEvenly) {
    constexpr int threads = 8;
    constexpr int callsPerThread = 64;
    std::latch start(threads);
    // Sized before the threads start; each worker then appends to its own inner vector only, so no
    // lock is needed.
    std::vector<std::vector<Stream *>> taken(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Holds each worker until all eight have arrived, so that their calls overlap.
            start.arrive_and_wait();
            for (int i = 0; i < callsPerThread; ++i)
                taken[t].push_back(&HelperStreamPool::getNextHelperStream(0));
        });
    for (std::thread &worker : workers)
        worker.join();
    // Every turn is taken exactly once, so a whole number of rounds gives each stream the same share.
    std::map<Stream *, int> uses;
    for (const auto &list : taken)
        for (Stream *stream : list)
            ++uses[stream];
    ASSERT_EQ(uses.size(), 8u);
    // 8 threads with 64 calls each take 512 turns, which is 64 for each of the 8 streams.
    for (const auto &[stream, count] : uses)
        EXPECT_EQ(count, threads * callsPerThread / 8);
}

TEST(HelperStreamPool, AGpuTheMachineLacksIsAFailedCheck) {
    // GPU numbers count from zero, so the count itself is the first number out of range.
    const uint32_t missing = MachineEvaluator::instance().getNumGpus();
    try {
        HelperStreamPool::getNextHelperStream(missing);
        FAIL() << "no exception";
    } catch (const std::logic_error &error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Vexa check failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("gpu_num < per_gpu_.size()"), std::string::npos) << text;
        EXPECT_NE(text.find("getNextHelperStream"), std::string::npos) << text;
    }
}
