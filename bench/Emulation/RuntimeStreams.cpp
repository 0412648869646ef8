// Round-trip costs of the emulated runtime's streams: an enqueue followed by a wait, a batch of
// enqueues and a wait, a host function followed by a wait, an event record on one stream waited
// for by another, and one stream's event releasing eight streams of small work joined again on a
// ninth, with runners following the work or handing each released stream to another runner. The peer of each, timed in the same run, is the same work handed to plain C++
// worker threads (bench/Support/PlainWorker.h); peer_over_stream = peer time / stream time.
#include "Support/PlainWorker.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using VexaBench::PlainWorker;

// Skips the benchmark with the CUDA error text when a call fails.
#define VEXA_BENCH_CHECK(state, call)                                                                  \
    do {                                                                                               \
        cudaError_t vexaStatus = (call);                                                               \
        if (vexaStatus != cudaSuccess) {                                                               \
            (state).SkipWithError(cudaGetErrorString(vexaStatus));                                     \
            return;                                                                                    \
        }                                                                                              \
    } while (0)

/// Runs `peer` as many times as the benchmark's iterations (at most 20000) and reports both means.
void reportPeer(benchmark::State &state, double streamSeconds, const std::function<void()> &peer) {
    const int64_t runs = std::clamp<int64_t>(state.iterations(), 1, 20000);
    const Clock::time_point start = Clock::now();
    for (int64_t run = 0; run < runs; ++run) peer();
    const double peerMean = std::chrono::duration<double>(Clock::now() - start).count() / double(runs);
    const double streamMean = streamSeconds / double(state.iterations());
    state.counters["stream_us"] = streamMean * 1e6;
    state.counters["peer_us"] = peerMean * 1e6;
    state.counters["peer_over_stream"] = peerMean / streamMean;
    state.SetLabel("plain worker thread with a task queue");
}

void StreamEnqueueRoundTrip(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    void *device = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&device, 256));
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 0, 256, stream));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    cudaFree(device);
    cudaStreamDestroy(stream);
    PlainWorker worker;
    unsigned char host[256];
    reportPeer(state, seconds, [&] {
        worker.post([&] { std::memset(host, 0, sizeof(host)); });
        worker.drain();
    });
}
BENCHMARK(StreamEnqueueRoundTrip)->UseRealTime();

// Throughput of queued work: many small operations per synchronisation.
void StreamEnqueueBatch(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    void *device = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&device, 256));
    const int64_t batch = state.range(0);
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < batch; ++i) VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 0, 256, stream));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    cudaFree(device);
    cudaStreamDestroy(stream);
    PlainWorker worker;
    unsigned char host[256];
    reportPeer(state, seconds, [&] {
        for (int64_t i = 0; i < batch; ++i) worker.post([&] { std::memset(host, 0, sizeof(host)); });
        worker.drain();
    });
}
BENCHMARK(StreamEnqueueBatch)->Arg(64)->UseRealTime();

void HostFunctionRoundTrip(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    int counter = 0;
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        VEXA_BENCH_CHECK(state, cudaLaunchHostFunc(stream, [](void *p) { ++*static_cast<int *>(p); }, &counter));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    benchmark::DoNotOptimize(counter);
    cudaStreamDestroy(stream);
    PlainWorker worker;
    reportPeer(state, seconds, [&] {
        worker.post([&] { ++counter; });
        worker.drain();
    });
}
BENCHMARK(HostFunctionRoundTrip)->UseRealTime();

void EventRecordWaitAcrossStreams(benchmark::State &state) {
    cudaStream_t producer = nullptr, consumer = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking));
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking));
    cudaEvent_t event = nullptr;
    VEXA_BENCH_CHECK(state, cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    void *device = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&device, 256));
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 1, 256, producer));
        VEXA_BENCH_CHECK(state, cudaEventRecord(event, producer));
        VEXA_BENCH_CHECK(state, cudaStreamWaitEvent(consumer, event, 0));
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 2, 256, consumer));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(consumer));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    cudaFree(device);
    cudaEventDestroy(event);
    cudaStreamDestroy(consumer);
    cudaStreamDestroy(producer);
    // The peer: the second worker's task waits for a flag the first worker's task sets.
    PlainWorker first, second;
    unsigned char host[256];
    reportPeer(state, seconds, [&] {
        std::atomic<bool> recorded{false};
        first.post([&] {
            std::memset(host, 1, sizeof(host));
            recorded.store(true, std::memory_order_release);
        });
        second.post([&] {
            while (!recorded.load(std::memory_order_acquire)) {
            }
            std::memset(host, 2, sizeof(host));
        });
        second.drain();
    });
}
BENCHMARK(EventRecordWaitAcrossStreams)->UseRealTime();

// A host function (work that goes to a runner) is followed by an event that eight streams wait for;
// each then sets 256 bytes twice and records an event a ninth stream waits for before its own set.
// Arg 1: runners follow the work (the default); 0: each released stream goes to another runner. The
// peer runs the same work on one plain worker thread, one stream's after another's.
void EventFanOutAcrossStreams(benchmark::State &state) {
    constexpr int fanOut = 8;
    const bool previous = VexaEmulation::setRunnersFollowWork(state.range(0) != 0);
    std::vector<cudaStream_t> streams(fanOut + 2, nullptr);
    std::vector<cudaEvent_t> events(fanOut + 1, nullptr);
    for (cudaStream_t &stream : streams) VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    for (cudaEvent_t &event : events) VEXA_BENCH_CHECK(state, cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    int counter = 0;
    void *small = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&small, 256 * (fanOut + 1)));
    auto smallSlot = [&](int i) { return static_cast<unsigned char *>(small) + 256 * i; };
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        VEXA_BENCH_CHECK(state, cudaLaunchHostFunc(streams[0], [](void *p) { ++*static_cast<int *>(p); }, &counter));
        VEXA_BENCH_CHECK(state, cudaEventRecord(events[0], streams[0]));
        for (int i = 1; i <= fanOut; ++i) {
            VEXA_BENCH_CHECK(state, cudaStreamWaitEvent(streams[i], events[0], 0));
            VEXA_BENCH_CHECK(state, cudaMemsetAsync(smallSlot(i), 2, 256, streams[i]));
            VEXA_BENCH_CHECK(state, cudaMemsetAsync(smallSlot(i), 3, 256, streams[i]));
            VEXA_BENCH_CHECK(state, cudaEventRecord(events[i], streams[i]));
            VEXA_BENCH_CHECK(state, cudaStreamWaitEvent(streams[fanOut + 1], events[i], 0));
        }
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(smallSlot(0), 4, 256, streams[fanOut + 1]));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(streams[fanOut + 1]));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const VexaEmulation::StreamRunCounts counts = VexaEmulation::streamRunCounts();
    state.counters["runner_threads_started"] = double(counts.runners);
    cudaFree(small);
    for (cudaEvent_t event : events) cudaEventDestroy(event);
    for (cudaStream_t stream : streams) cudaStreamDestroy(stream);
    VexaEmulation::setRunnersFollowWork(previous);
    benchmark::DoNotOptimize(counter);
    PlainWorker worker;
    std::vector<unsigned char> hostSmall(256 * (fanOut + 1));
    reportPeer(state, seconds, [&] {
        worker.post([&] {
            ++counter;
            for (int i = 1; i <= fanOut; ++i) {
                std::memset(hostSmall.data() + 256 * i, 2, 256);
                std::memset(hostSmall.data() + 256 * i, 3, 256);
            }
            std::memset(hostSmall.data(), 4, 256);
        });
        worker.drain();
    });
}
BENCHMARK(EventFanOutAcrossStreams)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
