// The peer loops of the small fused kernels' benchmark, in a unit of their own so that they are
// compiled for the device code's processor and vectorised (bench/Emulation/Targets.cmake).
#pragma once

#include <cstdint>

namespace VexaBench {

/// y = x * (1 - t * t) over n elements: the tanh layer's backward pass from its output t.
void hostTanhBackward(const float *x, const float *t, float *y, uint64_t n);

}  // namespace VexaBench
