// Definitions of the typed ragged gather launchers, included only by the files that instantiate them.
#pragma once

#include <type_traits>

#include "Utilities/TensorOperations/Ragged/RaggedGatherLaunchers.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedGatherChecks.h"
#include "Utilities/TensorOperations/Ragged/RaggedGatherKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

namespace VexaImplementation::RaggedGatherDetail {

template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename VectorT, typename PositionT,
          typename WidthT>
void launchGatherCopyIndexTyped(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                                const Tensor &indicesOffsets, Tensor &outputValues, unsigned long itemsPerToken,
                                unsigned int forcedLanesPerToken, unsigned long batchSize, Stream &stream) {
    const unsigned int laneShift = laneShiftForSelection(itemsPerToken, forcedLanesPerToken);
    const dim3 grid(blocksForRows(batchSize)), block(kRaggedGatherBlockThreads);
    const cudaStream_t cudaStream = stream.getStream();
    const auto *source = static_cast<const VectorT *>(sourceValues.getMemPtr<void>());
    auto *output = static_cast<VectorT *>(outputValues.getMemPtr<void>());
    const auto *sourceOffsetsPtr = sourceOffsets.getMemPtr<SourceOffsetT>();
    const auto *indicesPtr = indicesValues.getMemPtr<IndexValueT>();
    const auto *indicesOffsetsPtr = indicesOffsets.getMemPtr<IndexOffsetT>();
    const unsigned long sourceCapacity = tokenCapacity(sourceValues), outputCapacity = tokenCapacity(outputValues);
    if (batchSize > 0xFFFFFFFFul) {
        vexaLaunch((gatherKernel<SourceOffsetT, IndexOffsetT, IndexValueT, VectorT, PositionT, WidthT, unsigned long>),
                   grid, block, 0, cudaStream, source, sourceOffsetsPtr, indicesPtr, indicesOffsetsPtr, output,
                   static_cast<WidthT>(itemsPerToken), laneShift, batchSize, sourceCapacity, outputCapacity);
    } else {
        vexaLaunch((gatherKernel<SourceOffsetT, IndexOffsetT, IndexValueT, VectorT, PositionT, WidthT, unsigned int>),
                   grid, block, 0, cudaStream, source, sourceOffsetsPtr, indicesPtr, indicesOffsetsPtr, output,
                   static_cast<WidthT>(itemsPerToken), laneShift, static_cast<unsigned int>(batchSize),
                   sourceCapacity, outputCapacity);
    }
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename Elem, typename PositionT,
          typename WidthT>
void launchBackwardPackedTyped(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                               const Tensor &outputGradient, Tensor &sourceGradient, unsigned long elementsPerToken,
                               unsigned int forcedLanesPerToken, unsigned long batchSize, Stream &stream) {
    const unsigned int laneShift = laneShiftForSelection(elementsPerToken, forcedLanesPerToken);
    const dim3 grid(blocksForRows(batchSize)), block(kRaggedGatherBlockThreads);
    const cudaStream_t cudaStream = stream.getStream();
    Elem *sourceGradientPtr = sourceGradient.getMemPtr<Elem>();
    const Elem *outputGradientPtr = outputGradient.getMemPtr<Elem>();
    const auto *indicesOffsetsPtr = indicesOffsets.getMemPtr<IndexOffsetT>();
    const auto *indicesPtr = indicesValues.getMemPtr<IndexValueT>();
    const auto *sourceOffsetsPtr = sourceOffsets.getMemPtr<SourceOffsetT>();
    const unsigned long sourceCapacity = tokenCapacity(sourceGradient), outputCapacity = tokenCapacity(outputGradient);
    // 16-bit gradients accumulate in an fp32 tile of shared memory; fp32 ones add in place.
    const size_t tileBytes = std::is_same_v<Elem, float> ? 0 : kBackwardTileElements * sizeof(float);
    if (batchSize > 0xFFFFFFFFul) {
        vexaLaunch((gatherBackwardKernel<SourceOffsetT, IndexOffsetT, IndexValueT, Elem, PositionT, WidthT, unsigned long>),
                   grid, block, tileBytes, cudaStream, sourceOffsetsPtr, indicesPtr, indicesOffsetsPtr, outputGradientPtr,
                   sourceGradientPtr, static_cast<WidthT>(elementsPerToken), laneShift, batchSize, sourceCapacity,
                   outputCapacity);
    } else {
        vexaLaunch((gatherBackwardKernel<SourceOffsetT, IndexOffsetT, IndexValueT, Elem, PositionT, WidthT, unsigned int>),
                   grid, block, tileBytes, cudaStream, sourceOffsetsPtr, indicesPtr, indicesOffsetsPtr, outputGradientPtr,
                   sourceGradientPtr, static_cast<WidthT>(elementsPerToken), laneShift,
                   static_cast<unsigned int>(batchSize), sourceCapacity, outputCapacity);
    }
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation::RaggedGatherDetail
