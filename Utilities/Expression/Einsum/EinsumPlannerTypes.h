// The einsum planner's records: logical operand plans, pair contraction plans and their costed
// realizations, tree costs, exact-planner realizations, and the checked cost arithmetic.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The logical view of an operand or intermediate result: labels in axis order, their extents and
/// element strides, the storage type, the equation operands it was contracted from, and its layout flags.
struct EinsumLogicalOperandPlan {
    std::vector<int32_t> labels;
    std::vector<uint64_t> dims;
    std::vector<uint64_t> strides;
    std::optional<DataType> storageDType;
    std::vector<uint32_t> sources;
    bool dense = true;
    bool diagonal = false;
};

/// True when two plans describe one physical result: equal labels, dims, strides and sources, the same
/// (or no) storage type, and equal layout flags.
bool samePlannerPhysicalResult(const EinsumLogicalOperandPlan &a, const EinsumLogicalOperandPlan &b);

/// a * b; 0 when a is 0; std::overflow_error "Einsum <what> exceeds uint64_t range." past 64 bits.
uint64_t checkedMultiplyPhysicalCost(uint64_t a, uint64_t b, const std::string &what);
/// a + b; the same std::overflow_error when the sum wraps.
uint64_t checkedAddPhysicalCost(uint64_t a, uint64_t b, const std::string &what);

/// The cost of one physical realization of a pair contraction.
struct EinsumPairPhysicalCost {
    uint64_t matmulFmaCount = 0;
    uint64_t fusedElementwiseCount = 0;
    uint64_t reductionWork = 0;
    uint64_t fusedKernelCount = 0;
    uint64_t reductionOperationCount = 0;
    uint64_t materializationOperationCount = 0;
    uint64_t lhsMaterializationElements = 0;
    uint64_t rhsMaterializationElements = 0;
    uint64_t outputMaterializationElements = 0;
    uint64_t resultWriteCount = 0;
    uint64_t peakTemporaryElements = 0;
    /// The element counts above times the element size; absent without a sized storage type.
    std::optional<uint64_t> lhsMaterializationBytes;
    std::optional<uint64_t> rhsMaterializationBytes;
    std::optional<uint64_t> outputMaterializationBytes;
    std::optional<uint64_t> resultBytes;
    std::optional<uint64_t> temporaryBytes;
    uint64_t matmulGroupCount = 0;
};

/// The cumulative cost of a contraction tree: counters 1 to 9 add up over its steps, 10 and 11 are
/// maxima, and 12 is derived from counters 1 to 5. All zero for an input operand.
struct EinsumExactContractionCost {
    uint64_t matmulFmaCount = 0;
    uint64_t fusedElementwiseCount = 0;
    uint64_t reductionWork = 0;
    uint64_t materializationElementCount = 0;
    uint64_t resultWriteCount = 0;
    uint64_t matmulGroupCount = 0;
    uint64_t fusedKernelCount = 0;
    uint64_t reductionOperationCount = 0;
    uint64_t materializationOperationCount = 0;
    uint64_t peakTemporaryElements = 0;
    uint64_t peakIntermediateElements = 0;
    uint64_t estimatedExecutionUnits = 0;
};

/// What a contraction amounts to; the names are the texts diagnostics print.
enum class EinsumContractionKind : int32_t {
    UNARY = 0,
    ELEMENTWISE = 1,
    REDUCTION = 2,
    GEMM = 3,
    BATCHED_GEMM = 4,
    GENERAL = 5,
    PAIR_PRODUCT = 6,
};

/// "UNARY", "ELEMENTWISE", ... for a kind.
const char *einsumContractionKindName(EinsumContractionKind kind);

/// How one operand enters a batched matrix multiply.
struct EinsumMatrixOperandPlan {
    /// Batch labels, then the operand's rows, then its columns.
    std::vector<int32_t> matrixLabels;
    /// For each label of matrixLabels the normalized operand carries, its axis there.
    std::vector<uint32_t> permutation;
    /// Positions in matrixLabels the normalized operand lacks (batch positions only).
    std::vector<uint32_t> missingAxes;
    /// Positions where the operand's extent is 1 and the pair's is larger.
    std::vector<uint32_t> broadcastAxes;
    bool transposed = false;
    bool requiresPermutation = false;
};

/// A pair as C[batch, M, N] = sum over K of A[batch, M, K] * B[batch, K, N].
struct EinsumMatrixMultiplyPlan {
    std::vector<int32_t> batchLabels;
    std::vector<int32_t> lhsRowLabels;
    std::vector<int32_t> lhsReducedLabels;
    std::vector<int32_t> lhsElidedLabels;
    std::vector<int32_t> contractedLabels;
    std::vector<int32_t> rhsElidedLabels;
    std::vector<int32_t> rhsReducedLabels;
    std::vector<int32_t> rhsColumnLabels;
    /// batch + rows + columns: the natural output order.
    std::vector<int32_t> outputLabels;
    EinsumMatrixOperandPlan lhs;
    EinsumMatrixOperandPlan rhs;
    /// For each surviving label, its index in outputLabels.
    std::vector<uint32_t> outputPermutation;
    uint64_t batchCount = 0;
    uint64_t m = 0;
    uint64_t n = 0;
    uint64_t k = 0;
    bool outputNeedsPermutation = false;
    /// Both operands and the result can be used as they stand.
    bool direct = false;
};

/// A pair as an element-wise product, after pre-reducing labels only one side carries.
struct EinsumPairProductPlan {
    std::vector<int32_t> lhsReducedLabels;
    std::vector<int32_t> lhsElidedLabels;
    std::vector<int32_t> rhsElidedLabels;
    std::vector<int32_t> rhsReducedLabels;
};

/// One physical realization of a pair and its cost.
struct EinsumPairPhysicalCandidate {
    EinsumContractionKind kind = EinsumContractionKind::GENERAL;
    std::optional<EinsumMatrixMultiplyPlan> matrixMultiply;
    std::optional<EinsumPairProductPlan> pairProduct;
    /// The result as this realization leaves it in memory.
    EinsumLogicalOperandPlan result;
    /// The order in which the result is stored.
    std::vector<int32_t> physicalLabels;
    EinsumPairPhysicalCost cost;
    /// The multiply computes the transposed product.
    bool swapped = false;
    bool materializeLhs = false;
    bool materializeRhs = false;
    bool materializeOutput = false;
};

/// The plan of one pairwise contraction.
struct EinsumPairContractionPlan {
    EinsumContractionKind kind = EinsumContractionKind::GENERAL;
    std::vector<int32_t> survivingLabels;
    /// Indexed by label id; 0 for ids neither operand uses.
    std::vector<uint64_t> labelExtents;
    /// Labels of either operand that do not survive, ascending.
    std::vector<int32_t> eliminatedLabels;
    std::optional<EinsumMatrixMultiplyPlan> matrixMultiply;
    std::optional<EinsumPairProductPlan> pairProduct;
    /// The logical, dense result in surviving-label order.
    EinsumLogicalOperandPlan result;
    /// The realizations no other one beats, in insertion order; never empty.
    std::vector<EinsumPairPhysicalCandidate> candidates;
    uint32_t selectedCandidate = 0;
};

/// Product of the extents of `labels`; std::logic_error for a label without an extent,
/// std::overflow_error "Einsum <what> dimension product exceeds uint64_t range.".
uint64_t checkedProduct(const std::vector<int32_t> &labels, const std::vector<uint64_t> &labelExtents,
                        const std::string &what);

/// One pairwise contraction of a contraction tree. Masks are bit sets over the equation's operands.
struct EinsumExactContractionStep {
    uint64_t lhsMask = 0;
    uint64_t rhsMask = 0;
    uint64_t resultMask = 0;
    EinsumLogicalOperandPlan lhs;
    EinsumLogicalOperandPlan rhs;
    std::vector<int32_t> survivingLabels;
    std::vector<int32_t> eliminatedLabels;
    /// The chosen realization, copied whole.
    EinsumPairPhysicalCandidate candidate;
    /// Estimated execution units of this step alone.
    uint64_t pairEstimatedExecutionUnits = 0;
    /// Cost of the subtree this step completes.
    EinsumExactContractionCost cumulativeCost;
};

/// One partial result of the exact planner: its plan, the cost of the subtree that made it, and that
/// subtree's steps in post-order (all empty for an input operand).
struct ExactPlannerRealization {
    EinsumLogicalOperandPlan plan;
    EinsumExactContractionCost cost;
    std::vector<EinsumExactContractionStep> steps;
};

enum class EinsumExactContractionMode : int32_t {
    EXACT = 0,
    SIX_OPERAND_BRIDGE = 1,
};

/// A contraction tree from the exact planner or the six-operand bridge.
struct EinsumExactContractionPlan {
    /// Post-order; the last step produces the result.
    std::vector<EinsumExactContractionStep> steps;
    /// Dense, labelled exactly as the equation's output.
    EinsumLogicalOperandPlan result;
    EinsumExactContractionCost cost;
    EinsumExactContractionMode mode = EinsumExactContractionMode::EXACT;
    /// The bridge's seed pair; 0 for an exact plan.
    uint64_t bridgeSeedPairMask = 0;
};

/// A contraction tree from the beam search, with the search's counters.
struct EinsumBeamContractionPlan {
    std::vector<EinsumExactContractionStep> steps;
    EinsumLogicalOperandPlan result;
    EinsumExactContractionCost cost;
    uint32_t beamWidth = 0;
    /// Active operands at which the exact planner takes over.
    uint32_t exactTailActiveOperands = 5;
    uint32_t beamLevels = 0;
    uint64_t expandedStates = 0;
    uint64_t generatedStates = 0;
    uint64_t deduplicatedStates = 0;
    uint64_t deferredDisconnectedPairs = 0;
    uint64_t truncatedStates = 0;
    uint64_t retainedStates = 0;
    uint64_t exactTails = 0;
};

}  // namespace VexaImplementation
