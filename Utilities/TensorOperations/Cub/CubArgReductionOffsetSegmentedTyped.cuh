// The offset-segmented arg-reductions of one offsets type; see CubArgReductionOffsetSegmentedTyped.h.
// Rank-1 values use CUB's segmented reduce over clamped segment bounds; higher ranks the vector
// kernels of CubArgReductionOffsetSegmentedKernels.cuh with 32-bit row numbers whenever the rows allow.
#pragma once

#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmentedTyped.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmentedKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionInputTypeDispatch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/device/device_segmented_reduce.cuh>
#include <cuda/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <cuda_runtime_api.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace VexaImplementation::CubReductionInternal {

namespace {

constexpr uint64_t maxBlocks = 65535;

/// Calls `body(functor, initial candidate)` for the operation.
template <typename F>
decltype(auto) dispatchOperation(CubArgReductionOp op, F &&body) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (op == CubArgReductionOp::ArgMin)
        return body(ArgMinimumCandidateFp32{}, ArgReductionCandidateFp32{~0ull, infinity});
    if (op == CubArgReductionOp::ArgMax)
        return body(ArgMaximumCandidateFp32{}, ArgReductionCandidateFp32{~0ull, -infinity});
    throw std::invalid_argument("Unsupported segmented arg-reduction operation.");
}

template <typename T, typename Offset, typename Op>
cudaError_t reduceScalarSegments(void *workspace, size_t &workspaceBytes, const T *input, uint64_t rows, void *output,
                                 DataType outputType, const Offset *offsets, uint64_t numSegments, Op op,
                                 ArgReductionCandidateFp32 init, cudaStream_t stream) {
    const auto inputIterator = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                               OffsetSegmentedArgCandidateInput<T>{input});
    const cuda::tabulate_output_iterator<StoreArgReductionResultRuntime, long> outputIterator(
        StoreArgReductionResultRuntime{nullptr, DataType::FP32, output, outputType}, 0);
    const auto begins = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                        ClampedSegmentBound<Offset>{offsets, rows, false});
    const auto ends = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                      ClampedSegmentBound<Offset>{offsets, rows, true});
    return cub::DeviceSegmentedReduce::Reduce(workspace, workspaceBytes, inputIterator, outputIterator,
                                              static_cast<int64_t>(numSegments), begins, ends, op, init, stream);
}

template <typename T, typename Offset, typename Op>
void launchScalarForTypes(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                          const Tensor &offsets, uint64_t numSegments, Op op, ArgReductionCandidateFp32 init,
                          cudaStream_t stream) {
    size_t bytes = workspaceBytes;
    const T *values = input.getMemPtr<T>();
    void *indices = const_cast<void *>(output.getMemPtr<void>());
    const DataType outputType = output.getDataType();
    VEXA_CHECK_STATUS((reduceScalarSegments<T, Offset, Op>(workspace, bytes, values, input.getDimensions()[0], indices,
                                                           outputType, offsets.getMemPtr<Offset>(), numSegments, op,
                                                           init, stream)));
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

template <typename T, typename Offset, typename Op>
uint64_t queryScalarForTypes(const Tensor &input, const Tensor &output, const Tensor &offsets, uint64_t numSegments,
                             Op op, ArgReductionCandidateFp32 init, cudaStream_t stream) {
    size_t bytes = 0;
    const T *values = input.getMemPtr<T>();
    void *indices = const_cast<void *>(output.getMemPtr<void>());
    const DataType outputType = output.getDataType();
    const uint64_t rows = input.getDimensions().empty() ? 1 : input.getDimensions()[0];
    VEXA_CHECK_STATUS((reduceScalarSegments<T, Offset, Op>(nullptr, bytes, values, rows, indices, outputType,
                                                           offsets.getMemPtr<Offset>(), numSegments, op, init,
                                                           stream)));
    return bytes > 0 ? bytes : 1;
}

template <typename T, typename Offset, typename Op, typename RowIndex, int N>
void launchNarrowVectorForTypes(const Tensor &input, const Tensor &output, const Tensor &offsets, uint64_t numSegments,
                                uint64_t elementsPerValue, Op op, ArgReductionCandidateFp32 initial,
                                cudaStream_t stream) {
    if (numSegments == 0)
        return;
    const uint64_t blocks = numSegments / 8 + (numSegments % 8 != 0 ? 1 : 0);
    const DataType outputType = output.getDataType();
    void *indices = const_cast<void *>(output.getMemPtr<void>());
    vexaLaunch((narrowVectorOffsetSegmentedArgReductionKernel<T, Offset, Op, RowIndex, N>),
               dim3(static_cast<uint32_t>(blocks < maxBlocks ? blocks : maxBlocks)), dim3(256), 0, stream,
               input.getMemPtr<T>(), offsets.getMemPtr<Offset>(), input.getDimensions()[0], indices, outputType,
               numSegments, elementsPerValue, op, initial);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T, typename Offset, typename Op, typename RowIndex>
void launchWideVectorForTypes(const Tensor &input, const Tensor &output, const Tensor &offsets, uint64_t numSegments,
                              uint64_t elementsPerValue, Op op, ArgReductionCandidateFp32 initial,
                              cudaStream_t stream) {
    const uint64_t chunks = (elementsPerValue + 255) / 256;
    if (numSegments != 0 && chunks > std::numeric_limits<uint64_t>::max() / numSegments)
        throw std::invalid_argument("Vector segmented arg-reduction launch work count overflows uint64_t.");
    const uint64_t work = chunks * numSegments;
    if (work == 0)
        return;
    const DataType outputType = output.getDataType();
    void *indices = const_cast<void *>(output.getMemPtr<void>());
    vexaLaunch((vectorOffsetSegmentedArgReductionKernel<T, Offset, Op, RowIndex>),
               dim3(static_cast<uint32_t>(work < maxBlocks ? work : maxBlocks)), dim3(256), 0, stream,
               input.getMemPtr<T>(), offsets.getMemPtr<Offset>(), input.getDimensions()[0], indices, outputType,
               numSegments, elementsPerValue, chunks, op, initial);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T, typename Offset, typename Op, typename RowIndex>
void launchVectorForTypes(const Tensor &input, const Tensor &output, const Tensor &offsets, uint64_t numSegments,
                          uint64_t V, Op op, ArgReductionCandidateFp32 initial, cudaStream_t stream) {
    // 32 / N column lanes: the smallest power of two not below V.
    if (V <= 1)
        launchNarrowVectorForTypes<T, Offset, Op, RowIndex, 32>(input, output, offsets, numSegments, V, op, initial, stream);
    else if (V == 2)
        launchNarrowVectorForTypes<T, Offset, Op, RowIndex, 16>(input, output, offsets, numSegments, V, op, initial, stream);
    else if (V <= 4)
        launchNarrowVectorForTypes<T, Offset, Op, RowIndex, 8>(input, output, offsets, numSegments, V, op, initial, stream);
    else if (V <= 8)
        launchNarrowVectorForTypes<T, Offset, Op, RowIndex, 4>(input, output, offsets, numSegments, V, op, initial, stream);
    else if (V > 16)
        launchWideVectorForTypes<T, Offset, Op, RowIndex>(input, output, offsets, numSegments, V, op, initial, stream);
    else
        launchNarrowVectorForTypes<T, Offset, Op, RowIndex, 2>(input, output, offsets, numSegments, V, op, initial, stream);
}

}  // namespace

template <typename Offset>
uint64_t queryScalarOffsetSegmentedArgReductionBytes(CubArgReductionOp op, const Tensor &values, const Tensor &output,
                                                     const Tensor &offsets, uint64_t numSegments,
                                                     const Stream &stream) {
    return dispatchReductionInputDType(values.getDataType(), [&](auto inputTag) {
        using T = typename decltype(inputTag)::type;
        return dispatchOperation(op, [&](auto functor, ArgReductionCandidateFp32 init) {
            return queryScalarForTypes<T, Offset>(values, output, offsets, numSegments, functor, init,
                                                  stream.getStream());
        });
    });
}

template <typename Offset>
void launchOffsetSegmentedArgReductionOfOffsets(CubArgReductionOp op, void *workspace, uint64_t workspaceBytes,
                                                const Tensor &values, const Tensor &output, const Tensor &offsets,
                                                uint64_t numSegments, uint64_t V, const Stream &stream) {
    dispatchReductionInputDType(values.getDataType(), [&](auto inputTag) {
        using T = typename decltype(inputTag)::type;
        dispatchOperation(op, [&](auto functor, ArgReductionCandidateFp32 init) {
            const std::vector<uint64_t> dimensions = values.getDimensions();
            if (dimensions.empty())
                throw std::invalid_argument("Offset-segmented arg-reduction values need at least one dimension.");
            if (dimensions.size() == 1)
                return launchScalarForTypes<T, Offset>(workspace, workspaceBytes, values, output, offsets,
                                                       numSegments, functor, init, stream.getStream());
            const cudaStream_t raw = stream.getStream();
            if (dimensions[0] > 0xFFFFFFFFull)
                launchVectorForTypes<T, Offset, decltype(functor), unsigned long>(values, output, offsets,
                                                                                  numSegments, V, functor, init, raw);
            else
                launchVectorForTypes<T, Offset, decltype(functor), unsigned int>(values, output, offsets,
                                                                                 numSegments, V, functor, init, raw);
        });
    });
}

// Instantiates both entry points for one offsets type.
#define VEXA_INSTANTIATE_OFFSET_SEGMENTED_ARG_REDUCTION(Result, Function, Parameters) template Result Function Parameters;

}  // namespace VexaImplementation::CubReductionInternal
