// Phase throughput: rates appear once a quarter second has accumulated or at a pass's last batch,
// are smoothed, and a batch without logical work leaves the work rates alone.
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunReporting.h"

#include <gtest/gtest.h>

using namespace Vexa;

namespace {

constexpr int64_t MS = 1000000;

TrainingStatsSnapshot ratesOf(const PhaseWallThroughputTracker &tracker) {
    TrainingStatsSnapshot snapshot;
    tracker.assignTo(snapshot);
    return snapshot;
}

}  // namespace

TEST(PhaseThroughput, AShortPassReportsItsFirstRatesAtItsLastBatch) {
    PhaseWallThroughputTracker tracker;
    const LogicalWork work = std::pair<uint64_t, uint64_t>{100, 50};
    tracker.update(1000 * MS, 1010 * MS, 4, work, false);
    tracker.update(1000 * MS, 1020 * MS, 4, work, false);
    EXPECT_EQ(ratesOf(tracker).examplesPerSecond, 0.0) << "20 ms is not enough for a rate";
    tracker.update(1000 * MS, 1040 * MS, 2, work, true);
    const TrainingStatsSnapshot last = ratesOf(tracker);
    EXPECT_DOUBLE_EQ(last.examplesPerSecond, 10 / 0.04);
    EXPECT_DOUBLE_EQ(last.batchesPerSecond, 3 / 0.04);
    EXPECT_DOUBLE_EQ(last.logicalFlopsPerSecond, 300 / 0.04);
    EXPECT_DOUBLE_EQ(last.logicalArithmeticIntensity, 2.0);

    // The next pass opens a new interval at its preparation time; its rate is smoothed into the last.
    tracker.update(2000 * MS, 2300 * MS, 30, work, false);
    EXPECT_DOUBLE_EQ(ratesOf(tracker).examplesPerSecond, 0.25 * (30 / 0.3) + 0.75 * (10 / 0.04));
}

TEST(PhaseThroughput, ABatchWithoutLogicalWorkLeavesTheWorkRatesUnchanged) {
    PhaseWallThroughputTracker tracker;
    tracker.update(1 * MS, 301 * MS, 3, std::pair<uint64_t, uint64_t>{300, 100}, false);
    const double flops = ratesOf(tracker).logicalFlopsPerSecond;
    EXPECT_DOUBLE_EQ(flops, 1000.0);
    tracker.update(1 * MS, 401 * MS, 3, std::nullopt, false);
    tracker.update(1 * MS, 700 * MS, 3, std::pair<uint64_t, uint64_t>{999999, 1}, false);
    EXPECT_DOUBLE_EQ(ratesOf(tracker).logicalFlopsPerSecond, flops) << "work after a batch without work is not counted";
    EXPECT_GT(ratesOf(tracker).examplesPerSecond, 0.0);
    tracker.update(1 * MS, 1000 * MS, 3, std::pair<uint64_t, uint64_t>{300, 100}, false);
    EXPECT_DOUBLE_EQ(ratesOf(tracker).logicalFlopsPerSecond, 0.25 * 1000.0 + 0.75 * flops);
}
