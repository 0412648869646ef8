// The cuDNN tensor descriptors of the legacy batch-normalisation calls: every data tensor as a fully
// packed NCHW or NCDHW array (rank 2 [N, C] as [N, C, 1, 1]) and the per-channel statistics as
// [1, C, 1, 1(, 1)] fp32, with the checks those calls need.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cudnn.h>

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// Owns one cuDNN tensor descriptor, destroyed with the holder. Never copied; moved out of the
/// factories.
class ScopedCudnnTensorDescriptor {
   public:
    ScopedCudnnTensorDescriptor();
    ~ScopedCudnnTensorDescriptor();
    ScopedCudnnTensorDescriptor(ScopedCudnnTensorDescriptor &&other) noexcept;
    ScopedCudnnTensorDescriptor(const ScopedCudnnTensorDescriptor &) = delete;
    ScopedCudnnTensorDescriptor &operator=(const ScopedCudnnTensorDescriptor &) = delete;
    ScopedCudnnTensorDescriptor &operator=(ScopedCudnnTensorDescriptor &&) = delete;

    cudnnTensorDescriptor_t get() const { return handle; }

   private:
    cudnnTensorDescriptor_t handle = nullptr;
};

/// The value when it fits cuDNN's int descriptors; std::runtime_error naming the dimension otherwise.
int32_t checkedCudnnDim(uint64_t value, const char *name);
/// [N, C, 1, 1], [N, C, H, W] or [N, C, D, H, W], each dimension and the per-sample element count
/// (the outermost stride) within the int range; std::runtime_error for another rank.
std::vector<int32_t> packedNchwDimsMin4(const Tensor &tensor);
std::vector<int32_t> packedNchwDimsMin4(const std::vector<uint64_t> &dims);
/// Row-major packed strides of at least four dimensions.
std::vector<int32_t> packedStridesForDims(const std::vector<int32_t> &dims);
/// fp32, fp16 and bf16; std::runtime_error for another type.
cudnnDataType_t toCudnnBatchNormDataType(DataType type);
ScopedCudnnTensorDescriptor makePackedNchwTensorDescriptor(const Tensor &tensor);
ScopedCudnnTensorDescriptor makeBatchNormStatsDescriptor(uint64_t channels, uint64_t descriptorRank);
/// A data tensor and the tensor paired with it must have equal dimensions and types, a supported
/// rank and type (std::runtime_error otherwise).
void validateBatchNormIoTensors(const Tensor &input, const Tensor &other);

/// Throws the failure of a legacy cuDNN call: "<file>:<line>: <call> failed with status <name>
/// (<code>)", then cuDNN's last error text when it has one.
[[noreturn]] void throwBatchNormCudnnFailure(const char *file, int line, const char *call, cudnnStatus_t status);

}  // namespace VexaImplementation

#define VEXA_BATCH_NORM_CUDNN(call)                                                                  \
    do {                                                                                             \
        const cudnnStatus_t vexaCudnnStatus = (call);                                                \
        if (vexaCudnnStatus != CUDNN_STATUS_SUCCESS) [[unlikely]]                                    \
            ::VexaImplementation::throwBatchNormCudnnFailure(__FILE__, __LINE__, #call, vexaCudnnStatus); \
    } while (0)
