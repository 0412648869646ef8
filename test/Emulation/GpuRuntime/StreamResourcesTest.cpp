// Stream and event resource paths that only the emulation's call counters and injected failures
// can show: which CUDA calls a path makes, and how failures of the libraries are handled.
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"

#include "Support/ThrownText.h"

#include <VexaEmulation/TestHooks.h>
#include <cublas_api.h>
#include <cudnn.h>
#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;
using VexaEmulation::callCount;
using VexaEmulation::injectFailure;

namespace {

// Injected failures and call counters belong to the emulation, not to a test. The fixture clears
// both before each test, so that counts start at zero, and drops leftover failures afterwards, so
// that one not yet used up cannot hit a later test.
class EmulatedGpuRuntime : public testing::Test {
   protected:
    void SetUp() override {
        VexaEmulation::clearInjectedFailures();
        VexaEmulation::resetCallCounts();
    }
    void TearDown() override { VexaEmulation::clearInjectedFailures(); }
};

// The smallest argument block a host function can be queued with. The function does nothing, so
// the test that uses it sees only who owns the block.
struct NoopArgs : HostFunctionArgsBase {
    static void run(void *) {}
};

}  // namespace

TEST_F(EmulatedGpuRuntime, StaticStreamTeardownMakesNoCudaCall) {
    {
        // Both library handles are requested first, so that an ordinary teardown would have
        // something to destroy.
        Stream stream(0);
        stream.getCublasHandle();
        stream.getCudnnHandle();
        stream.informIsStatic();
        // Resetting as the last statement of the scope leaves only the destructor's calls in the
        // counters.
        VexaEmulation::resetCallCounts();
    }
    for (const char *entryPoint : {"cudaGetDevice", "cudaSetDevice", "cudaStreamDestroy", "cudnnDestroy",
                                   "cublasDestroy_v2", "cublasLtDestroy"})
        EXPECT_EQ(callCount(entryPoint), 0u) << entryPoint;

    {
        // The same steps without informIsStatic serve as the control: each handle is destroyed
        // exactly once, which shows that the zeros above come from the static mark.
        Stream stream(0);
        stream.getCublasHandle();
        stream.getCudnnHandle();
        VexaEmulation::resetCallCounts();
    }
    for (const char *entryPoint : {"cudaStreamDestroy", "cudnnDestroy", "cublasDestroy_v2", "cublasLtDestroy"})
        EXPECT_EQ(callCount(entryPoint), 1u) << entryPoint;
    EXPECT_EQ(callCount("cudaSetDevice"), 0u) << "the stream's GPU was already active";
}

TEST_F(EmulatedGpuRuntime, LibraryHandlesAreCreatedWhenFirstNeeded) {
    // Construction creates the CUDA stream and the cuBLASLt handle, but leaves cuBLAS and cuDNN
    // for the first request.
    Stream stream(0);
    EXPECT_EQ(callCount("cudaStreamCreateWithFlags"), 1u);
    EXPECT_EQ(callCount("cublasLtCreate"), 1u);
    EXPECT_EQ(callCount("cublasCreate_v2"), 0u);
    EXPECT_EQ(callCount("cudnnCreate"), 0u);
    // Each getter is called twice. A count of one then shows that the handle is kept and that it
    // is bound to the stream only when created.
    stream.getCublasHandle();
    stream.getCublasHandle();
    stream.getCudnnHandle();
    stream.getCudnnHandle();
    EXPECT_EQ(callCount("cublasCreate_v2"), 1u);
    EXPECT_EQ(callCount("cublasSetStream_v2"), 1u);
    EXPECT_EQ(callCount("cudnnCreate"), 1u);
    EXPECT_EQ(callCount("cudnnSetStream"), 1u);
    EXPECT_EQ(callCount("cublasLtCreate"), 1u);
}

TEST_F(EmulatedGpuRuntime, FailedHandleCreationIsReportedAndNotStored) {
    Stream stream(0);
    struct Case {
        const char *entryPoint;
        // A plain int, because the cases carry status codes of two libraries, cuDNN and cuBLAS.
        int status;
        std::function<void()> request;
        const char *condition;
        const char *diagnosticStart;  // on standard output; null: none
    };
    // The order matters. The failed create in one case must leave no handle stored, or the next
    // request would return it and never reach the set-stream call that is to fail. cuBLASLt is
    // created with the stream, so its case has to build a new Stream. Failed creation prints a
    // diagnostic, while failed binding to the stream prints nothing.
    const Case cases[] = {
        {"cudnnCreate", CUDNN_STATUS_ALLOC_FAILED, [&] { stream.getCudnnHandle(); }, "createStatus == CUDNN_STATUS_SUCCESS",
         "cudnnStatus "},
        {"cudnnSetStream", CUDNN_STATUS_BAD_PARAM, [&] { stream.getCudnnHandle(); },
         "setStreamStatus == CUDNN_STATUS_SUCCESS", nullptr},
        {"cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED, [&] { stream.getCublasHandle(); },
         "createStatus == CUBLAS_STATUS_SUCCESS", "cublasStatus 3    gpu:0   numcublasHandles "},
        {"cublasSetStream_v2", CUBLAS_STATUS_INVALID_VALUE, [&] { stream.getCublasHandle(); },
         "setStreamStatus == CUBLAS_STATUS_SUCCESS", nullptr},
        {"cublasLtCreate", CUBLAS_STATUS_NOT_INITIALIZED, [&] { Stream failing(0); },
         "cublasStatus == CUBLAS_STATUS_SUCCESS", "cublasLtStatus 1    gpu:0   numCublasLtHandles "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entryPoint);
        injectFailure(c.entryPoint, c.status);
        // The capture is ended before the checks, so that their own output does not land in the
        // captured text.
        testing::internal::CaptureStdout();
        const std::string text = thrownText(c.request);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(isFailedCheck(text, c.condition)) << text;
        if (c.diagnosticStart != nullptr)
            EXPECT_TRUE(startsWith(out, c.diagnosticStart)) << out;
        else
            EXPECT_EQ(out, "");
    }
    // The created-then-refused handles were destroyed, and later requests succeed.
    EXPECT_EQ(callCount("cudnnDestroy"), 1u);
    // One destroy for each library: a failed create leaves nothing to destroy, and only the failed
    // set-stream call had a handle to give back.
    EXPECT_EQ(callCount("cublasDestroy_v2"), 1u);
    EXPECT_NE(stream.getCudnnHandle(), nullptr);
    EXPECT_NE(stream.getCublasHandle(), nullptr);
}

TEST_F(EmulatedGpuRuntime, FailedStreamCreationReleasesWhatWasBuilt) {
    injectFailure("cudaStreamCreateWithFlags", cudaErrorMemoryAllocation);
    // Starting from an empty Stream and calling construct lets the object outlive the exception,
    // so its state can be examined and construct tried again.
    Stream stream;
    const std::string text = thrownText([&] { stream.construct(0); });
    EXPECT_TRUE(isStatusFailure(text, "cudaStreamCreateWithFlags(&newState->cudaStream, cudaStreamNonBlocking)"))
        << text;
    EXPECT_TRUE(contains(text, " failed with cudaErrorMemoryAllocation (2): ")) << text;
    EXPECT_FALSE(stream.isInitialized());

    // cuBLASLt refuses after the CUDA stream exists: the stream is destroyed with the half-built state.
    injectFailure("cublasLtCreate", CUBLAS_STATUS_ALLOC_FAILED);
    // The text is not examined here. Capturing it keeps the expected diagnostic out of the test
    // log.
    testing::internal::CaptureStdout();
    thrownText([&] { stream.construct(0); });
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stream.isInitialized());
    // Only the second attempt got as far as having a CUDA stream, so one destroy is expected over
    // both attempts.
    EXPECT_EQ(callCount("cudaStreamDestroy"), 1u);
    // The failed construction must also leave device 0 active for the caller.
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
}

TEST_F(EmulatedGpuRuntime, TeardownFailuresBecomeCleanupLines) {
    testing::internal::CaptureStderr();
    {
        // Both failures are set before the scope ends, so they strike in the destructor. Two lines
        // are expected for the stream, which shows that teardown goes on after the first failure
        // and that cuBLASLt is released before the CUDA stream.
        Stream stream(0);
        injectFailure("cudaStreamDestroy", cudaErrorInvalidResourceHandle);
        injectFailure("cublasLtDestroy", CUBLAS_STATUS_INTERNAL_ERROR);
    }
    {
        Event event(0, false, false);
        injectFailure("cudaEventDestroy", cudaErrorInvalidResourceHandle);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the order of the lines and the absence of others are checked
    // too. Status 14 is the injected CUBLAS_STATUS_INTERNAL_ERROR.
    EXPECT_EQ(err,
              "Vexa resource cleanup failure [Stream] cublasLtDestroy: cuBLAS status 14\n"
              "Vexa resource cleanup failure [Stream] cudaStreamDestroy: " +
                  std::string(cudaGetErrorString(cudaErrorInvalidResourceHandle)) +
                  "\n"
                  "Vexa resource cleanup failure [Event] cudaEventDestroy: " +
                  std::string(cudaGetErrorString(cudaErrorInvalidResourceHandle)) + "\n");
    (void)cudaGetLastError();
}

TEST_F(EmulatedGpuRuntime, FailedHostFunctionLaunchKeepsTheBlockWithTheCaller) {
    Stream stream(0);
    HostFunctionCleanupQueue &queue = HostFunctionCleanupQueue::instance();
    // The queue is shared, so drain it first. Otherwise the pending count below could include the
    // work of other tests.
    queue.waitForEmpty();
    auto args = std::make_unique<NoopArgs>();
    injectFailure("cudaLaunchHostFunc", cudaErrorInvalidValue);
    const std::string text = thrownText([&] { stream.enqueueHostFunction(&NoopArgs::run, args); });
    EXPECT_TRUE(isStatusFailure(text, "cudaLaunchHostFunc(*this, &Stream::hostFunctionTrampoline, args.get())")) << text;
    // This must stop the test on failure, because the same block is queued again below.
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(queue.getPendingCount(), 0u) << "the reserved slot was given back";
    (void)cudaGetLastError();

    // A successful launch takes the block over and leaves the caller's pointer null.
    stream.enqueueHostFunction(&NoopArgs::run, args);
    EXPECT_EQ(args, nullptr);
    // First wait for the host function to run, then for the queue to dispose of its block.
    stream.synchronize();
    queue.waitForEmpty();
}

TEST_F(EmulatedGpuRuntime, SwitchingToTheActiveDeviceMakesNoSetDeviceCall) {
    // Device 0 is already active, so this and the steps below ask for a switch that is not needed.
    EXPECT_EQ(ScopedGpu::swapActiveDevice(0), 0);
    { ScopedGpu scoped(0); }
    Stream stream(0);
    stream.synchronize();
    EXPECT_EQ(callCount("cudaSetDevice"), 0u);
    EXPECT_GE(callCount("cudaGetDeviceCount"), 2u) << "nothing is cached";
}

TEST_F(EmulatedGpuRuntime, RefusedEventCallsReachTheCallerAndLeaveTheHandlesUsable) {
    // Both streams are on GPU 0. The event is put by one and awaited by the other.
    Stream producer(0);
    Stream consumer(0);
    Event event;
    struct Case {
        const char *entryPoint;
        cudaError_t status;
        std::function<void()> call;
        const char *callText;
    };
    // The cases build on each other. The first ends with an initialized event, the second puts it
    // again, and the third waits for an event that has really been recorded.
    const Case cases[] = {
        {"cudaEventCreateWithFlags", cudaErrorMemoryAllocation, [&] { producer.putEvent(event, false, false); },
         "cudaEventCreateWithFlags(&newState->cudaEvent, flags)"},
        {"cudaEventRecord", cudaErrorLaunchOutOfResources, [&] { producer.putEvent(event, false, false); },
         "cudaEventRecord(getEvent(), stream)"},
        {"cudaStreamWaitEvent", cudaErrorInvalidResourceHandle, [&] { consumer.waitFor(producer, event); },
         "cudaStreamWaitEvent(state->cudaStream, event.getEvent(), 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entryPoint);
        injectFailure(c.entryPoint, c.status);
        const std::string text = thrownText(c.call);
        EXPECT_TRUE(isStatusFailure(text, c.callText)) << text;
        EXPECT_TRUE(contains(text, std::string(" failed with ") + cudaGetErrorName(c.status))) << text;
        // cudaGetLastError also resets the error, so the retry and the next case start without it.
        EXPECT_EQ(cudaGetLastError(), c.status) << "recorded as the last error, as a real failure is";
        // The same call succeeds once the failure is spent.
        c.call();
        EXPECT_TRUE(event.isInitialized());
    }
    consumer.synchronize();
}
