// Host functions: stream order, the one callback thread, refusal of CUDA calls inside them, and
// OpenMP regions inside them.
#include "RuntimeTestSupport.h"

#include <cublas_v2.h>
#include <cudnn.h>

#include <omp.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace VexaEmulationTest;

namespace {

// Queues host functions on emulated streams, lets them write through their one void pointer into
// memory the test owns, and checks that memory from the test thread once the stream has caught up.
// The functions make no assertions themselves; they only record what they saw. Because the records
// are plain locals of the test, the wait on the stream has to come before both the checks and the
// end of the test body.
struct Trace {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

// The address of a step is what a launch receives, so a step must stay in place until its function
// has run.
struct Step {
    Trace *trace;
    int value;
};

// Value and thread id are pushed under one lock, so the same index in both vectors belongs to the
// same call.
void recordStep(void *data) {
    auto *step = static_cast<Step *>(data);
    std::lock_guard lock(step->trace->mutex);
    step->trace->order.push_back(step->value);
    step->trace->threads.push_back(std::this_thread::get_id());
}

TEST(EmulatedHostFunctions, RunInStreamOrderOnOneCallbackThread) {
    ScopedStream first, second;
    Trace trace;
    std::vector<Step> steps;
    // All steps are added before the first launch: a later push_back could reallocate the vector
    // and leave queued functions with dangling pointers.
    for (int i = 0; i < 8; ++i) steps.push_back({&trace, i});
    {
        StreamBlocker holdFirst(first);
        // Stream order per stream: 0..3 on the first stream, 4..7 on the second; the first stream is
        // held, so the second stream's functions all run before any of the first's.
        for (int i = 0; i < 4; ++i) ASSERT_CUDA_OK(cudaLaunchHostFunc(first, recordStep, &steps[i]));
        for (int i = 4; i < 8; ++i) ASSERT_CUDA_OK(cudaLaunchHostFunc(second, recordStep, &steps[i]));
        ASSERT_CUDA_OK(cudaStreamSynchronize(second));
    }
    // Waiting for the first stream comes after the blocker's scope, since it could not finish
    // while the stream is held.
    ASSERT_CUDA_OK(cudaStreamSynchronize(first));
    EXPECT_EQ(trace.order, (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3}));
    // Stops the test on a wrong count, because the loop below reads threads[0].
    ASSERT_EQ(trace.threads.size(), 8u);
    for (const std::thread::id &id : trace.threads) {
        EXPECT_EQ(id, trace.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(EmulatedHostFunctions, SeeEarlierWorkAndPrecedeLaterWork) {
    ScopedStream stream;
    int *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, sizeof(int)));
    int *pinned = nullptr;
    ASSERT_CUDA_OK(cudaMallocHost(reinterpret_cast<void **>(&pinned), 2 * sizeof(int)));
    pinned[0] = pinned[1] = 0;
    // The fill sets each byte to 0x11, so the int reads 0x11111111; doubled it is 0x22222222,
    // which still fits a signed int.
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 0x11, sizeof(int), stream));
    ASSERT_CUDA_OK(cudaMemcpyAsync(pinned, device, sizeof(int), cudaMemcpyDeviceToHost, stream));
    // The host function doubles what the copy brought and leaves it for the next copy to upload.
    ASSERT_CUDA_OK(cudaLaunchHostFunc(stream, [](void *p) {
        auto *values = static_cast<int *>(p);
        values[1] = values[0] * 2;
    }, pinned));
    ASSERT_CUDA_OK(cudaMemcpyAsync(device, pinned + 1, sizeof(int), cudaMemcpyHostToDevice, stream));
    int result = 0;
    // The destination is pageable, and such a copy from the device returns only once it is
    // complete, so result can be read without a synchronize.
    ASSERT_CUDA_OK(cudaMemcpyAsync(&result, device, sizeof(int), cudaMemcpyDeviceToHost, stream));
    EXPECT_EQ(result, 0x11111111 * 2);
    ASSERT_CUDA_OK(cudaFreeHost(pinned));
    ASSERT_CUDA_OK(cudaFree(device));
}

// The results start as success and the name as null, so a function that never ran, or a call that
// was let through, fails the checks.
struct Refusals {
    cudaError_t malloc = cudaSuccess, getDevice = cudaSuccess, query = cudaSuccess, launch = cudaSuccess,
                lastError = cudaSuccess;
    cudnnStatus_t cudnn = CUDNN_STATUS_SUCCESS;
    cublasStatus_t cublas = CUBLAS_STATUS_SUCCESS;
    const char *name = nullptr;
    // This one is an input: the launched lambda has to convert to a plain function pointer and so
    // cannot capture the stream.
    cudaStream_t stream = nullptr;
};

TEST(EmulatedHostFunctions, RefuseCudaCallsInside) {
    ScopedStream stream;
    Refusals refusals;
    refusals.stream = stream;
    ASSERT_CUDA_OK(cudaLaunchHostFunc(stream, [](void *p) {
        auto *r = static_cast<Refusals *>(p);
        void *memory = nullptr;
        int device = 0;
        r->malloc = cudaMalloc(&memory, 16);
        r->getDevice = cudaGetDevice(&device);
        r->query = cudaStreamQuery(r->stream);
        r->launch = cudaLaunchHostFunc(r->stream, [](void *) {}, nullptr);
        r->lastError = cudaGetLastError();
        cudnnHandle_t cudnn = nullptr;
        // The libraries report the refusal in their own status types, here as not initialized.
        r->cudnn = cudnnCreate(&cudnn);
        cublasHandle_t cublas = nullptr;
        r->cublas = cublasCreate(&cublas);
        r->name = cudaGetErrorName(cudaErrorNotPermitted);  // pure lookups stay allowed
    }, &refusals));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(refusals.malloc, cudaErrorNotPermitted);
    EXPECT_EQ(refusals.getDevice, cudaErrorNotPermitted);
    EXPECT_EQ(refusals.query, cudaErrorNotPermitted);
    EXPECT_EQ(refusals.launch, cudaErrorNotPermitted);
    EXPECT_EQ(refusals.lastError, cudaErrorNotPermitted);
    EXPECT_EQ(refusals.cudnn, CUDNN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(refusals.cublas, CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_STREQ(refusals.name, "cudaErrorNotPermitted");
    // The enqueuing thread's error state is untouched by the refusals on the callback thread.
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());
}

struct OpenMpWork {
    // 0.5 and its partial sums are exact in a double, so 100000 * 0.5 gives 50000 however the
    // threads share the loop.
    std::vector<double> values = std::vector<double>(100000, 0.5);
    double sum = 0;
    int threads = 0;
};

void sumWithOpenMp(void *p) {
    auto *w = static_cast<OpenMpWork *>(p);
    // The reduction needs a plain variable, so the sum is gathered in a local and stored through
    // the pointer after the region.
    double sum = 0;
    int threads = 0;
#pragma omp parallel reduction(+ : sum)
    {
#pragma omp single
        threads = omp_get_num_threads();
#pragma omp for
        for (long i = 0; i < static_cast<long>(w->values.size()); ++i) sum += w->values[i];
    }
    w->sum = sum;
    w->threads = threads;
}

TEST(EmulatedHostFunctions, RunOpenMpRegions) {
    ScopedStream stream;
    OpenMpWork work;
    ASSERT_CUDA_OK(cudaLaunchHostFunc(stream, sumWithOpenMp, &work));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_DOUBLE_EQ(work.sum, 50000.0);
    // The team size depends on the machine; at least 1 shows that the region ran, as the field
    // starts at 0.
    EXPECT_GE(work.threads, 1);
}

TEST(EmulatedHostFunctions, RejectNullFunctionAndUnknownCallbackFlags) {
    ScopedStream stream;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaLaunchHostFunc(stream, nullptr, nullptr));
    EXPECT_CUDA(cudaErrorInvalidValue,
                cudaStreamAddCallback(stream, [](cudaStream_t, cudaError_t, void *) {}, nullptr, 1));
    // Counts only calls that were given a success status, so the final 1 checks both the call and
    // its status.
    std::atomic<int> called{0};
    ASSERT_CUDA_OK(cudaStreamAddCallback(stream, [](cudaStream_t, cudaError_t status, void *p) {
        if (status == cudaSuccess) static_cast<std::atomic<int> *>(p)->fetch_add(1);
    }, &called, 0));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(called.load(), 1);
    // Clears the error left by the two rejected calls, so it does not reach a later test on this
    // thread.
    cudaGetLastError();
}

}  // namespace
