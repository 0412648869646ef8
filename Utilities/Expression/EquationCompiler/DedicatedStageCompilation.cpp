// The table of dedicated-stage compilers, indexed by stage kind.
#include "Utilities/Expression/EquationCompiler/DedicatedStageCompilation.h"

#include <array>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using DedicatedStageCompiler = CompiledExecutionStage (*)(const PhysicalExecutionStage &stage,
                                                          const PhysicalOutputs &outputs,
                                                          const EquationSignature &signature);

// Note [Dedicated stage compilers]
// Each dedicated kind is compiled by the compiler of its own family (reductions and scans, norms,
// matmul, attention, convolution, embedding, RoPE, the ragged causal conv1d). A family registers its
// entry here, at the index of its kind; an empty entry means the kind cannot be compiled yet, and
// a plan that needs it is refused rather than run some other way.
constexpr std::array<DedicatedStageCompiler, 23> kDedicatedStageCompilers{};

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
