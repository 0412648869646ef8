// Kernels and launchers of the offset-segmented vector paths, included only by the files that
// instantiate them (one per input type).
//
// Narrow values (up to 16 components): one warp per segment, cut into groups of Width lanes, one
// group per component; lanes stride over the segment's rows and the group folds its partials by a
// shuffle-down tree. Wide values: one thread per (segment, component), walking every row of the
// segment in order. Both fold in a fixed order, so results repeat bit for bit.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionStore.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

/// The kernels' specialisation: 0 sums (and means), 1 minima, 2 maxima.
enum class VectorSegmentedReductionFamily : int { Sum = 0, Minimum = 1, Maximum = 2 };

namespace OffsetSegmentedDetail {

inline constexpr unsigned int kThreadsPerBlock = 256;
inline constexpr unsigned int kSegmentsPerNarrowBlock = kThreadsPerBlock / 32;

template <VectorSegmentedReductionFamily Family>
__device__ __forceinline__ float familyIdentity() {
    if constexpr (Family == VectorSegmentedReductionFamily::Sum)
        return 0.0f;
    else if constexpr (Family == VectorSegmentedReductionFamily::Minimum)
        return __int_as_float(0x7f800000);
    else
        return __int_as_float(static_cast<int>(0xff800000u));
}

/// The running value keeps the first NaN it meets; otherwise a NaN operand replaces it.
template <VectorSegmentedReductionFamily Family>
__device__ __forceinline__ float familyCombine(float acc, float x) {
    if constexpr (Family == VectorSegmentedReductionFamily::Sum) {
        return acc + x;
    } else {
        if (acc != acc) return acc;
        if (x != x) return x;
        if constexpr (Family == VectorSegmentedReductionFamily::Minimum)
            return x < acc ? x : acc;
        else
            return x > acc ? x : acc;
    }
}

/// Segment s's rows, clamped to the input so that bad offsets never read outside it.
template <typename Offset>
__device__ __forceinline__ void segmentRows(const Offset *offsets, uint64_t s, uint64_t rowCount, uint64_t &begin,
                                            uint64_t &end) {
    begin = static_cast<uint64_t>(offsets[s]);
    end = static_cast<uint64_t>(offsets[s + 1]);
    if (begin > rowCount) begin = rowCount;
    if (end > rowCount) end = rowCount;
    if (end < begin) end = begin;
}

template <VectorSegmentedReductionFamily Family>
__device__ __forceinline__ float finalizeSegment(float acc, bool computeMean, uint64_t rows) {
    if constexpr (Family == VectorSegmentedReductionFamily::Sum) {
        if (computeMean) return rows == 0 ? 0.0f : __fdiv_rn(acc, static_cast<float>(rows));
    }
    return acc;
}

template <typename T, typename Offset, VectorSegmentedReductionFamily Family, unsigned int Width>
__global__ void __launch_bounds__(kThreadsPerBlock)
    narrowVectorOffsetSegmentedReductionKernel(const T *input, const Offset *offsets, void *output,
                                               DataType outputDataType, uint64_t numSegments,
                                               uint64_t elementsPerValue, bool computeMean, uint64_t rowCount) {
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int group = lane / Width, place = lane % Width;
    const bool active = group < elementsPerValue;
    const unsigned int groupMask =
        Width == 32 ? 0xffffffffu : (((1u << Width) - 1u) << (group * Width));
    for (uint64_t s = static_cast<uint64_t>(blockIdx.x) * kSegmentsPerNarrowBlock + threadIdx.x / 32; s < numSegments;
         s += static_cast<uint64_t>(gridDim.x) * kSegmentsPerNarrowBlock) {
        uint64_t begin, end;
        segmentRows(offsets, s, rowCount, begin, end);
        float acc = familyIdentity<Family>();
        if (active)
            for (uint64_t r = begin + place; r < end; r += Width)
                acc = familyCombine<Family>(acc, ArithmeticConversions::toFloat(input[r * elementsPerValue + group]));
        for (unsigned int delta = 1; delta < Width; delta *= 2) {
            const float received = __shfl_down_sync(groupMask, acc, delta, Width);
            if (place + delta <= Width - 1) acc = familyCombine<Family>(acc, received);
        }
        if (active && place == 0)
            CubReductionKernels::storeFloatAs(output, static_cast<int32_t>(outputDataType),
                                              s * elementsPerValue + group,
                                              finalizeSegment<Family>(acc, computeMean, end - begin));
        __syncwarp();
    }
}

template <typename T, typename Offset, VectorSegmentedReductionFamily Family>
__global__ void __launch_bounds__(kThreadsPerBlock)
    vectorOffsetSegmentedReductionKernel(const T *input, const Offset *offsets, void *output, DataType outputDataType,
                                         uint64_t numSegments, uint64_t elementsPerValue, uint64_t tilesPerValue,
                                         bool computeMean, uint64_t rowCount) {
    const uint64_t total = numSegments * tilesPerValue;
    for (uint64_t w = blockIdx.x; w < total; w += gridDim.x) {
        const uint64_t s = w / tilesPerValue, tile = w - s * tilesPerValue;
        const uint64_t c = tile * kThreadsPerBlock + threadIdx.x;
        if (c >= elementsPerValue) continue;
        uint64_t begin, end;
        segmentRows(offsets, s, rowCount, begin, end);
        float acc = familyIdentity<Family>();
        for (uint64_t r = begin; r < end; ++r)
            acc = familyCombine<Family>(acc, ArithmeticConversions::toFloat(input[r * elementsPerValue + c]));
        CubReductionKernels::storeFloatAs(output, static_cast<int32_t>(outputDataType), s * elementsPerValue + c,
                                          finalizeSegment<Family>(acc, computeMean, end - begin));
    }
}

template <typename T, typename Offset, VectorSegmentedReductionFamily Family, unsigned int Width>
void launchNarrowVectorForTypes(const Tensor &input, Tensor &output, const Tensor &offsets, uint64_t numSegments,
                                uint64_t elementsPerValue, bool computeMean, uint64_t rowCount, cudaStream_t stream) {
    const unsigned int blocks =
        numSegments + 7 < 0x80000 ? static_cast<unsigned int>((numSegments + 7) / kSegmentsPerNarrowBlock) : 65535u;
    const DataType outputDataType = output.getDataType();
    void *outputPointer = output.getMemPtr<void>();
    const Offset *offsetsPointer = offsets.getMemPtr<Offset>();
    const T *inputPointer = input.getMemPtr<T>();
    vexaLaunch((narrowVectorOffsetSegmentedReductionKernel<T, Offset, Family, Width>), dim3(blocks),
               dim3(kThreadsPerBlock), 0, stream, inputPointer, offsetsPointer, outputPointer, outputDataType,
               numSegments, elementsPerValue, computeMean, rowCount);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T, typename Offset, VectorSegmentedReductionFamily Family>
void launchWideVectorForTypes(const Tensor &input, Tensor &output, const Tensor &offsets, uint64_t numSegments,
                              uint64_t elementsPerValue, bool computeMean, uint64_t rowCount, cudaStream_t stream) {
    const uint64_t tilesPerValue = (elementsPerValue + kThreadsPerBlock - 1) / kThreadsPerBlock;
    if (numSegments != 0 && tilesPerValue > ~0ull / numSegments)
        throw std::invalid_argument("Vector segmented-reduction launch work count overflows uint64_t.");
    const uint64_t work = numSegments * tilesPerValue;
    const unsigned int blocks = static_cast<unsigned int>(work < 65535 ? work : 65535);
    const DataType outputDataType = output.getDataType();
    void *outputPointer = output.getMemPtr<void>();
    const Offset *offsetsPointer = offsets.getMemPtr<Offset>();
    const T *inputPointer = input.getMemPtr<T>();
    vexaLaunch((vectorOffsetSegmentedReductionKernel<T, Offset, Family>), dim3(blocks), dim3(kThreadsPerBlock), 0,
               stream, inputPointer, offsetsPointer, outputPointer, outputDataType, numSegments, elementsPerValue,
               tilesPerValue, computeMean, rowCount);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

/// Lanes per component: the narrowest group whose warp holds every component; wide values take the
/// one-thread-per-component kernel.
template <typename T, typename Offset, VectorSegmentedReductionFamily Family>
void launchVectorForOperationSpecialized(const Tensor &input, Tensor &output, const Tensor &offsets,
                                         uint64_t numSegments, uint64_t elementsPerValue, bool computeMean,
                                         uint64_t rowCount, cudaStream_t stream) {
    if (elementsPerValue <= 1)
        launchNarrowVectorForTypes<T, Offset, Family, 32>(input, output, offsets, numSegments, elementsPerValue,
                                                          computeMean, rowCount, stream);
    else if (elementsPerValue == 2)
        launchNarrowVectorForTypes<T, Offset, Family, 16>(input, output, offsets, numSegments, elementsPerValue,
                                                          computeMean, rowCount, stream);
    else if (elementsPerValue <= 4)
        launchNarrowVectorForTypes<T, Offset, Family, 8>(input, output, offsets, numSegments, elementsPerValue,
                                                         computeMean, rowCount, stream);
    else if (elementsPerValue <= 8)
        launchNarrowVectorForTypes<T, Offset, Family, 4>(input, output, offsets, numSegments, elementsPerValue,
                                                         computeMean, rowCount, stream);
    else if (elementsPerValue <= 16)
        launchNarrowVectorForTypes<T, Offset, Family, 2>(input, output, offsets, numSegments, elementsPerValue,
                                                         computeMean, rowCount, stream);
    else
        launchWideVectorForTypes<T, Offset, Family>(input, output, offsets, numSegments, elementsPerValue,
                                                    computeMean, rowCount, stream);
}

}  // namespace OffsetSegmentedDetail

template <typename T, typename Offset>
void launchVectorForOperation(CubReductionOp op, const Tensor &input, Tensor &output, const Tensor &offsets,
                              uint64_t numSegments, uint64_t elementsPerValue, uint64_t rowCount, cudaStream_t stream) {
    using namespace OffsetSegmentedDetail;
    using Family = VectorSegmentedReductionFamily;
    switch (op) {
        case CubReductionOp::Sum:
        case CubReductionOp::Mean:
            return launchVectorForOperationSpecialized<T, Offset, Family::Sum>(
                input, output, offsets, numSegments, elementsPerValue, op == CubReductionOp::Mean, rowCount, stream);
        case CubReductionOp::Min:
            return launchVectorForOperationSpecialized<T, Offset, Family::Minimum>(
                input, output, offsets, numSegments, elementsPerValue, false, rowCount, stream);
        case CubReductionOp::Max:
            return launchVectorForOperationSpecialized<T, Offset, Family::Maximum>(
                input, output, offsets, numSegments, elementsPerValue, false, rowCount, stream);
        default:
            throw std::invalid_argument("Vector offset-segmented reduction supports sum, mean, min, and max.");
    }
}

}  // namespace VexaImplementation::CubReductionInternal

/// Instantiates the vector paths for input type T with both offset types.
#define VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(T)                                                               \
    template void VexaImplementation::CubReductionInternal::launchVectorForOperation<T, unsigned int>(            \
        VexaImplementation::CubReductionOp, const VexaImplementation::Tensor &, VexaImplementation::Tensor &,     \
        const VexaImplementation::Tensor &, uint64_t, uint64_t, uint64_t, cudaStream_t);                          \
    template void VexaImplementation::CubReductionInternal::launchVectorForOperation<T, unsigned long>(           \
        VexaImplementation::CubReductionOp, const VexaImplementation::Tensor &, VexaImplementation::Tensor &,     \
        const VexaImplementation::Tensor &, uint64_t, uint64_t, uint64_t, cudaStream_t);
