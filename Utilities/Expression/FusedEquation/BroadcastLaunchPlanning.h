// Whether a fused stage runs as one flat launch or as broadcast groups, and the groups of a stage
// whose inputs broadcast against its outputs.
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/SpecializedBroadcastGroup.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// True for a stage with index-aware operations or layout changes (reshape, view, squeeze,
/// unsqueeze), and for one whose tensor inputs are not dense or not shaped like its first output;
/// `outputDims` receives that output's dims.
bool fusedStageRequiresBroadcastLaunch(const CompiledExecutionStage &stage, const std::vector<RuntimeInput> &inputs,
                                       std::vector<uint64_t> &outputDims);

/// The row-major strides at which an input of `inputDims` (right-aligned) is read over `outputDims`:
/// the packed stride where extents agree, 0 where the input's extent 1 broadcasts.
std::vector<uint64_t> computeInputPackedStridesForBroadcast(const std::vector<uint64_t> &inputDims,
                                                            const std::vector<uint64_t> &outputDims);

/// One group per distinct output shape of a fused stage (larger element counts first), each
/// reading its inputs at their broadcast strides. Stages that read inputs through layout changes,
/// strided views or index-aware operations are refused.
std::vector<SpecializedBroadcastGroup> buildResolvedBroadcastGroups(const CompiledExecutionStage &stage,
                                                                    const std::vector<RuntimeInput> &inputs);

}  // namespace VexaImplementation
