// Persisting-L2 cache control: the set-aside region of a GPU's L2 and access-policy windows on
// streams. Every operation is a try operation: it never throws and never prints, and reports in its
// result whether the request was applied, is unsupported on the GPU, was invalid, or failed in CUDA.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>

namespace VexaImplementation {

enum class PersistingL2Status : uint8_t { Applied = 0, Unsupported = 1, InvalidArgument = 2, CudaError = 3 };

struct PersistingL2Result {
    PersistingL2Status status = PersistingL2Status::Applied;
    /// The CUDA error behind the status: 0 when applied, 1 (cudaErrorInvalidValue) for invalid
    /// arguments, 400 (cudaErrorInvalidResourceHandle) for an uninitialized Stream.
    int32_t cudaError = 0;
    /// Empty when applied.
    std::string message;
};

struct PersistingL2Capabilities {
    /// The device properties were read.
    bool queried = false;
    /// Persisting L2 can be used on this GPU.
    bool supported = false;
    /// The device properties l2CacheSize, persistingL2CacheMaxSize and accessPolicyMaxWindowSize
    /// (0 when CUDA reports a negative value).
    uint64_t l2CacheBytes = 0;
    uint64_t maxSetAsideBytes = 0;
    uint64_t maxWindowBytes = 0;
    /// The current cudaLimitPersistingL2CacheSize.
    uint64_t currentSetAsideBytes = 0;
    int32_t computeCapabilityMajor = 0;
    int32_t computeCapabilityMinor = 0;
    int32_t cudaError = 0;
    std::string message;
};

/// The window a Stream last had accepted. The tags identify the window's data source and its
/// version for the caller; they never reach CUDA.
struct PersistingL2Window {
    const void *base = nullptr;
    uint64_t bytes = 0;
    float hitRatio = 0.0f;
    uint64_t sourceTag = 0;
    uint64_t versionTag = 0;
};

// Every function below makes `gpuNum` the calling thread's device for its duration only and restores
// the previous one (a failing restore is ignored). They keep no state and may run on any thread.

/// Reads the GPU's persisting-L2 properties and current set-aside size.
PersistingL2Capabilities queryPersistingL2Capabilities(int32_t gpuNum);
/// Sets the size of the GPU's set-aside region (0 empties it; at most maxSetAsideBytes).
PersistingL2Result trySetPersistingL2SetAsideBytes(int32_t gpuNum, uint64_t bytes);
/// Resets all persisting lines of the GPU's L2 to normal.
PersistingL2Result tryResetPersistingL2Cache(int32_t gpuNum);
/// Gives `stream` an access-policy window over [base, base + bytes): hits persist with
/// probability hitRatio (0 to 1), misses stream. bytes is at most maxWindowBytes.
PersistingL2Result trySetPersistingL2AccessPolicyWindow(int gpuNum, cudaStream_t stream, const void *base,
                                                        size_t bytes, float hitRatio);
/// Removes `stream`'s access-policy window.
PersistingL2Result tryClearPersistingL2AccessPolicyWindow(int32_t gpuNum, cudaStream_t stream);

}  // namespace VexaImplementation
