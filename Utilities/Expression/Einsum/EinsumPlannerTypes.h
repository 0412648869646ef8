// The einsum planner's records that its cost pieces read: logical operand plans, pair and tree costs,
// exact-planner realizations, and the checked cost arithmetic.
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

/// One partial result of the exact planner: its plan and the cost of the subtree that made it.
struct ExactPlannerRealization {
    EinsumLogicalOperandPlan plan;
    EinsumExactContractionCost cost;
};

}  // namespace VexaImplementation
