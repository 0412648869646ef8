// The table of dedicated-stage compilers, indexed by stage kind; see Note [Dedicated stage compilers].
#include "Utilities/Expression/EquationCompiler/DedicatedStageCompilation.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <array>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using DedicatedStageCompiler = CompiledExecutionStage (*)(const PhysicalExecutionStage &stage,
                                                          const PhysicalOutputs &outputs,
                                                          const EquationSignature &signature);

// A plan that the stamped stage reads alone.
template <auto Compile>
CompiledExecutionStage planStage(const PhysicalExecutionStage &stage, const PhysicalOutputs &, const EquationSignature &) {
    return CompiledExecutionStage(Compile(stage.expr), stage.inputValueIds, stage.outputs, stage.parameterFanOverrides);
}

// A plan whose stamping also re-reads the stage expression (paired scans, merged gradient routes).
template <auto Compile>
CompiledExecutionStage planStageWithExpression(const PhysicalExecutionStage &stage, const PhysicalOutputs &,
                                               const EquationSignature &) {
    return CompiledExecutionStage(stage.expr, Compile(stage.expr), stage.inputValueIds, stage.outputs,
                                  stage.parameterFanOverrides);
}

// A plan that depends on every output of the stage.
template <auto Compile>
CompiledExecutionStage planStageOfOutputs(const PhysicalExecutionStage &stage, const PhysicalOutputs &,
                                          const EquationSignature &) {
    return CompiledExecutionStage(Compile(stage.expr, stage.outputs), stage.inputValueIds, stage.outputs,
                                  stage.parameterFanOverrides);
}

// Each dedicated kind is compiled by the compiler of its own family, at the index of its kind; the
// fused and CUDA-kernel kinds are compiled elsewhere and have no entry.
constexpr std::array<DedicatedStageCompiler, 23> kDedicatedStageCompilers{
    nullptr,
    nullptr,
    planStage<&EquationCompiler::compileReduction>,
    planStage<&EquationCompiler::compileArgMinMax>,
    planStage<&EquationCompiler::compileSegmentedReduction>,
    planStage<&EquationCompiler::compileSegmentedBroadcast>,
    planStage<&EquationCompiler::compileRaggedConv1dCausal>,
    planStage<&EquationCompiler::compileRaggedConv1dCausalBackwardData>,
    planStageWithExpression<&EquationCompiler::compileScan>,
    planStage<&EquationCompiler::compileSoftmax>,
    planStage<&EquationCompiler::compileRmsNorm>,
    planStage<&EquationCompiler::compileLayerNorm>,
    planStageWithExpression<&EquationCompiler::compileRmsNormBackward>,
    planStage<&EquationCompiler::compileEmbeddingLookup>,
    planStageOfOutputs<&EquationCompiler::compileMatmul>,
    planStageOfOutputs<&EquationCompiler::compileInPlaceRope>,
    planStage<&EquationCompiler::compileAttention>,
    planStageWithExpression<&EquationCompiler::compileAttentionBackward>,
    planStage<&EquationCompiler::compileConvolution>,
    planStage<&EquationCompiler::compileConvolutionBackward>,
    planStage<&EquationCompiler::compileReduceMinMaxBackward>,
    planStage<&EquationCompiler::compileScanMinMaxBackward>,
    planStage<&EquationCompiler::compileRaggedConv1dCausalBackwardFilter>,
};

}  // namespace

CompiledExecutionStage compileDedicatedStage(const PhysicalExecutionStage &stage, const PhysicalOutputs &outputs,
                                             const EquationSignature &signature) {
    const DedicatedStageCompiler compiler =
        stage.kind < kDedicatedStageCompilers.size() ? kDedicatedStageCompilers[stage.kind] : nullptr;
    if (compiler == nullptr)
        throw std::runtime_error("No compiler for " + compiledExecutionStageKindToString(stage.kind) +
                                 " stages is available yet.");
    return compiler(stage, outputs, signature);
}

}  // namespace VexaImplementation
