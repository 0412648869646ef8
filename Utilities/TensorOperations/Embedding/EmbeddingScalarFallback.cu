// The ahead-of-time embedding lookup: launchers, the ragged kernel's occupancy grid and the kernel
// instances for every index type, value type, active-count type and padding mode.
#include "Utilities/TensorOperations/Embedding/EmbeddingScalarFallback.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingScalarFallbackKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

namespace VexaImplementation {

template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchScalarEmbeddingForwardWithGrid(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks,
                                          const Tensor &indices, const Tensor &weights, Tensor &output, Stream stream) {
    const cudaStream_t cudaStream = stream.getStream();
    const IndexT *indexData = indices.getMemPtr<IndexT>();
    const ValueT *weightData = weights.getMemPtr<ValueT>();
    ValueT *outputData = output.getMemPtr<ValueT>();
    vexaLaunch((embeddingForwardWarpScalarFallbackKernel<IndexT, ValueT, HasPaddingIndex>), dim3(gridBlocks),
               dim3(EMBEDDING_THREADS_PER_BLOCK), 0, cudaStream, indexData, weightData, outputData,
               prepared.num_indices, prepared.vocabulary_size, prepared.embedding_dim, prepared.padding_index);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

namespace {

template <typename IndexT, typename ValueT, typename ActiveCountT, bool HasPaddingIndex>
void launchRaggedTyped(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks, const Tensor &indices,
                       const Tensor &weights, Tensor &output, Stream stream) {
    const RaggedRuntimeExtent &extent = *prepared.ragged_runtime_extent;
    const cudaStream_t cudaStream = stream.getStream();
    const ActiveCountT *activeCount = extent.activeValueCount.getMemPtr<ActiveCountT>();
    ValueT *outputData = output.getMemPtr<ValueT>();
    const ValueT *weightData = weights.getMemPtr<ValueT>();
    const IndexT *indexData = indices.getMemPtr<IndexT>();
    vexaLaunch((embeddingForwardWarpScalarFallbackRaggedKernel<IndexT, ValueT, ActiveCountT, HasPaddingIndex>),
               dim3(gridBlocks), dim3(EMBEDDING_THREADS_PER_BLOCK), 0, cudaStream, indexData, weightData, outputData,
               activeCount, prepared.num_indices, extent.elementsPerValue, prepared.vocabulary_size,
               prepared.embedding_dim, prepared.padding_index);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace

template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchScalarEmbeddingForwardRaggedWithGrid(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks,
                                                const Tensor &indices, const Tensor &weights, Tensor &output,
                                                Stream stream) {
    VEXA_CHECK(prepared.ragged_runtime_extent.has_value());
    const DataType countType = prepared.ragged_runtime_extent->activeValueCount.getDataType();
    if (countType == DataType::UINT32)
        launchRaggedTyped<IndexT, ValueT, uint32_t, HasPaddingIndex>(prepared, gridBlocks, indices, weights, output,
                                                                     stream);
    else if (countType == DataType::UINT64)
        launchRaggedTyped<IndexT, ValueT, uint64_t, HasPaddingIndex>(prepared, gridBlocks, indices, weights, output,
                                                                     stream);
    else
        VexaError::throwUnreachable(__FILE__, __LINE__, "launchPreparedScalarEmbeddingForwardRagged");
}

template <typename IndexT, typename ValueT, bool HasPaddingIndex>
uint32_t gridForRaggedScalarEmbeddingOccupancy(int gpuNum, DataType activeCountType) {
    ScopedGpu scopedGpu(gpuNum);
    int activeBlocksPerMultiprocessor = 0;
    if (activeCountType == DataType::UINT32) {
        VEXA_CHECK_STATUS(cudaOccupancyMaxActiveBlocksPerMultiprocessor(
            &activeBlocksPerMultiprocessor,
            embeddingForwardWarpScalarFallbackRaggedKernel<IndexT, ValueT, uint32_t, HasPaddingIndex>,
            EMBEDDING_THREADS_PER_BLOCK, 0));
    } else if (activeCountType == DataType::UINT64) {
        VEXA_CHECK_STATUS(cudaOccupancyMaxActiveBlocksPerMultiprocessor(
            &activeBlocksPerMultiprocessor,
            embeddingForwardWarpScalarFallbackRaggedKernel<IndexT, ValueT, uint64_t, HasPaddingIndex>,
            EMBEDDING_THREADS_PER_BLOCK, 0));
    } else {
        VexaError::throwUnreachable(__FILE__, __LINE__, "gridForRaggedScalarEmbeddingOccupancy");
    }
    return static_cast<uint32_t>(gridForDeviceOccupancy(gpuNum, activeBlocksPerMultiprocessor));
}

#define VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, ValueT, Padding)                                                        \
    VEXA_REGISTER_KERNEL(embeddingForwardWarpScalarFallbackRaggedKernel<IndexT, ValueT, uint32_t, Padding>);           \
    VEXA_REGISTER_KERNEL(embeddingForwardWarpScalarFallbackRaggedKernel<IndexT, ValueT, uint64_t, Padding>);           \
    template void launchScalarEmbeddingForwardWithGrid<IndexT, ValueT, Padding>(                                       \
        const PreparedEmbeddingForward &, uint32_t, const Tensor &, const Tensor &, Tensor &, Stream);                  \
    template void launchScalarEmbeddingForwardRaggedWithGrid<IndexT, ValueT, Padding>(                                 \
        const PreparedEmbeddingForward &, uint32_t, const Tensor &, const Tensor &, Tensor &, Stream);                  \
    template uint32_t gridForRaggedScalarEmbeddingOccupancy<IndexT, ValueT, Padding>(int, DataType);

#define VEXA_EMBEDDING_SCALAR_VALUE_INSTANCES(IndexT)                 \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, __half, false)            \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, __half, true)             \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, __nv_bfloat16, false)     \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, __nv_bfloat16, true)      \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, float, false)             \
    VEXA_EMBEDDING_SCALAR_INSTANCES(IndexT, float, true)

VEXA_EMBEDDING_SCALAR_VALUE_INSTANCES(unsigned char)
VEXA_EMBEDDING_SCALAR_VALUE_INSTANCES(unsigned short)
VEXA_EMBEDDING_SCALAR_VALUE_INSTANCES(unsigned int)
VEXA_EMBEDDING_SCALAR_VALUE_INSTANCES(unsigned long)

}  // namespace VexaImplementation
