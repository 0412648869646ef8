/*
 * Exercises device selection on three emulated GPUs whose bus ids run against their numbering.
 * Topology queries are compared with the emulated layout, and the scoped switch, streams, events
 * and stream pools are checked for leaving the caller's active device as it was. The tests share
 * process-wide state: the active device, the pending CUDA error, injected failures and call
 * counters. The fixture resets that state around each test, and tests that count calls reset the
 * counters again just before the measured step.
 */
#include "Utilities/Common/Event.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include "Support/ThrownText.h"

#include <VexaEmulation/TestHooks.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <stdexcept>

// Both ids are recorded in main before the tests run, so the check on them does not depend on test
// order.
extern uint64_t firstStreamIdOfTheProcess;
extern uint64_t firstEventIdOfTheProcess;

using namespace VexaImplementation;
using namespace VexaTest;
using VexaEmulation::callCount;

namespace {

int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

class MultiGpu : public testing::Test {
   protected:
    void SetUp() override {
        // Starting on GPU 0 gives the later device checks a known baseline.
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearInjectedFailures();
        VexaEmulation::resetCallCounts();
    }
    void TearDown() override {
        // A failure that was injected but never hit would otherwise strike the next test, and
        // reading the last CUDA error also clears it.
        VexaEmulation::clearInjectedFailures();
        (void)cudaGetLastError();
    }
};

TEST_F(MultiGpu, IdsCountFromOne) {
    EXPECT_EQ(firstStreamIdOfTheProcess, 1u);
    EXPECT_EQ(firstEventIdOfTheProcess, 1u);
}

TEST_F(MultiGpu, MachineEvaluatorOrdersGpusByBusId) {
    const MachineEvaluator &machine = MachineEvaluator::instance();
    ASSERT_EQ(machine.getNumGpus(), 3u);
    EXPECT_EQ(machine.getGpuPciBusId(0), 3);
    EXPECT_EQ(machine.getGpuPciBusId(1), 1);
    // The reverse lookup returns a GPU number, not a position in the bus order: bus id 3 leads
    // back to GPU 0.
    EXPECT_EQ(machine.getGpuNumFromBusId(2), 2);
    EXPECT_EQ(machine.getGpuNumFromBusId(3), 0);
    // Bus-id order is [1, 2, 0]; the adjacency queries take a position in it.
    struct Case {
        int position, higher, lower;
    };
    // Position 1 holds GPU 2, so its higher neighbour is GPU 0 and its lower one GPU 1. The two
    // ends of the order answer NONE on their outer side.
    for (const Case c : {Case{0, 2, MachineEvaluator::NONE}, Case{1, 0, 1}, Case{2, MachineEvaluator::NONE, 2}}) {
        EXPECT_EQ(machine.getAdjacentHigherGpu(c.position), c.higher) << c.position;
        EXPECT_EQ(machine.getAdjacentLowerGpu(c.position), c.lower) << c.position;
    }
    EXPECT_EQ(activeDevice(), 0);
}

TEST_F(MultiGpu, MachineEvaluatorRanksPeersAndEnablesPeerAccess) {
    const MachineEvaluator &machine = MachineEvaluator::instance();
    for (int gpu = 0; gpu < 3; ++gpu) {
        const std::vector<GpuConnectionRanking> rankings = machine.getConnectionSpeedRankings(gpu);
        // With three GPUs, each one ranks the two others and never itself.
        ASSERT_EQ(rankings.size(), 2u);
        for (size_t k = 0; k < rankings.size(); ++k) {
            const GpuConnectionRanking &link = rankings[k];
            EXPECT_NE(link.peerGpuNum, gpu);
            EXPECT_TRUE(link.peerAccessSupported);
            int perfRank = -1;
            ASSERT_EQ(cudaDeviceGetP2PAttribute(&perfRank, cudaDevP2PAttrPerformanceRank, gpu, link.peerGpuNum),
                      cudaSuccess);
            // The stored rank has to equal what CUDA reports for the pair, and the list must not
            // decrease in rank; equal ranks are accepted.
            EXPECT_EQ(link.rank, perfRank);
            if (k > 0)
                EXPECT_LE(rankings[k - 1].rank, link.rank);
            // Enabled by the evaluator: enabling again is refused as already enabled.
            ASSERT_EQ(cudaSetDevice(gpu), cudaSuccess);
            EXPECT_EQ(cudaDeviceEnablePeerAccess(link.peerGpuNum, 0), cudaErrorPeerAccessAlreadyEnabled);
            (void)cudaGetLastError();
        }
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(MultiGpu, MachineEvaluatorConstructionCanBeRetried) {
    MachineEvaluator::instance();  // peer access is enabled from here on
    struct Case {
        const char *entryPoint;
        const char *callText;
    };
    const Case cases[] = {
        {"cudaGetDeviceProperties", "cudaGetDeviceProperties(&properties, i)"},
        {"cudaDeviceGetP2PAttribute", "cudaDeviceGetP2PAttribute(&accessSupported, cudaDevP2PAttrAccessSupported, i, j)"},
    };
    for (const Case &c : cases) {
        // GPU 1 is made active because a restore to it cannot be confused with a fallback to GPU
        // 0.
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        VexaEmulation::injectFailure(c.entryPoint, cudaErrorInvalidValue);
        const std::string text = thrownText([] { MachineEvaluator failing; });
        EXPECT_TRUE(isStatusFailure(text, c.callText)) << text;
        EXPECT_EQ(activeDevice(), 1) << "a failed construction restores the caller's device";
        (void)cudaGetLastError();
    }
    // A second construction meets peer access that is already enabled and succeeds.
    MachineEvaluator again;
    EXPECT_EQ(again.getNumGpus(), 3u);
    EXPECT_EQ(again.getConnectionSpeedRankings(2).size(), 2u);
    EXPECT_EQ(activeDevice(), 1);
    // The retry meets links that are already enabled, which CUDA reports as an error; the
    // constructor has to consume it so that the caller does not read it later.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "no stale error is left behind";
}

TEST_F(MultiGpu, FreeMemoryIsReadOnItsGpu) {
    const MachineEvaluator &machine = MachineEvaluator::instance();
    void *block = nullptr;
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    // The 64 MiB block separates GPU 2 from the others, so a reading taken on the wrong device
    // would show more free memory.
    ASSERT_EQ(cudaMalloc(&block, 64 << 20), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    VexaEmulation::resetCallCounts();
    const uint64_t freeOnTwo = machine.getFreeMemBytes(2);
    EXPECT_EQ(activeDevice(), 0);
    // One switch goes to GPU 2 and one goes back to GPU 0.
    EXPECT_EQ(callCount("cudaSetDevice"), 2u);
    EXPECT_LE(freeOnTwo + (64 << 20), machine.getTotalGlobalMemBytes(2));
    EXPECT_GT(machine.getFreeMemBytes(1), freeOnTwo);

    // Already on the GPU: no switch before the query and none after it.
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    VexaEmulation::resetCallCounts();
    EXPECT_EQ(machine.getFreeMemBytes(2), freeOnTwo);
    EXPECT_EQ(callCount("cudaSetDevice"), 0u);
    ASSERT_EQ(cudaFree(block), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(MultiGpu, ScopedGpuRestoresTheDeviceOnEveryPath) {
    // Number 3 is the first one out of range. The check fires before any switch, so GPU 0 stays
    // active.
    EXPECT_TRUE(isFailedCheck(thrownText([] { ScopedGpu::swapActiveDevice(3); }), "newDeviceNum < numGpus"));
    EXPECT_EQ(activeDevice(), 0);
    // The return value is the device that was active before the swap, which is what a later
    // restore needs.
    EXPECT_EQ(ScopedGpu::swapActiveDevice(1), 0);
    EXPECT_EQ(ScopedGpu::swapActiveDevice(0), 1);

    EXPECT_THROW(
        {
            ScopedGpu scoped(1);
            EXPECT_EQ(activeDevice(), 1);
            throw std::runtime_error("work failed");
        },
        std::runtime_error);
    EXPECT_EQ(activeDevice(), 0);

    // A switch back that fails while another exception unwinds is reported, and the first exception
    // reaches the caller.
    testing::internal::CaptureStderr();
    const std::string text = thrownText([] {
        ScopedGpu scoped(2);
        // The failure is injected after the scope has switched to GPU 2, so it hits the switch
        // back in the destructor. Throwing there during unwinding would terminate the process,
        // hence the report on stderr.
        VexaEmulation::injectFailure("cudaGetDeviceCount", cudaErrorUnknown);
        throw std::runtime_error("work failed");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "work failed");
    EXPECT_TRUE(startsWith(err, "Vexa resource cleanup failure [ScopedGpu] switch back to the previous GPU: ")) << err;
    (void)cudaGetLastError();
    // The failed switch back may leave GPU 2 active, so the device is set by hand before the next
    // part.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // Without another exception, the failed switch back is thrown.
    const std::string thrown = thrownText([] {
        ScopedGpu scoped(2);
        // Here the scope ends normally, so the destructor can let the failure reach the caller.
        VexaEmulation::injectFailure("cudaSetDevice", cudaErrorUnknown);
    });
    EXPECT_TRUE(isStatusFailure(thrown, "cudaSetDevice(newDeviceNum)")) << thrown;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(MultiGpu, StreamsAndEventsWorkOnTheirOwnGpu) {
    Stream streamOnOne(1);
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_EQ(streamOnOne.getGpuNum(), 1);
    Event eventOnTwo(2, false, false);
    EXPECT_EQ(activeDevice(), 0);
    // An event can be put only into a stream of its own GPU; this one belongs to GPU 2 and the
    // stream to GPU 1.
    const std::string text = thrownText([&] { streamOnOne.putEvent(eventOnTwo, false, false); });
    EXPECT_TRUE(isFailedCheck(text, "event.getGpuNum() == state->gpuNum")) << text;
    EXPECT_EQ(activeDevice(), 0);

    Stream streamOnTwo(2);
    Event crossing;
    streamOnOne.waitFor(streamOnTwo, crossing);
    // The event that links the two streams lives on the GPU of the stream being waited for,
    // although `crossing` started as an empty handle.
    EXPECT_EQ(crossing.getGpuNum(), 2);
    streamOnOne.synchronize();
    EXPECT_EQ(activeDevice(), 0);

    // Releasing the last handles while GPU 0 is active destroys them on their own GPUs.
    VexaEmulation::resetCallCounts();
    eventOnTwo = Event();
    crossing = Event();
    streamOnOne = Stream();
    streamOnTwo = Stream();
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_EQ(callCount("cudaEventDestroy"), 2u);
    EXPECT_EQ(callCount("cudaStreamDestroy"), 2u);
    // Two events and two streams are released, each with one switch to its GPU and one back: 4 * 2
    // = 8.
    EXPECT_EQ(callCount("cudaSetDevice"), 8u) << "there and back for each of the four releases";
}

TEST_F(MultiGpu, PoolsKeepGpusApart) {
    const Stream upload = Stream::getNextUploadStream(2);
    EXPECT_EQ(upload.getGpuNum(), 2);
    EXPECT_EQ(Stream::getNextDownloadStream(1).getGpuNum(), 1);
    EXPECT_EQ(activeDevice(), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(isFailedCheck(thrownText([] { Stream::getNextUploadStream(3); }), "deviceNum < numGpus"));
    // The refusal also prints a line to stdout, which is captured so that its exact text can be
    // compared.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: trying to get a stream for gpu 3 but there are only 3 gpus\n");
}

}  // namespace
