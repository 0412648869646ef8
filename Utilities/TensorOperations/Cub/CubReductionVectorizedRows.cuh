// The vectorised direct full-row reduction of a dense [outer, reduction, inner] walk whose inner
// width is exactly one warp of vectors, W = 32 x N (32, 64, 128, 256 or 512 components). A warp owns
// one outer index; at every run each lane reads its N consecutive components with naturally aligned
// loads of at most 16 bytes and keeps one accumulator per component, so no lane ever combines
// another lane's values. A block of 8 warps covers 8 consecutive outer indices. In the permuted mode
// the block gathers its 8 x W results in a padded shared tile and writes the [inner][outer] output
// along its contiguous outer axis.
//
// The input base must be a multiple of vectorRowAlignment<T, N>() bytes; callers route other views
// to the row-lane kernel.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionAlignedLoads.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>

namespace VexaImplementation::CubReductionKernels {

template <typename T, int N>
constexpr uint64_t vectorRowAlignment() {
    return N * sizeof(T) < 16 ? N * sizeof(T) : 16;
}

/// Shared-tile pitches of the permuted mode, in floats: the N component groups of a row lie CS
/// apart, rows RS apart; RS is 4 more than a multiple of 32 so the store walk's reads of 8 rows x 4
/// components hit 32 different banks.
template <int N>
struct PermutedTilePitch {
    static constexpr uint32_t component = N == 1 ? 32 : N == 2 ? 34 : 33;
    static constexpr uint32_t row = N == 1 ? 36 : N == 2 ? 68 : N == 4 ? 132 : N == 8 ? 292 : 548;
    static constexpr uint32_t bytes = 8 * row * 4;
};

namespace VectorizedRowDetail {

/// Reads the N elements at `source` (aligned to vectorRowAlignment) with loads of at most 16 bytes.
template <typename T, int N>
__device__ __forceinline__ void loadVector(const T *source, T (&elements)[N]) {
    constexpr int bytes = N * static_cast<int>(sizeof(T));
    constexpr int word = bytes < 16 ? bytes : 16;
    using Word = typename AlignedLoadWord<word>::type;
    const Word *words = reinterpret_cast<const Word *>(source);
    Word loaded[bytes / word];
#pragma unroll
    for (int i = 0; i < bytes / word; ++i)
        loaded[i] = words[i];
    // Taken apart in address order; memcpy keeps the reinterpretation well defined.
    memcpy(elements, loaded, bytes);
}

}  // namespace VectorizedRowDetail

/// Launched with exactly 256 threads; in the permuted mode with PermutedTilePitch<N>::bytes of
/// dynamic shared memory.
template <typename T, typename Op, typename Pre, typename Post, int N, bool Permuted>
__global__ void __launch_bounds__(256)
    vectorizedDirectFullRowReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                           uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                           uint64_t outputInnerStride, Op op, float initial, Pre pre, Post post,
                                           float runtimeOutputScale) {
    static_assert(N == 1 || N == 2 || N == 4 || N == 8 || N == 16, "vector width");
    using Pitch = PermutedTilePitch<N>;
    VEXA_DYNAMIC_SHARED_MEMORY(float, retainedTile);
    if (inner != 32u * N || static_cast<uint64_t>(blockIdx.x) * 8 >= outer)
        return;
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    for (uint64_t group = static_cast<uint64_t>(blockIdx.x) * 8; group < outer;
         group += static_cast<uint64_t>(gridDim.x) * 8) {
        const uint64_t o = group + warp;
        float v[N];
        if (o < outer) {
            float accumulators[N];
#pragma unroll
            for (int c = 0; c < N; ++c)
                accumulators[c] = initial;
            const T *run = input + o * reduction * inner + static_cast<uint64_t>(lane) * N;
            for (uint64_t j = 0; j < reduction; ++j, run += inner) {
                T elements[N];
                VectorizedRowDetail::loadVector<T, N>(run, elements);
#pragma unroll
                for (int c = 0; c < N; ++c)
                    accumulators[c] = foldElementFp32(op, pre, accumulators[c], loadInputAsFp32(elements[c]));
            }
#pragma unroll
            for (int c = 0; c < N; ++c)
                v[c] = __fmul_rn(post(accumulators[c]), runtimeOutputScale);
        } else {
#pragma unroll
            for (int c = 0; c < N; ++c)
                v[c] = 0.0f;
        }
        if constexpr (!Permuted) {
            if (o < outer) {
#pragma unroll
                for (int c = 0; c < N; ++c)
                    storeFp32AsOutputType(output, outputType,
                                          o * outputOuterStride + (static_cast<uint64_t>(lane) * N + c) * outputInnerStride,
                                          v[c]);
            }
        } else {
#pragma unroll
            for (int c = 0; c < N; ++c)
                retainedTile[warp * Pitch::row + lane + c * Pitch::component] = v[c];
            __syncthreads();
            for (uint32_t e = threadIdx.x; e < 256u * N; e += blockDim.x) {
                const uint32_t r = e % 8, q = e / 8;
                if (group + r < outer)
                    storeFp32AsOutputType(output, outputType, static_cast<uint64_t>(q) * outer + group + r,
                                          retainedTile[r * Pitch::row + q / N + (q % N) * Pitch::component]);
            }
            __syncthreads();
        }
    }
}

/// Enqueues one kernel; `permuted` writes the [inner][outer] output (the geometry's output strides
/// are then 1 and outer). A failed launch (an empty geometry among them) throws std::runtime_error.
template <typename T, typename Op, typename Pre, typename Post, int N>
void launchVectorizedDirectFullRowReduction(const T *input, void *output, int32_t outputType, const RowLaneGeometry &g,
                                            bool permuted, Op op, float initial, Pre pre, Post post,
                                            float runtimeOutputScale, cudaStream_t stream) {
    const uint64_t blocks = g.outer / 8 + (g.outer % 8 != 0 ? 1 : 0);
    const dim3 grid(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535));
    if (permuted)
        vexaLaunch((vectorizedDirectFullRowReductionKernel<T, Op, Pre, Post, N, true>), grid, dim3(256),
                   PermutedTilePitch<N>::bytes, stream, input, output, outputType, g.outer, g.reduction, g.inner,
                   g.outputOuterStride, g.outputInnerStride, op, initial, pre, post, runtimeOutputScale);
    else
        vexaLaunch((vectorizedDirectFullRowReductionKernel<T, Op, Pre, Post, N, false>), grid, dim3(256), 0, stream,
                   input, output, outputType, g.outer, g.reduction, g.inner, g.outputOuterStride,
                   g.outputInnerStride, op, initial, pre, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::vectorizedDirectRows);
}

}  // namespace VexaImplementation::CubReductionKernels
