// The wide-component shared-transpose reduction of a dense [outer, reduction, inner] walk with an
// [inner][outer] output and rows of 513 components or more. The work is cut into tiles of 8 outer
// indices by 32 x N components: warp w of a block takes the tile's outer index w, lane l an item of
// N consecutive components with one fp32 accumulator each, read with aligned vector loads whatever
// the input's alignment (CubReductionAlignedLoads.cuh). The finished tile goes through a padded
// shared tile so that eight consecutive threads store eight consecutive outer indices of one
// component, which are adjacent in the output. Consecutive tile numbers walk down the outer axis
// within one band of components.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionAlignedLoads.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedRows.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>

namespace VexaImplementation::CubReductionKernels {

/// Launched with 256 threads and PermutedTilePitch<N>::bytes of dynamic shared memory; writes
/// output (o, i) at i x outer + o.
template <typename T, typename Op, typename Pre, typename Post, int N>
__global__ void __launch_bounds__(256) wideComponentTiledSharedTransposeReductionKernel(
    const T *input, void *output, int32_t outputType, uint64_t outer, uint64_t reduction, uint64_t inner,
    uint64_t innerTiles, uint64_t outerTiles, Op op, float initial, Pre pre, Post post, float runtimeOutputScale) {
    static_assert(N == 1 || N == 2 || N == 4 || N == 8 || N == 16, "item width");
    using Pitch = PermutedTilePitch<N>;
    constexpr uint64_t tileWidth = 32u * N;
    VEXA_DYNAMIC_SHARED_MEMORY(float, retainedTile);
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t tiles = innerTiles * outerTiles;
    const uintptr_t inputEnd = reinterpret_cast<uintptr_t>(input + outer * reduction * inner);
    // The loop test depends on the block only, so every thread reaches both barriers.
    for (uint64_t t = blockIdx.x; t < tiles; t += gridDim.x) {
        const uint64_t band = t / outerTiles, group = t % outerTiles;
        const uint64_t o = 8 * group + warp, i0 = tileWidth * band + static_cast<uint64_t>(N) * lane;
        if (o < outer && i0 < inner) {
            const int present = inner - i0 < static_cast<uint64_t>(N) ? static_cast<int>(inner - i0) : N;
            float a[N];
#pragma unroll
            for (int c = 0; c < N; ++c)
                a[c] = initial;
            for (uint64_t r = 0; r < reduction; ++r) {
                const T *item = input + (o * reduction + r) * inner + i0;
                if (present == N && alignedLinesStayInside<T, N>(item, inputEnd)) {
                    T elements[N];
                    loadItemAligned<T, N>(item, elements);
#pragma unroll
                    for (int c = 0; c < N; ++c)
                        a[c] = foldElementFp32(op, pre, a[c], loadInputAsFp32(elements[c]));
                } else {
#pragma unroll
                    for (int c = 0; c < N; ++c)
                        if (c < present)
                            a[c] = foldElementFp32(op, pre, a[c], loadInputAsFp32(item[c]));
                }
            }
#pragma unroll
            for (int c = 0; c < N; ++c)
                if (c < present)
                    retainedTile[warp * Pitch::row + c * Pitch::component + lane] =
                        __fmul_rn(post(a[c]), runtimeOutputScale);
        }
        __syncthreads();
        const uint64_t components = inner - tileWidth * band < tileWidth ? inner - tileWidth * band : tileWidth;
        for (uint64_t k = threadIdx.x; k < 8 * components; k += blockDim.x) {
            const uint64_t row = k % 8, j = k / 8;
            if (8 * group + row < outer)
                storeFp32AsOutputType(output, outputType, (tileWidth * band + j) * outer + 8 * group + row,
                                      retainedTile[row * Pitch::row + (j % N) * Pitch::component + j / N]);
        }
        __syncthreads();
    }
}

/// Enqueues one kernel. std::invalid_argument when the tile count overflows (nothing enqueued),
/// std::runtime_error for a failed launch (an empty geometry among them).
template <typename T, typename Op, typename Pre, typename Post, int N>
void launchWideComponentTiledSharedTransposeReductionForItems(const T *input, void *output, int32_t outputType,
                                                              const RowLaneGeometry &g, Op op, float initial, Pre pre,
                                                              Post post, float runtimeOutputScale,
                                                              cudaStream_t stream) {
    const uint64_t innerTiles = g.inner / (32u * N) + (g.inner % (32u * N) != 0 ? 1 : 0);
    const uint64_t outerTiles = g.outer / 8 + (g.outer % 8 != 0 ? 1 : 0);
    uint64_t tiles = 0;
    if (__builtin_mul_overflow(innerTiles, outerTiles, &tiles))
        throw std::invalid_argument("Shared-transpose tiled reduction work geometry overflows uint64_t.");
    vexaLaunch((wideComponentTiledSharedTransposeReductionKernel<T, Op, Pre, Post, N>),
               dim3(static_cast<uint32_t>(tiles < 65535 ? tiles : 65535)), dim3(256), PermutedTilePitch<N>::bytes,
               stream, input, output, outputType, g.outer, g.reduction, g.inner, innerTiles, outerTiles, op, initial,
               pre, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::wideComponentTranspose);
}

}  // namespace VexaImplementation::CubReductionKernels
