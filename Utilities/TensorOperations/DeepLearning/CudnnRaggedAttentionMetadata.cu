// The ragged attention metadata kernels; see CudnnRaggedAttentionMetadata.h.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedAttentionMetadata.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

constexpr uint64_t kInt32Max = 2147483647ull;

template <typename Offset>
__global__ void canonicalRowPartitionToCudnnAttentionKernel(const Offset *offsets, int32_t *sequenceLengths,
                                                            int32_t *firstOffsets, int32_t *secondOffsets,
                                                            uint64_t batch, uint64_t firstElementsPerToken,
                                                            uint64_t secondElementsPerToken) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i > batch)
        return;
    const Offset o = offsets[i];
    firstOffsets[i] = static_cast<int32_t>(o * static_cast<Offset>(firstElementsPerToken));
    secondOffsets[i] = static_cast<int32_t>(o * static_cast<Offset>(secondElementsPerToken));
    if (i < batch)
        sequenceLengths[i] = static_cast<int32_t>(offsets[i + 1] - o);
}

__global__ void uniformCudnnAttentionMetadataKernel(int32_t *sequenceLengths, int32_t *firstOffsets,
                                                    int32_t *secondOffsets, uint64_t batch, uint64_t sequenceLength,
                                                    uint64_t firstElementsPerToken, uint64_t secondElementsPerToken) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i > batch)
        return;
    firstOffsets[i] = static_cast<int32_t>(i * sequenceLength * firstElementsPerToken);
    secondOffsets[i] = static_cast<int32_t>(i * sequenceLength * secondElementsPerToken);
    if (i < batch)
        sequenceLengths[i] = static_cast<int32_t>(sequenceLength);
}

[[noreturn]] void refuseTensor(const char *name, const char *suffix) {
    throw std::invalid_argument(std::string("cuDNN ragged attention metadata tensor '") + name + "'" + suffix);
}

void requireGpuTensor(const Tensor &tensor, const char *name, int gpu) {
    if (!tensor.isInitialized())
        refuseTensor(name, " is uninitialized.");
    const TensorPlacement placement = tensor.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU || placement.getDeviceNum() != gpu)
        refuseTensor(name, " must be on the attention stream GPU.");
}

void requireInt32Tensor(const Tensor &tensor, const char *name, int gpu, std::vector<uint64_t> dimensions) {
    requireGpuTensor(tensor, name, gpu);
    if (tensor.getDataType() != DataType::INT32 || tensor.getDimensions() != dimensions)
        refuseTensor(name, " must be INT32 with the expected dimensions.");
}

void requireElementCapacityFitsInt32(uint64_t tokens, uint64_t elementsPerToken, const char *label) {
    if (elementsPerToken == 0)
        throw std::invalid_argument(std::string(label) + " elements-per-token must be positive.");
    if (tokens > kInt32Max / elementsPerToken)
        throw std::invalid_argument(std::string(label) + " exceeds cuDNN INT32 ragged element-offset capacity.");
}

void checkLaunch(const char *what) {
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) {
        const char *description = cudaGetErrorString(status);
        throw std::runtime_error(std::string(what) + (description != nullptr ? description : "<no description>"));
    }
}

dim3 gridForEntries(uint64_t batch) { return dim3(static_cast<uint32_t>(batch / 256 + 1)); }

}  // namespace

void convertCanonicalRowPartitionForCudnnAttention(Tensor &canonicalOffsets, uint64_t batch, uint64_t tokenCapacity,
                                                   uint64_t firstElementsPerToken, uint64_t secondElementsPerToken,
                                                   Tensor sequenceLengths, Tensor firstElementOffsets,
                                                   Tensor secondElementOffsets, Stream stream) {
    if (batch - 1 >= kInt32Max)
        throw std::invalid_argument("cuDNN ragged attention batch size must fit INT32 and be non-zero.");
    if (tokenCapacity == 0 || tokenCapacity > kInt32Max)
        throw std::invalid_argument("cuDNN ragged attention token capacity must fit INT32 and be non-zero.");
    requireElementCapacityFitsInt32(tokenCapacity, firstElementsPerToken, "First cuDNN ragged offset");
    requireElementCapacityFitsInt32(tokenCapacity, secondElementsPerToken, "Second cuDNN ragged offset");
    const int gpu = stream.getGpuNum();
    requireGpuTensor(canonicalOffsets, "canonical_offsets", gpu);
    const DataType offsetType = canonicalOffsets.getDataType();
    if (offsetType != DataType::UINT32 && offsetType != DataType::UINT64)
        throw std::invalid_argument("cuDNN ragged attention canonical offsets must use UINT32 or UINT64.");
    if (canonicalOffsets.getDimensions() != std::vector<uint64_t>{batch + 1})
        throw std::invalid_argument("cuDNN ragged attention canonical offsets must have shape [batch+1].");
    requireInt32Tensor(sequenceLengths, "sequence_lengths", gpu, {batch});
    requireInt32Tensor(firstElementOffsets, "first_element_offsets", gpu, {batch + 1});
    requireInt32Tensor(secondElementOffsets, "second_element_offsets", gpu, {batch + 1});
    ScopedGpu streamGpu(gpu);
    auto launch = [&]<typename Offset>() {
        vexaLaunch((canonicalRowPartitionToCudnnAttentionKernel<Offset>), gridForEntries(batch), dim3(256), 0,
                   stream.getStream(), canonicalOffsets.getMemPtr<Offset>(), sequenceLengths.getMemPtr<int32_t>(),
                   firstElementOffsets.getMemPtr<int32_t>(), secondElementOffsets.getMemPtr<int32_t>(), batch,
                   firstElementsPerToken, secondElementsPerToken);
    };
    if (offsetType == DataType::UINT32)
        launch.template operator()<uint32_t>();
    else
        launch.template operator()<uint64_t>();
    checkLaunch("Failed to launch cuDNN ragged attention metadata conversion: ");
}

void buildUniformCudnnAttentionMetadata(uint64_t batch, uint64_t sequenceLength, uint64_t firstElementsPerToken,
                                        uint64_t secondElementsPerToken, Tensor sequenceLengths,
                                        Tensor firstElementOffsets, Tensor secondElementOffsets, Stream stream) {
    if (batch == 0 || batch > kInt32Max)
        throw std::invalid_argument("cuDNN uniform attention batch size must fit INT32 and be non-zero.");
    if (sequenceLength == 0 || sequenceLength > kInt32Max)
        throw std::invalid_argument("cuDNN uniform attention sequence length must fit INT32 and be non-zero.");
    if (batch > kInt32Max / sequenceLength)
        throw std::invalid_argument("cuDNN uniform attention total token count must fit INT32.");
    requireElementCapacityFitsInt32(batch * sequenceLength, firstElementsPerToken, "First cuDNN uniform ragged offset");
    requireElementCapacityFitsInt32(batch * sequenceLength, secondElementsPerToken,
                                    "Second cuDNN uniform ragged offset");
    const int gpu = stream.getGpuNum();
    requireInt32Tensor(sequenceLengths, "sequence_lengths", gpu, {batch});
    requireInt32Tensor(firstElementOffsets, "first_element_offsets", gpu, {batch + 1});
    requireInt32Tensor(secondElementOffsets, "second_element_offsets", gpu, {batch + 1});
    ScopedGpu streamGpu(gpu);
    vexaLaunch(uniformCudnnAttentionMetadataKernel, gridForEntries(batch), dim3(256), 0, stream.getStream(),
               sequenceLengths.getMemPtr<int32_t>(), firstElementOffsets.getMemPtr<int32_t>(),
               secondElementOffsets.getMemPtr<int32_t>(), batch, sequenceLength, firstElementsPerToken,
               secondElementsPerToken);
    checkLaunch("Failed to launch uniform cuDNN attention metadata conversion: ");
}

}  // namespace VexaImplementation
