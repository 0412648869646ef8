/*
 * Applies one Adam step in place to a slice of the arrays, so threads with disjoint ranges can
 * share them.
 */
#include "FusedAdamHostLoop.h"

#include <cmath>

namespace VexaBench {

// The four arrays must not overlap, as __restrict__ promises.
void hostAdamRange(float *__restrict__ w, const float *__restrict__ g, float *__restrict__ m, float *__restrict__ v,
                   uint64_t begin, uint64_t end, float alphaT, float scale, float beta1, float beta2, float epsilon) {
    for (uint64_t i = begin; i < end; ++i) {
        const float gi = g[i] * scale;
        const float mi = beta1 * m[i] + (1.0f - beta1) * gi;
        const float vi = beta2 * v[i] + (1.0f - beta2) * gi * gi;
        m[i] = mi;
        v[i] = vi;
        // alphaT must already carry the step's bias correction, as HostAdam::nextAlpha computes
        // it.
        w[i] -= alphaT * mi / (std::sqrt(vi) + epsilon);
    }
}

}  // namespace VexaBench
