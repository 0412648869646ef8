// Brief work a thread submits to an idle stream runs in the submitting call, on that thread; work
// that must wait (for a blocked stream, through an event or the legacy stream's implicit waits), work
// that is not brief and every operation while the behaviour is switched off still go to the stream's
// runner, in stream order.
#include "RuntimeTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <cstring>
#include <memory>
#include <optional>

using namespace VexaEmulationTest;

namespace {

/// Pinned host memory, so that the test sees a memset's effect without a copy.
class PinnedBytes {
public:
    explicit PinnedBytes(size_t size) : bytes(size) {
        status = cudaHostAlloc(&data, size, cudaHostAllocDefault);
        if (status == cudaSuccess) std::memset(data, 0, size);
    }
    ~PinnedBytes() {
        if (data != nullptr) cudaFreeHost(data);
    }
    PinnedBytes(const PinnedBytes &) = delete;
    PinnedBytes &operator=(const PinnedBytes &) = delete;
    unsigned char first() const { return *static_cast<volatile unsigned char *>(data); }
    unsigned char last() const { return static_cast<volatile unsigned char *>(data)[bytes - 1]; }

    void *data = nullptr;
    size_t bytes;
    cudaError_t status;
};

enum class Held { Nothing, Legacy, BlockingStream, NonBlockingStream, NonBlockingStreamThroughEvent };
enum class Target { Legacy, BlockingStream, NonBlockingStream };

struct BriefWorkCase {
    const char *what;
    Held held;
    Target target;
    size_t bytes;
    bool enabled;
    bool runsInTheCall;
};

class BriefWork : public ::testing::TestWithParam<BriefWorkCase> {
protected:
    void TearDown() override { VexaEmulation::setSubmittersRunBriefWork(true); }
};

TEST_P(BriefWork, RunsInTheCallOnlyWhenReadyAndBrief) {
    const BriefWorkCase &c = GetParam();
    ScopedStream blocking(cudaStreamDefault), nonBlocking(cudaStreamNonBlocking), other(cudaStreamNonBlocking);
    ASSERT_CUDA_OK(blocking.status);
    ASSERT_CUDA_OK(nonBlocking.status);
    ASSERT_CUDA_OK(other.status);
    PinnedBytes target(c.bytes);
    ASSERT_CUDA_OK(target.status);
    const cudaStream_t stream = c.target == Target::Legacy           ? cudaStream_t(nullptr)
                                : c.target == Target::BlockingStream ? cudaStream_t(blocking)
                                                                     : cudaStream_t(nonBlocking);
    // Everything before the case's hold has run, so that only the hold can keep the set waiting.
    ASSERT_CUDA_OK(cudaDeviceSynchronize());

    std::optional<StreamBlocker> blocker;
    cudaEvent_t event = nullptr;
    switch (c.held) {
    case Held::Nothing: break;
    case Held::Legacy: blocker.emplace(nullptr); break;
    case Held::BlockingStream: blocker.emplace(blocking); break;
    case Held::NonBlockingStream: blocker.emplace(nonBlocking); break;
    case Held::NonBlockingStreamThroughEvent:
        blocker.emplace(other);
        ASSERT_CUDA_OK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
        ASSERT_CUDA_OK(cudaEventRecord(event, other));
        ASSERT_CUDA_OK(cudaStreamWaitEvent(stream, event, 0));
        break;
    }
    if (blocker) {
        ASSERT_CUDA_OK(blocker->submitStatus());
        blocker->waitUntilReached();
    }
    VexaEmulation::setSubmittersRunBriefWork(c.enabled);
    VexaEmulation::resetStreamRunCounts();
    ASSERT_CUDA_OK(cudaMemsetAsync(target.data, 0x5a, c.bytes, stream));
    const uint64_t ranHere = VexaEmulation::streamRunCounts().ranBySubmitter;
    if (c.runsInTheCall) {
        EXPECT_EQ(ranHere, 1u) << c.what;
        EXPECT_EQ(target.first(), 0x5a) << c.what << ": done when the call returned";
        EXPECT_EQ(target.last(), 0x5a) << c.what;
    } else {
        EXPECT_EQ(ranHere, 0u) << c.what;
        if (blocker) {
            EXPECT_EQ(target.first(), 0) << c.what << ": ran before the work it waits for";
            EXPECT_CUDA(cudaErrorNotReady, cudaStreamQuery(stream));
        }
    }
    if (blocker) blocker->unblock();
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(target.first(), 0x5a) << c.what;
    EXPECT_EQ(target.last(), 0x5a) << c.what;
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    if (event != nullptr) ASSERT_CUDA_OK(cudaEventDestroy(event));
}

constexpr size_t small = 256, large = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Streams, BriefWork,
    ::testing::Values(
        BriefWorkCase{"an idle stream", Held::Nothing, Target::NonBlockingStream, small, true, true},
        BriefWorkCase{"the idle legacy stream", Held::Nothing, Target::Legacy, small, true, true},
        BriefWorkCase{"switched off", Held::Nothing, Target::NonBlockingStream, small, false, false},
        BriefWorkCase{"a set of 1 MiB", Held::Nothing, Target::NonBlockingStream, large, true, false},
        BriefWorkCase{"its own stream held", Held::NonBlockingStream, Target::NonBlockingStream, small, true, false},
        BriefWorkCase{"an event of a held stream", Held::NonBlockingStreamThroughEvent, Target::NonBlockingStream,
                      small, true, false},
        BriefWorkCase{"a blocking stream behind the held legacy stream", Held::Legacy, Target::BlockingStream, small,
                      true, false},
        BriefWorkCase{"the legacy stream behind a held blocking stream", Held::BlockingStream, Target::Legacy, small,
                      true, false},
        BriefWorkCase{"a non-blocking stream beside the held legacy stream", Held::Legacy, Target::NonBlockingStream,
                      small, true, true}));

// A host function is never run by its submitter, however idle the stream: it may take a lock the
// submitter holds.
TEST(BriefWorkKinds, AHostFunctionGoesToTheStreamsRunner) {
    ScopedStream stream;
    ASSERT_CUDA_OK(stream.status);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    VexaEmulation::resetStreamRunCounts();
    ASSERT_CUDA_OK(cudaLaunchHostFunc(stream, [](void *) {}, nullptr));
    EXPECT_EQ(VexaEmulation::streamRunCounts().ranBySubmitter, 0u);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
}

}  // namespace
