// Costs of the GPU runtime's hot paths beside what they replace or do by hand, in the same run:
// host-function enqueue (peer: a task handed to a plain worker thread), event reuse (peer: creating
// and destroying the events), handle lookup and cache hits (peer: a map lookup under a mutex).
// peer_over_vexa = peer time / Vexa time (above 1: Vexa is faster).
#include "Support/PlainWorker.h"
#include "Utilities/Common/ReusableEventPool.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

using namespace VexaImplementation;

namespace {

using Clock = std::chrono::steady_clock;

/// Times `vexa` in the benchmark's iterations and `peer` as many times, and reports both.
void timeAgainstPeer(benchmark::State &state, const std::function<void()> &vexa, const std::function<void()> &peer,
                     const char *peerName, const std::function<void()> &afterVexa = {},
                     const std::function<void()> &afterPeer = {}) {
    // The clock covers the whole loop rather than single calls, because these operations are too
    // short to time one by one.
    const Clock::time_point start = Clock::now();
    for (auto _ : state) vexa();
    // Runs before the clock is read, so work that was only queued in the loop is finished and
    // charged to the mean. An empty function is skipped.
    if (afterVexa) afterVexa();
    const double vexaMean = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    // At least one peer run keeps the division for peerMean defined.
    const int64_t runs = std::max<int64_t>(1, state.iterations());
    const Clock::time_point peerStart = Clock::now();
    for (int64_t run = 0; run < runs; ++run) peer();
    // The peer's queued work is charged in the same way, which keeps the two means comparable.
    if (afterPeer) afterPeer();
    const double peerMean = std::chrono::duration<double>(Clock::now() - peerStart).count() / double(runs);
    state.counters["vexa_ns"] = vexaMean * 1e9;
    state.counters["peer_ns"] = peerMean * 1e9;
    state.counters["peer_over_vexa"] = peerMean / vexaMean;
    state.SetLabel(peerName);
}

// The function does nothing, so the measurement shows the cost of the handoff and of allocating
// the arguments.
struct EmptyArgs : HostFunctionArgsBase {
    static void run(void *) {}
};

void enqueueHostFunction(benchmark::State &state) {
    Stream stream(0);
    VexaBench::PlainWorker worker;
    // Both sides allocate one argument object per call. The peer uses a shared pointer because a
    // std::function target must be copyable, which a captured unique pointer would prevent.
    // Waiting happens once after each loop, not per task.
    timeAgainstPeer(
        state, [&] { stream.enqueueHostFunction(&EmptyArgs::run, std::make_unique<EmptyArgs>()); },
        [&] { worker.post([args = std::make_shared<EmptyArgs>()] { EmptyArgs::run(args.get()); }); },
        "task posted to a plain worker thread", [&] { stream.synchronize(); }, [&] { worker.drain(); });
}
BENCHMARK(enqueueHostFunction);

void reusableEventLease(benchmark::State &state) {
    timeAgainstPeer(
        state,
        [] {
            // The leases object lives for one run, so its construction and destruction are timed,
            // just as the peer pays to create and destroy its two events.
            ReusableEventLeases leases(2);
            benchmark::DoNotOptimize(leases.acquire(0, false, false));
            benchmark::DoNotOptimize(leases.acquire(0, false, false));
        },
        [] {
            cudaEvent_t events[2];
            // Taken by reference because the call writes the new handle into the array; the
            // destroying loop only reads the handles.
            for (cudaEvent_t &event : events) cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
            for (cudaEvent_t event : events) cudaEventDestroy(event);
        },
        "cudaEventCreateWithFlags and cudaEventDestroy of two events");
}
BENCHMARK(reusableEventLease);

void cudnnHandleLookup(benchmark::State &state) {
    Stream stream(0);
    // A first call outside the timing keeps one-time setup out of the measured lookups.
    stream.getCudnnHandle();
    std::mutex mutex;
    // The mutex's address is just a convenient pointer to store; it is never dereferenced through
    // the map.
    std::unordered_map<int, void *> handles{{0, &mutex}};
    timeAgainstPeer(
        state, [&] { benchmark::DoNotOptimize(stream.getCudnnHandle()); },
        [&] {
            // One thread takes this lock, so the peer pays for an uncontended lock and a lookup.
            std::lock_guard lock(mutex);
            benchmark::DoNotOptimize(handles.find(0)->second);
        },
        "map lookup under a mutex");
}
BENCHMARK(cudnnHandleLookup);

void lruCacheHit(benchmark::State &state) {
    // The capacity equals the number of keys inserted below, 0 to 1023, so the cache has room for
    // the full set.
    LruCacheThreadSafe<uint64_t, uint64_t> cache(1024);
    std::mutex mutex;
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t i = 0; i < 1024; ++i) {
        cache.put(i, i);
        map[i] = i;
    }
    // Separate counters let both sides walk the same key sequence from 0.
    uint64_t key = 0, peerKey = 0;
    timeAgainstPeer(
        state,
        [&] {
            benchmark::DoNotOptimize(cache.get(key));
            // The mask wraps 1023 back to 0, which works because 1024 is a power of two.
            key = (key + 1) & 1023;
        },
        [&] {
            std::lock_guard lock(mutex);
            // The iterator is used without an end check because the masked key is always one of
            // those inserted above.
            benchmark::DoNotOptimize(map.find(peerKey)->second);
            peerKey = (peerKey + 1) & 1023;
        },
        "unordered_map lookup under a mutex (no recency order)");
}
BENCHMARK(lruCacheHit);

}  // namespace
