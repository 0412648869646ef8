/*
 * Supplies the default equation compiler, a lambda handing its three arguments unchanged to
 * FusedEquation::compileWithOptions.
 */
#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"

namespace Vexa {

LayerEquationCompiler defaultLayerEquationCompiler() {
    return [](const VexaImplementation::PhysicalOutputs &outputs, int32_t deviceNum, bool option) {
        return VexaImplementation::FusedEquation::compileWithOptions(outputs, deviceNum, option);
    };
}

}  // namespace Vexa
