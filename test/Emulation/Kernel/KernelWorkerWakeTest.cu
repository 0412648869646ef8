// Launches and host loops that find the kernel workers polling, falling asleep or being woken, from
// several submitting threads at once, with pauses around the workers' idle poll: every launch and
// every loop must end with all of its work done. A lost wake-up hangs this test (the suite's timeout
// ends it).
#include "KernelTestSupport.h"

#include "Kernel/KernelWorkerPool.h"

#include <VexaPlatform/KernelLaunch.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

__global__ void countBlockRunsKernel(unsigned *runs) {
    if (threadIdx.x == 0) atomicAdd(&runs[blockIdx.x], 1u);
}

TEST(KernelWorkerWake, SmallLaunchesAndLoopsFromSeveralThreadsAroundTheWorkersSleepAllEnd) {
    constexpr unsigned submitters = 4, rounds = 2000, maxBlocks = 64;
    std::vector<std::thread> threads;
    std::vector<std::vector<unsigned>> expected(submitters, std::vector<unsigned>(maxBlocks, 0u)), counted(submitters);
    std::atomic<unsigned> wrongLoops{0}, failedCalls{0};
    for (unsigned s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
            cudaStream_t stream = nullptr;
            if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
                ++failedCalls;
                return;
            }
            KernelTest::GuardedBuffer<unsigned> runs(maxBlocks, 0u);
            std::mt19937 random(s + 1);
            for (unsigned round = 0; round < rounds; ++round) {
                // Grids of 2 to 64 blocks are shared with the workers one block at a time.
                const unsigned blocks = 2 + random() % (maxBlocks - 1);
                vexaLaunch(countBlockRunsKernel, dim3(blocks), dim3(32), 0, stream, runs.data());
                for (unsigned b = 0; b < blocks; ++b) ++expected[s][b];
                if (random() % 4 == 0 && cudaStreamSynchronize(stream) != cudaSuccess) ++failedCalls;
                if (random() % 3 == 0) {
                    const int64_t count = 2 + random() % 63;
                    std::atomic<int64_t> covered{0};
                    VexaEmulation::KernelWorkerPool::instance().runHostLoop(
                        count, 1, [&](int64_t begin, int64_t end) { covered += end - begin; });
                    if (covered != count) ++wrongLoops;
                }
                // Pauses shorter and longer than the workers' idle poll, so that launches meet workers
                // awake, falling asleep and asleep.
                const unsigned pause = random() % 160;
                if (pause > 20) std::this_thread::sleep_for(std::chrono::microseconds(pause));
            }
            if (cudaStreamSynchronize(stream) != cudaSuccess) ++failedCalls;
            counted[s] = runs.download();
            if (!runs.guardsIntact()) ++failedCalls;
            if (cudaStreamDestroy(stream) != cudaSuccess) ++failedCalls;
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failedCalls.load(), 0u);
    EXPECT_EQ(wrongLoops.load(), 0u);
    for (unsigned s = 0; s < submitters; ++s) EXPECT_EQ(counted[s], expected[s]) << "submitter " << s;
}

}  // namespace
