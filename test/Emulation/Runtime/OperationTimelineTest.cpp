// The operation timeline: while it records, each operation that runs leaves its kind, label, place
// in its stream's order, the points it waited for and its times; stopped, it records nothing more.
#include "RuntimeTestSupport.h"

#include <VexaEmulation/KernelLibraryCalls.h>
#include <VexaEmulation/TestHooks.h>

#include <algorithm>
#include <cstring>

using namespace VexaEmulationTest;

namespace {

const VexaEmulation::OperationTimelineEntry *entryOfKind(const std::vector<VexaEmulation::OperationTimelineEntry> &entries,
                                                        const char *kind) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto &entry) { return std::strcmp(entry.kind, kind) == 0; });
    return found == entries.end() ? nullptr : &*found;
}

TEST(OperationTimeline, RecordsOrderWaitsAndTimesOfAnotherStreamsWork) {
    ScopedStream producer, consumer;
    ASSERT_CUDA_OK(producer.status);
    ASSERT_CUDA_OK(consumer.status);
    void *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 256));
    // A timing event: its record takes the time when it runs, so it is an operation of its own.
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&event));

    VexaEmulation::startOperationTimeline();
    {
        // Held, so that the consumer's wait is queued and must be released by the producer's record.
        StreamBlocker blocker(producer);
        ASSERT_CUDA_OK(blocker.submitStatus());
        ASSERT_CUDA_OK(VexaEmulation::submitLibraryCall(producer, "timelineTestCall", [] { return cudaSuccess; }));
        ASSERT_CUDA_OK(cudaEventRecord(event, producer));
        ASSERT_CUDA_OK(cudaStreamWaitEvent(consumer, event, 0));
        ASSERT_CUDA_OK(cudaMemsetAsync(device, 1, 256, consumer));
    }
    ASSERT_CUDA_OK(cudaStreamSynchronize(consumer));
    VexaEmulation::stopOperationTimeline();
    const std::vector<VexaEmulation::OperationTimelineEntry> entries = VexaEmulation::operationTimeline();

    const auto *call = entryOfKind(entries, "library call");
    const auto *record = entryOfKind(entries, "event record");
    const auto *wait = entryOfKind(entries, "event wait");
    const auto *set = entryOfKind(entries, "set");
    ASSERT_TRUE(call && record && wait && set);
    EXPECT_STREQ(call->label, "timelineTestCall");
    EXPECT_STREQ(set->label, "");
    EXPECT_EQ(record->stream, call->stream);
    EXPECT_EQ(record->sequence, call->sequence + 1);
    EXPECT_NE(wait->stream, record->stream);
    EXPECT_EQ(set->stream, wait->stream);
    EXPECT_EQ(set->sequence, wait->sequence + 1);
    // The wait names the point the record completes, and ran only after it.
    ASSERT_EQ(wait->waits.size(), 1u);
    EXPECT_EQ(wait->waits[0], std::make_pair(record->stream, record->sequence));
    EXPECT_GE(wait->started, record->ended);
    for (const auto &entry : entries) {
        EXPECT_NE(entry.thread, 0u);
        if (entry.submitted != 0) EXPECT_LE(entry.submitted, entry.started) << entry.kind;
        EXPECT_LE(entry.started, entry.ended) << entry.kind;
    }

    // Stopped, the timeline keeps what it held and records nothing more.
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 2, 256, consumer));
    ASSERT_CUDA_OK(cudaStreamSynchronize(consumer));
    EXPECT_EQ(VexaEmulation::operationTimeline().size(), entries.size());
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    ASSERT_CUDA_OK(cudaFree(device));
}

}  // namespace
