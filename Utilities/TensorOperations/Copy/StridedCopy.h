// Packing a strided tensor view into a dense tensor on its GPU, and copying between views.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <vector>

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

/// Whether the elements a view of `dims` and element `strides` addresses are all distinct, judged by
/// nesting: taken by ascending stride, every axis of extent 2 or more must step past everything the
/// axes inside it reach (a distinct but interleaved layout is judged overlapping too). A view that
/// repeats or overlaps elements cannot be written element by element.
bool tensorViewElementsAreDistinct(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides);

/// Enqueues on `stream` the copy of `source` (any view) into `destination` (any view of the same
/// element type and dimensions on the same GPU whose elements are distinct), element by element in
/// each tensor's own layout: materializeTensorViewAsync for a dense destination, otherwise one
/// kernel reading the source's strides and writing the destination's (rank up to 32). Returns
/// without waiting. Throws std::runtime_error for a destination whose elements overlap.
void copyIntoTensorViewAsync(Tensor source, Tensor &destination, Stream stream);

}  // namespace VexaImplementation
