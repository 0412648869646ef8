// One broadcast group of a specialised-broadcast launch: the index space of some of a fused stage's
// outputs and the strides at which each input is read in it.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// How a used input is read along the innermost output axis.
enum class SpecializedInputLoadKind : uint32_t {
    Scalar = 0,
    /// Contiguous along the innermost axis (and that axis is even): one native two-lane load.
    Vector2 = 1,
};

/// One output axis that the offset math walks.
struct SpecializedBroadcastAxis {
    /// The output dimension of the axis.
    uint64_t extent = 1;
    /// The axis's packed row-major stride in the group's linear output index (1 innermost).
    uint64_t outputStride = 1;
    /// Parallel to the group's used inputs: each input's element stride along the axis, 0 where the
    /// input is broadcast along it.
    std::vector<uint64_t> inputStrides;
};

/// A plain value: copies are deep.
struct SpecializedBroadcastGroup {
    /// The product of outputDims (1 for rank 0).
    uint64_t numel = 1;
    /// The dimensions every output of the group shares, innermost last.
    std::vector<uint64_t> outputDims;
    /// One entry per node of the stage's expression: its dimensions in this group (empty for nodes
    /// no output of the group reaches).
    std::vector<std::vector<uint64_t>> nodeDims;
    /// Positions in the stage's output list of the outputs this group computes, ascending.
    std::vector<uint32_t> outputIndices;
    /// The input slots the group reads, ascending; every per-input list below is parallel to it.
    std::vector<uint32_t> usedInputs;
    /// Per used input: read through broadcast offset math.
    std::vector<bool> inputUsesBroadcastOffset;
    /// Per used input: the visible dimensions and element strides of the bound value.
    std::vector<std::vector<uint64_t>> inputDims;
    std::vector<std::vector<uint64_t>> inputStrides;
    /// Per used input: how it is read along the innermost axis.
    std::vector<SpecializedInputLoadKind> inputLoadKinds;
    /// The output axes the offset math walks, outermost first.
    std::vector<SpecializedBroadcastAxis> axes;
};

}  // namespace VexaImplementation
