// Events: flags, queries, host waits, timing, and destroyed events and streams.
#include "RuntimeTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

using namespace VexaEmulationTest;

namespace {

TEST(EmulatedEvents, FlagsAreHonouredOrRejected) {
    cudaEvent_t event = nullptr;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaEventCreateWithFlags(&event, 0x10));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaEventCreateWithFlags(&event, cudaEventInterprocess));
    EXPECT_CUDA(cudaErrorNotSupported, cudaEventCreateWithFlags(&event, cudaEventInterprocess | cudaEventDisableTiming));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaEventCreateWithFlags(nullptr, 0));
    for (unsigned flags : {0u, 1u, 2u, 3u}) {
        ASSERT_CUDA_OK(cudaEventCreateWithFlags(&event, flags));
        EXPECT_CUDA(cudaSuccess, cudaEventQuery(event));  // never recorded: complete
        ASSERT_CUDA_OK(cudaEventRecord(event, nullptr));
        ASSERT_CUDA_OK(cudaEventSynchronize(event));
        ASSERT_CUDA_OK(cudaEventDestroy(event));
    }
    cudaGetLastError();
}

TEST(EmulatedEvents, ElapsedTimeNeedsTimingAndCompletedRecords) {
    ScopedStream stream;
    cudaEvent_t start = nullptr, end = nullptr, untimed = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&start));
    ASSERT_CUDA_OK(cudaEventCreateWithFlags(&end, cudaEventBlockingSync));
    ASSERT_CUDA_OK(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));
    float ms = -1;
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaEventElapsedTime(&ms, start, end));  // never recorded

    {
        StreamBlocker blocker(stream);
        ASSERT_CUDA_OK(cudaEventRecord(start, stream));
        ASSERT_CUDA_OK(cudaEventRecord(end, stream));
        ASSERT_CUDA_OK(cudaEventRecord(untimed, stream));
        EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(end));
        EXPECT_CUDA(cudaErrorNotReady, cudaEventElapsedTime(&ms, start, end));
    }
    ASSERT_CUDA_OK(cudaEventSynchronize(end));
    ASSERT_CUDA_OK(cudaEventElapsedTime(&ms, start, end));
    EXPECT_GE(ms, 0.0f);
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaEventElapsedTime(&ms, start, untimed));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaEventElapsedTime(nullptr, start, end));
    for (cudaEvent_t e : {start, end, untimed}) ASSERT_CUDA_OK(cudaEventDestroy(e));
    cudaGetLastError();
}

size_t eventRecordOperations() {
    const std::vector<VexaEmulation::OperationTimelineEntry> entries = VexaEmulation::operationTimeline();
    return size_t(std::count_if(entries.begin(), entries.end(),
                                [](const auto &entry) { return std::strcmp(entry.kind, "event record") == 0; }));
}

// An untimed record on a non-blocking stream is the point after the stream's earlier work, with no
// operation of its own; on a blocking stream it also waits for the legacy stream's earlier work.
TEST(EmulatedEvents, UntimedRecordsCompleteWithTheWorkBeforeThem) {
    ScopedStream producer, consumer, blocking(cudaStreamDefault);
    ASSERT_CUDA_OK(producer.status);
    ASSERT_CUDA_OK(consumer.status);
    ASSERT_CUDA_OK(blocking.status);
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming | cudaEventBlockingSync));
    ASSERT_CUDA_OK(cudaDeviceSynchronize());

    VexaEmulation::startOperationTimeline();
    ASSERT_CUDA_OK(cudaEventRecord(event, producer));  // nothing before it
    EXPECT_CUDA(cudaSuccess, cudaEventQuery(event));
    {
        StreamBlocker blocker(producer);
        ASSERT_CUDA_OK(blocker.submitStatus());
        ASSERT_CUDA_OK(cudaEventRecord(event, producer));
        EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(event));
        ASSERT_CUDA_OK(cudaStreamWaitEvent(consumer, event, 0));
        EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(consumer));
        // Later work of the producer does not hold the record back.
        StreamBlocker later(producer);
        blocker.unblock();
        ASSERT_CUDA_OK(cudaEventSynchronize(event));
        ASSERT_CUDA_OK(cudaStreamSynchronize(consumer));
        EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(producer));
    }
    EXPECT_EQ(eventRecordOperations(), 0u);

    {
        StreamBlocker legacy(nullptr);
        ASSERT_CUDA_OK(legacy.submitStatus());
        ASSERT_CUDA_OK(cudaEventRecord(event, blocking));
        EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(event));
    }
    ASSERT_CUDA_OK(cudaEventSynchronize(event));
    VexaEmulation::stopOperationTimeline();
    EXPECT_EQ(eventRecordOperations(), 1u);
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    cudaGetLastError();
}

// An untimed record on a non-blocking stream may reuse the event's previous record in place; waits
// and queries already bound to that record must keep the point it had, and the host always sees the
// latest record.
TEST(EmulatedEvents, ReRecordingAnEventLeavesBoundWaitsOnTheEarlierRecord) {
    ScopedStream producer, consumer, idle;
    ASSERT_CUDA_OK(producer.status);
    ASSERT_CUDA_OK(consumer.status);
    ASSERT_CUDA_OK(idle.status);
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    {
        StreamBlocker blocker(producer);
        ASSERT_CUDA_OK(blocker.submitStatus());
        for (int round = 0; round < 3; ++round) {
            ASSERT_CUDA_OK(cudaEventRecord(event, producer));
            EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(event));
            ASSERT_CUDA_OK(cudaStreamWaitEvent(consumer, event, 0));
            // The latest record is on the idle stream's tail, reached at once; the consumer's wait
            // still holds the producer's point.
            ASSERT_CUDA_OK(cudaEventRecord(event, idle));
            EXPECT_CUDA(cudaSuccess, cudaEventQuery(event));
            ASSERT_CUDA_OK(cudaEventSynchronize(event));
            EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(consumer));
        }
        // Recorded again with no wait bound to it in between: only the latest point counts.
        ASSERT_CUDA_OK(cudaEventRecord(event, producer));
        ASSERT_CUDA_OK(cudaEventRecord(event, idle));
        EXPECT_CUDA(cudaSuccess, cudaEventQuery(event));
        ASSERT_CUDA_OK(cudaEventRecord(event, producer));
        EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(event));
        blocker.unblock();
        ASSERT_CUDA_OK(cudaEventSynchronize(event));
        ASSERT_CUDA_OK(cudaStreamSynchronize(consumer));
    }
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    cudaGetLastError();
}

TEST(EmulatedEvents, DestroyedEventsAreRejectedAndForeignDeviceStreamsRefused) {
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&event));
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    float ms = 0;
    const struct {
        const char *call;
        cudaError_t status;
    } uses[] = {
        {"cudaEventRecord", cudaEventRecord(event, nullptr)},
        {"cudaEventQuery", cudaEventQuery(event)},
        {"cudaEventSynchronize", cudaEventSynchronize(event)},
        {"cudaEventElapsedTime", cudaEventElapsedTime(&ms, event, event)},
        {"cudaStreamWaitEvent", cudaStreamWaitEvent(nullptr, event, 0)},
        {"cudaEventDestroy", cudaEventDestroy(event)},
    };
    for (const auto &use : uses) EXPECT_EQ(use.status, cudaErrorInvalidResourceHandle) << use.call;

    // An event records only streams of its own device; waits may cross devices.
    ASSERT_CUDA_OK(cudaEventCreate(&event));
    ASSERT_CUDA_OK(cudaSetDevice(1));
    {
        ScopedStream otherDevice;
        EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaEventRecord(event, otherDevice));
        ASSERT_CUDA_OK(cudaStreamWaitEvent(otherDevice, event, 0));
        EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamWaitEvent(otherDevice, event, 0x8));
        ASSERT_CUDA_OK(cudaStreamSynchronize(otherDevice));
    }
    ASSERT_CUDA_OK(cudaSetDevice(0));
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    cudaGetLastError();
}

// A thread remembers the handles it looked up; a handle destroyed since, by this thread or another,
// is refused all the same.
TEST(EmulatedEvents, HandlesUsedBeforeTheirDestructionAreRefusedAfterIt) {
    cudaEvent_t event = nullptr;
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&event));
    ASSERT_CUDA_OK(cudaStreamCreate(&stream));
    auto useBoth = [&] {
        return std::make_pair(cudaEventRecord(event, stream), cudaStreamWaitEvent(stream, event, 0));
    };
    std::pair<cudaError_t, cudaError_t> otherThread;
    std::thread([&] { otherThread = useBoth(); }).join();
    EXPECT_EQ(otherThread, std::make_pair(cudaSuccess, cudaSuccess));
    EXPECT_EQ(useBoth(), std::make_pair(cudaSuccess, cudaSuccess));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));

    ASSERT_CUDA_OK(cudaEventDestroy(event));
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaEventQuery(event));
    std::thread([&] { otherThread = {cudaEventQuery(event), cudaStreamQuery(stream)}; }).join();
    EXPECT_EQ(otherThread, std::make_pair(cudaErrorInvalidResourceHandle, cudaSuccess));

    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaStreamQuery(stream));
    std::thread([&] { otherThread = {cudaStreamQuery(stream), cudaSuccess}; }).join();
    EXPECT_EQ(otherThread.first, cudaErrorInvalidResourceHandle);
    cudaGetLastError();
}

}  // namespace
