// Kernel faults end the launch (never the process or a hang), become the device's sticky error as on
// real hardware, and are cleared by cudaDeviceReset. In a program of their own, as they poison the device.
#include "KernelFaultKernels.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct FaultCase {
    const char *what;
    KernelFault::Kind kind;
    std::vector<int> input;
    cudaError_t expected;
};

class KernelFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override {
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
};

TEST_P(KernelFaultTest, FaultsBecomeTheStickyErrorUntilReset) {
    const FaultCase &c = GetParam();
    std::vector<int> host = c.input;
    host.resize(64, 0);
    int *buffer = nullptr;
    ASSERT_EQ(cudaMalloc(&buffer, host.size() * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(buffer, host.data(), host.size() * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    KernelFault::launch(c.kind, buffer);
    // The launch itself is valid. The kernel runs on while the host goes on, so its fault may already
    // be the sticky error by the time of this call; any other error is the launch's own.
    const cudaError_t launchStatus = cudaGetLastError();
    EXPECT_TRUE(launchStatus == cudaSuccess || launchStatus == c.expected)
        << c.what << ": the launch reported " << cudaGetErrorName(launchStatus);
    EXPECT_EQ(cudaDeviceSynchronize(), c.expected) << c.what;
    // Sticky: every later call on the device reports it, launches included.
    EXPECT_EQ(cudaDeviceSynchronize(), c.expected) << c.what;
    KernelFault::launch(KernelFault::Kind::Trap, buffer);
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what << ": reset clears the fault";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelFaultTest,
    ::testing::Values(FaultCase{"trap", KernelFault::Kind::Trap, {}, cudaErrorLaunchFailure},
                      FaultCase{"lanes exit during a collective", KernelFault::Kind::ExitedLane, {}, cudaErrorLaunchFailure},
                      FaultCase{"mismatched barriers", KernelFault::Kind::MismatchedBarrier, {}, cudaErrorLaunchFailure},
                      FaultCase{"device assertion", KernelFault::Kind::Assertion, {3, 1, -2, 0}, cudaErrorAssert},
                      FaultCase{"shuffle width 12", KernelFault::Kind::BadWidth, {}, cudaErrorLaunchFailure},
                      FaultCase{"a write one element past the allocation", KernelFault::Kind::PastTheEnd, {},
                                cudaErrorIllegalAddress},
                      FaultCase{"a float4 load at +4 bytes", KernelFault::Kind::MisalignedVector, {},
                                cudaErrorMisalignedAddress},
                      FaultCase{"a float4 load at float 4 * t + 2", KernelFault::Kind::MisalignedVectorElement, {},
                                cudaErrorMisalignedAddress},
                      FaultCase{"a pipeline copy of 40 bytes in 16-byte units", KernelFault::Kind::PipelineCopyOfAPartUnit,
                                {}, cudaErrorLaunchFailure}));

// Every hardware fault lands, however many came before on the same threads: a single-block launch
// runs on the stream's worker, so each round faults that one thread again (leaving a fault by a jump
// must not leave its signals blocked, or the next fault there ends the process).
TEST(KernelFaultTrapTest, RepeatedHardwareFaultsOnOneThreadAreEachCaught) {
    for (int round = 0; round < 3; ++round) {
        for (const auto [kind, expected] : {std::pair{KernelFault::Kind::PastTheEnd, cudaErrorIllegalAddress},
                                            std::pair{KernelFault::Kind::MisalignedVector, cudaErrorMisalignedAddress}}) {
            int *buffer = nullptr;
            ASSERT_EQ(cudaMalloc(&buffer, 64 * sizeof(int)), cudaSuccess);
            KernelFault::launch(kind, buffer);
            EXPECT_EQ(cudaDeviceSynchronize(), expected) << "round " << round;
            ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
            cudaGetLastError();
        }
    }
}

// A kernel of a shape that ran briefly runs on the thread that launches it; its fault is reported as
// that of any other kernel: the launch succeeds (or already reports the fault), every later call
// reports it until the device is reset.
TEST(KernelFaultTrapTest, AFaultOfAKernelItsSubmitterRanIsTheStickyError) {
    // A run slowed down by the machine makes the next launch go to the runner: tried until the
    // faulting launch follows a brief run.
    bool ranHere = false;
    for (int attempt = 0; attempt < 50 && !ranHere; ++attempt) {
        int *buffer = nullptr;
        ASSERT_EQ(cudaMalloc(&buffer, 64 * sizeof(int)), cudaSuccess);
        KernelFault::launchReadPastTheEndByThread(dim3(64), 64, buffer);  // reads the buffer only
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        VexaEmulation::resetStreamRunCounts();
        KernelFault::launchReadPastTheEndByThread(dim3(64), 10, buffer);
        ranHere = VexaEmulation::streamRunCounts().ranBySubmitter == 1;
        const cudaError_t launchStatus = cudaGetLastError();
        EXPECT_TRUE(launchStatus == cudaSuccess || launchStatus == cudaErrorIllegalAddress)
            << cudaGetErrorName(launchStatus);
        if (ranHere) EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorIllegalAddress) << "faulted before the launch returned";
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        KernelFault::launchReadPastTheEndByThread(dim3(64), 64, buffer);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "a faulted device runs nothing more";
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
    EXPECT_TRUE(ranHere);
}

// The fault report names the thread that faulted, wherever in its block it runs, also where the
// kernel's thread loop runs threads side by side (a read of consecutive elements that runs past the
// allocation, also behind bounds tests the loop is split at); a pointer argument misaligned for its type faults at its first use, like any other
// misaligned access.
TEST(KernelFaultTrapTest, AHardwareFaultNamesTheThreadThatFaulted) {
    struct Case {
        dim3 block;
        unsigned faulting;
        void (*launch)(dim3, unsigned, int *);
        cudaError_t expected;
    };
    for (const Case &c : {Case{dim3(64), 0, KernelFault::launchNullWriteByThread, cudaErrorIllegalAddress},
                          Case{dim3(64), 37, KernelFault::launchNullWriteByThread, cudaErrorIllegalAddress},
                          Case{dim3(8, 8), 63, KernelFault::launchNullWriteByThread, cudaErrorIllegalAddress},
                          Case{dim3(64), 0, KernelFault::launchMisalignedArgumentByThread, cudaErrorMisalignedAddress},
                          Case{dim3(64), 37, KernelFault::launchMisalignedArgumentByThread, cudaErrorMisalignedAddress},
                          Case{dim3(8, 8), 63, KernelFault::launchMisalignedArgumentByThread, cudaErrorMisalignedAddress},
                          Case{dim3(64), 0, KernelFault::launchReadPastTheEndByThread, cudaErrorIllegalAddress},
                          Case{dim3(64), 37, KernelFault::launchReadPastTheEndByThread, cudaErrorIllegalAddress},
                          Case{dim3(64), 63, KernelFault::launchReadPastTheEndByThread, cudaErrorIllegalAddress},
                          Case{dim3(8, 8), 45, KernelFault::launchReadPastTheEndByThread, cudaErrorIllegalAddress},
                          Case{dim3(64), 2, KernelFault::launchReadPastTheEndBehindTwoBounds, cudaErrorIllegalAddress},
                          Case{dim3(64), 37, KernelFault::launchReadPastTheEndBehindTwoBounds, cudaErrorIllegalAddress}}) {
        int *buffer = nullptr;
        ASSERT_EQ(cudaMalloc(&buffer, 64 * sizeof(int)), cudaSuccess);
        testing::internal::CaptureStderr();
        c.launch(c.block, c.faulting, buffer);
        const cudaError_t status = cudaDeviceSynchronize();
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.expected) << "thread " << c.faulting;
        EXPECT_NE(report.find("by thread " + std::to_string(c.faulting) + "\n"), std::string::npos) << report;
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
}

/// Launches the null write of thread 5 of `faultingBlock` in `grid` on `buffer` and expects the
/// report to name that block and thread; resets the device.
void expectNullWriteNamesItsBlock(dim3 grid, unsigned faultingBlock, int *buffer) {
    testing::internal::CaptureStderr();
    KernelFault::launchNullWriteInBlock(grid, faultingBlock, buffer);
    const cudaError_t status = cudaDeviceSynchronize();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, cudaErrorIllegalAddress) << "block " << faultingBlock;
    const std::string block = "block (" + std::to_string(faultingBlock % grid.x) + ", " +
                              std::to_string(faultingBlock / grid.x) + ", 0): ";
    EXPECT_NE(report.find(block), std::string::npos) << report;
    EXPECT_NE(report.find("by thread 5\n"), std::string::npos) << report;
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
}

// A worker runs many blocks in turn; the report names the block that faulted, the first, one in the
// middle of a worker's share or the last, and its thread.
TEST(KernelFaultTrapTest, AHardwareFaultNamesItsBlockAmongMany) {
    const dim3 grid(300, 7);
    for (const unsigned faultingBlock : {0u, 1234u, 2099u}) {
        int *buffer = nullptr;
        ASSERT_EQ(cudaMalloc(&buffer, size_t(grid.x) * grid.y * 64 * sizeof(int)), cudaSuccess);
        expectNullWriteNamesItsBlock(grid, faultingBlock, buffer);
    }
}

// A grid that ran briefly before runs on its launcher alone, its blocks back to back in one call of
// the kernel's thread loop: a fault in its first, a middle or its last block still names that block
// and its thread, and the next launch after the reset runs every block again.
TEST(KernelFaultTrapTest, AFaultAmongBlocksRunBackToBackNamesItsBlock) {
    const dim3 grid(40, 2);
    const unsigned blocks = grid.x * grid.y, noBlock = ~0u;
    for (const unsigned faultingBlock : {0u, 41u, blocks - 1}) {
        int *buffer = nullptr;
        ASSERT_EQ(cudaMalloc(&buffer, size_t(blocks) * 64 * sizeof(int)), cudaSuccess);
        for (int clean = 0; clean < 3; ++clean)
            KernelFault::launchNullWriteInBlock(grid, noBlock, buffer);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        expectNullWriteNamesItsBlock(grid, faultingBlock, buffer);
    }
    int *buffer = nullptr;
    ASSERT_EQ(cudaMalloc(&buffer, size_t(blocks) * 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(buffer, 0xff, size_t(blocks) * 64 * sizeof(int)), cudaSuccess);
    KernelFault::launchNullWriteInBlock(grid, noBlock, buffer);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> written(size_t(blocks) * 64);
    ASSERT_EQ(cudaMemcpy(written.data(), buffer, written.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_EQ(written[i], int(i % 64)) << "element " << i;
    EXPECT_EQ(cudaFree(buffer), cudaSuccess);
}

// Kernels on freed blocks of 64 ints: each writes every element of one block.
class FreedBlockFaultTest : public ::testing::Test {
protected:
    static constexpr size_t bytes = 64 * sizeof(int);

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer poisons freed blocks and reports the access itself";
#endif
    }

    static void writeEveryElement(int *buffer) { KernelFault::launchNullWriteByThread(dim3(64), 64, buffer); }

    /// Writes every element of `buffer` and expects `expected` of the launch; then resets the device,
    /// which a fault leaves poisoned.
    static void expectWriteThenReset(int *buffer, cudaError_t expected, const std::string &what) {
        writeEveryElement(buffer);
        EXPECT_EQ(cudaDeviceSynchronize(), expected) << what;
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
};

// A kernel that uses a freed block faults, however soon it follows the free, and whatever was
// allocated between; a block allocated again on a freed block's pages is usable.
TEST_F(FreedBlockFaultTest, AKernelThatUsesAFreedBlockFaults) {
    enum class Between { Nothing, AnotherSize, ALaunchOnAnother };
    for (const Between between : {Between::Nothing, Between::AnotherSize, Between::ALaunchOnAnother}) {
        // Live blocks on either side keep the freed one's pages apart from any other block.
        int *other = nullptr, *freed = nullptr, *after = nullptr;
        ASSERT_EQ(cudaMalloc(&other, 3 * bytes), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&freed, bytes), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&after, bytes), cudaSuccess);
        ASSERT_EQ(cudaFree(freed), cudaSuccess);
        if (between == Between::AnotherSize) {
            int *larger = nullptr;
            ASSERT_EQ(cudaMalloc(&larger, 100 * bytes), cudaSuccess);
        }
        if (between == Between::ALaunchOnAnother) {
            writeEveryElement(other);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        }
        expectWriteThenReset(freed, cudaErrorIllegalAddress, "case " + std::to_string(int(between)));
    }

    int *first = nullptr;
    ASSERT_EQ(cudaMalloc(&first, bytes), cudaSuccess);
    ASSERT_EQ(cudaFree(first), cudaSuccess);
    int *again = nullptr;
    ASSERT_EQ(cudaMalloc(&again, bytes), cudaSuccess);
    EXPECT_EQ(again, first) << "the same size lands on the freed block's pages";
    writeEveryElement(again);
    std::vector<int> written(64, -1);
    ASSERT_EQ(cudaMemcpy(written.data(), again, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(written[i], i);
    ASSERT_EQ(cudaFree(again), cudaSuccess);
    expectWriteThenReset(again, cudaErrorIllegalAddress, "freed again");
}

// Freed blocks side by side close together; a live block between freed ones stays usable.
TEST_F(FreedBlockFaultTest, FreedNeighboursCloseAndALiveBlockBetweenThemStaysOpen) {
    for (const bool middleLive : {true, false}) {
        int *blocks[5] = {};
        for (int *&block : blocks) ASSERT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
        for (int b : {0, 1, 3, 4}) ASSERT_EQ(cudaFree(blocks[b]), cudaSuccess);
        if (!middleLive) ASSERT_EQ(cudaFree(blocks[2]), cudaSuccess);
        expectWriteThenReset(blocks[2], middleLive ? cudaSuccess : cudaErrorIllegalAddress,
                             middleLive ? "the live middle block" : "the freed middle block");
        for (int b : {0, 1, 3, 4}) {
            for (int *&block : blocks) ASSERT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
            int *const freed = blocks[b];
            for (int *block : blocks)
                if (block != blocks[2] || !middleLive) ASSERT_EQ(cudaFree(block), cudaSuccess);
            expectWriteThenReset(freed, cudaErrorIllegalAddress, "block " + std::to_string(b));
        }
    }
}

// Blocks allocated and freed with no device work in between (as a product's tuning does with its
// operands, thousands at a time) still fault, and the next blocks placed on their pages, in the same
// batch, are usable; so is a block whose first work is the kernel itself.
TEST_F(FreedBlockFaultTest, BlocksFreedBeforeAnyWorkFaultAndTheirPagesServeTheNextBlocks) {
    int *live = nullptr, *freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, bytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&live, bytes), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    expectWriteThenReset(freed, cudaErrorIllegalAddress, "a block freed before any work");

    std::vector<int *> batch(6);
    for (int *&block : batch) ASSERT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
    for (size_t b = 0; b < batch.size(); b += 2) ASSERT_EQ(cudaFree(batch[b]), cudaSuccess);
    for (size_t b = 0; b < batch.size(); b += 2) ASSERT_EQ(cudaMalloc(&batch[b], bytes), cudaSuccess);
    int *const freedAgain = batch[1];
    ASSERT_EQ(cudaFree(freedAgain), cudaSuccess);
    for (int *block : batch) {
        if (block == freedAgain) continue;
        writeEveryElement(block);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<int> written(64, -1);
        ASSERT_EQ(cudaMemcpy(written.data(), block, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(written[i], i);
    }
    expectWriteThenReset(freedAgain, cudaErrorIllegalAddress, "a block freed in the second batch");
}

TEST(KernelFaultTrapTest, RemainingBlocksDoNotRunAfterAFault) {
    int *progress = nullptr;
    ASSERT_EQ(cudaMalloc(&progress, 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(progress, 0, 64 * sizeof(int)), cudaSuccess);
    KernelFault::launch(KernelFault::Kind::Trap, progress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
}

}  // namespace
