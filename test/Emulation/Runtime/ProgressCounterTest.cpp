// The wake-up of threads sleeping until a progress counter reaches their value: none is lost, none
// returns early, whatever the order in which sleepers arrive and the counter advances.
#include "Runtime/ProgressCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Sleepers for staggered and equal values arrive while the counter advances in bursts; a lost
// wake-up leaves a sleeper (and the test) hanging, an early return shows as a value below target.
TEST(EmulatedProgressCounter, EverySleeperWakesAtItsValueAndNoEarlier) {
    for (int round = 0; round < 20; ++round) {
        VexaEmulation::ProgressCounter counter;
        constexpr uint64_t last = 400;
        std::atomic<int> early{0};
        std::vector<std::thread> sleepers;
        for (uint64_t target : {uint64_t(1), uint64_t(2), uint64_t(37), uint64_t(37), uint64_t(200), last, last})
            sleepers.emplace_back([&, target] {
                counter.waitUntilAtLeast(target);
                if (counter.load() < target) early.fetch_add(1);
            });
        for (uint64_t i = 0; i < last; ++i) {
            counter.advance();
            if (i % 50 == 0) std::this_thread::yield();
        }
        for (std::thread &sleeper : sleepers) sleeper.join();
        EXPECT_EQ(early.load(), 0);
        // Reached values return at once.
        counter.waitUntilAtLeast(last);
        EXPECT_EQ(counter.load(), last);
    }
}

}  // namespace
