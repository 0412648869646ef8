// A kernel run as a block loop faults as it does on fibers: a hardware fault names the thread that
// made it, in whatever phase; a misaligned access, a trap and a block that can never finish report
// the same error and message. A block loop that reaches an engine call without stopping there faults
// rather than running on.
#include "../BlockLoopTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace BlockLoopTest;
using VexaEmulation::Device::WarpOperation;

enum FaultKind : int { NullWrite, MisalignedLoad, Trap, NeverFinishes, DirectEngineCall };

// Every thread passes a barrier; then thread `faulting` faults, or (NeverFinishes) thread 0 waits in
// __syncwarp for lane 1, which waits at __syncthreads, while thread 2 waits for a group of two.
/// What the chosen thread does after the barrier, in the kernel and in its hand-written body alike;
/// the last case, in the hand-written body, is an engine call the loop does not stop at.
__device__ void faultAs(int kind, unsigned t, int *buffer, int *null) {
    if (kind == NullWrite) {
        null[t] = 1;
    } else if (kind == MisalignedLoad) {
        const float4 *shifted = reinterpret_cast<const float4 *>(reinterpret_cast<const char *>(buffer) + 4);
        buffer[0] = int(shifted->x);
    } else if (kind == Trap) {
        __trap();
    } else {
        __syncthreads();
    }
}

__global__ void faultAfterBarrierKernel(int kind, unsigned faulting, int *buffer, int *null) {
    const unsigned t = threadIdx.x + blockDim.x * threadIdx.y;
    buffer[t] = int(t);
    __syncthreads();
    if (kind == NeverFinishes) {
        if (t == 0) __syncwarp(0x3u);
        else if (t == 1) __syncthreads();
        else if (t == 2) VexaEmulation::Device::synchronizeGroup(7, 2);
        return;
    }
    if (t == faulting) faultAs(kind, t, buffer, null);
}

struct NoFrame {};

unsigned faultAfterBarrierBody(BlockLoopContext *context, unsigned thread, unsigned word, int kind, unsigned faulting,
                               int *buffer, int *null) {
    const unsigned t = threadIdx.x + blockDim.x * threadIdx.y;
    if (word == 0) {
        buffer[t] = int(t);
        return stopAt(context, thread, 1, BlockLoopCall::Barrier);
    }
    if (word != 1) return blockLoopFinished;
    if (kind == NeverFinishes) {
        if (t == 0)
            return stopAt(context, thread, 2, BlockLoopCall::Warp, static_cast<unsigned>(WarpOperation::Synchronize), 0x3u,
                          0, 0, 32);
        if (t == 1) return stopAt(context, thread, 3, BlockLoopCall::Barrier);
        if (t == 2) return stopAt(context, thread, 4, BlockLoopCall::Group, 7, 2);
        return blockLoopFinished;
    }
    if (t == faulting) faultAs(kind, t, buffer, null);
    return blockLoopFinished;
}

constexpr VexaEmulation::KernelThreadLoopFunction faultAfterBarrierLoop =
    &blockLoop<NoFrame, faultAfterBarrierBody, int, unsigned, int *, int *>;

struct Outcome {
    cudaError_t status;
    std::string report;
    uint64_t blockLoopLaunches;
};

Outcome run(VexaEmulation::KernelThreadLoopFunction loop, dim3 block, FaultKind kind, unsigned faulting) {
    runAs(&faultAfterBarrierKernel, loop);
    int *buffer = nullptr;
    EXPECT_EQ(cudaMalloc(&buffer, 64 * sizeof(int)), cudaSuccess);
    VexaEmulation::resetKernelPathCounts();
    testing::internal::CaptureStderr();
    launch(&faultAfterBarrierKernel, dim3(1), block, int(kind), faulting, buffer, static_cast<int *>(nullptr));
    const cudaError_t status = cudaDeviceSynchronize();
    // The fault's report, without what else the run wrote (a note on the path a kernel took).
    const std::string written = testing::internal::GetCapturedStderr();
    const size_t begin = written.find("Vexa warning: ");
    const std::string report = begin == std::string::npos ? written : written.substr(begin, written.find('\n', begin) + 1 - begin);
    Outcome outcome{status, report, VexaEmulation::kernelPathCounts().blockLoop};
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
    return outcome;
}

TEST(KernelBlockLoopFaultTest, FaultsReportAsOnFibers) {
    struct Case {
        const char *what;
        FaultKind kind;
        dim3 block;
        unsigned faulting;
        cudaError_t expected;
        const char *reported;  // in the fiber path's report too
    };
    const Case cases[] = {
        {"a null write by thread 0", NullWrite, dim3(64), 0, cudaErrorIllegalAddress, "by thread 0\n"},
        {"a null write by thread 37 of 8x8", NullWrite, dim3(8, 8), 37, cudaErrorIllegalAddress, "by thread 37\n"},
        {"a misaligned float4 load by thread 63", MisalignedLoad, dim3(64), 63, cudaErrorMisalignedAddress,
         "by thread 63\n"},
        {"a trap", Trap, dim3(64), 5, cudaErrorLaunchFailure, "__trap"},
        {"a block that can never finish", NeverFinishes, dim3(64), 0, cudaErrorLaunchFailure,
         "the block can never finish: 1 thread(s) wait at __syncthreads; 1 of 2 thread(s) of a group wait at its "
         "barrier; warp 0 waits in __syncwarp with mask 0x00000003 (arrived 0x00000001)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome fibers = run(nullptr, c.block, c.kind, c.faulting);
        const Outcome loop = run(faultAfterBarrierLoop, c.block, c.kind, c.faulting);
        EXPECT_EQ(fibers.status, c.expected);
        EXPECT_NE(fibers.report.find(c.reported), std::string::npos) << fibers.report;
        EXPECT_EQ(fibers.blockLoopLaunches, 0u);
        EXPECT_EQ(loop.blockLoopLaunches, 1u);
        EXPECT_EQ(loop.status, fibers.status);
        EXPECT_EQ(loop.report, fibers.report);
    }
}

TEST(KernelBlockLoopFaultTest, AnEngineCallTheLoopDoesNotStopAtFaultsTheLaunch) {
    const Outcome loop = run(faultAfterBarrierLoop, dim3(64), DirectEngineCall, 9);
    EXPECT_EQ(loop.status, cudaErrorLaunchFailure);
    EXPECT_NE(loop.report.find("reached an engine call its block loop does not stop at"), std::string::npos)
        << loop.report;
}

}  // namespace
