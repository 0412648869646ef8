// The logical bytes of fused-kernel stages whose work follows the active values of a ragged batch:
// a fixed part and a part per active packed value, evaluated when the plan runs (Note [Work models]).
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// Bytes of one run = active * bytesPerValue + fixedBytes, or 0 with no active value; the active
/// count comes from the row partition held by input `carrierSlot`.
struct RaggedFusedStageLogicalByteModel {
    /// The stage input slot of the row offsets (or active count) the runtime accounting binds.
    uint32_t carrierSlot = 0;
    /// The batch rows of the row partition.
    uint64_t rowCount = 0;
    /// The most packed values the stage's tensors hold (the full extent).
    uint64_t valueCapacity = 0;
    uint64_t bytesPerValue = 0;
    uint64_t fixedBytes = 0;
    /// False when some active value's bytes were not a whole number per packed value; those bytes
    /// are left out of both parts.
    bool exact = true;
};

/// Where a padded-ragged stage finds its active extent: the row offsets of `rowCount` rows in input
/// `carrierSlot`, over tensors holding up to `valueCapacity` packed values.
struct ActiveExtent {
    uint32_t carrierSlot = 0;
    uint64_t rowCount = 0;
    uint64_t valueCapacity = 0;
};

/// The byte model of a fused stage run over an active extent, whose inputs in `raggedInputSlots`
/// hold `extent.valueCapacity` packed values each; empty when that set is empty. Throws
/// std::runtime_error for a zero row count or capacity, a ragged slot that is not a tensor input of
/// the stage, row offsets not of shape [rowCount + 1], and "FLOP count overflow in
/// computeActiveExtentFusedStageLogicalByteModel." on overflow.
std::optional<RaggedFusedStageLogicalByteModel> computeActiveExtentFusedStageLogicalByteModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims,
    const ActiveExtent &extent, const std::unordered_set<uint32_t> &raggedInputSlots);

/// The byte model of a fused stage holding RAGGED_VALUEWISE_EXTENT nodes with a device extent; empty
/// for a stage without one. Throws "Ragged fused logical-byte accounting DEVICE_OFFSETS carrier shape
/// mismatch." when the offsets input is not [batch + 1] (and the DEVICE_ACTIVE_COUNT variant when an
/// active count is not [1]), the extent checks of the emitter for malformed extents, and
/// "FLOP count overflow in computeFusedStageNodeLogicalBytes." on overflow.
std::optional<RaggedFusedStageLogicalByteModel> computeRaggedFusedStageLogicalByteModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims);

}  // namespace VexaImplementation
