// The einsum planner: one plan per resolved equation, with the contraction planned by operand count.
#pragma once

#include "Utilities/Expression/Einsum/EinsumEquation.h"
#include "Utilities/Expression/Einsum/EinsumPlannerTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Most input operands an einsum may have.
constexpr uint32_t kEinsumMaxOperands = 63;
/// Beam width used wherever none is given.
constexpr uint32_t kEinsumDefaultBeamWidth = 32;

/// An axis label that one operand carries on several axes.
struct EinsumDiagonalGroup {
    int32_t label = 0;
    /// Every axis carrying the label, ascending (at least two).
    std::vector<uint32_t> axes;
};

/// The physical view of one input operand against the plan's iteration order.
struct EinsumOperandPlan {
    /// Distinct labels in order of first occurrence, with their extents.
    std::vector<int32_t> labels;
    std::vector<uint64_t> dims;
    std::vector<EinsumDiagonalGroup> diagonals;
    /// For each iteration label the operand has, in iteration order, its index in `labels`.
    std::vector<uint32_t> permutation;
    /// Iteration positions of labels the operand lacks.
    std::vector<uint32_t> missingAxes;
    /// Iteration positions where the operand's extent (1 when missing) is not the iteration extent.
    std::vector<uint32_t> broadcastAxes;
    /// The operand's extent at every iteration position, 1 where it lacks the label.
    std::vector<uint64_t> iterationDims;

    /// The distinct labels are not already in iteration order.
    bool requiresPermutation() const;
};

/// How a stamped einsum runs.
enum class EinsumExecutionPath : uint32_t {
    Generic = 0,
    Matmul = 1,
    BatchedMatmul = 2,
    PairProduct = 3,
    ExactContractionTree = 4,
    BeamContractionTree = 5,
};

/// Why a stamped einsum runs the generic expression.
enum class EinsumGenericExecutionReason : uint32_t {
    None = 0,
    Requested = 1,
    SingleOperand = 2,
    NoPairPlan = 3,
    MatmulLayoutUnavailable = 4,
    NoContractionTree = 5,
    ContractionTreeLoweringUnavailable = 6,
};

/// The plan of one einsum.
struct EinsumPlan {
    EinsumContractionKind kind = EinsumContractionKind::GENERAL;
    ResolvedEinsumEquation equation;
    /// Output labels, then reduction labels.
    std::vector<int32_t> iterationLabels;
    std::vector<uint64_t> iterationDimensions;
    /// Positions of the reduction labels in iterationLabels.
    std::vector<uint32_t> reductionAxes;
    std::vector<EinsumOperandPlan> operands;
    std::vector<EinsumLogicalOperandPlan> logicalOperands;
    std::optional<EinsumPairContractionPlan> pairContraction;
    std::optional<EinsumMatrixMultiplyPlan> matrixMultiply;
    std::optional<EinsumPairProductPlan> pairProduct;
    /// Three to five operands (exact planner) or six (bridge).
    std::optional<EinsumExactContractionPlan> exactContraction;
    /// Seven to sixty-three operands.
    std::optional<EinsumBeamContractionPlan> beamContraction;
};

/// Pure, stateless einsum planning; may run on any thread.
class EinsumPlanner {
   public:
    /// Plans `equation` for the shapes it was resolved with; beamWidth sizes the beam search of seven
    /// or more operands. std::invalid_argument for a zero width, more than 63 operands or shapes that
    /// differ from the resolved ones.
    static EinsumPlan planWithBeamWidth(const ResolvedEinsumEquation &equation,
                                        const std::vector<std::vector<uint64_t>> &inputShapes, uint32_t beamWidth);
    static EinsumPlan plan(const ResolvedEinsumEquation &equation,
                           const std::vector<std::vector<uint64_t>> &inputShapes);
    static EinsumPlan parseAndPlan(const std::string &equation, const std::vector<std::vector<uint64_t>> &inputShapes);
    static EinsumPlan parseAndPlanWithBeamWidthForDiagnostics(const std::string &equation,
                                                              const std::vector<std::vector<uint64_t>> &inputShapes,
                                                              uint32_t beamWidth);

    /// Plans the contraction of two logical operands down to `survivingLabels`: classifies every
    /// label, builds the matrix multiply or pair product plan, and lists the costed realizations that
    /// no other one beats, with a default choice.
    /// The exact or bridge plan as text: a summary line, then one line per step; "" without one.
    static std::string describeExactContraction(const EinsumPlan &plan);
    /// The beam plan as text: the search's counters, then one line per step; "" without one.
    static std::string describeBeamContraction(const EinsumPlan &plan);

    static EinsumPairContractionPlan planPair(const EinsumLogicalOperandPlan &lhs, const EinsumLogicalOperandPlan &rhs,
                                              const std::vector<int32_t> &survivingLabels);
};

}  // namespace VexaImplementation
