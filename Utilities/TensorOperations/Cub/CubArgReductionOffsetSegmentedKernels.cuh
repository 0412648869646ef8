// Device code of the offset-segmented arg-reductions of values [rows, V], written once over the
// combining functor: the narrow-vector kernel (one warp per segment, N row slots of 32 / N column
// lanes, combined by warp shuffles) and the wide-vector kernel (one thread per segment column), plus
// the clamped segment bounds that the CUB route reads. Both kernels clamp each segment to the rows
// on the device, so offsets past the rows or decreasing offsets read nothing outside the values.
#pragma once

#include "Utilities/TensorOperations/Cub/CubArgReductionCandidates.cuh"

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

/// Segment s as [begin, end) within [0, rows]: both bounds clamped to the rows, end at least begin.
template <typename Offset>
struct ClampedSegmentBound {
    const Offset *offsets;
    uint64_t rows;
    bool end;
    __host__ __device__ __forceinline__ long operator()(long segment) const {
        const uint64_t first = static_cast<uint64_t>(offsets[segment]);
        const uint64_t begin = first < rows ? first : rows;
        if (!end)
            return static_cast<long>(begin);
        const uint64_t last = static_cast<uint64_t>(offsets[segment + 1]);
        const uint64_t clamped = last < rows ? last : rows;
        return static_cast<long>(clamped > begin ? clamped : begin);
    }
};

/// Candidates of the CUB route: position p is index p.
template <typename T>
struct OffsetSegmentedArgCandidateInput {
    const T *input;
    __host__ __device__ __forceinline__ ArgReductionCandidateFp32 operator()(long position) const {
        return {static_cast<uint64_t>(position), argCandidateValue(input[position])};
    }
};

/// The packed index of a winning row, or all ones when no row was read.
template <typename RowIndex>
__device__ __forceinline__ void storeSegmentWinner(void *output, DataType outputType, uint64_t position,
                                                   RowIndex row, uint64_t valueSize, uint64_t component) {
    const uint64_t packed =
        row == invalidArgIndex<RowIndex>() ? ~0ull : static_cast<uint64_t>(row) * valueSize + component;
    storeArgIndex(output, outputType, position, packed);
}

template <typename T, typename Offset, typename Op, typename RowIndex, int N>
__global__ void narrowVectorOffsetSegmentedArgReductionKernel(const T *input, const Offset *offsets, uint64_t rows,
                                                              void *output, DataType output_dtype,
                                                              uint64_t num_segments, uint64_t elements_per_value,
                                                              Op op, ArgReductionCandidateFp32 initial) {
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t slot = lane % N;
    const uint64_t component = lane / N;
    const uint64_t V = elements_per_value;
    const ClampedSegmentBound<Offset> begins{offsets, rows, false}, ends{offsets, rows, true};
    for (uint64_t s = static_cast<uint64_t>(blockIdx.x) * 8 + warp; s < num_segments;
         s += static_cast<uint64_t>(gridDim.x) * 8) {
        const uint64_t start = static_cast<uint64_t>(begins(static_cast<long>(s)));
        const uint64_t end = static_cast<uint64_t>(ends(static_cast<long>(s)));
        DenseArgReductionCandidateFp32<RowIndex> best{invalidArgIndex<RowIndex>(), initial.value};
        if (component < V)
            for (uint64_t r = start + slot; r < end; r += N)
                best = op(best, DenseArgReductionCandidateFp32<RowIndex>{static_cast<RowIndex>(r),
                                                                         argCandidateValue(input[r * V + component])});
        for (uint32_t distance = 1; distance < N; distance *= 2) {
            const float value = __shfl_down_sync(0xffffffffu, best.value, distance, N);
            const RowIndex row = __shfl_down_sync(0xffffffffu, best.index, distance, N);
            if (slot + distance < N)
                best = op(best, DenseArgReductionCandidateFp32<RowIndex>{row, value});
        }
        if (slot == 0 && component < V)
            storeSegmentWinner(output, output_dtype, s * V + component, best.index, V, component);
        __syncwarp();
    }
}

template <typename T, typename Offset, typename Op, typename RowIndex>
__global__ void vectorOffsetSegmentedArgReductionKernel(const T *input, const Offset *offsets, uint64_t rows,
                                                        void *output, DataType output_dtype, uint64_t num_segments,
                                                        uint64_t elements_per_value, uint64_t chunks_per_segment,
                                                        Op op, ArgReductionCandidateFp32 initial) {
    const uint64_t V = elements_per_value;
    const uint64_t total = chunks_per_segment * num_segments;
    const ClampedSegmentBound<Offset> begins{offsets, rows, false}, ends{offsets, rows, true};
    for (uint64_t w = blockIdx.x; w < total; w += gridDim.x) {
        const uint64_t s = w / chunks_per_segment;
        const uint64_t component = (w - s * chunks_per_segment) * 256 + threadIdx.x;
        if (component >= V)
            continue;
        const uint64_t start = static_cast<uint64_t>(begins(static_cast<long>(s)));
        const uint64_t end = static_cast<uint64_t>(ends(static_cast<long>(s)));
        DenseArgReductionCandidateFp32<RowIndex> best{invalidArgIndex<RowIndex>(), initial.value};
        for (uint64_t r = start; r < end; ++r)
            best = op(best, DenseArgReductionCandidateFp32<RowIndex>{static_cast<RowIndex>(r),
                                                                     argCandidateValue(input[r * V + component])});
        storeSegmentWinner(output, output_dtype, s * V + component, best.index, V, component);
    }
}

}  // namespace VexaImplementation::CubReductionInternal
