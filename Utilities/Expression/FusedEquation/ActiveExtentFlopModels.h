// The flops of a fused element-wise stage run over the active values of a padded ragged batch: a
// part per active packed value and a fixed part, evaluated when the plan runs (Note [Work models]).
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/FusedEquation/RaggedFlopModels.h"
#include "Utilities/Expression/FusedEquation/RaggedLogicalByteModels.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The same model as a marked ragged stage's: active * flopsPerValue + fixedFlops per run, the active
/// count from the row partition of `rowCount` rows bound for `carrierSlot`.
using ActiveExtentFusedStageFlopModel = RaggedFusedStageFlopModel;

/// The flop model of a fused element-wise stage whose inputs in `raggedInputSlots` hold
/// `extent.valueCapacity` packed values each (their first dimension) and are read only at the active
/// values; every node over them counts per active value, every other node (per-channel or scalar
/// arithmetic) once. Each node counts `nodeMultiplicities[node]` times (once when the list is empty
/// or the entry is 0). Empty when `raggedInputSlots` is empty. Throws std::runtime_error for a zero
/// row count or capacity, a ragged slot that is not a tensor input of the stage whose first
/// dimension is the capacity, a node that is not element-wise ("Active-extent fused FLOP accounting
/// requires an element-wise stage."), the shape errors of the stage's node dims and "FLOP count
/// overflow in computeActiveExtentFusedStageFlopModel." on overflow.
std::optional<ActiveExtentFusedStageFlopModel> computeActiveExtentFusedStageFlopModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims,
    const ActiveExtent &extent, const std::unordered_set<uint32_t> &raggedInputSlots,
    const std::vector<uint32_t> &nodeMultiplicities);

}  // namespace VexaImplementation
