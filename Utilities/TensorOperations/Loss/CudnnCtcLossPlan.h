// The connectionist temporal classification loss through cuDNN's CTC loss with device labels. The
// plan owns its three descriptors, validates its configuration once and sizes the workspace for the
// full batch; a batch with fewer active rows re-describes the tensors for that row count (the
// workspace size of each row count is cached). Probabilities and gradients stay batch-major
// [batch, time, classes]: cuDNN is given its time-major order through strides, so nothing is
// transposed.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnCtc/CudnnCtcLossConfig.h"

#include <cudnn.h>

#include <cstdint>
#include <unordered_map>

namespace VexaImplementation {

enum class CtcLossAlgorithm : uint32_t { Deterministic = 0 };
/// Skip leaves the gradients of out-of-bound samples as they are; Zero zeroes them.
enum class CtcLossOobGradientMode : uint32_t { Skip = 0, Zero = 1 };

/// Moved, never shared. One plan serves one loss on one stream and must not run concurrently.
class CudnnCtcLossPlan {
   public:
    /// Validates the config and creates the descriptors on the stream's GPU (the active GPU is
    /// restored). Every failure is a failed internal check (std::logic_error).
    CudnnCtcLossPlan(const CudnnCtcLossConfig &config, Stream stream);
    ~CudnnCtcLossPlan();
    CudnnCtcLossPlan(CudnnCtcLossPlan &&other) noexcept;
    CudnnCtcLossPlan &operator=(CudnnCtcLossPlan &&other) noexcept;
    CudnnCtcLossPlan(const CudnnCtcLossPlan &) = delete;
    CudnnCtcLossPlan &operator=(const CudnnCtcLossPlan &) = delete;

    /// Enqueues the loss of the first `activeBatchSize` rows on `stream`. Device pointers: FP32
    /// probabilities and gradients [batch, time, classes], int32 labels (concatenated), label
    /// lengths and input lengths, FP32 costs. The workspace must always hold the full-batch size.
    void run(const void *probabilities, const int *labels, const int *labelLengths, const int *inputLengths,
             void *costs, void *gradients, void *workspace, uint64_t workspaceSizeBytes, uint32_t activeBatchSize,
             Stream stream);

    static void validateConfig(const CudnnCtcLossConfig &config);

    uint64_t getWorkspaceSizeInBytes() const { return workspaceSizeInBytes; }
    uint64_t getCurrentWorkspaceSizeInBytes() const { return currentWorkspaceSizeInBytes; }
    uint32_t getCurrentBatchSize() const { return currentBatchSize; }
    /// Row counts whose workspace size has been queried.
    size_t cachedWorkspaceSizeCount() const { return workspaceSizeByBatch.size(); }
    cudnnTensorDescriptor_t getProbabilitiesDescriptor() const { return probabilitiesDesc; }
    cudnnTensorDescriptor_t getGradientsDescriptor() const { return gradientsDesc; }

   private:
    void release() noexcept;

    CudnnCtcLossConfig config;
    cudnnTensorDescriptor_t probabilitiesDesc = nullptr;
    cudnnTensorDescriptor_t gradientsDesc = nullptr;
    cudnnCTCLossDescriptor_t ctcLossDesc = nullptr;
    uint64_t workspaceSizeInBytes = 0;
    uint64_t currentWorkspaceSizeInBytes = 0;
    uint32_t currentBatchSize = 0;
    std::unordered_map<uint32_t, uint64_t> workspaceSizeByBatch;
};

}  // namespace VexaImplementation
