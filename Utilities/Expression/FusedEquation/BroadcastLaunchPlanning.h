// Whether a fused stage runs as one flat launch or as broadcast groups, and the groups of a stage
// whose inputs broadcast against its outputs.
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// True for a stage with index-aware operations or layout changes (reshape, view, squeeze,
/// unsqueeze), and for one whose tensor inputs are not dense or not shaped like its first output;
/// `outputDims` receives that output's dims.
bool fusedStageRequiresBroadcastLaunch(const CompiledExecutionStage &stage, const std::vector<RuntimeInput> &inputs,
                                       std::vector<uint64_t> &outputDims);

// Note [Transposing stages of several shapes]
// The kernels that transpose through shared tiles (a transposed output, or outputs reading a
// logical transpose) run one tile grid over one output shape, and they read other elements than
// they write. A stage whose outputs fall into several broadcast groups (outputs of different
// shapes, or inputs consumed under different shapes) therefore cannot be one such kernel: stamping
// and the convenience runs launch one kernel per group, each computing that group's outputs from
// the same arguments (FusedStageParts). And no such stage writes over a tensor it reads.

/// Whether a fused stage reads an operand through a logical transpose or stores an output
/// transposed (Note [Transposing stages of several shapes]).
bool fusedStageTransposes(const CompiledExecutionStage &stage);

/// The row-major strides at which an input of `inputDims` (right-aligned) is read over `outputDims`:
/// the packed stride where extents agree, 0 where the input's extent 1 broadcasts.
std::vector<uint64_t> computeInputPackedStridesForBroadcast(const std::vector<uint64_t> &inputDims,
                                                            const std::vector<uint64_t> &outputDims);

/// The same with the strides of a view (one per input axis) in place of the packed ones.
std::vector<uint64_t> computeInputStridesForBroadcastFromVisibleLayout(const std::vector<uint64_t> &effectiveDims,
                                                                       const std::vector<uint64_t> &visibleStrides,
                                                                       const std::vector<uint64_t> &outputDims);
/// The strides of a non-dense view carried to `effectiveDims`, which may differ from its dims only by
/// axes of extent 1 (any other change throws).
std::vector<uint64_t> mapNonDenseVisibleStridesThroughSingletonShapeChange(const std::vector<uint64_t> &visibleDims,
                                                                           const std::vector<uint64_t> &visibleStrides,
                                                                           const std::vector<uint64_t> &effectiveDims);
/// Input slot -> the shapes under which the subtree of `node` reads it, in `node`'s coordinates
/// (Note [Effective input dims]).
using EffectiveInputDims = std::unordered_map<uint32_t, std::set<std::vector<uint64_t>>>;
EffectiveInputDims collectEffectiveInputDimsForNode(const PhysicalExpression &expr,
                                                    const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t node);
/// Adds every shape of `source` to the set of the same slot in `target`.
void mergeEffectiveInputDimsMaps(EffectiveInputDims &target, const EffectiveInputDims &source);

/// The input slots the subtree of `node` reads (Note [Broadcast slot walks]), and those it reads
/// through broadcast offsets.
void collectReferencedLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                      std::unordered_set<uint32_t> &slots);
void collectBroadcastOffsetLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                           std::unordered_set<uint32_t> &slots);

/// The broadcast groups of a fused stage for these runtime inputs, smaller element counts first:
/// outputs of one shape whose inputs are consumed under the same shapes (Note [Effective input dims])
/// share a group. Each group reads its inputs at their broadcast strides; stages with index-aware
/// operations keep one axis record per output dimension.
std::vector<SpecializedBroadcastGroup> buildResolvedBroadcastGroups(const CompiledExecutionStage &stage,
                                                                    const std::vector<RuntimeInput> &inputs);

}  // namespace VexaImplementation
