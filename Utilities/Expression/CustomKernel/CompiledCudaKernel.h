// A user kernel loaded as a driver module on one GPU.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// Always held by std::shared_ptr; stamped kernels hold it and the process-wide cache keeps only a
/// weak reference. It belongs to its GPU's context: a stamped kernel refuses a stream of another GPU.
struct CompiledCudaKernel {
    CompiledCudaKernel() = default;
    /// Unloads the module; a failure is discarded, never thrown. Does not switch devices.
    ~CompiledCudaKernel();
    CompiledCudaKernel(const CompiledCudaKernel &) = delete;
    CompiledCudaKernel &operator=(const CompiledCudaKernel &) = delete;

    /// The key it was compiled under (it holds the whole compiled source).
    std::string cacheKey;
    std::string entry;
    /// Null until loaded.
    CUmodule module = nullptr;
    CUfunction kernel = nullptr;
    int32_t gpuNum = 0;
};

}  // namespace VexaImplementation
