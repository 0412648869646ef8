// Round-trip costs of the emulated runtime's streams: an enqueue followed by a wait, a batch of
// enqueues and a wait, a host function followed by a wait, and an event record on one stream waited
// for by another. The peer of each, timed in the same run, is the same work handed to plain C++
// worker threads (bench/Support/PlainWorker.h); peer_over_stream = peer time / stream time.
#include "Support/PlainWorker.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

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

}  // namespace
