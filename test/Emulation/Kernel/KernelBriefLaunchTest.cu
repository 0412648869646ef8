// Kernels their submitting thread runs itself: a shape that ran briefly before runs in the launch
// call, one seen for the first time goes to the stream's runner, and so does every kernel given a
// pointer into page-locked host memory, where the host may set a flag the kernel waits for, and
// every kernel whose threads ran on fibers (the running thread keeps a stack for each).
#include "KernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>
#include <VexaPlatform/KernelLaunch.h>

#include <atomic>
#include <vector>

namespace {

__global__ void addOneKernel(int *values) { values[threadIdx.x] += 1; }

__global__ void waitForHostFlagKernel(int *flag, int *seen) {
    while (atomicAdd(flag, 0) == 0) __nanosleep(100);
    *seen += 1;
}

__global__ void activeMaskKernel(unsigned *masks) { masks[threadIdx.x] = __activemask(); }

class BriefLaunch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess); }
    void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess); }
    static uint64_t ranBySubmitter() { return VexaEmulation::streamRunCounts().ranBySubmitter; }
    cudaStream_t stream = nullptr;
};

TEST_F(BriefLaunch, AShapeThatRanBrieflyRunsInTheCallAndANewOneDoesNot) {
    constexpr unsigned threads = 23;  // a shape of this test's own
    KernelTest::GuardedBuffer<int> values(threads, 0);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    VexaEmulation::resetStreamRunCounts();
    vexaLaunch(addOneKernel, dim3(1), dim3(threads), 0, stream, values.data());
    EXPECT_EQ(ranBySubmitter(), 0u) << "a shape never run is not known to be brief";
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // A run slowed down by the machine (the first one, or one preempted) makes the next launch go to
    // the runner; one of these launches follows a brief run.
    int launches = 1;
    bool ranHere = false;
    while (!ranHere && launches < 100) {
        const uint64_t before = ranBySubmitter();
        vexaLaunch(addOneKernel, dim3(1), dim3(threads), 0, stream, values.data());
        ++launches;
        ranHere = ranBySubmitter() == before + 1;
        if (ranHere) EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess) << "done when the launch returned";
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    EXPECT_TRUE(ranHere);
    EXPECT_EQ(values.download(), std::vector<int>(threads, launches));
    EXPECT_TRUE(values.guardsIntact());
    KernelTest::synchronize();
}

TEST_F(BriefLaunch, AKernelGivenAPinnedHostFlagGoesToTheRunnerThoughItRanBriefly) {
    int *flag = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void **>(&flag), sizeof(int), cudaHostAllocDefault), cudaSuccess);
    std::atomic_ref<int>(*flag).store(1);
    KernelTest::GuardedBuffer<int> seen(1, 0);
    for (int run = 0; run < 2; ++run) {  // with the flag set: brief (on a quiet machine)
        vexaLaunch(waitForHostFlagKernel, dim3(1), dim3(1), 0, stream, flag, seen.data());
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    std::atomic_ref<int>(*flag).store(0);
    VexaEmulation::resetStreamRunCounts();
    // Run here, the kernel would wait for ever for the store below.
    vexaLaunch(waitForHostFlagKernel, dim3(1), dim3(1), 0, stream, flag, seen.data());
    EXPECT_EQ(ranBySubmitter(), 0u);
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
    std::atomic_ref<int>(*flag).store(1);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(seen.download(), std::vector<int>{3});
    EXPECT_EQ(cudaFreeHost(flag), cudaSuccess);
    KernelTest::synchronize();
}

TEST_F(BriefLaunch, AKernelOnFibersGoesToTheRunner) {
    KernelTest::GuardedBuffer<unsigned> masks(32, 0u);
    VexaEmulation::resetStreamRunCounts();
    for (int launch = 0; launch < 4; ++launch) {
        vexaLaunch(activeMaskKernel, dim3(1), dim3(32), 0, stream, masks.data());
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    EXPECT_EQ(ranBySubmitter(), 0u);
    const std::vector<unsigned> seen = masks.download();
    for (unsigned lane = 0; lane < 32; ++lane) EXPECT_NE(seen[lane] & (1u << lane), 0u) << "lane " << lane << " ran";
    KernelTest::synchronize();
}

}  // namespace
