// The workers of the kernel engine divide a launch's blocks among themselves, a large launch into
// one range per worker that the others take over when it is late: every block must run once, in
// launches small and large, and again in a second launch of the same grid (which finds the workers
// where the first left them). A worker runs the blocks of its share one after another, each whole
// and on the path it needs.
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

// Every third block calls into the engine (which a thread loop hands to fibers) and swaps values
// through shared memory across a barrier there; the others run as the kernel's thread loop.
__global__ void pathPerBlockKernel(unsigned *values) {
    __shared__ unsigned swapped[128];
    const unsigned block = blockIdx.x + gridDim.x * blockIdx.y;
    unsigned value = block * 1000 + threadIdx.x;
    if (block % 3 == 1) {
        swapped[threadIdx.x] = value;
        __syncthreads();
        value = swapped[blockDim.x - 1 - threadIdx.x] + (__activemask() != 0u ? 500000000u : 0u);
    }
    values[block * blockDim.x + threadIdx.x] = value;
}

TEST(KernelLaunchRangesTest, BlocksRunInTurnEachWholeOnItsOwnPath) {
    const dim3 grid(512, 8), block(128);
    const unsigned blocks = grid.x * grid.y;
    KernelTest::GuardedBuffer<unsigned> values(blocks * block.x, 0u);
    vexaLaunch(pathPerBlockKernel, grid, block, 0, nullptr, values.data());
    KernelTest::synchronize();
    const std::vector<unsigned> seen = values.download();
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < block.x; ++t) {
            const unsigned expected = b % 3 == 1 ? 500000000u + b * 1000 + (block.x - 1 - t) : b * 1000 + t;
            ASSERT_EQ(seen[b * block.x + t], expected) << "block " << b << ", thread " << t;
        }
    EXPECT_TRUE(values.guardsIntact());
}

}  // namespace
