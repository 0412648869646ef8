// The forward outputs as the backward derivation of a training step sees them: typed for the bound
// inputs and with the GEMM rewrites a training forward makes (an activation epilogue is fused only
// where it can also deliver the value its backward needs).
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/FusedEquation/GemmPatternRewriting.h"
#include "Utilities/Expression/FusedEquation/ShapeSpecializedCompilation.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

PhysicalOutputs FusedEquation::physicalOutputsForTrainingBackward(const TensorMap &inputs,
                                                                  const TensorScalarMap &tensorScalars) const {
    if (backwardConfig.has_value())
        throw std::runtime_error("physicalOutputsForTrainingBackward is only valid for a real forward equation.");
    if (physicalOutputs.expression == nullptr)
        throw std::runtime_error("physicalOutputsForTrainingBackward requires a non-null forward expression.");
    const RootValues values = bindRootInputsForCompilation(inputs, {}, tensorScalars, {});

    if (physicalOutputs.conditional != nullptr) {
        const RuntimeValuesByName byName = runtimeInputValuesByName(rootInputs, values);
        PhysicalOutputs result = clonePhysicalOutputsTree(physicalOutputs);
        PhysicalOutputs typed = clonePhysicalOutputsTree(physicalOutputs);
        resolvePhysicalOutputsTreeDTypesInPlace(typed, byName);
        optimizePhysicalOutputsTreeForTrainingBackwardInPlace(result, typed, byName);
        resolvePhysicalOutputsTreeDTypesInPlace(result, byName);
        return result;
    }

    const RuntimeDTypeKey key = makeRuntimeDTypeKey(rootInputs, values);
    PhysicalOutputs result = clonePhysicalOutputsTree(physicalOutputs);
    PhysicalOutputs typed = clonePhysicalOutputsTree(physicalOutputs);
    resolveOutputsDTypesInPlace(typed, key.dtypes);
    // The public outputs keep their nodes: an epilogue may be fused into one only when it also
    // produces the auxiliary value.
    std::unordered_set<uint32_t> outputNodes;
    for (const NamedOutput &output : physicalOutputs.outputs)
        outputNodes.insert(output.node);
    optimizeExpressionGemmPatternsInPlace(*result.expression, values, typed.expression.get(), nullptr,
                                          GemmOptimizationPurpose::TrainingBackwardPreview, nullptr, &outputNodes);
    resolveOutputsDTypesInPlace(result, key.dtypes);
    return result;
}

}  // namespace VexaImplementation
