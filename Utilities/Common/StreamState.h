// The shared state behind every copy of one Stream; private to the stream's own sources.
#pragma once

#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/Stream.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace VexaImplementation {

struct Stream::State {
    State(int32_t gpuNum, uint64_t id) : gpuNum(gpuNum), id(id) {}
    /// Releases the CUDA stream and its library handles on the stream's GPU, unless the stream is
    /// static. Never throws: failures become cleanup lines.
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    int32_t gpuNum;
    cudaStream_t cudaStream = nullptr;
    std::unordered_map<std::thread::id, cudnnHandle_t> cudnnHandles;
    std::optional<cublasHandle_t> cublasHandle;
    std::optional<cublasLtHandle_t> cublasLtHandle;
    std::mutex handleMutex;
    HostFunctionFailureSlot hostFunctionFailure;
    /// The last access-policy window CUDA accepted for this stream; held across the CUDA call.
    std::mutex persistingL2Mutex;
    std::optional<PersistingL2Window> persistingL2Window;
    uint64_t id;
    std::atomic<bool> isStatic{false};
};

namespace StreamLibraryHandles {

/// Live library handles of all streams; printed only by the failure diagnostics.
extern std::atomic<int32_t> numCudnnHandles;
extern std::atomic<int32_t> numCublasHandles;
extern std::atomic<int32_t> numCublasLtHandles;

/// Creates the stream's cuBLASLt handle (its GPU active); prints a diagnostic line and fails a check
/// when cuBLASLt refuses.
void createCublasLtHandle(Stream::State &state);
/// Destroys the stream's library handles; the stream's GPU is active. Never throws.
void destroyLibraryHandles(Stream::State &state) noexcept;

}  // namespace StreamLibraryHandles

}  // namespace VexaImplementation
