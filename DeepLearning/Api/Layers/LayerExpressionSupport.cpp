#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"

namespace Vexa {

LayerEquationCompiler defaultLayerEquationCompiler() {
    return [](const VexaImplementation::PhysicalOutputs &outputs, int32_t deviceNum, bool option) {
        return VexaImplementation::FusedEquation::compileWithOptions(outputs, deviceNum, option);
    };
}

std::string dimensionsText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += std::to_string(dimensions[i]);
    }
    return text + "]";
}

}  // namespace Vexa
