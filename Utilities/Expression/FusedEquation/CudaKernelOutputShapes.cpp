// User-kernel output shapes from the inputs their declarations name.
#include "Utilities/Expression/FusedEquation/CudaKernelOutputShapes.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <stdexcept>

namespace VexaImplementation {

std::vector<std::vector<uint64_t>> cudaKernelOutputShapesFromInputShapes(
    const CudaKernelExpression &kernel, const std::map<std::string, std::vector<uint64_t>> &inputShapes) {
    std::vector<std::vector<uint64_t>> shapes;
    shapes.reserve(kernel.outputs().size());
    for (const CudaKernelExpression::OutputParamSpec &output : kernel.outputs()) {
        if (output.like.empty())
            throw std::runtime_error("CUDA kernel '" + kernel.name() + "' output '" + output.name +
                                     "' declares no shape: it must take the shape of one of its inputs.");
        const auto found = inputShapes.find(output.like);
        if (found == inputShapes.end())
            throw std::runtime_error("CUDA kernel '" + kernel.name() + "' output '" + output.name +
                                     "' takes the shape of input '" + output.like + "', which has no shape.");
        shapes.push_back(found->second);
    }
    return shapes;
}

}  // namespace VexaImplementation
