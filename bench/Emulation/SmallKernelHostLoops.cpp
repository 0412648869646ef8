/*
 * One plain loop whose __restrict__ pointers let it vectorise without checking the arrays for
 * overlap.
 */
#include "SmallKernelHostLoops.h"

namespace VexaBench {

void hostTanhBackward(const float *__restrict__ x, const float *__restrict__ t, float *__restrict__ y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        y[i] = x[i] * (1.0f - t[i] * t[i]);
}

}  // namespace VexaBench
