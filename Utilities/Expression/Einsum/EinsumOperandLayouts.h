// The operands of an einsum lowering: an expression paired with the labels, extents and strides of
// the tensor it yields, the rules that transform it (diagonal views, pre-reduction, singleton elision,
// alignment to an output order) and how each operand of a matrix step enters the batched multiply:
// as a direct strided view when its axes already form the two matrix groups, else as a dense copy.
// Everything here builds expressions and metadata only; nothing touches a GPU.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

class Tensor;
class Stream;

/// An expression and the layout of the tensor it yields; the three lists have one entry per axis.
struct LogicalEinsumOperand {
    Expression expression;
    /// One distinct label id per axis, in axis order.
    std::vector<int32_t> labels;
    std::vector<uint64_t> dims;
    /// Element strides of the layout described.
    std::vector<uint64_t> strides;
    /// strides are the dense row-major strides of dims.
    bool dense = true;
};

/// A group of axes read as one matrix axis.
struct FlattenedMatrixGroup {
    uint64_t extent = 1;
    /// The stride of the group's innermost axis of extent other than 1; 1 when every extent is 1.
    uint64_t stride = 1;
    /// The group can be addressed as one evenly strided axis.
    bool viewable = true;
};

/// How one operand enters a matrix multiply.
struct MatrixOperandLayoutPlan {
    MatmulTensorLayout layout;
    /// Stored as [batch..., cols, rows] and read transposed.
    bool transposed = false;
    /// First copied into its dense stored shape [batch..., rows, cols]; layout is then that dense layout.
    bool materialize = false;
};

/// The layout of a whole matrix step.
struct MatrixExpressionLayoutPlan {
    MatrixOperandLayoutPlan lhs;
    MatrixOperandLayoutPlan rhs;
    BatchedMatmulLayoutPlan batched;
    /// Issued as rhs^T * lhs^T, whose natural result is the transposed output [batch..., N, M].
    bool swapped = false;
};

/// Refuses (std::invalid_argument) the first input an einsum cannot run: none at all, an
/// uninitialised stream, inputs off the stream's GPU, of mixed or unsupported dtypes, or not dense.
void requireSupportedInputs(const std::vector<Tensor> &inputs, const Stream &stream);

/// For each distinct label of the operand plan, the sum of the dense strides of every raw axis
/// carrying it: a repeated label walks the diagonal in place.
std::vector<uint64_t> diagonalizedStrides(const ResolvedEinsumOperand &operand, const std::vector<uint64_t> &inputDims,
                                          const EinsumOperandPlan &operandPlan);

/// The operand of input `inputIndex`: its leaf "einsum_input_<i>", viewed along its diagonals.
LogicalEinsumOperand logicalInputOperand(uint64_t inputIndex, const std::vector<uint64_t> &inputDims,
                                         const EinsumPlan &plan);

/// Metadata only: the layout a reduction over `labels` will produce (a fresh dense tensor).
void markLogicalOperandPreReduced(LogicalEinsumOperand &operand, const std::vector<int32_t> &labels);
/// Metadata only: the layout after dropping the extent-1 axes of `labels`.
void markLogicalSingletonLabelsElided(LogicalEinsumOperand &operand, const std::vector<int32_t> &labels);

/// Sums the axes of `labels` away, in fp32, stored as `dtype`.
LogicalEinsumOperand preReduceLogicalOperand(LogicalEinsumOperand operand, const std::vector<int32_t> &labels,
                                             DataType dtype);
/// Drops the extent-1 axes of `labels` through a strided view (a [1] reshape when none is left).
LogicalEinsumOperand elideLogicalSingletonLabels(LogicalEinsumOperand operand, const std::vector<int32_t> &labels);

/// The operand's expression with its axes in `target` order and extent-1 axes for the labels it lacks.
Expression alignLogicalPairOperandToOutput(LogicalEinsumOperand operand, const std::vector<int32_t> &target);

/// Reads the group's axes (in group order) as one axis when their strides nest evenly.
FlattenedMatrixGroup flattenLogicalGroup(const LogicalEinsumOperand &operand, const std::vector<int32_t> &groupLabels);

/// [batch extents (1 where the operand broadcasts)..., rows, cols].
std::vector<uint64_t> matrixOperandStoredShape(const EinsumPlan &plan, const EinsumMatrixOperandPlan &operandPlan,
                                               uint64_t rows, uint64_t cols);
MatrixOperandLayoutPlan materializedMatrixOperandLayout(const EinsumPlan &plan,
                                                        const EinsumMatrixOperandPlan &operandPlan, uint64_t rows,
                                                        uint64_t cols);
/// The operand as a direct view when its labels already lie in matrix order; empty otherwise.
std::optional<MatrixOperandLayoutPlan> directMatrixOperandLayout(const EinsumPlan &plan,
                                                                 const EinsumMatrixOperandPlan &operandPlan,
                                                                 const LogicalEinsumOperand &operand,
                                                                 const std::vector<int32_t> &rowLabels,
                                                                 const std::vector<int32_t> &columnLabels,
                                                                 uint64_t rows, uint64_t cols);
/// The direct view when there is one, else the materialised layout.
MatrixOperandLayoutPlan matrixOperandLayoutPlan(const EinsumPlan &plan, const EinsumMatrixOperandPlan &operandPlan,
                                                const LogicalEinsumOperand &operand,
                                                const std::vector<int32_t> &rowLabels,
                                                const std::vector<int32_t> &columnLabels, uint64_t rows,
                                                uint64_t cols);

/// [batch extents..., m, n], or [..., n, m] when swapped.
std::vector<uint64_t> matrixOutputShape(const EinsumPlan &plan, bool swapped);

/// The layouts of the plan's matrix step over the two (not yet normalised) operands, with one retry
/// after materialising the operands the batched planner cannot read; empty when the step cannot be
/// issued as one batched multiply writing its output in natural order.
std::optional<MatrixExpressionLayoutPlan> expressionMatmulLayoutPlan(const EinsumPlan &plan, LogicalEinsumOperand lhs,
                                                                     LogicalEinsumOperand rhs,
                                                                     std::optional<bool> orientation = std::nullopt);

}  // namespace VexaImplementation
