// Emulated handles of the math and DNN libraries (cuBLAS, cuBLASLt, cuDNN, cuSPARSE): their state
// and lookup, for the entry points that compute with them.
#pragma once

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cudnn.h>
#include <cusparse.h>

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace VexaEmulation {

/// State shared by every library handle: the device that was current when it was created and the
/// stream its work goes to (null: the legacy default stream).
struct LibraryHandleState {
    int device = 0;
    std::atomic<cudaStream_t> stream{nullptr};
};

struct CublasHandleState : LibraryHandleState {
    std::mutex mutex;  // guards the members below
    void *workspace = nullptr;
    size_t workspaceBytes = 0;
    cublasPointerMode_t pointerMode = CUBLAS_POINTER_MODE_HOST;
    cublasAtomicsMode_t atomicsMode = CUBLAS_ATOMICS_NOT_ALLOWED;
    cublasMath_t mathMode = CUBLAS_DEFAULT_MATH;
};

struct CublasLtHandleState : LibraryHandleState {};
struct CudnnHandleState : LibraryHandleState {};

struct CusparseHandleState : LibraryHandleState {
    std::atomic<cusparsePointerMode_t> pointerMode{CUSPARSE_POINTER_MODE_HOST};
};

/// Registry of one kind of handle. Handle values are never reused, so a destroyed handle stays
/// invalid; they are keys only and never dereferenced.
template <typename Handle, typename State>
class HandleRegistry {
public:
    /// A new handle of `device`.
    Handle create(int device) {
        auto state = std::make_shared<State>();
        state->device = device;
        std::unique_lock lock(mutex);
        auto handle = reinterpret_cast<Handle>(static_cast<uintptr_t>(base + nextId++ * 16));
        handles.emplace(handle, std::move(state));
        return handle;
    }
    /// The state of `handle`, or null when it is unknown or destroyed.
    std::shared_ptr<State> find(Handle handle) {
        std::shared_lock lock(mutex);
        auto it = handles.find(handle);
        return it == handles.end() ? nullptr : it->second;
    }
    /// Destroys `handle`; false when it is unknown or already destroyed.
    bool destroy(Handle handle) {
        std::unique_lock lock(mutex);
        return handles.erase(handle) == 1;
    }

    explicit HandleRegistry(uint64_t firstHandle) : base(firstHandle) {}

private:
    const uint64_t base;
    std::shared_mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<State>> handles;
    uint64_t nextId = 1;
};

/// The process's registries (created on first use, never destroyed: Note [Emulation lifetime]).
HandleRegistry<cublasHandle_t, CublasHandleState> &cublasHandles();
HandleRegistry<cublasLtHandle_t, CublasLtHandleState> &cublasLtHandles();
HandleRegistry<cudnnHandle_t, CudnnHandleState> &cudnnHandles();
HandleRegistry<cusparseHandle_t, CusparseHandleState> &cusparseHandles();

/// Whether `stream` may be bound to a handle of `device`: a live stream of that device, or null
/// (the legacy default stream) or cudaStreamPerThread.
bool streamUsableOnDevice(cudaStream_t stream, int device, bool &streamExists);

}  // namespace VexaEmulation
