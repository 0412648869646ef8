// Einsum operands and matrix-step layouts; see EinsumOperandLayouts.h.
#include "Utilities/Expression/Einsum/EinsumOperandLayouts.h"

#include "DeepLearning/Implementation/Tensor/NotImplementedException.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace VexaImplementation {
namespace {

bool isGpuTensor(const Tensor &tensor) {
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU;
}

bool isSupportedStorageDType(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::BF16;
}

bool contains(const std::vector<int32_t> &labels, int32_t label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

/// Position of the first axis carrying `label`, or -1.
int64_t axisOfLabel(const LogicalEinsumOperand &operand, int32_t label) {
    const auto found = std::find(operand.labels.begin(), operand.labels.end(), label);
    return found == operand.labels.end() ? -1 : static_cast<int64_t>(found - operand.labels.begin());
}

// Looks only at the entries present, so an empty permutation passes and so does [0, 1] taken from
// three axes. A caller has to make sure the permutation covers the whole operand before relying on
// the answer.
bool isIdentityPermutation(const std::vector<uint32_t> &permutation) {
    for (size_t i = 0; i < permutation.size(); ++i) {
        if (permutation[i] != i)
            return false;
    }
    return true;
}

void appendAxis(MatmulTensorLayout &layout, uint64_t extent, uint64_t stride) {
    layout.dimensions.push_back(extent);
    layout.strides.push_back(stride);
}

// Swapping uses the identity that the transpose of A times B is B transposed times A transposed:
// the operands trade places and both flags flip. With lhs stored as [M, K] and rhs as [K, N], the
// swapped call reads rhs as [N, K] and lhs as [K, M], giving [N, M]. `output` must therefore have
// been shaped with the same `swapped` value.
BatchedMatmulLayoutPlan planStep(const MatrixOperandLayoutPlan &lhs, const MatrixOperandLayoutPlan &rhs,
                                 const MatmulTensorLayout &output, bool swapped) {
    if (swapped)
        return planBatchedMatmulLayout(rhs.layout, lhs.layout, output, !rhs.transposed, !lhs.transposed);
    return planBatchedMatmulLayout(lhs.layout, rhs.layout, output, lhs.transposed, rhs.transposed);
}

bool isStridedPlane(const MatmulMatrixPlane &plane) { return plane.layoutKind == MatmulMatrixPlane::STRIDED; }

}  // namespace

// Input 0 is the reference: it is checked against the stream, and the others are then checked
// against it, so they share the stream's GPU as well. Initialization is tested before placement or
// dtype is read. Each failure throws std::invalid_argument.
void requireSupportedInputs(const std::vector<Tensor> &inputs, const Stream &stream) {
    if (inputs.empty())
        throw std::invalid_argument("Einsum requires at least one input tensor.");
    if (!stream.isInitialized())
        throw std::invalid_argument("Einsum requires an initialized GPU stream.");
    const Tensor &first = inputs[0];
    if (!first.isInitialized())
        throw std::invalid_argument("Einsum input tensor 0 is uninitialized.");
    if (!isGpuTensor(first))
        throw std::invalid_argument("Einsum execution currently requires GPU input tensors.");
    if (first.getPlacement().getDeviceNum() != stream.getGpuNum())
        throw std::invalid_argument("Einsum input tensors and stream must use the same GPU.");
    if (!isSupportedStorageDType(first.getDataType()))
        throw std::invalid_argument("Einsum execution supports FP16, BF16, and FP32 storage dtypes.");
    // Starts at 0 rather than 1 because the density check has not yet been applied to the first
    // input.
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Tensor &input = inputs[i];
        if (!input.isInitialized())
            throw std::invalid_argument("Einsum input tensor " + std::to_string(i) + " is uninitialized.");
        if (!isGpuTensor(input) || input.getPlacement().getDeviceNum() != first.getPlacement().getDeviceNum())
            throw std::invalid_argument("Einsum input tensors must all use the same GPU placement.");
        if (input.getDataType() != first.getDataType())
            throw std::invalid_argument("Einsum execution requires all input tensors to have the same storage dtype.");
        // diagonalizedStrides works out strides from the dimensions alone, so an input with gaps
        // or reordered axes would be read at the wrong elements.
        if (!input.isDenseContiguous())
            throw std::invalid_argument("Einsum execution currently requires dense contiguous input tensors.");
    }
}

// Gives one stride per planned label by adding the dense strides of every input axis that carries
// it. For labels `ii` on a [3, 3] input the dense strides 3 and 1 add up to 4, so stepping along
// `i` visits elements 0, 4 and 8, the diagonal. The result follows the order of
// `operandPlan.labels`.
std::vector<uint64_t> diagonalizedStrides(const ResolvedEinsumOperand &operand, const std::vector<uint64_t> &inputDims,
                                          const EinsumOperandPlan &operandPlan) {
    const std::vector<uint64_t> rawStrides = denseStrides(inputDims);
    const char *invalidMapping = "Einsum planner produced an invalid diagonalized label mapping.";
    std::vector<uint64_t> strides;
    strides.reserve(operandPlan.labels.size());
    for (const int32_t label : operandPlan.labels) {
        uint64_t stride = 0;
        bool carried = false;
        // The second bound keeps the index inside `rawStrides` when there are more labels than
        // dimensions. A label found only past that point counts as not carried and throws below.
        for (size_t j = 0; j < operand.labels.size() && j < rawStrides.size(); ++j) {
            if (operand.labels[j] != label)
                continue;
            carried = true;
            // Compares against the remaining headroom instead of adding first, because the
            // unsigned sum would wrap silently.
            if (rawStrides[j] > std::numeric_limits<uint64_t>::max() - stride)
                throw std::invalid_argument("Einsum diagonal stride overflows uint64_t.");
            stride += rawStrides[j];
        }
        // A zero stride would make the view read the same element at each step, so it is rejected
        // like a label that no axis carries.
        if (!carried || stride == 0)
            throw std::runtime_error(invalidMapping);
        strides.push_back(stride);
    }
    return strides;
}

// Builds the starting state that the reduction, elision and alignment steps transform. `labels`,
// `dims` and `strides` are parallel arrays describing `expression`, so a change to one has to be
// matched in the others. An index outside the plan throws through `at`.
LogicalEinsumOperand logicalInputOperand(uint64_t inputIndex, const std::vector<uint64_t> &inputDims,
                                         const EinsumPlan &plan) {
    const EinsumOperandPlan &operandPlan = plan.operands.at(inputIndex);
    const ResolvedEinsumOperand &resolved = plan.equation.inputs.at(inputIndex);
    LogicalEinsumOperand operand;
    operand.expression = Expression::input("einsum_input_" + std::to_string(inputIndex));
    operand.labels = operandPlan.labels;
    operand.dims = operandPlan.dims;
    operand.strides = diagonalizedStrides(resolved, inputDims, operandPlan);
    // With no diagonal to read, the operand counts as dense, which relies on
    // requireSupportedInputs having refused inputs that are not dense and contiguous.
    operand.dense = operandPlan.diagonals.empty();
    if (!operand.dense) {
        // A repeated label reads the diagonal in place: a strided view, never a copy.
        if (operand.dims.empty())
            throw std::runtime_error("Einsum execution cannot construct an empty-rank diagonal matrix view.");
        operand.expression = operand.expression.stridedView(operand.dims, operand.strides, 0);
    }
    return operand;
}

// Updates the bookkeeping only and leaves `expression` alone. preReduceLogicalOperand calls it
// after building the real reduction, while expressionMatmulLayoutPlan calls it to predict the
// resulting layout. Labels the operand does not carry are ignored here.
void markLogicalOperandPreReduced(LogicalEinsumOperand &operand, const std::vector<int32_t> &labels) {
    if (labels.empty())
        return;
    const std::unordered_set<int32_t> reduced(labels.begin(), labels.end());
    LogicalEinsumOperand kept;
    for (size_t axis = 0; axis < operand.labels.size(); ++axis) {
        if (reduced.count(operand.labels[axis]) != 0)
            continue;
        kept.labels.push_back(operand.labels[axis]);
        kept.dims.push_back(operand.dims[axis]);
    }
    operand.labels = std::move(kept.labels);
    operand.dims = std::move(kept.dims);
    // A reduction writes a new dense result, so the old strides no longer apply. Dropping the
    // middle axis of a dense [2, 3, 4] operand changes the outer stride from 12 to 4.
    operand.strides = denseStrides(operand.dims);
    operand.dense = true;
}

// Drops extent-1 axes from the bookkeeping without touching `expression`. Unlike a reduction this
// moves no data, so the surviving axes keep their strides: dims [2, 1, 4] with strides [4, 4, 1]
// become [2, 4] with [4, 1].
void markLogicalSingletonLabelsElided(LogicalEinsumOperand &operand, const std::vector<int32_t> &labels) {
    if (labels.empty())
        return;
    const std::unordered_set<int32_t> elided(labels.begin(), labels.end());
    LogicalEinsumOperand kept;
    size_t droppedCount = 0;
    for (size_t axis = 0; axis < operand.labels.size(); ++axis) {
        if (elided.count(operand.labels[axis]) != 0) {
            // Only an extent of 1 can be dropped without losing elements.
            if (operand.dims[axis] != 1)
                throw std::runtime_error("Einsum attempted to elide a non-singleton broadcast-contraction axis.");
            ++droppedCount;
            continue;
        }
        kept.labels.push_back(operand.labels[axis]);
        kept.dims.push_back(operand.dims[axis]);
        kept.strides.push_back(operand.strides[axis]);
    }
    // Catches a requested label that the operand lacks, and also a label listed twice, since the
    // set holds it once while `labels.size()` counts it twice. The operand is overwritten only
    // after this check, so a throw leaves it unchanged.
    if (droppedCount != labels.size())
        throw std::runtime_error("Einsum broadcast-contraction elision labels do not map one-to-one to logical axes.");
    operand.labels = std::move(kept.labels);
    operand.dims = std::move(kept.dims);
    operand.strides = std::move(kept.strides);
    // Density is worked out again because removing an axis can turn a strided view into a dense
    // one. An operand with no axes left counts as dense.
    operand.dense = operand.labels.empty() || operand.strides == denseStrides(operand.dims);
}

// Sums the given labels out of the operand and returns it with matching bookkeeping. Labels are
// first turned into axis positions, so reducing `j` from [i, j, k] gives axis 1. Those positions
// refer to the shape before the reduction, which is why the labels are removed last.
LogicalEinsumOperand preReduceLogicalOperand(LogicalEinsumOperand operand, const std::vector<int32_t> &labels,
                                             DataType dtype) {
    if (labels.empty())
        return operand;
    std::vector<uint64_t> axes;
    for (size_t axis = 0; axis < operand.labels.size(); ++axis) {
        if (contains(labels, operand.labels[axis]))
            axes.push_back(axis);
    }
    // Unlike markLogicalOperandPreReduced, this refuses a label the operand does not carry, so a
    // sum cannot be skipped unnoticed.
    if (axes.size() != labels.size())
        throw std::runtime_error("Einsum matrix pre-reduction labels do not map one-to-one to logical axes.");

    if (!operand.dense) {
        // A strided view is reduced in place when the reduction kernels can walk it; otherwise the
        // view is copied into a dense tensor first.
        std::vector<uint32_t> narrowAxes;
        // The geometry check takes 32-bit axes while the reduction expression takes 64-bit ones,
        // hence the second, range-checked list.
        for (const uint64_t axis : axes) {
            if (axis > std::numeric_limits<uint32_t>::max())
                throw std::runtime_error("Einsum reduction axis exceeds UINT32_MAX.");
            narrowAxes.push_back(static_cast<uint32_t>(axis));
        }
        try {
            (void)CubReduction::analyzeGeometry(operand.dims, operand.strides, narrowAxes);
        } catch (const NotImplementedException &) {
            // The cast provides the copy, and the strides and flag then describe its dense result
            // instead of the view. Only NotImplementedException leads here; other exceptions reach
            // the caller.
            operand.expression = operand.expression.cast(dtype);
            operand.strides = denseStrides(operand.dims);
            operand.dense = true;
        }
    }
    // Accumulating in fp32 and converting to `dtype` at the end avoids rounding each partial sum
    // to a 16-bit type. The bookkeeping that follows treats the reduced axes as gone, not as kept
    // with extent 1.
    operand.expression = operand.expression.reduction(ExprOp::RSUM, axes, axes, DataType::FP32).withOutputDType(dtype);
    markLogicalOperandPreReduced(operand, labels);
    return operand;
}

// The bookkeeping is updated first because the new view is built from the shortened dims and
// strides. If no axis survives, the expression takes shape [1] while `dims` stays empty, so later
// code has to test `labels` to recognise a scalar.
LogicalEinsumOperand elideLogicalSingletonLabels(LogicalEinsumOperand operand, const std::vector<int32_t> &labels) {
    if (labels.empty())
        return operand;
    markLogicalSingletonLabelsElided(operand, labels);
    if (operand.labels.empty())
        operand.expression = operand.expression.reshape({1});
    else
        operand.expression = operand.expression.stridedView(operand.dims, operand.strides, 0);
    return operand;
}

// Reorders the operand's axes to follow `target` and adds an extent-1 axis for each label it
// lacks, so that two aligned operands broadcast against each other. Labels [c, a] with dims [4, 2]
// and strides [2, 1] against target [a, b, c] give permutation [1, 0], a view of [2, 4] with
// strides [1, 2], and finally shape [2, 1, 4].
Expression alignLogicalPairOperandToOutput(LogicalEinsumOperand operand, const std::vector<int32_t> &target) {
    if (operand.labels.empty()) {
        if (target.empty())
            return operand.expression;
        return operand.expression.reshape(std::vector<uint64_t>(target.size(), 1));
    }
    std::vector<uint32_t> permutation;
    std::vector<uint64_t> viewDims;
    std::vector<uint64_t> viewStrides;
    std::vector<uint64_t> missingPositions;
    for (size_t j = 0; j < target.size(); ++j) {
        const int64_t position = axisOfLabel(operand, target[j]);
        if (position < 0) {
            missingPositions.push_back(j);
            continue;
        }
        permutation.push_back(static_cast<uint32_t>(position));
        viewDims.push_back(operand.dims[position]);
        viewStrides.push_back(operand.strides[position]);
    }
    // A label absent from the target would need summing, which a plain product does not do, so
    // such labels must be reduced or elided beforehand. Passing this check also means the
    // permutation covers all the operand's axes, as the identity test below requires.
    if (permutation.size() < operand.labels.size())
        throw std::runtime_error("Einsum pair-product operand retained a label absent from the requested output.");
    Expression aligned = operand.expression;
    if (!isIdentityPermutation(permutation))
        aligned = aligned.stridedView(viewDims, viewStrides, 0);
    // The positions index `target`, that is, the final shape with the new axes already in it.
    if (!missingPositions.empty())
        aligned = aligned.unsqueeze(missingPositions);
    return aligned;
}

// Tries to treat several axes as one by walking from the innermost label outwards and requiring
// each stride to equal the extent times stride of the axis inside it. Dims [2, 3] with strides
// [12, 4] merge into extent 6 and stride 4, because 3 times 4 is 12; strides [20, 4] do not merge.
// On failure `extent` may cover only part of the group, so test `viewable` first.
FlattenedMatrixGroup flattenLogicalGroup(const LogicalEinsumOperand &operand, const std::vector<int32_t> &groupLabels) {
    FlattenedMatrixGroup group;
    if (groupLabels.empty())
        return group;
    bool strideFixed = false;
    uint64_t innermostStride = 1;
    uint64_t expectedStride = 0;
    for (auto label = groupLabels.rbegin(); label != groupLabels.rend(); ++label) {
        const int64_t axis = axisOfLabel(operand, *label);
        if (axis < 0) {
            group.viewable = false;
            return group;
        }
        const uint64_t extent = operand.dims[axis];
        const uint64_t stride = operand.strides[axis];
        group.extent = checkedMultiply(group.extent, extent, "matrix-group flatten");
        // An extent-1 axis is never stepped over, so its stride does not matter.
        if (extent == 1)
            continue;
        if (!strideFixed) {
            strideFixed = true;
            innermostStride = stride;
        } else if (stride != expectedStride) {
            group.viewable = false;
            return group;
        }
        expectedStride = checkedMultiply(extent, stride, "matrix-group flatten stride");
    }
    // If each axis in the group has extent 1, no stride was ever fixed and the initial 1 is used.
    group.stride = innermostStride;
    return group;
}

// Gives batch axes first, then rows and columns. `broadcastAxes` holds positions within the batch
// labels, not axes of the operand: batch sizes [8, 5] with broadcast position 1 and a 3 by 4
// matrix give [8, 1, 3, 4].
std::vector<uint64_t> matrixOperandStoredShape(const EinsumPlan &plan, const EinsumMatrixOperandPlan &operandPlan,
                                               uint64_t rows, uint64_t cols) {
    if (rows == 0 || cols == 0)
        throw std::invalid_argument("Einsum matrix dimensions must be non-zero.");
    if (!plan.matrixMultiply.has_value())
        throw std::runtime_error("Einsum matrix batch dimensions require a matrix plan.");
    const std::vector<int32_t> &batchLabels = plan.matrixMultiply->batchLabels;
    std::vector<uint64_t> shape;
    shape.reserve(batchLabels.size() + 2);
    for (size_t j = 0; j < batchLabels.size(); ++j) {
        const bool broadcast = std::find(operandPlan.broadcastAxes.begin(), operandPlan.broadcastAxes.end(), j) !=
                               operandPlan.broadcastAxes.end();
        shape.push_back(broadcast ? 1 : plan.equation.label_dimensions.at(static_cast<size_t>(batchLabels[j])));
    }
    shape.push_back(rows);
    shape.push_back(cols);
    return shape;
}

// A copy is laid out with rows before columns whatever the operand's own order was, so
// `transposed` is false even when the operand plan says otherwise.
MatrixOperandLayoutPlan materializedMatrixOperandLayout(const EinsumPlan &plan,
                                                        const EinsumMatrixOperandPlan &operandPlan, uint64_t rows,
                                                        uint64_t cols) {
    MatrixOperandLayoutPlan layout;
    layout.layout = denseMatmulTensorLayout(matrixOperandStoredShape(plan, operandPlan, rows, cols), 0);
    layout.transposed = false;
    layout.materialize = true;
    return layout;
}

// Describes the operand's existing memory as a batch of matrices, or returns nullopt when that is
// impossible and a copy is needed. Rows and columns are logical sizes; `operandPlan.transposed`
// only says which of the two is stored first.
std::optional<MatrixOperandLayoutPlan> directMatrixOperandLayout(const EinsumPlan &plan,
                                                                 const EinsumMatrixOperandPlan &operandPlan,
                                                                 const LogicalEinsumOperand &operand,
                                                                 const std::vector<int32_t> &rowLabels,
                                                                 const std::vector<int32_t> &columnLabels,
                                                                 uint64_t rows, uint64_t cols) {
    if (!plan.matrixMultiply.has_value() || operandPlan.requiresPermutation)
        return std::nullopt;
    const std::vector<int32_t> &batchLabels = plan.matrixMultiply->batchLabels;

    const auto appendPresent = [&operand](std::vector<int32_t> &order, const std::vector<int32_t> &labels) {
        for (const int32_t label : labels) {
            if (axisOfLabel(operand, label) >= 0)
                order.push_back(label);
        }
    };
    std::vector<int32_t> expectedOrder;
    appendPresent(expectedOrder, batchLabels);
    appendPresent(expectedOrder, operandPlan.transposed ? columnLabels : rowLabels);
    appendPresent(expectedOrder, operandPlan.transposed ? rowLabels : columnLabels);
    // The axes must already lie in batch, row, column order, or batch, column, row when
    // transposed. With batch `b`, row `i` and column `k`, labels [b, k, i] match only if the plan
    // is transposed.
    if (expectedOrder != operand.labels)
        return std::nullopt;

    const FlattenedMatrixGroup rowGroup = flattenLogicalGroup(operand, rowLabels);
    const FlattenedMatrixGroup columnGroup = flattenLogicalGroup(operand, columnLabels);
    // appendPresent skips missing labels, but flattening marks a group with a missing label as not
    // viewable. Only batch labels may therefore be absent from a direct view.
    if (!rowGroup.viewable || !columnGroup.viewable || rowGroup.extent != rows || columnGroup.extent != cols)
        return std::nullopt;

    MatrixOperandLayoutPlan direct;
    for (const int32_t label : batchLabels) {
        const int64_t axis = axisOfLabel(operand, label);
        // Stride 0 with extent 1 stands for a batch axis the operand lacks, keeping its batch rank
        // equal to the plan's.
        if (axis < 0)
            appendAxis(direct.layout, 1, 0);
        else
            appendAxis(direct.layout, operand.dims[axis], operand.strides[axis]);
    }
    // The last two axes are listed in storage order, and the flag set below tells the matmul
    // planner that columns come first.
    if (operandPlan.transposed) {
        appendAxis(direct.layout, cols, columnGroup.stride);
        appendAxis(direct.layout, rows, rowGroup.stride);
    } else {
        appendAxis(direct.layout, rows, rowGroup.stride);
        appendAxis(direct.layout, cols, columnGroup.stride);
    }
    direct.layout.elementOffset = 0;
    direct.transposed = operandPlan.transposed;
    direct.materialize = false;
    return direct;
}

MatrixOperandLayoutPlan matrixOperandLayoutPlan(const EinsumPlan &plan, const EinsumMatrixOperandPlan &operandPlan,
                                                const LogicalEinsumOperand &operand,
                                                const std::vector<int32_t> &rowLabels,
                                                const std::vector<int32_t> &columnLabels, uint64_t rows,
                                                uint64_t cols) {
    std::optional<MatrixOperandLayoutPlan> direct =
        directMatrixOperandLayout(plan, operandPlan, operand, rowLabels, columnLabels, rows, cols);
    if (direct.has_value())
        return *direct;
    return materializedMatrixOperandLayout(plan, operandPlan, rows, cols);
}

// Batch axes take their full label sizes here, even where an operand broadcasts. `swapped` has to
// agree with the value given to planStep, or the last two extents will not match the product.
std::vector<uint64_t> matrixOutputShape(const EinsumPlan &plan, bool swapped) {
    if (!plan.matrixMultiply.has_value())
        throw std::runtime_error("Einsum matrix output shape requires a matrix plan.");
    const EinsumMatrixMultiplyPlan &matrix = *plan.matrixMultiply;
    std::vector<uint64_t> shape;
    shape.reserve(matrix.batchLabels.size() + 2);
    for (const int32_t label : matrix.batchLabels)
        shape.push_back(plan.equation.label_dimensions.at(static_cast<size_t>(label)));
    shape.push_back(swapped ? matrix.n : matrix.m);
    shape.push_back(swapped ? matrix.m : matrix.n);
    return shape;
}

// Decides how a matrix step would read its operands without building any expression. The operands
// are taken by value, so the simulated reductions and elisions do not reach the caller's copies.
// `orientation` forces the operand order when set; otherwise it is chosen from the output labels.
// An empty result means this step cannot be planned as a matmul, though inconsistent labels still
// throw.
std::optional<MatrixExpressionLayoutPlan> expressionMatmulLayoutPlan(const EinsumPlan &plan, LogicalEinsumOperand lhs,
                                                                     LogicalEinsumOperand rhs,
                                                                     std::optional<bool> orientation) {
    if (!plan.matrixMultiply.has_value())
        return std::nullopt;
    const EinsumMatrixMultiplyPlan &matrix = *plan.matrixMultiply;
    constexpr uint64_t maxInt32 = 2147483647;
    // Sizes beyond the signed 32-bit range are declined with nullopt rather than an exception,
    // leaving the caller free to take another path.
    if (matrix.m > maxInt32 || matrix.n > maxInt32 || matrix.k > maxInt32 || matrix.batchCount > maxInt32)
        return std::nullopt;
    for (const EinsumMatrixOperandPlan *operandPlan : {&matrix.lhs, &matrix.rhs}) {
        for (const uint32_t axis : operandPlan->broadcastAxes) {
            if (axis >= matrix.batchLabels.size())
                return std::nullopt;
        }
    }

    // The layouts the operands will have once pre-reduced and singleton-elided.
    markLogicalOperandPreReduced(lhs, matrix.lhsReducedLabels);
    markLogicalOperandPreReduced(rhs, matrix.rhsReducedLabels);
    // Elision follows reduction, the same order in which the real operands are built, so the
    // predicted strides match them.
    markLogicalSingletonLabelsElided(lhs, matrix.lhsElidedLabels);
    markLogicalSingletonLabelsElided(rhs, matrix.rhsElidedLabels);

    MatrixExpressionLayoutPlan layout;
    // The contracted labels serve as the columns of lhs and the rows of rhs. Using one list for
    // both keeps their flattened positions in step, so index k means the same combination on each
    // side.
    layout.lhs = matrixOperandLayoutPlan(plan, matrix.lhs, lhs, matrix.lhsRowLabels, matrix.contractedLabels,
                                         matrix.m, matrix.k);
    layout.rhs = matrixOperandLayoutPlan(plan, matrix.rhs, rhs, matrix.contractedLabels, matrix.rhsColumnLabels,
                                         matrix.k, matrix.n);
    if (orientation.has_value()) {
        layout.swapped = *orientation;
    } else {
        // Swapping lets the product come out directly in the requested order. For `ik,kj->ji` the
        // output [j, i] equals the rhs column label followed by the lhs row label, so the swapped
        // product of shape [N, M] needs no later transposition.
        layout.swapped = matrix.outputNeedsPermutation &&
                         plan.equation.output_labels ==
                             concatenateLabels(matrix.batchLabels, matrix.rhsColumnLabels, matrix.lhsRowLabels);
    }
    const MatmulTensorLayout output = denseMatmulTensorLayout(matrixOutputShape(plan, layout.swapped), 0);
    layout.batched = planStep(layout.lhs, layout.rhs, output, layout.swapped);

    // One retry: the direct views the batched planner cannot read become dense copies.
    const MatmulMatrixPlane &lhsPlane = layout.swapped ? layout.batched.rhsPlane : layout.batched.lhsPlane;
    // planStep passes rhs first when swapped, so the planes are mapped back to the logical
    // operands here. Both are references into `layout.batched`, so the replacement flags must be
    // computed before replanning overwrites it.
    const MatmulMatrixPlane &rhsPlane = layout.swapped ? layout.batched.lhsPlane : layout.batched.rhsPlane;
    // An operand that is already a dense copy is left alone, since copying it again would give the
    // same layout.
    const bool replaceLhs = isStridedPlane(lhsPlane) && !layout.lhs.materialize;
    const bool replaceRhs = isStridedPlane(rhsPlane) && !layout.rhs.materialize;
    if (replaceLhs)
        layout.lhs = materializedMatrixOperandLayout(plan, matrix.lhs, matrix.m, matrix.k);
    if (replaceRhs)
        layout.rhs = materializedMatrixOperandLayout(plan, matrix.rhs, matrix.k, matrix.n);
    // The earlier batched plan still describes the replaced views, so it has to be recomputed from
    // the new layouts.
    if (replaceLhs || replaceRhs)
        layout.batched = planStep(layout.lhs, layout.rhs, output, layout.swapped);

    // A returned plan thus has no strided operand plane and has a row-major output; if the retry
    // did not achieve that, the step is declined.
    if (isStridedPlane(layout.batched.lhsPlane) || isStridedPlane(layout.batched.rhsPlane) ||
        layout.batched.outputPlane.layoutKind != MatmulMatrixPlane::ROW_MAJOR)
        return std::nullopt;
    return layout;
}

}  // namespace VexaImplementation
