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

/// What `submitters` threads, each launching `rounds` grids of `minBlocks` to `maxBlocks` blocks of
/// `threadsPerBlock` threads on a stream of its own (and, with `hostLoops`, running host loops in
/// between), with pauses shorter and longer than the workers' idle poll, must see: every block run
/// once per launch of it and every loop covered.
void expectEveryLaunchRunsAllItsBlocks(unsigned submitters, unsigned rounds, unsigned minBlocks, unsigned maxBlocks,
                                       unsigned threadsPerBlock, bool hostLoops) {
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
                const unsigned blocks = minBlocks + random() % (maxBlocks - minBlocks + 1);
                vexaLaunch(countBlockRunsKernel, dim3(blocks), dim3(threadsPerBlock), 0, stream, runs.data());
                for (unsigned b = 0; b < blocks; ++b) ++expected[s][b];
                if (random() % 4 == 0 && cudaStreamSynchronize(stream) != cudaSuccess) ++failedCalls;
                if (hostLoops && random() % 3 == 0) {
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

TEST(KernelWorkerWake, SmallLaunchesAndLoopsFromSeveralThreadsAroundTheWorkersSleepAllEnd) {
    // Grids of 2 to 64 blocks are shared with the workers one block at a time.
    expectEveryLaunchRunsAllItsBlocks(4, 2000, 2, 64, 32, true);
}

TEST(KernelWorkerWake, LargeLaunchesInHomeRangesFromSeveralThreadsAroundTheWorkersSleepAllEnd) {
    // Grids of some half a million threads, divided into one range per participant, with the
    // sleepers' wakes left to the polling workers: ranges of late or sleeping workers are taken by
    // the others, and two launches at once share the workers.
    expectEveryLaunchRunsAllItsBlocks(2, 150, 3072, 4096, 128, false);
}

}  // namespace
