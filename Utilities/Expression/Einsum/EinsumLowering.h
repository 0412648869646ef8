// Lowering an einsum plan to one expression of the expression language: the generic form (every
// input viewed in iteration order, multiplied in fp32 and summed in one reduction), the pair product,
// the matrix form (one batched matmul over direct views or dense copies) and the contraction tree of
// an exact or beam plan, one pair at a time. Then compiling that expression as one fused equation,
// stamping it onto the inputs and wrapping the result as a StampedEinsum.
#pragma once

#include "Utilities/Expression/Einsum/EinsumOperandLayouts.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

class StampedEinsum;

/// The name of the einsum's one output.
inline constexpr const char *kOutputName = "einsum_output";

/// A lowered contraction tree and whether one of its matrix products runs as several batch groups.
struct LoweredContractionTree {
    Expression expression;
    bool grouped = false;
};

/// Every input viewed in the plan's iteration order (diagonals and transpositions as strided views),
/// multiplied in fp32 and summed over the reduction axes; stored as `dtype`.
Expression genericExpression(const EinsumPlan &plan, const std::vector<std::vector<uint64_t>> &inputDims,
                             DataType dtype);

/// The two operands pre-reduced, singleton-elided, aligned to the output labels and multiplied.
Expression pairProductExpression(const EinsumPlan &plan, LogicalEinsumOperand lhs, LogicalEinsumOperand rhs,
                                 DataType dtype);

/// One operand of a matrix product: pre-reduced and elided, then a direct strided view or a dense copy
/// in its stored matrix shape, as `layout` decides.
Expression matrixOperandExpression(const EinsumPlan &plan, LogicalEinsumOperand operand,
                                   const EinsumMatrixOperandPlan &operandPlan, const std::vector<int32_t> &reducedLabels,
                                   const std::vector<int32_t> &elidedLabels, uint64_t rows, uint64_t cols,
                                   const MatrixOperandLayoutPlan &layout, DataType dtype);

/// The batched matmul of a matrix step (both operands built by matrixOperandExpression, swapped when
/// the layout says so), in its natural shape batch + [M, N] or batch + [N, M].
Expression matrixProductExpression(const EinsumPlan &plan, const LogicalEinsumOperand &lhs,
                                   const LogicalEinsumOperand &rhs, const MatrixExpressionLayoutPlan &layout,
                                   DataType dtype);

/// The steps of an exact or beam plan (post-order) lowered one pair at a time; empty when the tree
/// cannot be lowered (operand count outside 3-63, a matrix step whose layout differs from the
/// planner's choice, a step of a kind no builder takes).
std::optional<LoweredContractionTree> lowerContractionTree(const EinsumPlan &plan,
                                                           const std::vector<std::vector<uint64_t>> &inputDims,
                                                           const std::vector<EinsumExactContractionStep> &steps,
                                                           const EinsumLogicalOperandPlan &result, DataType dtype);

/// Checks the inputs and the optional preallocated output, chooses the execution path, lowers, compiles
/// and stamps. `forceGeneric` takes the generic path whatever the plan offers.
std::shared_ptr<StampedEinsum> stampPlanImpl(EinsumPlan plan, const std::vector<Tensor> &inputs,
                                             const std::optional<Tensor> &preallocatedOutput, const Stream &stream,
                                             bool forceGeneric);

}  // namespace VexaImplementation
