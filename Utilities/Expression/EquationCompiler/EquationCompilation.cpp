// The compilation driver: plan a graph, compile each stage by its kind, then work out which values
// live in padded-ragged form.
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/CudaKernelStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/ExecutionPlanning.h"
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Upper bound for the kind check in compileStage. It has to name the highest enumerator, or stages
// of a newer kind would be refused as unknown.
constexpr uint32_t kLastStageKind = static_cast<uint32_t>(CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter);

CompiledExecutionStage compileStage(const PhysicalExecutionStage &stage, const PhysicalOutputs &outputs,
                                    const EquationSignature &signature) {
    // The kind arrives as a plain number, so it is bounded before the cast; otherwise an unknown
    // value would land in the default case and be treated as a dedicated stage.
    if (stage.kind > kLastStageKind)
        throw std::runtime_error("Unknown stage kind in EquationCompiler::compile(PhysicalOutputs).");
    switch (static_cast<CompiledExecutionStageKind>(stage.kind)) {
        case CompiledExecutionStageKind::FusedKernel:
            return CompiledExecutionStage(stage.expr, EquationCompiler::compileFusedStage(stage, signature, true),
                                          stage.inputValueIds, stage.outputs, stage.parameterFanOverrides,
                                          stage.nodeMultiplicities);
        case CompiledExecutionStageKind::CudaKernel:
            return compileCudaKernelStage(stage, signature);
        // Every known kind other than the two above goes here, and this is the only path that also
        // receives the full graph outputs.
        default:
            return compileDedicatedStage(stage, outputs, signature);
    }
}

}  // namespace

// Runs in a fixed order: validate, make the device's CUDA context current, plan, compile each
// stage, then settle the padded layouts. An exception from any step propagates, and the caller
// gets no partly compiled result.
std::shared_ptr<CompiledOutputs> EquationCompiler::compile(const PhysicalOutputs &outputs,
                                                           const EquationSignature &signature, bool flag) {
    if (outputs.expression == nullptr)
        throw std::runtime_error("Cannot compile Outputs with null expression graph.");
    if (outputs.outputs.empty())
        throw std::runtime_error("Cannot compile Outputs with no requested outputs.");
    ensureCudaContextCurrent(signature.deviceNum);

    auto compiled = std::make_shared<CompiledOutputs>();
    compiled->signature = signature;
    compiled->flag = flag;
    PlannedExecution plan = planExecution(outputs);
    compiled->stages.reserve(plan.stages.size());
    // Compiled stages keep the plan's order, so stage i of the result comes from stage i of the
    // plan.
    for (const PhysicalExecutionStage &stage : plan.stages)
        compiled->stages.push_back(compileStage(stage, outputs, signature));

    // The ragged causal conv1d compilers record the layouts of the values they pad and add their
    // padded outputs to this set; the fused stages around them take those layouts on.
    std::unordered_set<uint32_t> paddedProducers;
    // Both passes work on the complete stage list, so they follow the loop. This one must come
    // first because it fills the set that the propagation starts from.
    recordRaggedConv1dLayouts(*compiled, paddedProducers);
    propagatePaddedRaggedRepresentations(*compiled, paddedProducers);

    // The plan is not used again, so its outputs and aliases are moved instead of copied.
    compiled->outputs = std::move(plan.outputs);
    compiled->valueAliases = std::move(plan.valueAliases);
    return compiled;
}

// Exposes the planning step alone: nothing is compiled, no CUDA context is requested, and the null
// and empty checks of compile are not applied here.
std::vector<PhysicalExecutionStage> EquationCompiler::splitAtReductionBoundaries(const PhysicalOutputs &outputs) {
    return planExecution(outputs).stages;
}

namespace detail {

// Yields the same stage list as splitAtReductionBoundaries, through a free function.
std::vector<PhysicalExecutionStage> planEquationCompilerForTests(const PhysicalOutputs &outputs) {
    return planExecution(outputs).stages;
}

}  // namespace detail

}  // namespace VexaImplementation
