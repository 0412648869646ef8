// The two tiled reductions whose input is not one dense [outer, reduction, inner] block:
//
//  - pitched: [outer][reduction][inner] with contiguous components but arbitrary outer and
//    reduction pitches (a strided view), natural dense [outer][inner] output. One warp serves one
//    row lane (an outer index and 32 / g consecutive components), g lanes per component, chosen
//    from the width and the reduction count so narrow rows still keep 32 lanes busy; the g lanes
//    meet by shuffles.
//  - payload transpose: a dense [a][reduction][b][payload] input reduced into a [b][a][payload]
//    output. A block computes 32 a-positions x 32 payload positions of one b-position into a
//    32 x 33 shared tile and writes it back flattened, so narrow payloads are still written in
//    long contiguous runs.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>

namespace VexaImplementation::CubReductionKernels {

/// Tag of the payload transpose's tile, shared by all its instantiations (Note [Shared arrays keyed by
/// use]).
struct RetainedTileTag;

/// Launched with 256 threads; `g` is 1, 2, 4, 8, 16 or 32.
template <typename T, typename Op, typename Pre, typename Post>
__global__ void __launch_bounds__(256) pitchedTiledFixedSegmentReductionKernel(
    const T *input, void *output, int32_t outputType, uint64_t outer, uint64_t reduction, uint64_t inner,
    uint64_t outerPitch, uint64_t reductionPitch, uint64_t outputOuterStride, uint64_t outputInnerStride, int32_t g,
    Op op, float initial, Pre pre, Post post, float runtimeOutputScale) {
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t lanesPerComponent = static_cast<uint32_t>(g), span = 32 / lanesPerComponent;
    const uint32_t q = lane / lanesPerComponent, t = lane % lanesPerComponent;
    const uint64_t rowLanesPerOuter = (inner + span - 1) / span, rowLanes = rowLanesPerOuter * outer;
    // The loop test depends on the warp only, so all 32 lanes take part in every shuffle.
    for (uint64_t lambda = static_cast<uint64_t>(blockIdx.x) * 8 + warp; lambda < rowLanes;
         lambda += 8ull * gridDim.x) {
        const uint64_t o = lambda / rowLanesPerOuter;
        const uint64_t c = (lambda - o * rowLanesPerOuter) * span + q;
        const bool valid = c < inner;
        float a = initial;
        if (valid)
            for (uint64_t k = t; k < reduction; k += lanesPerComponent)
                a = foldElementFp32(op, pre, a, loadInputAsFp32(input[o * outerPitch + k * reductionPitch + c]));
        for (uint32_t offset = lanesPerComponent / 2; offset >= 1; offset /= 2) {
            const float b = __shfl_down_sync(0xffffffffu, a, offset, lanesPerComponent);
            if (t < offset)
                a = op(a, b);
        }
        if (valid && t == 0)
            finalizeAndStore(output, outputType, o * outputOuterStride + c * outputInnerStride, a, post,
                             runtimeOutputScale);
    }
}

/// Launched with 256 threads; D = ceil(A / 32) tiles along a, E = ceil(P / 32) along the payload.
template <typename T, typename Op, typename Pre, typename Post>
__global__ void __launch_bounds__(256) payloadTranspose32x33ReductionKernel(
    const T *input, void *output, int32_t outputType, uint64_t A, uint64_t R, uint64_t B, uint64_t P, uint64_t D,
    uint64_t E, Op op, float initial, Pre pre, Post post, float runtimeOutputScale) {
    float *const retainedTile = blockSharedArray<RetainedTileTag, float, 32 * 33>();
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t tiles = D * E * B;
    // The loop test depends on the block only, so every thread reaches both barriers.
    for (uint64_t tau = blockIdx.x; tau < tiles; tau += gridDim.x) {
        const uint64_t ip = tau % E, ia = (tau / E) % D, b = tau / (E * D);
        const uint64_t a0 = 32 * ia, p0 = 32 * ip, p = p0 + lane;
        for (uint32_t r = warp; r < 32; r += 8) {
            const uint64_t a = a0 + r;
            if (p >= P || a >= A)
                continue;
            float v = initial;
            for (uint64_t k = 0; k < R; ++k)
                v = foldElementFp32(op, pre, v, loadInputAsFp32(input[((a * R + k) * B + b) * P + p]));
            retainedTile[r * 33 + lane] = __fmul_rn(post(v), runtimeOutputScale);
        }
        __syncthreads();
        const uint64_t rows = A - a0 < 32 ? A - a0 : 32, columns = P - p0 < 32 ? P - p0 : 32;
        for (uint64_t e = threadIdx.x; e < rows * columns; e += blockDim.x) {
            const uint64_t r = e / columns, j = e % columns;
            storeFp32AsOutputType(output, outputType, (b * A + a0 + r) * P + p0 + j, retainedTile[r * 33 + j]);
        }
        __syncthreads();
    }
}

namespace ViewLayoutDetail {

/// Lanes per component: the most for which one warp's 32 / g components cover the row (1 past 32
/// components), then halved until the reduction has at least g indices to share.
inline int32_t pitchedLanesPerComponent(uint64_t inner, uint64_t reduction) {
    const int32_t widest = inner <= 1 ? 32 : inner == 2 ? 16 : inner <= 4 ? 8 : inner <= 8 ? 4 : inner <= 16 ? 2 : 1;
    for (int32_t g = widest; g >= 2; g /= 2)
        if (static_cast<uint64_t>(g) <= reduction)
            return g;
    return 1;
}

}  // namespace ViewLayoutDetail

/// std::logic_error unless the geometry is pitched with the natural dense output (nothing
/// enqueued); std::runtime_error for a failed launch, an empty geometry among them.
template <typename T, typename Op, typename Pre, typename Post>
void launchPitchedTiledFixedSegmentReduction(const T *input, void *output, int32_t outputType,
                                             const CubReductionGeometry &geometry, Op op, float initial, Pre pre,
                                             Post post, float runtimeOutputScale, cudaStream_t stream) {
    if (!geometry.pitched_tiled || geometry.transposed_output[0] || geometry.transposed_output[1] ||
        geometry.output_outer_stride != geometry.inner_size || geometry.output_inner_stride != 1)
        throw std::logic_error("Pitched tiled CUB reduction requires natural dense retained-output geometry.");
    const CubReductionPitchedTiledGeometry &t = *geometry.pitched_tiled;
    const uint64_t outer = geometry.outer_size, inner = geometry.inner_size, reduction = geometry.reduction_size;
    const int32_t g = ViewLayoutDetail::pitchedLanesPerComponent(inner, reduction);
    const uint64_t span = 32 / static_cast<uint64_t>(g);
    const uint64_t rowLanes = (inner + span - 1) / span * outer, blocks = (rowLanes + 7) / 8;
    vexaLaunch((pitchedTiledFixedSegmentReductionKernel<T, Op, Pre, Post>),
               dim3(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535)), dim3(256), 0, stream, input, output,
               outputType, outer, reduction, inner, t.outer_stride, t.reduction_stride, geometry.output_outer_stride,
               geometry.output_inner_stride, g, op, initial, pre, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::pitchedRows);
}

/// std::logic_error unless the geometry is a consistent payload transpose (nothing enqueued);
/// std::runtime_error for a failed launch.
template <typename T, typename Op, typename Pre, typename Post>
void launchPayloadTranspose32x33Reduction(const T *input, void *output, int32_t outputType,
                                          const CubReductionGeometry &geometry, Op op, float initial, Pre pre,
                                          Post post, float runtimeOutputScale, cudaStream_t stream) {
    if (geometry.pitched_tiled || !geometry.payload_transpose_tiled)
        throw std::logic_error("VIEW-DIRECT-2B requires exclusive payload-transpose tiled geometry.");
    const CubReductionPayloadTransposeTiledGeometry &t = *geometry.payload_transpose_tiled;
    if (t.a_size <= 1 || t.b_size <= 1 || t.payload_size == 0 || t.reduction_size != geometry.reduction_size)
        throw std::logic_error("VIEW-DIRECT-2B payload-transpose geometry is internally inconsistent.");
    const uint64_t D = (t.a_size + 31) / 32, E = (t.payload_size + 31) / 32, tiles = D * E * t.b_size;
    vexaLaunch((payloadTranspose32x33ReductionKernel<T, Op, Pre, Post>),
               dim3(static_cast<uint32_t>(tiles < 65535 ? tiles : 65535)), dim3(256), 0, stream, input, output,
               outputType, t.a_size, t.reduction_size, t.b_size, t.payload_size, D, E, op, initial, pre, post,
               runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::payloadTransposeRows);
}

}  // namespace VexaImplementation::CubReductionKernels
