// The workers of the kernel engine divide a launch's blocks among themselves, a large launch into
// one range per worker that the others take over when it is late: every block must run once, in
// launches small and large, and again in a second launch of the same grid (which finds the workers
// where the first left them).
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

namespace {

__global__ void countBlocksKernel(unsigned *runs, unsigned *lastThreads) {
    if (threadIdx.x == 0) atomicAdd(&runs[blockIdx.x], 1u);
    atomicMax(&lastThreads[blockIdx.x], threadIdx.x);
}

TEST(KernelLaunchRangesTest, EveryBlockRunsOnceInEachLaunch) {
    const unsigned threads = 256;
    // One block; fewer blocks than workers; small grids under one shared range; a grid large enough
    // for a range per worker (2^21 threads); an uneven large one.
    for (const unsigned blocks : {1u, 7u, 64u, 4096u, 8192u, 12289u}) {
        SCOPED_TRACE(testing::Message() << blocks << " blocks");
        KernelTest::GuardedBuffer<unsigned> runs(blocks, 0u), lastThreads(blocks, 0u);
        for (int launch = 0; launch < 2; ++launch)
            vexaLaunch(countBlocksKernel, dim3(blocks), dim3(threads), 0, nullptr, runs.data(), lastThreads.data());
        KernelTest::synchronize();
        const std::vector<unsigned> counted = runs.download(), last = lastThreads.download();
        for (unsigned block = 0; block < blocks; ++block) {
            ASSERT_EQ(counted[block], 2u) << "block " << block;
            ASSERT_EQ(last[block], threads - 1) << "block " << block;
        }
        EXPECT_TRUE(runs.guardsIntact() && lastThreads.guardsIntact());
    }
}

}  // namespace
