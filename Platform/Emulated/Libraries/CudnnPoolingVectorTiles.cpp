// Note [Pooling tiles in vectors]: in a training step the max pooling backward pass sees ReLU
// outputs, whose many zeros tie within windows; the scalar pass's comparisons then became branches
// mispredicted on most windows (70 us for the small CNN's [32, 16, 8, 8] where random data took 14).
// Here two rows of x are read as vectors of eight and their pairs swapped, so that the even lanes
// hold each window's four elements in row-major order: the maximum is the scalar chain (a later
// element replaces it only when greater, so a NaN first stays), the first maximum the first element
// not less than it or the first later one equal to it, and the gradient 0 + dy at that element and
// +0 elsewhere, scaled as alpha * g (+ beta * dx) without fused multiply-adds: the scalar pass's bits.
// The forward pass runs the scalar chain from -infinity the same way (and notes a NaN seen where NaN
// propagates), then gathers the even lanes into four outputs (it took 6-8 us in the step, 3-4 here).
#include "Libraries/CudnnPoolingVectorTiles.h"

#include <immintrin.h>

#include <cmath>

#define VEXA_POOLING_AVX2 __attribute__((target("avx2")))

namespace VexaEmulation {

bool poolingTilesInVectors() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}

namespace {

/// Each pair of lanes swapped: lane 2k gets lane 2k + 1's element and the other way round.
VEXA_POOLING_AVX2 inline __m256 swapPairs(__m256 v) { return _mm256_permute_ps(v, 0xB1); }

/// The later element replaces the maximum only when greater (false beside NaN).
VEXA_POOLING_AVX2 inline __m256 keepGreater(__m256 best, __m256 v) {
    return _mm256_blendv_ps(best, v, _mm256_cmp_ps(v, best, _CMP_GT_OQ));
}

template <bool Accumulate>
VEXA_POOLING_AVX2 inline void storeBlended(float *at, __m256 value, __m256 alpha, __m256 beta) {
    const __m256 scaled = _mm256_mul_ps(alpha, value);
    _mm256_storeu_ps(at, _mm256_add_ps(scaled, Accumulate ? _mm256_mul_ps(beta, _mm256_loadu_ps(at)) : _mm256_setzero_ps()));
}

constexpr int64_t kPlanesPrefetchedAhead = 4, kFloatsPerLine = 16;

template <bool Accumulate>
VEXA_POOLING_AVX2 void tilesBackward(const PoolingTilePlanes &p, int64_t firstPlane, int64_t endPlane) {
    const int64_t planeSize = p.height * p.width, outputWidth = p.width / 2, outputPlaneSize = planeSize / 4;
    const __m256 alpha = _mm256_set1_ps(p.alpha), beta = _mm256_set1_ps(p.beta);
    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
        const float *xPlane = p.x + plane * planeSize, *gradOut = p.dy + plane * outputPlaneSize;
        float *dxPlane = p.dx + plane * planeSize;
        // dx's lines a few planes on are asked for ahead of their stores, as in the scalar pass.
        if (plane + kPlanesPrefetchedAhead < endPlane)
            for (int64_t e = 0; e < planeSize; e += kFloatsPerLine)
                __builtin_prefetch(dxPlane + kPlanesPrefetchedAhead * planeSize + e, 1);
        for (int64_t row = 0; row < p.height; row += 2, gradOut += outputWidth)
            for (int64_t column = 0; column < p.width; column += 8) {
                const float *top = xPlane + row * p.width + column;
                const __m256 x0 = _mm256_loadu_ps(top), x2 = _mm256_loadu_ps(top + p.width);
                const __m256 x1 = swapPairs(x0), x3 = swapPairs(x2);
                const __m256 best = keepGreater(keepGreater(keepGreater(x0, x1), x2), x3);
                const __m256 first = _mm256_cmp_ps(x0, best, _CMP_NLT_UQ);
                const __m256 second = _mm256_andnot_ps(first, _mm256_cmp_ps(x1, best, _CMP_EQ_OQ));
                const __m256 takenAbove = _mm256_or_ps(first, second);
                const __m256 third = _mm256_andnot_ps(takenAbove, _mm256_cmp_ps(x2, best, _CMP_EQ_OQ));
                const __m256 fourth = _mm256_andnot_ps(_mm256_or_ps(takenAbove, third), _mm256_cmp_ps(x3, best, _CMP_EQ_OQ));
                // The four windows' gradients, each in its window's two lanes.
                const __m128 g = _mm_add_ps(_mm_setzero_ps(), _mm_loadu_ps(gradOut + column / 2));
                const __m256 gradient = _mm256_set_m128(_mm_unpackhi_ps(g, g), _mm_unpacklo_ps(g, g));
                const __m256 topMask = _mm256_blend_ps(first, swapPairs(second), 0xAA);
                const __m256 bottomMask = _mm256_blend_ps(third, swapPairs(fourth), 0xAA);
                float *dxTop = dxPlane + row * p.width + column;
                storeBlended<Accumulate>(dxTop, _mm256_and_ps(topMask, gradient), alpha, beta);
                storeBlended<Accumulate>(dxTop + p.width, _mm256_and_ps(bottomMask, gradient), alpha, beta);
            }
    }
}

/// The four outputs of the even lanes of `v`.
VEXA_POOLING_AVX2 inline __m128 evenLanes(__m256 v) {
    return _mm256_castps256_ps128(_mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

template <bool Accumulate, bool PropagateNan>
VEXA_POOLING_AVX2 void tilesForward(const PoolingTileOutputs &p, int64_t firstPlane, int64_t endPlane) {
    const int64_t planeSize = p.height * p.width, outputWidth = p.width / 2, outputPlaneSize = planeSize / 4;
    const __m128 alpha = _mm_set1_ps(p.alpha), beta = _mm_set1_ps(p.beta);
    const __m256 lowest = _mm256_set1_ps(-INFINITY), nan = _mm256_set1_ps(NAN);
    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
        const float *xPlane = p.x + plane * planeSize;
        float *out = p.y + plane * outputPlaneSize;
        for (int64_t row = 0; row < p.height; row += 2, out += outputWidth)
            for (int64_t column = 0; column < p.width; column += 8) {
                const float *top = xPlane + row * p.width + column;
                const __m256 x0 = _mm256_loadu_ps(top), x2 = _mm256_loadu_ps(top + p.width);
                const __m256 x1 = swapPairs(x0), x3 = swapPairs(x2);
                __m256 best = keepGreater(keepGreater(keepGreater(keepGreater(lowest, x0), x1), x2), x3);
                // Unordered pairs: either element NaN, so the even lane sees all four of its window.
                if constexpr (PropagateNan)
                    best = _mm256_blendv_ps(best, nan, _mm256_or_ps(_mm256_cmp_ps(x0, x1, _CMP_UNORD_Q),
                                                                    _mm256_cmp_ps(x2, x3, _CMP_UNORD_Q)));
                const __m128 scaled = _mm_mul_ps(alpha, evenLanes(best));
                float *at = out + column / 2;
                _mm_storeu_ps(at, _mm_add_ps(scaled, Accumulate ? _mm_mul_ps(beta, _mm_loadu_ps(at)) : _mm_setzero_ps()));
            }
    }
}

}  // namespace

void maxPoolingTilesForward2x2(const PoolingTileOutputs &planes, int64_t firstPlane, int64_t endPlane) {
    const bool accumulate = planes.beta != 0.0f;
    if (planes.propagateNan)
        accumulate ? tilesForward<true, true>(planes, firstPlane, endPlane) : tilesForward<false, true>(planes, firstPlane, endPlane);
    else
        accumulate ? tilesForward<true, false>(planes, firstPlane, endPlane) : tilesForward<false, false>(planes, firstPlane, endPlane);
}

void maxPoolingTilesBackward2x2(const PoolingTilePlanes &planes, int64_t firstPlane, int64_t endPlane) {
    if (planes.beta == 0.0f)
        tilesBackward<false>(planes, firstPlane, endPlane);
    else
        tilesBackward<true>(planes, firstPlane, endPlane);
}

}  // namespace VexaEmulation
