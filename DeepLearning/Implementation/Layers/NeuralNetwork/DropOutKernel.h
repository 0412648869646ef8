// Dropout of dense GPU tensors: each element is dropped with probability p and survivors are scaled
// by 1 / (1 - p). The mask is never stored: both passes regenerate it from (seed, sequence) with the
// counter-based Philox4x32-10 generator, so a backward launch with the forward's seed, sequence,
// count and probability reproduces its mask bit for bit, whatever the element type.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// Element types fp16, fp32, fp64 and bf16; 0 < p <= 1. Enqueues on `stream`; the caller has the
/// tensors' GPU current. Input and output may be the same array.
void launchDropOutForward(const void *input, void *output, DataType dataType, uint64_t numElements,
                          float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream);
/// Applies the forward's keep/drop pattern and scale to the incoming gradient.
void launchDropOutBackward(const void *errorInput, void *errorOutput, DataType dataType, uint64_t numElements,
                           float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream);

/// The bf16-only entry points (same checks).
void launchBfloat16DropOutForward(const void *input, void *output, uint64_t numElements,
                                  float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream);
void launchBfloat16DropOutBackward(const void *errorInput, void *errorOutput, uint64_t numElements,
                                   float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream);

}  // namespace VexaImplementation
