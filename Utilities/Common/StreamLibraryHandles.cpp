// The cuDNN, cuBLAS and cuBLASLt handles bound to a stream; see Stream.h.
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StreamState.h"

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cudnn.h>

#include <cstdio>
#include <string>

namespace VexaImplementation {

namespace StreamLibraryHandles {

std::atomic<int32_t> numCudnnHandles{0};
std::atomic<int32_t> numCublasHandles{0};
std::atomic<int32_t> numCublasLtHandles{0};

namespace {

std::string cublasStatusDetail(cublasStatus_t status) { return "cuBLAS status " + std::to_string((int)status); }

void destroyCudnnHandle(cudnnHandle_t handle, const char *operation) noexcept {
    const cudnnStatus_t status = cudnnDestroy(handle);
    if (status != CUDNN_STATUS_SUCCESS) {
        const char *detail = cudnnGetErrorString(status);
        SharedOwnership::reportCleanupFailure("Stream", operation, detail);
    }
}

// Destroys a cuBLAS or cuBLASLt handle; a failure is reported under `operation`, never thrown.
template <typename Handle>
void destroyCublasFamilyHandle(cublasStatus_t (*destroy)(Handle), Handle handle, const char *operation) noexcept {
    const cublasStatus_t status = destroy(handle);
    if (status != CUBLAS_STATUS_SUCCESS)
        SharedOwnership::reportCleanupFailure("Stream", operation, cublasStatusDetail(status).c_str());
}

}  // namespace

void createCublasLtHandle(Stream::State &state) {
    cublasLtHandle_t handle = nullptr;
    const cublasStatus_t cublasStatus = cublasLtCreate(&handle);
    if (cublasStatus != CUBLAS_STATUS_SUCCESS) {
        std::printf("cublasLtStatus %d    gpu:%d   numCublasLtHandles %d\n", (int)cublasStatus, state.gpuNum,
                    numCublasLtHandles.load());
        std::fflush(stdout);
    }
    VEXA_CHECK(cublasStatus == CUBLAS_STATUS_SUCCESS);
    state.cublasLtHandle = handle;
    numCublasLtHandles.fetch_add(1);
}

void destroyLibraryHandles(Stream::State &state) noexcept {
    for (const auto &[threadId, handle] : state.cudnnHandles) {
        numCudnnHandles.fetch_sub(1);
        destroyCudnnHandle(handle, "cudnnDestroy");
    }
    state.cudnnHandles.clear();
    if (state.cublasHandle.has_value()) {
        numCublasHandles.fetch_sub(1);
        destroyCublasFamilyHandle(cublasDestroy, *state.cublasHandle, "cublasDestroy");
        state.cublasHandle.reset();
    }
    if (state.cublasLtHandle.has_value()) {
        numCublasLtHandles.fetch_sub(1);
        destroyCublasFamilyHandle(cublasLtDestroy, *state.cublasLtHandle, "cublasLtDestroy");
        state.cublasLtHandle.reset();
    }
}

}  // namespace StreamLibraryHandles

cudnnHandle_t Stream::getCudnnHandle() {
    State &state = checkedState();
    std::lock_guard<std::mutex> lock(state.handleMutex);
    const std::thread::id thread = std::this_thread::get_id();
    if (const auto found = state.cudnnHandles.find(thread); found != state.cudnnHandles.end())
        return found->second;

    ScopedGpu scopedGpu(state.gpuNum);
    cudnnHandle_t handle = nullptr;
    const cudnnStatus_t createStatus = cudnnCreate(&handle);
    if (createStatus != CUDNN_STATUS_SUCCESS) {
        const char *statusText = cudnnGetErrorString(createStatus);
        std::printf("cudnnStatus %d : %s   gpu:%d   numCudnnHandles %d\n", (int)createStatus,
                    statusText != nullptr ? statusText : "<no detail>", state.gpuNum, StreamLibraryHandles::numCudnnHandles.load());
        std::fflush(stdout);
    }
    VEXA_CHECK(createStatus == CUDNN_STATUS_SUCCESS);

    const cudnnStatus_t setStreamStatus = cudnnSetStream(handle, state.cudaStream);
    if (setStreamStatus != CUDNN_STATUS_SUCCESS)
        StreamLibraryHandles::destroyCudnnHandle(handle, "cudnnDestroy after cudnnSetStream failure");
    VEXA_CHECK(setStreamStatus == CUDNN_STATUS_SUCCESS);

    bool inserted = false;
    try {
        inserted = state.cudnnHandles.emplace(thread, handle).second;
    } catch (...) {
        StreamLibraryHandles::destroyCudnnHandle(handle, "cudnnDestroy after handle-cache insertion failure");
        throw;
    }
    VEXA_CHECK(inserted);
    StreamLibraryHandles::numCudnnHandles.fetch_add(1);
    return handle;
}

cublasHandle_t Stream::getCublasHandle() {
    State &state = checkedState();
    std::lock_guard<std::mutex> lock(state.handleMutex);
    if (state.cublasHandle.has_value())
        return *state.cublasHandle;

    ScopedGpu scopedGpu(state.gpuNum);
    cublasHandle_t handle = nullptr;
    const cublasStatus_t createStatus = cublasCreate(&handle);
    if (createStatus != CUBLAS_STATUS_SUCCESS) {
        std::printf("cublasStatus %d    gpu:%d   numcublasHandles %d\n", (int)createStatus, state.gpuNum,
                    StreamLibraryHandles::numCublasHandles.load());
        std::fflush(stdout);
    }
    VEXA_CHECK(createStatus == CUBLAS_STATUS_SUCCESS);

    const cublasStatus_t setStreamStatus = cublasSetStream(handle, state.cudaStream);
    if (setStreamStatus != CUBLAS_STATUS_SUCCESS)
        StreamLibraryHandles::destroyCublasFamilyHandle(cublasDestroy, handle,
                                                        "cublasDestroy after cublasSetStream failure");
    VEXA_CHECK(setStreamStatus == CUBLAS_STATUS_SUCCESS);

    state.cublasHandle = handle;
    StreamLibraryHandles::numCublasHandles.fetch_add(1);
    return handle;
}

cublasLtHandle_t Stream::getCublasLtHandle() {
    const State *state = &checkedState();
    VEXA_CHECK(state->cublasLtHandle.has_value());
    return *state->cublasLtHandle;
}

cublasLtHandle_t Stream::getCublasLtHandleUnchecked() {
    const State *state = &checkedState();
    VEXA_CHECK(state->cublasLtHandle.has_value());
    return *state->cublasLtHandle;
}

}  // namespace VexaImplementation
