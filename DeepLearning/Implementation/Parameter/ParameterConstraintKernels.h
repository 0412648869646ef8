// Clamping a trainable parameter, in place on the GPU, to optional lower and upper bounds.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// Every element of the dense array `data` on GPU gpuNum becomes max(minValue) then min(maxValue),
/// compared in fp64 (NaN elements and NaN bounds never clamp), stored back rounded to nearest-even.
/// fp16, fp32, fp64, fp8 e4m3/e5m2 and bf16. Enqueued on `stream` with GPU gpuNum current.
void launchClampParameter(void *data, DataType dataType, uint64_t numElements, bool hasMin, double minValue,
                          bool hasMax, double maxValue, int gpuNum, Stream stream);

}  // namespace VexaImplementation
