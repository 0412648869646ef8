// The host cost of enqueueing a stamped plan over helper streams beside the same CUDA calls made by
// hand, in the same run: a fork of three stages after a first one, joined again (seven event records
// and waits). The stages do no GPU work, so the figures are the plan's own bookkeeping (helper
// streams, pooled events, scalar binding, device guards) on top of the calls. Times are per run, for
// enqueueing only. peer_over_vexa = peer time / Vexa time (above 1: the plan is faster).
#include "Utilities/Expression/HelperStreamPool.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace VexaImplementation;

namespace {

using Clock = std::chrono::steady_clock;

StampedExecutionStage barrier(std::vector<uint32_t> dependencies) {
    StampedExecutionStage stage;
    stage.dependency_stage_indices = std::move(dependencies);
    return stage;
}

void forkJoinPlanRun(benchmark::State &state) {
    Stream caller(0);
    const StampedExecutionPlan plan({barrier({}), barrier({0}), barrier({0}), barrier({0}), barrier({1, 2, 3})}, {},
                                    caller);
    // The peer: the same records and waits on two helper streams, with events made once.
    Stream first = HelperStreamPool::getNextHelperStream(0);
    Stream second = HelperStreamPool::getNextHelperStream(0);
    cudaEvent_t events[3];
    for (cudaEvent_t &event : events) cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
    const auto byHand = [&] {
        cudaEventRecord(events[0], caller);
        cudaStreamWaitEvent(first, events[0], 0);
        cudaEventRecord(events[1], first);
        cudaStreamWaitEvent(second, events[0], 0);
        cudaEventRecord(events[2], second);
        cudaStreamWaitEvent(caller, events[1], 0);
        cudaStreamWaitEvent(caller, events[2], 0);
    };

    // Enqueueing is timed in batches; draining the streams between batches is not, so both sides
    // are measured on streams that start empty.
    constexpr int kBatch = 64;
    const auto enqueueTime = [&](const auto &runOnce, int64_t batches) {
        double seconds = 0;
        for (int64_t batch = 0; batch < batches; ++batch) {
            const Clock::time_point start = Clock::now();
            for (int run = 0; run < kBatch; ++run) runOnce();
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            Stream::deviceSynchronize(0);
        }
        return seconds / double(batches * kBatch);
    };
    int64_t batches = 0;
    double vexaSeconds = 0;
    for (auto _ : state) {
        vexaSeconds += enqueueTime([&] { plan.runOn(caller); }, 1);
        ++batches;
    }
    const double vexaMean = vexaSeconds / double(std::max<int64_t>(1, batches));
    const double peerMean = enqueueTime(byHand, std::max<int64_t>(1, batches));
    for (cudaEvent_t event : events) cudaEventDestroy(event);
    state.counters["vexa_ns"] = vexaMean * 1e9;
    state.counters["peer_ns"] = peerMean * 1e9;
    state.counters["peer_over_vexa"] = peerMean / vexaMean;
    state.SetLabel("the same event records and waits made by hand");
}
BENCHMARK(forkJoinPlanRun);

}  // namespace
