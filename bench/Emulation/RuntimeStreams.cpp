// Round-trip costs of the emulated runtime's streams: an enqueue followed by a wait, a host function
// followed by a wait, and an event record on one stream waited for by another.
#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

namespace {

// Skips the benchmark with the CUDA error text when a call fails.
#define VEXA_BENCH_CHECK(state, call)                                                                  \
    do {                                                                                               \
        cudaError_t vexaStatus = (call);                                                               \
        if (vexaStatus != cudaSuccess) {                                                               \
            (state).SkipWithError(cudaGetErrorString(vexaStatus));                                     \
            return;                                                                                    \
        }                                                                                              \
    } while (0)

void StreamEnqueueRoundTrip(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    void *device = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&device, 256));
    for (auto _ : state) {
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 0, 256, stream));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
    }
    cudaFree(device);
    cudaStreamDestroy(stream);
}
BENCHMARK(StreamEnqueueRoundTrip)->UseRealTime();

// Throughput of queued work: many small operations per synchronisation.
void StreamEnqueueBatch(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    void *device = nullptr;
    VEXA_BENCH_CHECK(state, cudaMalloc(&device, 256));
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 0, 256, stream));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    cudaFree(device);
    cudaStreamDestroy(stream);
}
BENCHMARK(StreamEnqueueBatch)->Arg(64)->UseRealTime();

void HostFunctionRoundTrip(benchmark::State &state) {
    cudaStream_t stream = nullptr;
    VEXA_BENCH_CHECK(state, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    int counter = 0;
    for (auto _ : state) {
        VEXA_BENCH_CHECK(state, cudaLaunchHostFunc(stream, [](void *p) { ++*static_cast<int *>(p); }, &counter));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(stream));
    }
    benchmark::DoNotOptimize(counter);
    cudaStreamDestroy(stream);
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
    for (auto _ : state) {
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 1, 256, producer));
        VEXA_BENCH_CHECK(state, cudaEventRecord(event, producer));
        VEXA_BENCH_CHECK(state, cudaStreamWaitEvent(consumer, event, 0));
        VEXA_BENCH_CHECK(state, cudaMemsetAsync(device, 2, 256, consumer));
        VEXA_BENCH_CHECK(state, cudaStreamSynchronize(consumer));
    }
    cudaFree(device);
    cudaEventDestroy(event);
    cudaStreamDestroy(consumer);
    cudaStreamDestroy(producer);
}
BENCHMARK(EventRecordWaitAcrossStreams)->UseRealTime();

}  // namespace
