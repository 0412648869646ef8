// Attention-backward stages whose query, key and value gradients are only scattered by one later fused
// stage into column blocks of one packed [rows, cols] tensor: the attention backward can write its
// gradients straight into that tensor, and the fused stage can be skipped.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// Where one gradient lands in the packed tensor.
struct PackedAttentionBackwardDirectSlice {
    /// 0 query, 1 key, 2 value.
    uint32_t gradient = 0;
    /// The value id of the attention stage's gradient output.
    uint32_t valueId = 0;
    std::vector<uint64_t> viewDims;
    std::vector<uint64_t> viewStrides;
    uint64_t viewElementOffset = 0;
    uint64_t firstColumn = 0;
    /// Exclusive.
    uint64_t endColumn = 0;
};

struct PackedAttentionBackwardDirectOutput {
    uint32_t attentionStage = 0;
    uint32_t fusedStage = 0;
    /// The fused stage's one output.
    uint32_t valueId = 0;
    std::string name;
    DataType dtype = DataType::FP16;
    /// [rows, cols].
    std::vector<uint64_t> packedDims;
    /// Indexed by gradient.
    std::array<std::optional<PackedAttentionBackwardDirectSlice>, 3> slices;
};

// Note [Packed attention-backward outputs]
// A match needs: the three gradients each read once (by stage inputs or final outputs), a later
// fused stage with one output that is a sum of three VIEW_BWD leaves (terms that are constant zero
// are allowed), one leaf per gradient, each of the packed tensor's type, all over equal
// two-dimensional fill dims, each view a block of whole columns, and the three blocks tiling the
// columns exactly. Anything else is no match; nothing here throws on a plan that merely does not fit.

/// Matches in plan order, keyed by attention stage. `claimedFusedStages` (fused stage to the attention
/// stage that claimed it) is read and extended; a claimed fused stage is not matched again.
std::unordered_map<uint32_t, PackedAttentionBackwardDirectOutput> findPackedAttentionBackwardDirectOutputs(
    const std::vector<CompiledExecutionStage> &stages, const std::vector<CompiledStageOutput> &finalOutputs,
    std::unordered_map<uint32_t, uint32_t> &claimedFusedStages);

}  // namespace VexaImplementation
