// The flops of fused-kernel stages whose work follows the active values of a ragged batch: a fixed
// part and a part per active packed value, evaluated when the plan runs (Note [Work models]).
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// Flops of one run = active * flopsPerValue + fixedFlops, or 0 with no active value; the active
/// count comes from the row partition held by input `carrierSlot`.
struct RaggedFusedStageFlopModel {
    /// The stage input slot of the row offsets (or active count) the runtime accounting binds.
    uint32_t carrierSlot = 0;
    /// The batch rows of the row partition.
    uint64_t rowCount = 0;
    /// The most packed values the stage's tensors hold (the full extent).
    uint64_t valueCapacity = 0;
    uint64_t flopsPerValue = 0;
    uint64_t fixedFlops = 0;
};

/// The flop model of a fused stage holding RAGGED_VALUEWISE_EXTENT nodes with a device extent, each
/// node counted as computeFusedStageFlops counts it (once per expression node it stands for only
/// with `countMultiplicities`); empty for a stage without one. A node computed from the extent
/// costs its flops per active value, every other node (a per-channel operand, say) its whole flops
/// once. Throws std::runtime_error for a carrier of
/// the wrong shape ("Ragged fused FLOP accounting DEVICE_OFFSETS carrier shape mismatch." and the
/// DEVICE_ACTIVE_COUNT variant), a zero row count or capacity, a node whose flops are not a whole
/// number per packed value, and the overflow messages of the fused-stage flop count.
std::optional<RaggedFusedStageFlopModel> computeRaggedFusedStageFlopModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims, bool countMultiplicities);

}  // namespace VexaImplementation
