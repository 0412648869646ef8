// Errors: the toolkit's names and texts, the last error, sticky errors, and failure injection.
#include "RuntimeTestSupport.h"

#include "Runtime/ErrorState.h"

#include <VexaEmulation/TestHooks.h>

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cudnn.h>
#include <cusparse.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>

using namespace VexaEmulationTest;

namespace {

// Checks how errors are named, remembered and provoked. The first two tests only look up texts,
// while the others make calls fail on purpose and follow the result through the thread's last
// error, a device's sticky error or the injection hooks. That state outlives the call that caused
// it, so the order of steps matters: a sticky error has to end in a device reset, and an injected
// failure has to be used up or cleared. Otherwise later tests would fail for reasons of their
// predecessors.
TEST(EmulatedErrors, NamesAndDescriptionsAreTheToolkits) {
    const struct {
        cudaError_t error;
        // Written out separately from the enumerator, so a header that assigns another value is
        // noticed.
        int number;
        const char *name;
        const char *description;
    } cases[] = {
        {cudaSuccess, 0, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
        {cudaErrorInvalidPitchValue, 12, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
        {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
        {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorUnsupportedLimit, 215, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
        {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        {cudaErrorPeerAccessAlreadyEnabled, 704, "cudaErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
        {cudaErrorHostMemoryAlreadyRegistered, 712, "cudaErrorHostMemoryAlreadyRegistered",
         "part or all of the requested memory range is already mapped"},
        {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
        {cudaErrorNotPermitted, 800, "cudaErrorNotPermitted", "operation not permitted"},
        {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
        {cudaErrorStreamCaptureUnsupported, 900, "cudaErrorStreamCaptureUnsupported",
         "operation not permitted when stream is capturing"},
        {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<int>(c.error), c.number) << c.name;
        EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.error), c.description) << c.name;
    }
    // The public calls answer an undefined code with a fixed text, never with a null pointer here.
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
    // Every value the toolkit defines has a name of its own.
    for (int value = 0; value <= 1000; ++value) {
        // Unlike cudaGetErrorName, this lookup may return nullptr, which marks a number without an
        // error; such numbers are skipped. Where a name exists, a description must exist too.
        const char *name = VexaEmulation::errorName(static_cast<cudaError_t>(value));
        if (name != nullptr) {
            EXPECT_NE(VexaEmulation::errorDescription(static_cast<cudaError_t>(value)), nullptr) << name;
        }
    }
}

// The installed toolkit's runtime answers these two calls without a GPU, so every code's name and
// text can be held against the real ones rather than against a hand-copied table.
TEST(EmulatedErrors, EveryCodeReadsAsTheInstalledRuntimeReadsIt) {
    // With CUDA_HOME set to /opt/cuda, for example, the path becomes /opt/cuda/lib64/libcudart.so.
    const char *cudaHome = std::getenv("CUDA_HOME");
    const std::string path = std::string(cudaHome != nullptr ? cudaHome : "/usr/local/cuda") + "/lib64/libcudart.so";
    // A namespace of its own, so the runtime's internal calls cannot bind to the emulation's same-named symbols.
    void *runtime = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A machine without the toolkit's runtime skips the comparison instead of failing it.
    if (runtime == nullptr) {
        GTEST_SKIP() << "no toolkit runtime at " << path;
    }
    using Text = const char *(*)(cudaError_t);
    // Looking the symbols up through the handle yields the installed runtime's functions, while
    // the plain calls in the loop reach the emulation. The cast must match the real signature, as
    // nothing checks it.
    const auto realName = reinterpret_cast<Text>(dlsym(runtime, "cudaGetErrorName"));
    const auto realString = reinterpret_cast<Text>(dlsym(runtime, "cudaGetErrorString"));
    // These must stop the test, because the loop calls through both pointers.
    ASSERT_NE(realName, nullptr);
    ASSERT_NE(realString, nullptr);
    // The range runs past cudaErrorUnknown (999) and includes undefined numbers, so the fallback
    // text is compared as well.
    for (int value = 0; value <= 1100; ++value) {
        const auto error = static_cast<cudaError_t>(value);
        EXPECT_STREQ(cudaGetErrorName(error), realName(error)) << value;
        EXPECT_STREQ(cudaGetErrorString(error), realString(error)) << value;
    }
    // Unloading comes last: the function pointers, and the strings they return, belong to the
    // library.
    dlclose(runtime);
}

TEST(EmulatedErrors, LastErrorIsPerThreadAndClearedByGetLastError) {
    // Needs a thread with no error pending from an earlier test.
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaSetDevice(99));
    // Starts as an error, so the expected success must have been written by the other thread.
    cudaError_t otherThread = cudaErrorUnknown;
    std::thread([&] { otherThread = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(otherThread, cudaSuccess);
    // Peeking twice gives the same answer because it does not clear the error. The first
    // cudaGetLastError returns it and clears it, and the second finds success.
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaPeekAtLastError());
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaPeekAtLastError());
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaGetLastError());
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());
    // A later success does not clear it; a later failure replaces it.
    EXPECT_CUDA(cudaErrorInvalidValue, cudaMalloc(nullptr, 1));
    int device = -1;
    // This successful call sits between the failure and the peek to show that success leaves the
    // stored error alone.
    ASSERT_CUDA_OK(cudaGetDevice(&device));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaPeekAtLastError());
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaSetDevice(-1));
    EXPECT_CUDA(cudaErrorInvalidDevice, cudaGetLastError());
}

TEST(EmulatedErrors, StickyErrorsPoisonOneDeviceUntilReset) {
    ASSERT_CUDA_OK(cudaSetDevice(1));
    // The memory and the stream are created before the error is raised, since device 1 refuses
    // such calls afterwards.
    void *survivor = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&survivor, 256));
    ScopedStream stream;
    VexaEmulation::raiseStickyError(1, cudaErrorIllegalAddress);
    void *p = nullptr;
    EXPECT_CUDA(cudaErrorIllegalAddress, cudaMalloc(&p, 16));
    // Both the memory and the stream are valid, so the refusal comes from the state of the device
    // and not from the arguments.
    EXPECT_CUDA(cudaErrorIllegalAddress, cudaMemsetAsync(survivor, 0, 16, stream));
    EXPECT_CUDA(cudaErrorIllegalAddress, cudaDeviceSynchronize());
    EXPECT_CUDA(cudaErrorIllegalAddress, cudaGetLastError());
    EXPECT_CUDA(cudaErrorIllegalAddress, cudaGetLastError());  // cannot be cleared
    EXPECT_TRUE(VexaEmulation::isStickyError(cudaErrorIllegalAddress));
    // Running out of memory is an ordinary failure: the device stays usable and the error can be
    // cleared.
    EXPECT_FALSE(VexaEmulation::isStickyError(cudaErrorMemoryAllocation));

    // Device 0 is unaffected.
    ASSERT_CUDA_OK(cudaSetDevice(0));
    // The same thread now reads success, because the sticky error is reported for the current
    // device and does not follow the thread to another one.
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());
    ASSERT_CUDA_OK(cudaMalloc(&p, 16));
    ASSERT_CUDA_OK(cudaFree(p));

    // Reset clears the error and releases the device's memory and streams.
    ASSERT_CUDA_OK(cudaSetDevice(1));
    ASSERT_CUDA_OK(cudaDeviceReset());
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());
    // The old pointer and stream handle still hold their values, but the reset made the emulation
    // forget them, so using them is reported as an error.
    EXPECT_CUDA(cudaErrorInvalidValue, cudaFree(survivor));
    EXPECT_CUDA(cudaErrorInvalidResourceHandle, cudaStreamQuery(stream));
    size_t freeBytes = 0, total = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeBytes, &total));
    // Equality holds only if nothing at all is still allocated on device 1.
    EXPECT_EQ(freeBytes, total);
    ASSERT_CUDA_OK(cudaSetDevice(0));
    cudaGetLastError();
}

TEST(EmulatedTestHooks, CountCallsAndInjectOneShotFailures) {
    // Counts accumulate over earlier tests, so the exact numbers below need a fresh start.
    VexaEmulation::resetCallCounts();
    EXPECT_EQ(VexaEmulation::callCount("cudaMalloc"), 0u);
    void *p = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&p, 16));
    ASSERT_CUDA_OK(cudaFree(p));
    EXPECT_EQ(VexaEmulation::callCount("cudaMalloc"), 1u);
    EXPECT_EQ(VexaEmulation::callCount("cudaFree"), 1u);
    // A name that was never called reads as 0, and asking about it adds no entry to the table
    // compared next.
    EXPECT_EQ(VexaEmulation::callCount("cudaNeverCalled"), 0u);
    // The whole table lists what was called since the reset, and only that.
    const std::vector<std::pair<std::string, uint64_t>> called = VexaEmulation::callCounts();
    // cudaFree is listed first although it was called second, so the order is not that of the
    // calls.
    EXPECT_EQ(called, (std::vector<std::pair<std::string, uint64_t>>{{"cudaFree", 1}, {"cudaMalloc", 1}}));

    // Entry points go by their symbol names: the cuBLAS header maps cublasCreate to
    // cublasCreate_v2, so that is the name to arm. The status is a plain int because each library
    // has its own status type.
    const struct {
        const char *entryPoint;
        int status;
    } injections[] = {
        {"cudaMalloc", cudaErrorMemoryAllocation},
        {"cudaStreamCreateWithFlags", cudaErrorUnknown},
        {"cudnnCreate", CUDNN_STATUS_INTERNAL_ERROR},
        {"cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED},
        {"cublasLtCreate", CUBLAS_STATUS_NOT_INITIALIZED},
        {"cusparseCreate", CUSPARSE_STATUS_ALLOC_FAILED},
    };
    // Arming all of them before the first call shows that one failure firing leaves the others in
    // place.
    for (const auto &injection : injections) VexaEmulation::injectFailure(injection.entryPoint, injection.status);
    EXPECT_TRUE(VexaEmulation::failureArmed("cudnnCreate"));
    // Attempt 0 meets the injected failures and attempt 1 must succeed, which proves that each
    // fires once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool injected = attempt == 0;
        void *memory = nullptr;
        EXPECT_EQ(cudaMalloc(&memory, 16), injected ? cudaErrorMemoryAllocation : cudaSuccess);
        cudaStream_t stream = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), injected ? cudaErrorUnknown : cudaSuccess);
        cudnnHandle_t cudnn = nullptr;
        EXPECT_EQ(cudnnCreate(&cudnn), injected ? CUDNN_STATUS_INTERNAL_ERROR : CUDNN_STATUS_SUCCESS);
        cublasHandle_t cublas = nullptr;
        EXPECT_EQ(cublasCreate(&cublas), injected ? CUBLAS_STATUS_ALLOC_FAILED : CUBLAS_STATUS_SUCCESS);
        cublasLtHandle_t cublasLt = nullptr;
        EXPECT_EQ(cublasLtCreate(&cublasLt), injected ? CUBLAS_STATUS_NOT_INITIALIZED : CUBLAS_STATUS_SUCCESS);
        cusparseHandle_t cusparse = nullptr;
        EXPECT_EQ(cusparseCreate(&cusparse), injected ? CUSPARSE_STATUS_ALLOC_FAILED : CUSPARSE_STATUS_SUCCESS);
        if (injected) {
            // Two runtime calls failed, and the later one, the stream creation, is what remains.
            // The library failures that followed did not replace it.
            EXPECT_CUDA(cudaErrorUnknown, cudaGetLastError());  // injected runtime failures are recorded
            EXPECT_EQ(memory, nullptr);
            // The failed attempt created nothing, so there is nothing to release.
            continue;
        }
        EXPECT_CUDA(cudaSuccess, cudaFree(memory));
        EXPECT_CUDA(cudaSuccess, cudaStreamDestroy(stream));
        EXPECT_EQ(cudnnDestroy(cudnn), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cublasDestroy(cublas), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cublasLtDestroy(cublasLt), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cusparseDestroy(cusparse), CUSPARSE_STATUS_SUCCESS);
    }
    // Both attempts count, including the one that was made to fail.
    EXPECT_EQ(VexaEmulation::callCount("cudnnCreate"), 2u);
    EXPECT_FALSE(VexaEmulation::failureArmed("cudnnCreate"));

    // A failure that is armed and then cleared before use must not reach the next allocation.
    VexaEmulation::injectFailure("cudaMalloc", cudaErrorMemoryAllocation);
    VexaEmulation::clearInjectedFailures();
    ASSERT_CUDA_OK(cudaMalloc(&p, 16));
    ASSERT_CUDA_OK(cudaFree(p));
    VexaEmulation::resetCallCounts();
    EXPECT_EQ(VexaEmulation::callCount("cudaMalloc"), 0u);
}

}  // namespace
