// The fused bf16 RMS normalisation + 16-point Hadamard transform + absolute maximum: y =
// H16(rmsnorm(x) * scale) / 4 per block of 16 features, and the largest |y| per group of rows.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace VexaImplementation {

struct CudnnRmsNormRhtAbsMaxDescriptor {
    uint64_t outerSize = 0;
    uint64_t normalizedFeatureCount = 0;
    DataType inputDataType = DataType::BF16;
    DataType outputDataType = DataType::BF16;
    DataType scaleDataType = DataType::BF16;
    DataType amaxDataType = DataType::FP32;
    float epsilon = 1e-5f;
    /// 0: resolved from the feature count.
    uint32_t numThreads = 0;
    /// 0: resolved from the row count.
    uint32_t rowsPerCta = 0;

    /// Throws std::invalid_argument "Invalid cuDNN RMSNorm+RHT+Amax descriptor: <reason>".
    void validate() const;
    uint32_t resolvedNumThreads() const;
    uint32_t resolvedRowsPerCta() const;
    /// outerSize / rowsPerCta.
    uint64_t absMaxElementCount() const;
    std::string cacheKey(std::string_view operation, int gpuNum) const;
};

struct CudnnRmsNormRhtAbsMaxForwardArgs {
    Tensor x, scale, y, amax;
};

/// The launch configuration resolved for one descriptor and GPU.
struct ResolvedRhtAmaxKernel {
    uint32_t numThreads = 0;
    uint32_t rowsPerCta = 0;
};

class CudnnRmsNormRhtAbsMax {
   public:
    static CudnnRmsNormRhtAbsMax &instance();
    bool frontendAvailable() const { return true; }
    /// Checks the descriptor and tensors, requires compute capability 10.0 or higher, and enqueues
    /// the kernel on `stream` (its GPU made current for the call).
    void forward(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor, const CudnnRmsNormRhtAbsMaxForwardArgs &args,
                 Stream stream);
    /// Resolves and caches the configuration without launching.
    void warmForward(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor, int gpuNum);
    void clearCache();
    size_t cachedResolvedKernelCount() const;

   private:
    ResolvedRhtAmaxKernel resolveCached(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor, int gpuNum);
    mutable std::mutex mutex;
    std::unordered_map<std::string, ResolvedRhtAmaxKernel> resolved;
};

}  // namespace VexaImplementation
