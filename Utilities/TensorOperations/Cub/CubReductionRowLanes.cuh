// The row-lane reduction of a dense [outer, reduction, inner] walk: plain scalar loads, any
// alignment, any inner width and reduction count, any output layout the two output strides
// describe. The other row strategies hand a geometry to it when their own kernels cannot serve it.
//
// A warp covers 32 / G consecutive inner components of one outer index, G lanes per component; F
// warps of a block share that span (a row lane) and split the reduction indices between their
// F x G lanes. Partial values of the F warps meet in shared memory; the G lanes of a logical warp
// meet by shuffles restricted to those lanes.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanePlan.h"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>

namespace VexaImplementation::CubReductionKernels {

/// The warps' partials, one array per logical warp width (Note [Shared arrays keyed by use]).
struct RowLaneWarpPartialsTag;

/// Launched with exactly 256 threads (8 warps); `warpSplit` divides 8.
template <typename T, typename Op, typename Pre, typename Post, int G>
__global__ void __launch_bounds__(256)
    directTiledFixedSegmentReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                           uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                           uint64_t outputInnerStride, int32_t warpSplit, Op op, float initial,
                                           Pre pre, Post post, float runtimeOutputScale) {
    static_assert(G == 1 || G == 2 || G == 4 || G == 8 || G == 16, "logical warp width");
    constexpr uint32_t componentsPerSpan = 32 / G;
    float *const warpPartials = blockSharedArray<RowLaneWarpPartialsTag, float, 8 * componentsPerSpan>();
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t q = lane / G, t = lane % G;
    const uint32_t F = static_cast<uint32_t>(warpSplit);
    const uint32_t split = warp % F, slot = warp / F;
    const uint64_t lanesPerOuter = (inner + componentsPerSpan - 1) / componentsPerSpan;
    const uint64_t lanes = lanesPerOuter * outer;
    const uint64_t lanesPerBlock = 8 / F;
    const uint64_t step = static_cast<uint64_t>(F) * G;

    // The loop test depends on the block only, so every thread reaches both barriers.
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * lanesPerBlock; base < lanes;
         base += lanesPerBlock * gridDim.x) {
        const uint64_t rowLane = base + slot;
        uint64_t o = 0, c = 0;
        bool valid = false;
        if (rowLane < lanes) {
            o = rowLane / lanesPerOuter;
            c = (rowLane - o * lanesPerOuter) * componentsPerSpan + q;
            valid = c < inner;
        }
        float a = initial;
        if (valid) {
            const T *column = input + o * reduction * inner + c;
            for (uint64_t k = static_cast<uint64_t>(split) * G + t; k < reduction; k += step)
                a = foldElementFp32(op, pre, a, loadInputAsFp32(column[k * inner]));
        }
        if constexpr (G > 1) {
            for (uint32_t offset = 1; offset < G; offset *= 2) {
                const float b = __shfl_down_sync(0xffffffffu, a, offset, G);
                if (t + offset <= G - 1)
                    a = op(a, b);
            }
        }
        if (F == 1) {
            if (t == 0 && valid)
                finalizeAndStore(output, outputType, o * outputOuterStride + c * outputInnerStride, a, post,
                                 runtimeOutputScale);
            continue;
        }
        if (t == 0)
            warpPartials[warp * componentsPerSpan + q] = valid ? a : initial;
        __syncthreads();
        if (t == 0 && split == 0 && valid) {
            float v = initial;
            for (uint32_t i = 0; i < F; ++i)
                v = op(v, warpPartials[(slot * F + i) * componentsPerSpan + q]);
            finalizeAndStore(output, outputType, o * outputOuterStride + c * outputInnerStride, v, post,
                             runtimeOutputScale);
        }
        __syncthreads();
    }
}

/// The dense walk a row-lane launch reads: input element (o, k, c) at (o x reduction + k) x inner
/// + c, output element (o, c) at o x outputOuterStride + c x outputInnerStride.
struct RowLaneGeometry {
    uint64_t outer;
    uint64_t reduction;
    uint64_t inner;
    uint64_t outputOuterStride;
    uint64_t outputInnerStride;
};

/// Enqueues one kernel on `stream`; a failed launch (an empty geometry among them) throws
/// std::runtime_error with the CUDA failure text.
template <typename T, typename Op, typename Pre, typename Post, int G>
void launchDirectTiledFixedSegmentReductionForRowLanes(const T *input, void *output, int32_t outputType,
                                                       const RowLaneGeometry &g, Op op, float initial, Pre pre,
                                                       Post post, float runtimeOutputScale, cudaStream_t stream) {
    const CubReductionInternal::RowLanePlan plan =
        CubReductionInternal::planRowLanes(g.outer, g.reduction, g.inner, G);
    vexaLaunch((directTiledFixedSegmentReductionKernel<T, Op, Pre, Post, G>), dim3(plan.blocks), dim3(256), 0, stream,
               input, output, outputType, g.outer, g.reduction, g.inner, g.outputOuterStride, g.outputInnerStride,
               plan.warpSplit, op, initial, pre, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::rowLanes);
}

}  // namespace VexaImplementation::CubReductionKernels

// Note [Row-lane reductions instantiated once]
// Every staged row strategy (narrow, wide, grouped) and the typed launch fall back to the row-lane
// launch, each for the same input types and functor triples; compiled implicitly in each of their
// units, every width-1 row-lane kernel went through the kernel compiler four times. So the launches
// of the value reductions, for every width, are declared here and instantiated once per input type,
// by CubReductionRowLanes<Type>.cu. Other functors (tests' own) instantiate as before.
#define VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, G)                                                  \
    Keyword template void                                                                                      \
    ::VexaImplementation::CubReductionKernels::launchDirectTiledFixedSegmentReductionForRowLanes<In, Op, Pre, Post, G>( \
        const In *, void *, int32_t, const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, \
        Post, float, cudaStream_t);
#define VEXA_ROW_LANE_REDUCTIONS(Keyword, In, Op, Pre, Post) \
    VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, 1)   \
    VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, 2)   \
    VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, 4)   \
    VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, 8)   \
    VEXA_ROW_LANE_REDUCTION(Keyword, In, Op, Pre, Post, 16)
#define VEXA_DECLARE_ROW_LANE_REDUCTIONS(In, Op, Pre, Post) VEXA_ROW_LANE_REDUCTIONS(extern, In, Op, Pre, Post)
#define VEXA_INSTANTIATE_ROW_LANE_REDUCTIONS(In, Op, Pre, Post) VEXA_ROW_LANE_REDUCTIONS(, In, Op, Pre, Post)

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_DECLARE_ROW_LANE_REDUCTIONS, float)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_DECLARE_ROW_LANE_REDUCTIONS, __half)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_DECLARE_ROW_LANE_REDUCTIONS, __nv_bfloat16)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_DECLARE_ROW_LANE_REDUCTIONS, __nv_fp8_e4m3)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_DECLARE_ROW_LANE_REDUCTIONS, __nv_fp8_e5m2)
