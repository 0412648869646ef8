// The records an embedding lookup is prepared from: the element-wise epilogue fused into a generated
// lookup kernel, and the run-time extent of ragged indices whose active count lives on the GPU.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// An element-wise expression applied to every output element of a generated lookup kernel. In
/// scope: `v` (the looked-up weight, ValueT), `linear` (the element's position in the output) and
/// `arg0`, `arg1`, ... (extra inputs of the output's type, shape and layout, read as "argK[linear]").
/// An empty expression means none.
struct EmbeddingForwardEpilogue {
    std::string expression;
    /// The element type of each extra input, in argument order.
    std::vector<DataType> inputDataTypes;
};

/// The extent of ragged data packed at the front of a fixed-capacity buffer: the number of values in
/// use is one element in device memory, read by kernels when they run.
struct RaggedRuntimeExtent {
    /// One uint32 or uint64 element of shape [1] on a GPU.
    Tensor activeValueCount;
    /// Capacity in values; non-zero.
    uint64_t maxActiveValues = 0;
    /// Index elements per value; non-zero.
    uint64_t elementsPerValue = 0;

    /// std::invalid_argument at the first broken rule (initialised, non-zero sizes, GPU, dense,
    /// shape [1], uint32 or uint64).
    void validate() const;
    /// maxActiveValues * elementsPerValue; std::overflow_error when it does not fit in 64 bits.
    uint64_t maxLaunchElements() const;
};

}  // namespace VexaImplementation
