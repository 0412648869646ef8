// The records an embedding lookup is prepared from: the element-wise epilogue fused into a generated
// lookup kernel, and (RaggedRuntimeExtent.h) the run-time extent of ragged indices.
#pragma once

#include "DeepLearning/Implementation/Tensor/RaggedRuntimeExtent.h"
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

}  // namespace VexaImplementation
