// Max pooling of 2x2 windows that tile packed fp32 planes whose rows are a whole number of
// eight-float vectors, forward and backward, four windows at a time (Note [Pooling tiles in vectors]).
#pragma once

#include <cstdint>

namespace VexaEmulation {

/// The planes of one such pass: rows of `width` floats (a multiple of 8), 2 rows of x per row of dy.
struct PoolingTilePlanes {
    int64_t height, width;
    const float *x, *dy;
    float *dx;
    float alpha, beta;
};

/// The forward pass's planes: y = alpha * max + beta * y, the old y unread when beta is 0.
struct PoolingTileOutputs {
    int64_t height, width;
    const float *x;
    float *y;
    float alpha, beta;
    bool propagateNan;
};

/// Whether this processor runs the vector pass (AVX2).
bool poolingTilesInVectors();
/// dx = alpha * gradient + beta * dx over planes [firstPlane, endPlane), the old dx unread when beta
/// is 0; each window's gradient (0 + dy) at its first maximum as the scalar pass places it.
/// Each window's maximum (the scalar chain from -infinity, NaN when one was seen and NaN propagates)
/// over planes [firstPlane, endPlane).
void maxPoolingTilesForward2x2(const PoolingTileOutputs &planes, int64_t firstPlane, int64_t endPlane);
void maxPoolingTilesBackward2x2(const PoolingTilePlanes &planes, int64_t firstPlane, int64_t endPlane);

}  // namespace VexaEmulation
