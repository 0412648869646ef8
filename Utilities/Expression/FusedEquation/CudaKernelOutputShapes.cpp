// User-kernel output shapes from the inputs their declarations name.
#include "Utilities/Expression/FusedEquation/CudaKernelOutputShapes.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

namespace VexaImplementation {

std::vector<std::vector<uint64_t>> cudaKernelOutputShapesFromInputShapes(
    const CudaKernelExpression &kernel, const std::map<std::string, std::vector<uint64_t>> &inputShapes) {
    // The kernel's own rules: an output like an input, or a declared shape over the input dims.
    return kernel.inferOutputShapesFromInputShapes(CudaKernelShapeMap(inputShapes.begin(), inputShapes.end()));
}

}  // namespace VexaImplementation
