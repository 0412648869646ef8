// Multiplying a floating-point GPU array by one fp32 scale (the gradient-scaling layer's backward).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// destination[i] = source[i] * scale for fp16, fp32, fp64, fp8 e4m3/e5m2 and bf16 (16- and 8-bit
/// values computed in fp32 and rounded to nearest-even; e4m3 saturates, e5m2 does not). Source and
/// destination may be the same array. Enqueued on `stream` with its GPU made current; nothing for
/// no elements.
void launchScaleGradient(const void *source, void *destination, DataType dataType, float scale, uint64_t numElements,
                         Stream stream);

}  // namespace VexaImplementation
