// The peer loop of the fused Adam kernel benchmark, in a unit of its own so that it is compiled for
// the device code's processor, vectorised and without errno from sqrt (bench/Emulation/Targets.cmake).
#pragma once

#include <cstdint>

namespace VexaBench {

/// Adam's update of elements [begin, end): the gradient scaled by `scale`, the moments, the weights.
void hostAdamRange(float *__restrict__ w, const float *__restrict__ g, float *__restrict__ m, float *__restrict__ v,
                   uint64_t begin, uint64_t end, float alphaT, float scale, float beta1, float beta2, float epsilon);

}  // namespace VexaBench
