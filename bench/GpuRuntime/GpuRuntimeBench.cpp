// Costs of the GPU runtime's hot paths: host-function enqueue, event reuse, handle lookup, cache hits.
#include "Utilities/Common/ReusableEventPool.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <benchmark/benchmark.h>

using namespace VexaImplementation;

namespace {

struct EmptyArgs : HostFunctionArgsBase {
    static void run(void *) {}
};

void enqueueHostFunction(benchmark::State &state) {
    Stream stream(0);
    for (auto _ : state)
        stream.enqueueHostFunction(&EmptyArgs::run, std::make_unique<EmptyArgs>());
    stream.synchronize();
}
BENCHMARK(enqueueHostFunction);

void reusableEventLease(benchmark::State &state) {
    for (auto _ : state) {
        ReusableEventLeases leases(2);
        benchmark::DoNotOptimize(leases.acquire(0, false, false));
        benchmark::DoNotOptimize(leases.acquire(0, false, false));
    }
}
BENCHMARK(reusableEventLease);

void cudnnHandleLookup(benchmark::State &state) {
    Stream stream(0);
    stream.getCudnnHandle();
    for (auto _ : state)
        benchmark::DoNotOptimize(stream.getCudnnHandle());
}
BENCHMARK(cudnnHandleLookup);

void lruCacheHit(benchmark::State &state) {
    LruCacheThreadSafe<uint64_t, uint64_t> cache(1024);
    for (uint64_t i = 0; i < 1024; ++i)
        cache.put(i, i);
    uint64_t key = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get(key));
        key = (key + 1) & 1023;
    }
}
BENCHMARK(lruCacheHit);

}  // namespace
