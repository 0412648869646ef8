// Host loops on the kernel workers: every index once, exceptions after every range, OpenMP inside a
// range on one thread, nested loops.
#include "Kernel/KernelWorkerPool.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using VexaEmulation::KernelWorkerPool;

TEST(KernelHostLoop, RunsEveryIndexOnceInRangesOfAtLeastTheGrain) {
    struct Case {
        int64_t count, grain;
    };
    // A count of 0 has no index to visit, 7 with grain 3 does not divide evenly, and 50 with grain
    // 5000 can only give ranges shorter than the grain.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 3}, Case{1000, 1}, Case{1000, 64}, Case{100000, 7},
                         Case{50, 5000}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", grain " + std::to_string(c.grain));
        // The extra slot keeps the array non-empty for a count of 0; make_unique starts each
        // counter at zero.
        auto visits = std::make_unique<std::atomic<int>[]>(size_t(c.count) + 1);
        std::atomic<bool> shortRange{false};
        KernelWorkerPool::instance().runHostLoop(c.count, c.grain, [&](int64_t begin, int64_t end) {
            // A range ending at the count is exempt: for 7 and 3, [6, 7) passes but [3, 5) sets
            // the flag.
            if (end - begin < c.grain && end != c.count) shortRange = true;
            for (int64_t i = begin; i < end; ++i) visits[size_t(i)].fetch_add(1);
        });
        for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(visits[size_t(i)].load(), 1) << "index " << i;
        EXPECT_FALSE(shortRange) << "only the last range may be shorter than the grain";
    }
}

TEST(KernelHostLoop, RethrowsTheFirstExceptionOnceEveryStartedRangeEnded) {
    std::atomic<int> started{0}, ended{0};
    try {
        KernelWorkerPool::instance().runHostLoop(64, 1, [&](int64_t begin, int64_t) {
            started.fetch_add(1);
            // The pause keeps other ranges running while range 0 fails, so a loop that returned
            // early would leave started ahead of ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Counted before the throw, so the failing range balances too.
            ended.fetch_add(1);
            if (begin == 0) throw std::runtime_error("range 0 failed");
        });
        FAIL() << "the exception was not rethrown";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "range 0 failed");
    }
    // The two counters are compared with each other, not with 64, so ranges that never started
    // after the failure are allowed.
    EXPECT_EQ(started.load(), ended.load()) << "the loop returned while ranges still ran";
    // The pool still works afterwards.
    std::atomic<int64_t> sum{0};
    KernelWorkerPool::instance().runHostLoop(100, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 4950);
}

TEST(KernelHostLoop, OpenMpInsideARangeRunsOnOneThreadAndTheCallersSettingIsKept) {
    const int before = omp_get_max_threads();
    std::atomic<int> widestTeam{0};
    KernelWorkerPool::instance().runHostLoop(256, 1, [&](int64_t, int64_t) {
#pragma omp parallel
        {
            const int team = omp_get_num_threads();
            int seen = widestTeam.load();
            // A failed exchange reloads seen, so the loop stops once the stored maximum is at
            // least this team's size.
            while (team > seen && !widestTeam.compare_exchange_weak(seen, team)) {
            }
        }
    });
    EXPECT_EQ(widestTeam.load(), 1);
    // OpenMP keeps this setting per thread, so it is read again on the thread that called the
    // loop.
    EXPECT_EQ(omp_get_max_threads(), before);
}

TEST(KernelHostLoop, ALoopInsideARangeFinishes) {
    std::atomic<int64_t> inner{0};
    KernelWorkerPool::instance().runHostLoop(32, 1, [&](int64_t begin, int64_t end) {
        // The inner loop starts while its outer range still occupies a thread; waiting there for a
        // free worker could hang the test.
        for (int64_t outer = begin; outer < end; ++outer)
            KernelWorkerPool::instance().runHostLoop(100, 1, [&](int64_t first, int64_t last) { inner += last - first; });
    });
    EXPECT_EQ(inner.load(), 32 * 100);
}

}  // namespace
