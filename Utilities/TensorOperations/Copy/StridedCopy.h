// Packing a strided tensor view into a dense tensor on its GPU.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// The source view as the gather kernel reads it: dimensions and element strides, outermost first;
/// entries from `rank` on are 0. Passed by value as a kernel parameter.
struct TensorViewLayout {
    static constexpr uint32_t maxRank = 32;
    uint32_t rank;
    uint64_t dims[maxRank];
    uint64_t strides[maxRank];
};
static_assert(sizeof(TensorViewLayout) == 520 && offsetof(TensorViewLayout, dims) == 8 &&
                  offsetof(TensorViewLayout, strides) == 264,
              "TensorViewLayout is a kernel parameter block");

/// Enqueues on `stream` the copy of `source` (any view) into `destination`, a dense tensor with the
/// same element type and dimensions on the same GPU, in row-major order of the dimensions: one flat
/// copy for a dense source, one pitched copy for evenly spaced dense rows, otherwise a gather kernel
/// (rank up to 32). Returns without waiting. The stream must belong to the tensors' GPU.
void materializeTensorViewAsync(Tensor source, Tensor &destination, Stream stream);

}  // namespace VexaImplementation
