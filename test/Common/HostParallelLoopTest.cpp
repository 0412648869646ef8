// Host parallel loops: every chunk once, participants within the thread count, exceptions after the
// last chunk, and loops started from several threads at once.
#include "Utilities/Common/HostParallelLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using VexaImplementation::HostParallelLoop;

// The pairs cover fewer chunks than threads (1 and 3), many more chunks than threads (1000 on 4),
// a single thread, and an empty loop, where the body must not run at all.
TEST(HostParallelLoop, RunsEveryChunkOnceWithParticipantsBelowTheThreadCount) {
    for (auto [chunks, threads] : {std::pair{1, 4u}, std::pair{3, 8u}, std::pair{1000, 4u}, std::pair{64, 1u}, std::pair{0, 4u}}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(chunks));
        std::atomic<unsigned> highestParticipant{0};
        HostParallelLoop::run(chunks, threads, [&](int64_t chunk, unsigned participant) {
            runs[static_cast<size_t>(chunk)].fetch_add(1);
            unsigned seen = highestParticipant.load();
            // Raises the shared maximum without a lock. A failed exchange reloads `seen`, so the
            // loop ends once the stored value is at least this participant, whichever thread wrote
            // it.
            while (participant > seen && !highestParticipant.compare_exchange_weak(seen, participant)) {
            }
        });
        for (int chunk = 0; chunk < chunks; ++chunk)
            EXPECT_EQ(runs[static_cast<size_t>(chunk)].load(), 1) << chunks << " chunks, chunk " << chunk;
        // The bound is the smaller of threads and chunks: 3 chunks on 8 threads allow participants
        // 0 to 2. With 0 chunks the inner maximum keeps the bound at 1, which the untouched 0
        // still passes.
        EXPECT_LT(highestParticipant.load(), std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max(chunks, 1)))));
    }
}

TEST(HostParallelLoop, RethrowsTheFirstExceptionAfterEveryChunkRan) {
    std::atomic<int> ran{0};
    EXPECT_THROW(HostParallelLoop::run(200, 4,
                                       [&](int64_t chunk, unsigned) {
                                           // Counted before the throw, so the failing chunks 7,
                                           // 57, 107 and 157 are part of the 200 as well.
                                           ran.fetch_add(1);
                                           if (chunk % 50 == 7)
                                               throw std::runtime_error("chunk failed");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 200);
}

TEST(HostParallelLoop, LoopsFromSeveralThreadsAtOnceEachComplete) {
    std::vector<std::thread> callers;
    std::atomic<int64_t> total{0};
    for (int caller = 0; caller < 4; ++caller)
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 50; ++repeat) {
                // Lives on the caller's stack and is captured by reference, so the loop must not
                // return while one of its chunks is still running.
                std::atomic<int64_t> sum{0};
                HostParallelLoop::run(97, 6, [&](int64_t chunk, unsigned) { sum.fetch_add(chunk); });
                EXPECT_EQ(sum.load(), 97 * 96 / 2);
                total.fetch_add(sum.load());
            }
        });
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(total.load(), 4 * 50 * (97 * 96 / 2));
}

}  // namespace
