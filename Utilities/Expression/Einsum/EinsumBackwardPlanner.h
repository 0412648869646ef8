// Backward planning of the einsum layer: for every input, the einsum that yields its gradient and the
// corrections that fit that einsum's result onto the input's own axes.
#pragma once

#include "Utilities/Expression/Einsum/EinsumEquation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Layer inputs carry a leading batch axis the equation does not name; it gets label -1.
struct EinsumLayerBatchContract {
    static constexpr int32_t kImplicitBatchLabel = -1;

    /// -1 followed by `labels`.
    static std::vector<int32_t> prependImplicitBatchLabel(const std::vector<int32_t> &labels);
    /// `batch` followed by `dims`; std::invalid_argument for a zero batch.
    static std::vector<uint64_t> prependBatchDimension(uint64_t batch, const std::vector<uint64_t> &dims);
};

/// A target axis whose einsum extent must be summed down to the operand's extent 1.
struct EinsumBackwardBroadcastReduction {
    int32_t label = 0;
    uint32_t targetAxis = 0;
    uint64_t einsumExtent = 0;
    uint64_t operandExtent = 1;
};

/// A target axis of extent 1 that the operand has at a larger extent.
struct EinsumBackwardBroadcastExpansion {
    int32_t label = 0;
    uint32_t targetAxis = 0;
    uint32_t labelIndex = 0;
    uint64_t einsumExtent = 1;
    uint64_t operandExtent = 0;
};

/// An operand label no backward input carries: the gradient is the same along it.
struct EinsumBackwardAbsentLabel {
    int32_t label = 0;
    uint32_t labelIndex = 0;
    uint64_t operandExtent = 0;
};

/// A label on several operand axes: the gradient belongs on their diagonal.
struct EinsumBackwardDiagonalLabel {
    int32_t label = 0;
    uint32_t labelIndex = 0;
    std::vector<uint32_t> axes;
    uint64_t operandExtent = 0;
};

/// The gradient einsum of one operand: inputs (output gradient, then the other operands), its output
/// labels, and the corrections to the operand's shape.
struct EinsumOperandBackwardPlan {
    uint32_t operandIndex = 0;
    /// Distinct labels in order of first occurrence, with their extents.
    std::vector<int32_t> labels;
    std::vector<uint64_t> dims;
    std::vector<int32_t> outputLabels;
    std::vector<uint32_t> otherOperands;
    std::vector<std::vector<int32_t>> otherOperandLabels;
    /// Labels some backward input carries, in `labels` order, with their backward extents.
    std::vector<int32_t> targetLabels;
    std::vector<uint64_t> targetDims;
    std::vector<std::vector<int32_t>> batchedInputLabels;
    std::vector<int32_t> batchedTargetLabels;
    std::vector<EinsumBackwardBroadcastReduction> broadcastReductions;
    std::vector<EinsumBackwardBroadcastExpansion> broadcastExpansions;
    std::vector<EinsumBackwardAbsentLabel> absentLabels;
    std::vector<EinsumBackwardDiagonalLabel> diagonalLabels;
    std::vector<uint64_t> featureDims;
};

struct EinsumLayerBackwardPlan {
    std::string equation;
    ResolvedEinsumEquation resolved;
    std::vector<std::vector<int32_t>> batchedOperandLabels;
    std::vector<int32_t> batchedOutputLabels;
    std::vector<EinsumOperandBackwardPlan> operandPlans;
};

class EinsumBackwardPlanner {
   public:
    /// Resolves `equation` against the inputs' shapes without their batch axis and plans every
    /// operand's gradient einsum.
    static EinsumLayerBackwardPlan parseAndPlan(const std::string &equation,
                                                const std::vector<std::vector<uint64_t>> &featureShapes);
};

}  // namespace VexaImplementation
