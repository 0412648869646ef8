// Helpers of the emulated-runtime conformance tests: a latch-driven blocker that holds a stream at a
// known point, and status assertions that print the CUDA error name.
#pragma once

#include "Runtime/StreamOperation.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <latch>
#include <memory>

namespace VexaEmulationTest {

/// Success when `actual` is `expected`; the failure message names both statuses.
inline ::testing::AssertionResult cudaStatusIs(cudaError_t expected, cudaError_t actual, const char *call) {
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << call << " gave " << cudaGetErrorName(actual) << ", expected "
                                         << cudaGetErrorName(expected);
}

}  // namespace VexaEmulationTest

#define EXPECT_CUDA(expected, call) EXPECT_TRUE(::VexaEmulationTest::cudaStatusIs((expected), (call), #call))
#define ASSERT_CUDA_OK(call) ASSERT_TRUE(::VexaEmulationTest::cudaStatusIs(cudaSuccess, (call), #call))

namespace VexaEmulationTest {

/// Holds a stream at one point of its order until unblock(): its worker runs an operation that waits
/// on a latch. Unblocks on destruction, so a failed assertion never leaves a stream stuck.
class StreamBlocker {
public:
    explicit StreamBlocker(cudaStream_t stream) : state(std::make_shared<State>()) {
        VexaEmulation::StreamOperation operation;
        operation.kind = VexaEmulation::OperationKind::Empty;
        operation.execute = [state = state] {
            state->started.count_down();
            state->release.wait();
            return cudaSuccess;
        };
        status = VexaEmulation::submitToStream(stream, std::move(operation));
    }
    ~StreamBlocker() { unblock(); }
    StreamBlocker(const StreamBlocker &) = delete;
    StreamBlocker &operator=(const StreamBlocker &) = delete;

    /// Waits until the stream's worker has reached the blocker (all earlier work has completed).
    void waitUntilReached() { state->started.wait(); }
    void unblock() {
        if (!released) state->release.count_down();
        released = true;
    }
    cudaError_t submitStatus() const { return status; }

private:
    struct State {
        std::latch started{1};
        std::latch release{1};
    };
    std::shared_ptr<State> state;
    cudaError_t status = cudaSuccess;
    bool released = false;
};

/// A non-blocking stream on the current device, destroyed at scope end.
class ScopedStream {
public:
    explicit ScopedStream(unsigned flags = cudaStreamNonBlocking) { status = cudaStreamCreateWithFlags(&stream, flags); }
    ~ScopedStream() {
        if (stream != nullptr) cudaStreamDestroy(stream);
    }
    ScopedStream(const ScopedStream &) = delete;
    ScopedStream &operator=(const ScopedStream &) = delete;
    operator cudaStream_t() const { return stream; }
    cudaError_t status = cudaSuccess;

private:
    cudaStream_t stream = nullptr;
};

}  // namespace VexaEmulationTest
