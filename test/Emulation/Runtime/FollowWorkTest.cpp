// Streams released by another stream's work stay with the runner that released them while their work
// is brief: stream order, the legacy stream's implicit waits and errors hold on either setting, work
// that may block never runs while that runner holds another stream, and a stream held behind a busy
// one still runs.
#include "RuntimeTestSupport.h"

#include "Runtime/EmulationSettings.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace VexaEmulationTest;

namespace {

/// The names of the operations of a test that ran, in order.
struct RunLog {
    std::mutex mutex;
    std::vector<std::string> names;

    std::vector<std::string> ran() {
        std::lock_guard lock(mutex);
        return names;
    }
    size_t positionOf(const std::string &name) {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return names.size();
    }
};

/// An operation that runs `execute`; `brief` says it may run beside held streams.
VexaEmulation::StreamOperation operationOf(std::function<cudaError_t()> execute, bool brief) {
    VexaEmulation::StreamOperation operation;
    operation.kind = VexaEmulation::OperationKind::Empty;
    operation.brief = brief;
    operation.execute = std::move(execute);
    return operation;
}

/// An operation that logs `name` and returns `result`.
VexaEmulation::StreamOperation logged(RunLog &log, std::string name, bool brief, cudaError_t result = cudaSuccess) {
    return operationOf(
        [&log, name = std::move(name), result] {
            std::lock_guard lock(log.mutex);
            log.names.push_back(name);
            return result;
        },
        brief);
}

/// Spins until `flag` is set, for at most ten seconds: a test that would deadlock fails instead.
bool waitForFlag(const std::atomic<bool> &flag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

/// A blocked head stream and an event recorded on it after the blocker: the streams made to wait
/// for the event are parked until unblock(), and then all released by the one operation.
class ReleasingHead {
public:
    ReleasingHead() : blocker(head) {
        status = head.status != cudaSuccess ? head.status : blocker.submitStatus();
        if (status == cudaSuccess) status = cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
        if (status == cudaSuccess) status = cudaEventRecord(event, head);
    }
    ~ReleasingHead() {
        blocker.unblock();
        if (event != nullptr) cudaEventDestroy(event);
    }
    cudaError_t waitFor(cudaStream_t stream) const { return cudaStreamWaitEvent(stream, event, 0); }
    /// Lets the head run; the counts of stream hand-offs start from here.
    void release() {
        blocker.waitUntilReached();
        VexaEmulation::resetStreamRunCounts();
        blocker.unblock();
    }

    ScopedStream head;
    StreamBlocker blocker;
    cudaEvent_t event = nullptr;
    cudaError_t status = cudaSuccess;
};

class FollowWorkSetting : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { VexaEmulation::setRunnersFollowWork(GetParam()); }
    void TearDown() override { VexaEmulation::setRunnersFollowWork(true); }
};

// Streams released together run each in its order, after the release; on by default, the released
// streams' brief work stays on the releasing runner, and switched off all but one go to other runners.
TEST_P(FollowWorkSetting, ReleasedStreamsKeepTheirOrderAndStayWithTheReleaser) {
    constexpr int streams = 4, operationsPerStream = 12, rounds = 5;
    uint64_t dispatched = 0;
    for (int round = 0; round < rounds; ++round) {
        RunLog log;
        ReleasingHead releaser;
        ASSERT_CUDA_OK(releaser.status);
        std::vector<std::unique_ptr<ScopedStream>> released;
        for (int s = 0; s < streams; ++s) {
            released.push_back(std::make_unique<ScopedStream>());
            ASSERT_CUDA_OK(released.back()->status);
            ASSERT_CUDA_OK(releaser.waitFor(*released.back()));
            for (int i = 0; i < operationsPerStream; ++i)
                ASSERT_CUDA_OK(VexaEmulation::submitToStream(
                    *released.back(), logged(log, std::to_string(s) + "." + std::to_string(i), true)));
        }
        releaser.release();
        for (auto &stream : released) ASSERT_CUDA_OK(cudaStreamSynchronize(*stream));
        dispatched += VexaEmulation::streamRunCounts().dispatched;

        const std::vector<std::string> ran = log.ran();
        ASSERT_EQ(ran.size(), size_t(streams * operationsPerStream));
        for (int s = 0; s < streams; ++s)
            for (int i = 1; i < operationsPerStream; ++i)
                EXPECT_LT(log.positionOf(std::to_string(s) + "." + std::to_string(i - 1)),
                          log.positionOf(std::to_string(s) + "." + std::to_string(i)));
    }
    EXPECT_EQ(dispatched, GetParam() ? 0u : uint64_t(rounds * (streams - 1)));
}

// Work on the legacy stream waits for the blocking streams' earlier work, and for no non-blocking
// stream's, when both are released together and held by one runner.
TEST_P(FollowWorkSetting, TheLegacyStreamWaitsForHeldBlockingStreams) {
    RunLog log;
    ReleasingHead releaser;
    ASSERT_CUDA_OK(releaser.status);
    ScopedStream blocking(cudaStreamDefault), nonBlocking(cudaStreamNonBlocking);
    ASSERT_CUDA_OK(blocking.status);
    ASSERT_CUDA_OK(nonBlocking.status);
    std::atomic<bool> legacyRan{false};
    ASSERT_CUDA_OK(releaser.waitFor(blocking));
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(blocking, logged(log, "blocking", true)));
    // The non-blocking stream's work waits for the legacy stream's to show that it does not hold it up.
    ASSERT_CUDA_OK(releaser.waitFor(nonBlocking));
    VexaEmulation::StreamOperation waitsForLegacy = logged(log, "non-blocking", true);
    waitsForLegacy.execute = [&, inner = std::move(waitsForLegacy.execute)] {
        return waitForFlag(legacyRan) ? inner() : cudaErrorUnknown;
    };
    waitsForLegacy.brief = false;
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(nonBlocking, std::move(waitsForLegacy)));
    VexaEmulation::StreamOperation legacy = logged(log, "legacy", true);
    legacy.execute = [&, inner = std::move(legacy.execute)] {
        const cudaError_t result = inner();
        legacyRan.store(true);
        return result;
    };
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(nullptr, std::move(legacy)));
    releaser.release();
    ASSERT_CUDA_OK(cudaStreamSynchronize(nullptr));
    ASSERT_CUDA_OK(cudaStreamSynchronize(nonBlocking));
    EXPECT_EQ(log.ran(), (std::vector<std::string>{"blocking", "legacy", "non-blocking"}));
}

// A stream's error is reported by that stream alone, whichever runner ran it beside others.
TEST_P(FollowWorkSetting, AnErrorStaysWithTheStreamThatRaisedIt) {
    RunLog log;
    ReleasingHead releaser;
    ASSERT_CUDA_OK(releaser.status);
    ScopedStream failing, other;
    ASSERT_CUDA_OK(failing.status);
    ASSERT_CUDA_OK(other.status);
    ASSERT_CUDA_OK(releaser.waitFor(failing));
    ASSERT_CUDA_OK(releaser.waitFor(other));
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(failing, logged(log, "fails", true, cudaErrorInvalidValue)));
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(failing, logged(log, "after the failure", true)));
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(other, logged(log, "other", true)));
    releaser.release();
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamSynchronize(failing));
    EXPECT_CUDA(cudaSuccess, cudaStreamSynchronize(other));
    EXPECT_EQ(log.ran().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Streams, FollowWorkSetting, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

// A device fault raised by held work stops the work ordered after it on the other held streams too,
// and is reported by them.
TEST(FollowWork, ADeviceFaultStopsTheHeldStreamsWorkAfterIt) {
    ASSERT_CUDA_OK(cudaSetDevice(1));
    {
        RunLog log;
        ReleasingHead releaser;
        ASSERT_CUDA_OK(releaser.status);
        ScopedStream faulting, other;
        ASSERT_CUDA_OK(faulting.status);
        ASSERT_CUDA_OK(other.status);
        cudaEvent_t faulted = nullptr;
        ASSERT_CUDA_OK(cudaEventCreateWithFlags(&faulted, cudaEventDisableTiming));
        ASSERT_CUDA_OK(releaser.waitFor(faulting));
        ASSERT_CUDA_OK(releaser.waitFor(other));
        ASSERT_CUDA_OK(VexaEmulation::submitToStream(faulting, logged(log, "faults", true, cudaErrorIllegalAddress)));
        ASSERT_CUDA_OK(cudaEventRecord(faulted, faulting));
        ASSERT_CUDA_OK(cudaStreamWaitEvent(other, faulted, 0));
        ASSERT_CUDA_OK(VexaEmulation::submitToStream(other, logged(log, "after the fault", true)));
        releaser.release();
        EXPECT_CUDA(cudaErrorIllegalAddress, cudaStreamSynchronize(other));
        EXPECT_EQ(log.ran(), std::vector<std::string>{"faults"});
        cudaEventDestroy(faulted);
    }
    ASSERT_CUDA_OK(cudaDeviceReset());
    ASSERT_CUDA_OK(cudaSetDevice(0));
}

enum class BlockingWork { Operation, HostFunction };

// Work that may block (here until another released stream's work has run) runs on a runner that holds
// no other stream: were the other stream held behind it, it would wait for ever.
class FollowWorkBlocking : public ::testing::TestWithParam<BlockingWork> {};

TEST_P(FollowWorkBlocking, RunsWithNoOtherStreamHeldBehindIt) {
    ReleasingHead releaser;
    ASSERT_CUDA_OK(releaser.status);
    ScopedStream waiting, setting;
    ASSERT_CUDA_OK(waiting.status);
    ASSERT_CUDA_OK(setting.status);
    std::atomic<bool> flag{false}, waited{false};
    ASSERT_CUDA_OK(releaser.waitFor(waiting));
    ASSERT_CUDA_OK(releaser.waitFor(setting));
    struct Flags {
        std::atomic<bool> *flag, *waited;
    } flags{&flag, &waited};
    if (GetParam() == BlockingWork::HostFunction) {
        ASSERT_CUDA_OK(cudaLaunchHostFunc(
            waiting,
            [](void *data) {
                auto *f = static_cast<Flags *>(data);
                f->waited->store(waitForFlag(*f->flag));
            },
            &flags));
    } else {
        auto spin = [&] {
            waited.store(waitForFlag(flag));
            return cudaSuccess;
        };
        ASSERT_CUDA_OK(VexaEmulation::submitToStream(waiting, operationOf(spin, false)));
    }
    // Not brief either: the runner cannot run it first, before the work that waits for it.
    auto set = [&] {
        flag.store(true);
        return cudaSuccess;
    };
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(setting, operationOf(set, false)));
    releaser.release();
    ASSERT_CUDA_OK(cudaStreamSynchronize(waiting));
    ASSERT_CUDA_OK(cudaStreamSynchronize(setting));
    EXPECT_TRUE(waited.load());
}

INSTANTIATE_TEST_SUITE_P(Streams, FollowWorkBlocking,
                         ::testing::Values(BlockingWork::Operation, BlockingWork::HostFunction),
                         [](const ::testing::TestParamInfo<BlockingWork> &info) {
                             return info.param == BlockingWork::HostFunction ? "HostFunction" : "Operation";
                         });

// A held stream whose work is ready runs even while the stream before it always has brief work ready:
// each operation of the busy stream queues the next one until the other stream's work has run.
TEST(FollowWork, AHeldStreamRunsWhileAnotherAlwaysHasWork) {
    ReleasingHead releaser;
    ASSERT_CUDA_OK(releaser.status);
    ScopedStream busy, starving;
    ASSERT_CUDA_OK(busy.status);
    ASSERT_CUDA_OK(starving.status);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<bool> starvingRan{false}, ranInTime{false};
    std::atomic<int> resubmitFailures{0};
    std::function<VexaEmulation::StreamOperation()> busyOperation = [&] {
        return operationOf(
            [&] {
                if (!starvingRan.load() && std::chrono::steady_clock::now() < deadline &&
                    VexaEmulation::submitToStream(busy, busyOperation()) != cudaSuccess)
                    resubmitFailures.fetch_add(1);
                return cudaSuccess;
            },
            true);
    };
    ASSERT_CUDA_OK(releaser.waitFor(busy));
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(busy, busyOperation()));
    ASSERT_CUDA_OK(releaser.waitFor(starving));
    auto mark = [&] {
        ranInTime.store(std::chrono::steady_clock::now() < deadline);
        starvingRan.store(true);
        return cudaSuccess;
    };
    ASSERT_CUDA_OK(VexaEmulation::submitToStream(starving, operationOf(mark, true)));
    releaser.release();
    ASSERT_CUDA_OK(cudaStreamSynchronize(starving));
    ASSERT_CUDA_OK(cudaStreamSynchronize(busy));
    EXPECT_TRUE(ranInTime.load());
    EXPECT_EQ(resubmitFailures.load(), 0);
}

// The rule is on unless VEXA_EMULATION_RUNNERS_FOLLOW_WORK=0; another value is refused.
TEST(FollowWork, TheSettingIsParsedOrRefused) {
    auto parse = [](const char *value) {
        return VexaEmulation::parseEmulationSettings([value](const char *name) -> const char * {
            return std::strcmp(name, "VEXA_EMULATION_RUNNERS_FOLLOW_WORK") == 0 ? value : nullptr;
        });
    };
    EXPECT_TRUE(parse(nullptr).runnersFollowWork);
    EXPECT_TRUE(parse("1").runnersFollowWork);
    EXPECT_FALSE(parse("0").runnersFollowWork);
    EXPECT_NE(parse("yes").error.find("VEXA_EMULATION_RUNNERS_FOLLOW_WORK"), std::string::npos);
}

}  // namespace
