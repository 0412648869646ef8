/*
 * Checks the topology queries on two GPUs that share a bus id and cannot reach each other's
 * memory: the shared id collapses to one ordered entry, yet each GPU still lists the other.
 */
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;

TEST(MachineWithoutPeerAccess, SharedBusIdAndUnsupportedLinks) {
    const MachineEvaluator &machine = MachineEvaluator::instance();
    ASSERT_EQ(machine.getNumGpus(), 2u);
    // The later GPU with a shared bus id wins: one ordered entry, holding GPU 1.
    EXPECT_EQ(machine.getGpuNumFromBusId(5), 1);
    EXPECT_EQ(machine.getAdjacentHigherGpu(0), MachineEvaluator::NONE);
    EXPECT_EQ(machine.getAdjacentLowerGpu(0), MachineEvaluator::NONE);
    // With a single entry, position 0 has no neighbours and position 1 is out of range.
    EXPECT_THROW(machine.getAdjacentHigherGpu(1), std::logic_error);
    for (int gpu = 0; gpu < 2; ++gpu) {
        const std::vector<GpuConnectionRanking> rankings = machine.getConnectionSpeedRankings(gpu);
        ASSERT_EQ(rankings.size(), 1u);
        EXPECT_EQ(rankings[0].peerGpuNum, 1 - gpu);
        EXPECT_FALSE(rankings[0].peerAccessSupported);
        EXPECT_EQ(rankings[0].rank, 1000);
    }
}
