// The output shapes of a user CUDA kernel for the shapes of its named inputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VexaImplementation {

class CudaKernelExpression;

/// One dims vector per declared output, in declaration order: an output declared like an input
/// takes that input's dims, one with a declared shape resolves it against the input dims (see
/// CudaKernelExpression::inferOutputShapesFromInputShapes, whose errors propagate).
std::vector<std::vector<uint64_t>> cudaKernelOutputShapesFromInputShapes(
    const CudaKernelExpression &kernel, const std::map<std::string, std::vector<uint64_t>> &inputShapes);

}  // namespace VexaImplementation
