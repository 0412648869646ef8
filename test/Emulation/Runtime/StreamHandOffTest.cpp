// Stream hand-offs under stress: several host threads submit to shared streams (created blocking and
// non-blocking ones and the legacy stream), join them through events and host functions, and pause
// at random on both sides; submitters run the brief operations of streams they find idle themselves. A lost hand-off leaves work unowned and the test hanging; a wrong one
// runs an operation out of its stream's order or before the work it waits for.
#include "RuntimeTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace VexaEmulationTest;

namespace {

constexpr int streamCount = 6;  // slot 0 is the legacy stream
constexpr int submitterCount = 4;
constexpr int roundsPerSubmitter = 1000;

/// One stream of the test: its handle, the index of the last operation submitted to it (under
/// `mutex`, so that index order is submission order) and of the last one run.
struct TrackedStream {
    cudaStream_t handle = nullptr;
    bool blocking = false;
    std::mutex mutex;
    int64_t submitted = 0;
    std::atomic<int64_t> ran{0};
};

struct Fixture {
    std::array<TrackedStream, streamCount> streams;
    std::atomic<int> faults{0};
    std::atomic<int> hostFunctions{0};

    void fault() { faults.fetch_add(1); }

    // A short, random amount of work or idleness inside an operation.
    static void pauseAtRandom(uint32_t draw) {
        if (draw % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw % 40));
        else if (draw % 3 == 0) std::this_thread::yield();
    }

    /// Submits to stream `s` an operation that checks it runs right after the stream's previous one
    /// and after every (stream, index) in `after`. The caller holds `streams[s].mutex` and the mutexes
    /// of the streams in `after`.
    cudaError_t submitChecked(int s, std::vector<std::pair<int, int64_t>> after, uint32_t draw) {
        TrackedStream &stream = streams[s];
        const int64_t index = ++stream.submitted;
        VexaEmulation::StreamOperation operation;
        operation.kind = VexaEmulation::OperationKind::Empty;
        // Half claim to be brief, so that submitters that find their stream idle run them as well.
        operation.brief = (draw >> 28) % 2 == 0;
        operation.execute = [this, s, index, after = std::move(after), draw] {
            TrackedStream &own = streams[s];
            if (own.ran.load() != index - 1) fault();
            for (const auto &[other, needed] : after)
                if (streams[other].ran.load() < needed) fault();
            pauseAtRandom(draw);
            own.ran.store(index);
            return cudaSuccess;
        };
        return VexaEmulation::submitToStream(stream.handle, std::move(operation));
    }
};

TEST(EmulatedStreamHandOffs, ManySubmittersKeepStreamOrderEventJoinsAndLegacyWaits) {
    Fixture fixture;
    std::vector<std::unique_ptr<ScopedStream>> created;
    for (int s = 1; s < streamCount; ++s) {
        const bool blocking = s % 2 == 1;
        created.push_back(std::make_unique<ScopedStream>(blocking ? cudaStreamDefault : cudaStreamNonBlocking));
        ASSERT_CUDA_OK(created.back()->status);
        fixture.streams[s].handle = *created.back();
        fixture.streams[s].blocking = blocking;
    }
    fixture.streams[0].handle = nullptr;

    std::atomic<int> failedCalls{0};
    auto submitter = [&](uint32_t seed) {
        std::mt19937 random(seed);
        cudaEvent_t event = nullptr;
        if (cudaEventCreateWithFlags(&event, cudaEventDisableTiming) != cudaSuccess) {
            failedCalls.fetch_add(1);
            return;
        }
        auto check = [&](cudaError_t status) {
            if (status != cudaSuccess) failedCalls.fetch_add(1);
        };
        for (int round = 0; round < roundsPerSubmitter; ++round) {
            const uint32_t draw = random();
            const int s = int(draw % streamCount);
            const int kind = int((draw >> 8) % 4);
            if (s == 0) {
                // The legacy stream waits for all earlier work of the blocking streams: every stream
                // locked in index order, so the indices read are those submitted before.
                std::vector<std::unique_lock<std::mutex>> locks;
                for (TrackedStream &stream : fixture.streams) locks.emplace_back(stream.mutex);
                std::vector<std::pair<int, int64_t>> after;
                for (int other = 1; other < streamCount; ++other)
                    if (fixture.streams[other].blocking) after.emplace_back(other, fixture.streams[other].submitted);
                check(fixture.submitChecked(0, std::move(after), draw));
            } else if (kind == 0) {
                // A join: work on `s`, an event recorded after it, another stream made to wait for it.
                const int waiter = 1 + int((draw >> 12) % (streamCount - 1));
                if (waiter == s) continue;
                std::scoped_lock lock(fixture.streams[std::min(s, waiter)].mutex,
                                      fixture.streams[std::max(s, waiter)].mutex);
                check(fixture.submitChecked(s, {}, draw));
                const int64_t recorded = fixture.streams[s].submitted;
                check(cudaEventRecord(event, fixture.streams[s].handle));
                check(cudaStreamWaitEvent(fixture.streams[waiter].handle, event, 0));
                check(fixture.submitChecked(waiter, {{s, recorded}}, draw >> 4));
            } else if (kind == 1) {
                check(cudaLaunchHostFunc(
                    fixture.streams[s].handle, [](void *count) { static_cast<std::atomic<int> *>(count)->fetch_add(1); },
                    &fixture.hostFunctions));
            } else {
                // A blocking stream's work also waits for the legacy stream's earlier work.
                std::vector<std::unique_lock<std::mutex>> locks;
                std::vector<std::pair<int, int64_t>> after;
                if (fixture.streams[s].blocking) {
                    locks.emplace_back(fixture.streams[0].mutex);
                    after.emplace_back(0, fixture.streams[0].submitted);
                }
                locks.emplace_back(fixture.streams[s].mutex);
                check(fixture.submitChecked(s, std::move(after), draw));
            }
            if ((draw >> 20) % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds((draw >> 24) % 60));
            if ((draw >> 20) % 64 == 1) check(cudaStreamSynchronize(fixture.streams[s].handle));
        }
        check(cudaEventDestroy(event));
    };

    std::vector<std::thread> submitters;
    int expectedHostFunctions = 0;
    for (int t = 0; t < submitterCount; ++t) {
        // Counted as the submitter will draw them.
        std::mt19937 random(1234u + uint32_t(t));
        for (int round = 0; round < roundsPerSubmitter; ++round) {
            const uint32_t draw = random();
            if (draw % streamCount != 0 && (draw >> 8) % 4 == 1) ++expectedHostFunctions;
        }
        submitters.emplace_back(submitter, 1234u + uint32_t(t));
    }
    for (std::thread &thread : submitters) thread.join();
    ASSERT_CUDA_OK(cudaDeviceSynchronize());

    EXPECT_EQ(failedCalls.load(), 0);
    EXPECT_EQ(fixture.faults.load(), 0);
    EXPECT_EQ(fixture.hostFunctions.load(), expectedHostFunctions);
    for (TrackedStream &stream : fixture.streams) EXPECT_EQ(stream.ran.load(), stream.submitted);
}

// A chain of streams, each waiting for the event its predecessor records, runs on the thread that
// finishes each link: no link is handed to another runner. (Submitted before the head's work may run,
// so every link is parked when its predecessor finishes.)
TEST(EmulatedStreamHandOffs, AChainOfEventJoinsRunsWithoutHandingItOn) {
    constexpr int links = 8;
    std::vector<std::unique_ptr<ScopedStream>> streams;
    std::vector<cudaEvent_t> events(links, nullptr);
    for (int i = 0; i < links; ++i) {
        streams.push_back(std::make_unique<ScopedStream>());
        ASSERT_CUDA_OK(streams.back()->status);
        ASSERT_CUDA_OK(cudaEventCreateWithFlags(&events[i], cudaEventDisableTiming));
    }
    std::vector<int> order;
    std::mutex orderMutex;
    StreamBlocker blocker(*streams[0]);
    ASSERT_CUDA_OK(blocker.submitStatus());
    for (int i = 0; i < links; ++i) {
        if (i > 0) ASSERT_CUDA_OK(cudaStreamWaitEvent(*streams[i], events[i - 1], 0));
        VexaEmulation::StreamOperation step;
        step.execute = [&, i] {
            std::lock_guard lock(orderMutex);
            order.push_back(i);
            return cudaSuccess;
        };
        ASSERT_CUDA_OK(VexaEmulation::submitToStream(*streams[i], std::move(step)));
        ASSERT_CUDA_OK(cudaEventRecord(events[i], *streams[i]));
    }
    blocker.waitUntilReached();
    VexaEmulation::resetStreamRunCounts();
    blocker.unblock();
    ASSERT_CUDA_OK(cudaStreamSynchronize(*streams[links - 1]));

    std::vector<int> expected;
    for (int i = 0; i < links; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    const VexaEmulation::StreamRunCounts counts = VexaEmulation::streamRunCounts();
    EXPECT_EQ(counts.inherited, uint64_t(links - 1));
    EXPECT_EQ(counts.dispatched, 0u);
    for (cudaEvent_t event : events) ASSERT_CUDA_OK(cudaEventDestroy(event));
}

}  // namespace
