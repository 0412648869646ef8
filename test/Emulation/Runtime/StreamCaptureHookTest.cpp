// The capture hook: operations of a stream with a capture sink go to the sink with descriptions a
// graph could be built from; illegal calls ask the sink; an event recorded in the capture draws a
// waiting stream into it.
#include "RuntimeTestSupport.h"

#include "Runtime/OperationDescriptions.h"
#include "Runtime/StreamCapture.h"

#include <vector>

using namespace VexaEmulationTest;
using VexaEmulation::OperationKind;

namespace {

// Stands in for a graph under construction. Each operation is stored but never executed, and
// success is returned, so the calling API function sees a normal submission. The two vectors grow
// together: index i in one belongs to index i in the other.
class RecordingSink : public VexaEmulation::StreamCaptureSink {
public:
    cudaError_t append(cudaStream_t stream, VexaEmulation::StreamOperation operation) override {
        streams.push_back(stream);
        // Moving keeps the operation, with the description it carries, in the vector for the later
        // checks.
        operations.push_back(std::move(operation));
        return cudaSuccess;
    }
    std::vector<cudaStream_t> streams;
    std::vector<VexaEmulation::StreamOperation> operations;
};

// Only its address matters: the test compares it with the captured function pointer, and the sink
// never calls it.
void noop(void *) {}

TEST(EmulatedStreamCaptureHook, SinkReceivesDescribedOperationsInsteadOfTheStream) {
    ScopedStream capturing, joining;
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_CUDA_OK(VexaEmulation::setStreamCaptureSink(capturing, sink));
    EXPECT_EQ(VexaEmulation::streamCaptureSink(capturing), sink);

    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 256));
    // 64 ints of 4 bytes make up the 256 bytes copied below. The vector must outlive the checks,
    // since the captured copy is expected to hold its address.
    std::vector<int> pageable(64, 3);
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&event));
    int userData = 0;

    ASSERT_CUDA_OK(cudaMemcpyAsync(device, pageable.data(), 256, cudaMemcpyHostToDevice, capturing));
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 7, 128, capturing));
    ASSERT_CUDA_OK(cudaLaunchHostFunc(capturing, noop, &userData));
    // This ties the event to the capture, which is why the query below is refused and why waiting
    // on it pulls in the other stream.
    ASSERT_CUDA_OK(cudaEventRecord(event, capturing));
    EXPECT_CUDA(cudaErrorStreamCaptureUnsupported, cudaStreamSynchronize(capturing));
    EXPECT_CUDA(cudaErrorStreamCaptureUnsupported, cudaStreamQuery(capturing));
    EXPECT_CUDA(cudaErrorCapturedEvent, cudaEventQuery(event));
    // The joining stream waits on the captured event and so joins the capture.
    ASSERT_CUDA_OK(cudaStreamWaitEvent(joining, event, 0));
    EXPECT_EQ(VexaEmulation::streamCaptureSink(joining), sink);

    // Copy, set, host function, record and wait make five; the refused synchronize and queries add
    // nothing. This has to be an ASSERT because the lines below index up to 4.
    ASSERT_EQ(sink->operations.size(), 5u);
    EXPECT_EQ(sink->operations[0].kind, OperationKind::Memcpy);
    // The cast is unchecked, so the operation's kind decides which description type may be used.
    auto copy = std::static_pointer_cast<const VexaEmulation::MemcpyDescription>(sink->operations[0].description);
    EXPECT_EQ(copy->dst, device);
    EXPECT_EQ(copy->src, pageable.data());
    EXPECT_EQ(copy->widthBytes, 256u);
    EXPECT_EQ(copy->kind, cudaMemcpyHostToDevice);
    EXPECT_EQ(sink->operations[1].kind, OperationKind::Memset);
    auto set = std::static_pointer_cast<const VexaEmulation::MemsetDescription>(sink->operations[1].description);
    EXPECT_EQ(set->value, 7u);
    EXPECT_EQ(set->width, 128u);
    EXPECT_EQ(sink->operations[2].kind, OperationKind::HostFunction);
    auto host = std::static_pointer_cast<const VexaEmulation::HostFunctionDescription>(sink->operations[2].description);
    EXPECT_EQ(host->function, &noop);
    EXPECT_EQ(host->userData, &userData);
    EXPECT_EQ(sink->operations[3].kind, OperationKind::EventRecord);
    EXPECT_EQ(sink->operations[4].kind, OperationKind::EventWait);
    // Although the sink is shared, the wait arrives under the stream that issued it, not the one
    // that recorded the event.
    EXPECT_EQ(sink->streams[4], static_cast<cudaStream_t>(joining));
    auto wait = std::static_pointer_cast<const VexaEmulation::EventOperationDescription>(sink->operations[4].description);
    EXPECT_EQ(wait->event, event);

    // Nothing ran: the device memory was never written by the captured operations.
    ASSERT_CUDA_OK(VexaEmulation::setStreamCaptureSink(capturing, nullptr));
    // This stream got its sink through the wait, not from a direct call, so it needs its own
    // removal.
    ASSERT_CUDA_OK(VexaEmulation::setStreamCaptureSink(joining, nullptr));
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 0, 256, capturing));
    // Recording the event outside the capture makes it an ordinary event again.
    ASSERT_CUDA_OK(cudaEventRecord(event, capturing));
    // Succeeds only because the event was recorded again; its last record is now real work on the
    // stream.
    ASSERT_CUDA_OK(cudaEventSynchronize(event));
    ASSERT_CUDA_OK(cudaEventDestroy(event));
    ASSERT_CUDA_OK(cudaFree(device));
    // Clears the error left by the refused calls, so it does not reach a later test on this
    // thread.
    cudaGetLastError();
}

TEST(EmulatedStreamCaptureHook, LegacyStreamWorkMayNotWaitForACapturingBlockingStream) {
    // The flags make the difference: work on the legacy stream is ordered against blocking
    // streams, but not against non-blocking ones.
    ScopedStream blocking(cudaStreamDefault), nonBlocking(cudaStreamNonBlocking);
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_CUDA_OK(VexaEmulation::setStreamCaptureSink(blocking, sink));
    void *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 64));
    // A null stream handle means the legacy stream here. Its implicit wait would depend on a
    // stream whose work is being captured instead of run, so the call is refused.
    EXPECT_CUDA(cudaErrorStreamCaptureImplicit, cudaMemsetAsync(device, 0, 64, nullptr));
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 0, 64, nonBlocking));  // unrelated streams are unaffected
    ASSERT_CUDA_OK(cudaStreamSynchronize(nonBlocking));
    ASSERT_CUDA_OK(VexaEmulation::setStreamCaptureSink(blocking, nullptr));
    ASSERT_CUDA_OK(cudaFree(device));
    // Neither the refused set nor the one on the non-blocking stream may have reached the sink.
    EXPECT_TRUE(sink->operations.empty());
    cudaGetLastError();
}

}  // namespace
