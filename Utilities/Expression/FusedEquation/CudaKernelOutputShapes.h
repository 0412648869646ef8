// The output shapes of a user CUDA kernel for the shapes of its named inputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VexaImplementation {

class CudaKernelExpression;

/// One dims vector per declared output, in declaration order: an output declared like an input
/// takes that input's dims. Throws std::runtime_error for an output with no shape rule and for a
/// "like" input that has no shape in `inputShapes`.
std::vector<std::vector<uint64_t>> cudaKernelOutputShapesFromInputShapes(
    const CudaKernelExpression &kernel, const std::map<std::string, std::vector<uint64_t>> &inputShapes);

}  // namespace VexaImplementation
