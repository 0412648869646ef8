// Stream order: concurrency of streams, joins through events, the legacy default stream's implicit
// synchronisation, destroyed streams and the per-thread default stream.
#include "RuntimeTestSupport.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace VexaEmulationTest;

namespace {

// The producer is held by a blocker while the consumer queues a copy behind an event, and a third
// stream runs freely. What finishes before the release shows which waits are real.
TEST(EmulatedStreams, RunConcurrentlyAndJoinThroughEvents) {
    ScopedStream producer, consumer, other;
    ASSERT_CUDA_OK(producer.status);
    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 64 * sizeof(int)));
    int *host = nullptr;
    ASSERT_CUDA_OK(cudaHostAlloc(reinterpret_cast<void **>(&host), 64 * sizeof(int), cudaHostAllocDefault));
    // Zeroed so that host[0] still being 0 later proves the consumer's copy has not run.
    std::memset(host, 0, 64 * sizeof(int));
    cudaEvent_t produced = nullptr;
    ASSERT_CUDA_OK(cudaEventCreateWithFlags(&produced, cudaEventDisableTiming));

    // The blocker goes in first, so the memset and the record queue behind it and the event cannot
    // complete until unblock().
    StreamBlocker blocker(producer);
    ASSERT_CUDA_OK(blocker.submitStatus());
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 0x5a, 64 * sizeof(int), producer));
    ASSERT_CUDA_OK(cudaEventRecord(produced, producer));
    ASSERT_CUDA_OK(cudaStreamWaitEvent(consumer, produced, 0));
    ASSERT_CUDA_OK(cudaMemcpyAsync(host, device, 64 * sizeof(int), cudaMemcpyDeviceToHost, consumer));

    // Re-recording the event on a finished stream does not release the consumer: its wait was bound
    // to the record that existed when it was enqueued.
    ASSERT_CUDA_OK(cudaEventRecord(produced, other));
    // Waiting here completes the second record. If the consumer followed the event's newest
    // record, it would now be free to copy and the checks below would fail.
    ASSERT_CUDA_OK(cudaStreamSynchronize(other));
    // Streams run concurrently: other work completes while the producer is held.
    ASSERT_CUDA_OK(cudaMemsetAsync(device + 32, 0, 4, other));
    ASSERT_CUDA_OK(cudaStreamSynchronize(other));
    // From here the producer is known to be inside the blocker, so the not-ready answers come from
    // held work and not from a slow start.
    blocker.waitUntilReached();
    EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(producer));
    EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(consumer));
    EXPECT_EQ(host[0], 0);

    blocker.unblock();
    // Synchronizing the consumer alone is enough: its copy follows the event, and the event
    // follows the producer's memset.
    ASSERT_CUDA_OK(cudaStreamSynchronize(consumer));
    EXPECT_CUDA(cudaSuccess, cudaStreamQuery(consumer));
    // The memset fills bytes, so each int reads 0x5a5a5a5a. Element 32 is left out because `other`
    // wrote its four bytes too.
    for (int i = 0; i < 64; ++i)
        if (i != 32) {
            EXPECT_EQ(host[i], 0x5a5a5a5a) << i;
        }
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());  // cudaErrorNotReady is not recorded as an error

    ASSERT_CUDA_OK(cudaEventDestroy(produced));
    ASSERT_CUDA_OK(cudaFreeHost(host));
    ASSERT_CUDA_OK(cudaFree(device));
}

// Checks the implicit waits in both directions: the legacy stream behind a held blocking stream,
// then a blocking stream behind held legacy work. Only completion is observed; the bytes written
// are never read back.
TEST(EmulatedStreams, LegacyStreamSynchronisesWithBlockingStreamsOnly) {
    ScopedStream blocking(cudaStreamDefault), nonBlocking(cudaStreamNonBlocking);
    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 256));

    StreamBlocker blocker(blocking);
    ASSERT_CUDA_OK(blocker.submitStatus());
    blocker.waitUntilReached();
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 1, 256, nullptr));  // waits for the blocking stream
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 2, 16, nonBlocking));
    ASSERT_CUDA_OK(cudaStreamSynchronize(nonBlocking));  // unaffected by the legacy stream's wait
    // A null handle and cudaStreamLegacy name the same stream, so both must report the memset that
    // is still waiting.
    EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(nullptr));
    EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(cudaStreamLegacy));

    blocker.unblock();
    // Drains the legacy stream before the second half, so that what holds the blocking stream
    // there can only be the new blocker.
    ASSERT_CUDA_OK(cudaStreamSynchronize(nullptr));

    // A blocking stream's later work waits for earlier legacy-stream work in turn.
    StreamBlocker legacyBlocker(nullptr);
    ASSERT_CUDA_OK(legacyBlocker.submitStatus());
    legacyBlocker.waitUntilReached();
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 3, 256, blocking));
    EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(blocking));
    legacyBlocker.unblock();
    ASSERT_CUDA_OK(cudaStreamSynchronize(blocking));
    ASSERT_CUDA_OK(cudaFree(device));
}

TEST(EmulatedStreams, DestroyLetsPendingWorkFinishAndInvalidatesTheHandle) {
    // A raw handle and not a ScopedStream, because the test destroys the stream itself and then
    // goes on using the stale handle.
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 1024));
    cudaEvent_t done = nullptr;
    ASSERT_CUDA_OK(cudaEventCreate(&done));

    auto blocker = std::make_unique<StreamBlocker>(stream);
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 7, 1024, stream));
    // Recorded before the destroy, as the event is the remaining way to wait for the stream's work
    // once its handle is refused.
    ASSERT_CUDA_OK(cudaEventRecord(done, stream));
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
    // Still not ready, so the destroy returned without waiting for the held work.
    EXPECT_CUDA(cudaErrorNotReady, cudaEventQuery(done));
    blocker->unblock();
    // Needed before the copy below: the stream is non-blocking, so a copy through the default
    // stream would not wait for its memset by itself.
    ASSERT_CUDA_OK(cudaEventSynchronize(done));
    unsigned char host[1024];
    ASSERT_CUDA_OK(cudaMemcpy(host, device, sizeof(host), cudaMemcpyDeviceToHost));
    EXPECT_EQ(host[0], 7);
    EXPECT_EQ(host[1023], 7);

    cudaEvent_t event = done;
    // The initialisers run in order, so all calls are made with the dead handle before the first
    // status is compared. `call` names the culprit when one differs.
    const struct {
        const char *call;
        cudaError_t status;
    } uses[] = {
        {"cudaStreamSynchronize", cudaStreamSynchronize(stream)},
        {"cudaStreamQuery", cudaStreamQuery(stream)},
        {"cudaMemsetAsync", cudaMemsetAsync(device, 0, 4, stream)},
        {"cudaMemcpyAsync", cudaMemcpyAsync(host, device, 4, cudaMemcpyDeviceToHost, stream)},
        {"cudaLaunchHostFunc", cudaLaunchHostFunc(stream, [](void *) {}, nullptr)},
        {"cudaEventRecord", cudaEventRecord(event, stream)},
        {"cudaStreamWaitEvent", cudaStreamWaitEvent(stream, event, 0)},
        {"cudaStreamDestroy", cudaStreamDestroy(stream)},
    };
    for (const auto &use : uses) EXPECT_EQ(use.status, cudaErrorInvalidResourceHandle) << use.call;
    // Reading the last error also resets it, so the two refused destroys that follow set it anew
    // and the final call of the test takes it away again.
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaGetLastError());
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaStreamDestroy(nullptr));
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaStreamDestroy(cudaStreamPerThread));
    ASSERT_CUDA_OK(cudaEventDestroy(done));
    ASSERT_CUDA_OK(cudaFree(device));
    cudaGetLastError();
}

TEST(EmulatedStreams, RejectUnknownFlagsAndClampPriorities) {
    cudaStream_t stream = nullptr;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamCreateWithFlags(&stream, 0x4));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamCreateWithFlags(nullptr, 0));
    // Both start at 1, a value that fails both expectations, so a call that leaves them unwritten
    // is noticed.
    int least = 1, greatest = 1;
    ASSERT_CUDA_OK(cudaDeviceGetStreamPriorityRange(&least, &greatest));
    EXPECT_EQ(least, 0);
    EXPECT_LT(greatest, 0);
    // A lower number means a higher priority, so -100 lies beyond the greatest one. Creation
    // succeeds and the stream reports `greatest` instead.
    ASSERT_CUDA_OK(cudaStreamCreateWithPriority(&stream, cudaStreamNonBlocking, -100));
    int priority = 0;
    unsigned flags = 0;
    ASSERT_CUDA_OK(cudaStreamGetPriority(stream, &priority));
    ASSERT_CUDA_OK(cudaStreamGetFlags(stream, &flags));
    EXPECT_EQ(priority, greatest);
    EXPECT_EQ(flags, static_cast<unsigned>(cudaStreamNonBlocking));
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
    cudaGetLastError();
}

TEST(EmulatedStreams, PerThreadDefaultStreamBelongsToItsThread) {
    unsigned long long mainId = 0, otherId = 0;
    ASSERT_CUDA_OK(cudaStreamGetId(cudaStreamPerThread, &mainId));
    // The handle is resolved by the calling thread, so the id has to be asked for inside it. A
    // failed call would leave otherId at 0, which the check below catches.
    std::thread([&] { cudaStreamGetId(cudaStreamPerThread, &otherId); }).join();
    EXPECT_NE(mainId, 0u);
    EXPECT_NE(otherId, 0u);
    EXPECT_NE(mainId, otherId);
    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 64));
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 9, 64, cudaStreamPerThread));
    ASSERT_CUDA_OK(cudaStreamSynchronize(cudaStreamPerThread));
    ASSERT_CUDA_OK(cudaFree(device));
}

TEST(EmulatedStreams, WorkOfAnEndedThreadsPerThreadStreamStillCompletes) {
    unsigned char *pinned = nullptr;
    ASSERT_CUDA_OK(cudaMallocHost(reinterpret_cast<void **>(&pinned), 64));
    pinned[0] = 0;
    char *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(reinterpret_cast<void **>(&device), 64));
    // Declared outside the thread so that the blocker outlives it and the main thread can release
    // it.
    std::unique_ptr<StreamBlocker> blocker;
    // Starts as an error, so the assertion after the join passes only if the copy was really
    // submitted.
    cudaError_t status = cudaErrorUnknown;
    std::thread([&] {
        blocker = std::make_unique<StreamBlocker>(cudaStreamPerThread);
        cudaMemsetAsync(device, 0x33, 64, cudaStreamPerThread);
        status = cudaMemcpyAsync(pinned, device, 64, cudaMemcpyDeviceToHost, cudaStreamPerThread);
    }).join();
    ASSERT_CUDA_OK(status);
    EXPECT_EQ(pinned[0], 0);
    blocker->unblock();
    // The main thread's cudaStreamPerThread is another stream, so the ended thread's work is
    // awaited through the whole device.
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    EXPECT_EQ(pinned[0], 0x33);
    ASSERT_CUDA_OK(cudaFree(device));
    ASSERT_CUDA_OK(cudaFreeHost(pinned));
}

TEST(EmulatedStreams, DeviceSynchronizeWaitsForEveryStreamOfTheDevice) {
    ScopedStream a, b;
    char *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 1 << 20));
    // Each stream fills its own half of the 1 MiB block, 524288 bytes, so the two memsets need no
    // order between them.
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 1, 1 << 19, a));
    ASSERT_CUDA_OK(cudaMemsetAsync(device + (1 << 19), 1, 1 << 19, b));
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    // A query does not wait, so success here shows that the device-wide wait had already drained
    // both streams.
    EXPECT_CUDA(cudaSuccess, cudaStreamQuery(a));
    EXPECT_CUDA(cudaSuccess, cudaStreamQuery(b));
    ASSERT_CUDA_OK(cudaFree(device));
}

}  // namespace
