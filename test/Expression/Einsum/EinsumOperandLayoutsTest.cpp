// Einsum operands and matrix-step layouts: diagonal views, the metadata of pre-reduction and singleton
// elision, alignment to an output order, matrix-group flattening, direct versus materialised matrix
// operands, the matrix step's layout with its retry, the input checks, and the diagonal and
// alignment views run on the emulated GPU.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/EinsumOperandLayouts.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
using Dims = std::vector<uint64_t>;
using Labels = std::vector<int32_t>;

// Numbers 'A' to 'Z' as 0 to 25 and 'a' to 'z' as 26 to 51, so 'i' is 34. This has to agree with
// the ids the planner produces, because the tests compare the two directly. Other characters are
// not checked.
constexpr int32_t label(char c) { return c >= 'a' ? 26 + (c - 'a') : c - 'A'; }

// Returns a reference, as does rootNode below. The tests hold the expression in a named variable
// while they read through it; keep to that when adding checks.
const LogicalExpressionNode &rootLogical(const Expression &expression) {
    return ExpressionInternalAccess::rootSemantics(expression);
}
const ExprNode &rootNode(const Expression &expression) { return rootLogical(expression).expr; }

// Builds operand metadata by hand over a plain input leaf. The strides live only in the metadata,
// not in the expression, and dense starts false even when the strides happen to be dense, so a
// test that needs a dense operand must set the flag itself. The three lists must have equal
// length.
LogicalEinsumOperand operandOf(Labels labels, Dims dims, Dims strides) {
    LogicalEinsumOperand operand;
    operand.expression = Expression::input("t");
    operand.labels = std::move(labels);
    operand.dims = std::move(dims);
    operand.strides = std::move(strides);
    operand.dense = false;
    return operand;
}

TEST(EinsumOperandLayouts, RepeatedLabelsBecomeDiagonalViews) {
    const EinsumPlan diagonal = EinsumPlanner::parseAndPlan("ii->i", {{3, 3}});
    const LogicalEinsumOperand trace = logicalInputOperand(0, {3, 3}, diagonal);
    EXPECT_EQ(trace.labels, (Labels{label('i')}));
    EXPECT_EQ(trace.dims, (Dims{3}));
    // The axes of a 3x3 input have strides 3 and 1. Stepping both at once moves 3 + 1 = 4
    // elements, which visits offsets 0, 4 and 8.
    EXPECT_EQ(trace.strides, (Dims{4}));
    EXPECT_FALSE(trace.dense);
    // The collapse is part of the expression as well as the metadata; if the two strides differed,
    // the planner would reason about elements that the kernel does not read.
    EXPECT_EQ(rootNode(trace.expression).op, ExprOp::VIEW);
    EXPECT_EQ(rootNode(trace.expression).view_strides, (Dims{4}));

    // "iji": label i sums the strides of axes 0 and 2 (6 + 1), j keeps axis 1's.
    const EinsumPlan mixed = EinsumPlanner::parseAndPlan("iji->ij", {{2, 3, 2}});
    EXPECT_EQ(logicalInputOperand(0, {2, 3, 2}, mixed).strides, (Dims{7, 2}));

    const EinsumPlan plain = EinsumPlanner::parseAndPlan("ij->ji", {{2, 5}});
    const LogicalEinsumOperand dense = logicalInputOperand(0, {2, 5}, plain);
    // The equation is a transpose, but the operand keeps its own axis order [i, j]. Reordering to
    // the output is left to the alignment step.
    EXPECT_EQ(dense.strides, (Dims{5, 1}));
    EXPECT_TRUE(dense.dense);
    EXPECT_EQ(rootNode(dense.expression).op, ExprOp::IN);
    // The input name carries the operand index. The run test at the end binds its tensors under
    // this name.
    EXPECT_EQ(rootLogical(dense.expression).inputBinding->name, "einsum_input_0");
    // The equation has one operand, so index 1 is past the end.
    EXPECT_THROW(logicalInputOperand(1, {2, 5}, plain), std::out_of_range);
}

TEST(EinsumOperandLayouts, ReductionAndElisionPredictTheirLayouts) {
    // The strides {1, 2, 6} are the reverse of row-major order for these extents, so the operand
    // is not dense before the reduction.
    LogicalEinsumOperand reduced = operandOf({label('a'), label('b'), label('c')}, {2, 3, 4}, {1, 2, 6});
    markLogicalOperandPreReduced(reduced, {label('b')});
    EXPECT_EQ(reduced.labels, (Labels{label('a'), label('c')}));
    // A reduction writes a new dense result, so the strides are recomputed from the remaining
    // extents {2, 4} and the old ones are dropped. The dense flag turns true for the same reason.
    EXPECT_EQ(reduced.strides, (Dims{4, 1}));
    EXPECT_TRUE(reduced.dense);

    // Axis b has extent 1, so its index is always 0 and the stride of 99 never reaches an address.
    // The axis can go without moving any element.
    LogicalEinsumOperand elided = operandOf({label('a'), label('b'), label('c')}, {2, 1, 4}, {1, 99, 2});
    markLogicalSingletonLabelsElided(elided, {label('b')});
    EXPECT_EQ(elided.dims, (Dims{2, 4}));
    EXPECT_EQ(elided.strides, (Dims{1, 2}));  // the kept strides stay, so the view is still strided
    EXPECT_FALSE(elided.dense);

    const LogicalEinsumOperand wide = operandOf({label('a'), label('b')}, {2, 3}, {3, 1});
    // The marking function edits its argument in place, so each refusal works on its own copy of
    // wide. Label b has extent 3 here, and dropping it would lose elements.
    EXPECT_EQ(thrownText([&] { LogicalEinsumOperand copy = wide; markLogicalSingletonLabelsElided(copy, {label('b')}); }),
              "Einsum attempted to elide a non-singleton broadcast-contraction axis.");
    EXPECT_EQ(thrownText([&] { LogicalEinsumOperand copy = wide; markLogicalSingletonLabelsElided(copy, {label('z')}); }),
              "Einsum broadcast-contraction elision labels do not map one-to-one to logical axes.");
    // Takes the operand as const and returns a new one, so no copy is needed. The label check must
    // come before any reduction axis is built from it.
    EXPECT_EQ(thrownText([&] { preReduceLogicalOperand(wide, {label('z')}, DataType::FP32); }),
              "Einsum matrix pre-reduction labels do not map one-to-one to logical axes.");

    // Eliding every axis leaves rank 0 metadata over a [1] expression.
    const LogicalEinsumOperand none = elideLogicalSingletonLabels(operandOf({label('a')}, {1}, {1}), {label('a')});
    EXPECT_TRUE(none.labels.empty());
    // Became true although operandOf set it to false: with no axes left there is no stride that
    // could leave a gap.
    EXPECT_TRUE(none.dense);
    EXPECT_EQ(rootNode(none.expression).op, ExprOp::RESHAPE);
    EXPECT_EQ(rootNode(none.expression).reshape_dims, (Dims{1}));

    // Pre-reduction sums the axes away in fp32 and stores the requested dtype.
    LogicalEinsumOperand dense = operandOf({label('a'), label('b')}, {2, 3}, {3, 1});
    // The strides {3, 1} are the row-major ones for {2, 3}, so setting the flag by hand keeps the
    // metadata consistent.
    dense.dense = true;
    const LogicalEinsumOperand summed = preReduceLogicalOperand(dense, {label('a')}, DataType::BF16);
    EXPECT_EQ(summed.labels, (Labels{label('b')}));
    EXPECT_EQ(summed.strides, (Dims{1}));
    const ExprNode &sum = rootNode(summed.expression);
    EXPECT_EQ(sum.op, ExprOp::RSUM);
    // Label a sits at position 0 of the operand, and the reduction is expressed in positions, not
    // in label ids.
    EXPECT_EQ(sum.reduction_axes, (Dims{0}));
    // The summed axis is also squeezed away. Without that the expression would keep an axis of
    // extent 1 that the metadata, now just [b], no longer has.
    EXPECT_EQ(sum.squeeze_axes, (Dims{0}));
}

TEST(EinsumOperandLayouts, AlignmentPermutesThroughViewsAndUnsqueezesMissingLabels) {
    LogicalEinsumOperand scalar = operandOf({}, {}, {});
    // With no axes to permute, the missing labels are added by one reshape to three unit axes.
    const Expression ones = alignLogicalPairOperandToOutput(scalar, {label('a'), label('b'), label('c')});
    EXPECT_EQ(rootNode(ones).op, ExprOp::RESHAPE);
    EXPECT_EQ(rootNode(ones).reshape_dims, (Dims{1, 1, 1}));
    // Nothing to add and nothing to permute, so the input comes back without a wrapping node.
    EXPECT_EQ(ExpressionInternalAccess::rootOp(alignLogicalPairOperandToOutput(scalar, {})), ExprOp::IN);

    // [j, i] to [i, k, j]: a view with dims [di, dj], then an axis at position 1.
    const LogicalEinsumOperand ji = operandOf({label('j'), label('i')}, {5, 7}, {7, 1});
    const Expression aligned = alignLogicalPairOperandToOutput(ji, {label('i'), label('k'), label('j')});
    EXPECT_EQ(rootNode(aligned).op, ExprOp::UNSQ);
    EXPECT_EQ(rootNode(aligned).unsqueeze_axes, (Dims{1}));
    // The view is the child of the unsqueeze: permuting comes first, over the labels the operand
    // has, and the missing axis is inserted afterwards at its output position.
    const ExprNode &view = (*ExpressionInternalAccess::lhsDependency(aligned))->expr;
    EXPECT_EQ(view.op, ExprOp::VIEW);
    EXPECT_EQ(view.view_dims, (Dims{7, 5}));
    // The strides move with their labels: i had extent 7 and stride 1, j had extent 5 and stride
    // 7, and the view lists i first.
    EXPECT_EQ(view.view_strides, (Dims{1, 7}));

    // The identity order applies no view.
    EXPECT_EQ(ExpressionInternalAccess::rootOp(alignLogicalPairOperandToOutput(ji, {label('j'), label('i')})),
              ExprOp::IN);
    // Alignment does not sum. A label that the output lacks has to be reduced or elided
    // beforehand, and here j is still present.
    EXPECT_EQ(thrownText([&] { alignLogicalPairOperandToOutput(ji, {label('i')}); }),
              "Einsum pair-product operand retained a label absent from the requested output.");
}

TEST(EinsumOperandLayouts, MatrixGroupsFlattenOnlyWhenTheirStridesNest) {
    // Extents and strides are picked so that a, b, c fold into one axis and c, d do not. The
    // stride 999 belongs to the extent-1 label b and must have no effect.
    const LogicalEinsumOperand operand =
        operandOf({label('a'), label('b'), label('c'), label('d')}, {4, 1, 2, 3}, {8, 999, 4, 2});
    struct Case {
        const char *name;
        Labels group;
        FlattenedMatrixGroup expected;
    };
    // Two labels nest when the outer stride equals the inner stride times the inner extent. For a
    // and c that is 4 * 2 = 8, the stride of a, giving extent 4 * 2 = 8 and stride 4. For c and d
    // it is 2 * 3 = 6, but c has stride 4, so one stride cannot cover the group.
    const std::vector<Case> cases = {
        {"empty", {}, {1, 1, true}},
        {"extent-1 stride ignored", {label('a'), label('b'), label('c')}, {8, 4, true}},
        {"strides do not nest", {label('c'), label('d')}, {6, 2, false}},
        {"missing label", {label('a'), label('z')}, {1, 1, false}},
        {"all extent 1", {label('b')}, {1, 1, true}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const FlattenedMatrixGroup group = flattenLogicalGroup(operand, row.group);
        EXPECT_EQ(group.viewable, row.expected.viewable);
        // Extent and stride mean something only for a viewable group, so the numbers in the two
        // non-viewable rows are not compared.
        if (row.expected.viewable) {
            EXPECT_EQ(group.extent, row.expected.extent);
            EXPECT_EQ(group.stride, row.expected.stride);
        }
    }
}

TEST(EinsumOperandLayouts, MatrixOperandsAreDirectViewsOrDenseCopies) {
    // The rhs broadcasts along the batch label b (extent 1).
    const EinsumPlan plan = EinsumPlanner::parseAndPlan("bij,bjk->bik", {{2, 3, 4}, {1, 4, 5}});
    // Fatal, because the next line dereferences the optional matrix plan.
    ASSERT_TRUE(plan.matrixMultiply.has_value());
    const EinsumMatrixMultiplyPlan &matrix = *plan.matrixMultiply;
    ASSERT_EQ(matrix.batchLabels, (Labels{label('b')}));
    ASSERT_FALSE(matrix.rhs.transposed);
    // The stored shape uses the operand's own batch extent: 1 for the rhs although the batch is 2
    // long. Storing the broadcast extent would copy the same matrix twice.
    EXPECT_EQ(matrixOperandStoredShape(plan, matrix.rhs, 4, 5), (Dims{1, 4, 5}));
    EXPECT_EQ(matrixOperandStoredShape(plan, matrix.lhs, 3, 4), (Dims{2, 3, 4}));

    // Fixes the right-hand roles: its rows are the contracted label j (4) and its columns are k
    // (5). Thus the cases below differ only in the operand they pass.
    const auto rhsLayout = [&](const LogicalEinsumOperand &operand) {
        return matrixOperandLayoutPlan(plan, matrix.rhs, operand, matrix.contractedLabels, matrix.rhsColumnLabels, 4, 5);
    };
    // Row-major strides for {1, 4, 5} are 4 * 5 = 20, 5 and 1. The labels already stand in matrix
    // order, so no copy is made.
    const MatrixOperandLayoutPlan direct = rhsLayout(logicalInputOperand(1, {1, 4, 5}, plan));
    EXPECT_FALSE(direct.materialize);
    EXPECT_EQ(direct.layout.dimensions, (Dims{1, 4, 5}));
    EXPECT_EQ(direct.layout.strides, (Dims{20, 5, 1}));

    // An operand that lacks the batch label reads it with extent 1 and stride 0.
    const MatrixOperandLayoutPlan lacking = rhsLayout(operandOf({label('j'), label('k')}, {4, 5}, {5, 1}));
    EXPECT_FALSE(lacking.materialize);
    EXPECT_EQ(lacking.layout.dimensions, (Dims{1, 4, 5}));
    EXPECT_EQ(lacking.layout.strides, (Dims{0, 5, 1}));

    // Labels out of matrix order are copied into the stored shape.
    const MatrixOperandLayoutPlan copied = rhsLayout(operandOf({label('k'), label('j')}, {5, 4}, {1, 5}));
    EXPECT_TRUE(copied.materialize);
    EXPECT_FALSE(copied.transposed);
    EXPECT_EQ(copied.layout.dimensions, (Dims{1, 4, 5}));
    // The batch stride is 20 and not 0 as in the case without a copy, because these are the
    // strides of the new dense block.
    EXPECT_EQ(copied.layout.strides, (Dims{20, 5, 1}));

    EXPECT_EQ(thrownText([&] { matrixOperandStoredShape(plan, matrix.rhs, 0, 5); }),
              "Einsum matrix dimensions must be non-zero.");
    // A unary plan has no matrix part. The two shape helpers throw on it, whereas
    // expressionMatmulLayoutPlan returns an empty optional, which lets a caller choose another
    // route.
    const EinsumPlan unary = EinsumPlanner::parseAndPlan("ij->ji", {{2, 5}});
    EXPECT_EQ(thrownText([&] { matrixOutputShape(unary, false); }), "Einsum matrix output shape requires a matrix plan.");
    // Passes a valid operand description from the other plan, so the refusal can come only from
    // the plan itself.
    EXPECT_EQ(thrownText([&] { matrixOperandStoredShape(unary, matrix.rhs, 1, 1); }),
              "Einsum matrix batch dimensions require a matrix plan.");
    const LogicalEinsumOperand any = logicalInputOperand(0, {2, 5}, unary);
    EXPECT_FALSE(expressionMatmulLayoutPlan(unary, any, any).has_value());
}

TEST(EinsumOperandLayouts, MatrixStepLayoutsRetryWithDenseCopies) {
    const EinsumPlan plan = EinsumPlanner::parseAndPlan("bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}});
    ASSERT_TRUE(plan.matrixMultiply.has_value());
    const LogicalEinsumOperand lhs = logicalInputOperand(0, {2, 3, 4}, plan);
    const LogicalEinsumOperand rhs = logicalInputOperand(1, {2, 4, 5}, plan);

    // Inputs in row-major order are read in place, and the output follows as batch 2, rows 3,
    // columns 5.
    const std::optional<MatrixExpressionLayoutPlan> direct = expressionMatmulLayoutPlan(plan, lhs, rhs);
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(direct->lhs.materialize);
    EXPECT_FALSE(direct->rhs.materialize);
    EXPECT_FALSE(direct->swapped);
    EXPECT_EQ(direct->batched.outputDimensions, (Dims{2, 3, 5}));

    // Matrix planes with neither unit stride cannot be read by one GEMM: both are copied.
    LogicalEinsumOperand lhsStrided = lhs, rhsStrided = rhs;
    // Within a matrix the lhs steps 20 by row and 2 by column, the rhs 30 and 3. GEMM needs one of
    // the two steps to be 1.
    lhsStrided.strides = {100, 20, 2};
    rhsStrided.strides = {200, 30, 3};
    // The flags do not follow from the strides by themselves; a hand-edited operand has to have
    // both changed, or it would still claim to be dense.
    lhsStrided.dense = rhsStrided.dense = false;
    const std::optional<MatrixExpressionLayoutPlan> copied = expressionMatmulLayoutPlan(plan, lhsStrided, rhsStrided);
    ASSERT_TRUE(copied.has_value());
    EXPECT_TRUE(copied->lhs.materialize);
    EXPECT_TRUE(copied->rhs.materialize);
    // These are the row-major strides of {2, 3, 4}, that is 3 * 4, 4 and 1, and no longer the
    // given {100, 20, 2}.
    EXPECT_EQ(copied->lhs.layout.strides, (Dims{12, 4, 1}));

    // The orientation can be forced: the swapped step writes [batch, n, m].
    const std::optional<MatrixExpressionLayoutPlan> swapped = expressionMatmulLayoutPlan(plan, lhs, rhs, true);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_TRUE(swapped->swapped);
    EXPECT_EQ(swapped->batched.outputDimensions, (Dims{2, 5, 3}));

    EinsumPlan huge = plan;
    // 2^31 is one more than a signed 32-bit integer can hold. The planner answers with no layout
    // instead of throwing. The edit is made on a copy, so plan stays valid for the next case.
    huge.matrixMultiply->m = 2147483648ull;
    EXPECT_FALSE(expressionMatmulLayoutPlan(huge, lhs, rhs).has_value());
    EinsumPlan badBroadcast = plan;
    // The plan has one batch label, at position 0, so a broadcast axis of 1 does not refer to a
    // batch axis.
    badBroadcast.matrixMultiply->rhs.broadcastAxes = {1};
    EXPECT_FALSE(expressionMatmulLayoutPlan(badBroadcast, lhs, rhs).has_value());
}

TEST(EinsumOperandLayouts, InputChecksRefuseTheFirstUnsupportedInput) {
    Stream stream(0);
    const Tensor fp32 = VexaTest::gpuTensor(DataType::FP32, {2, 3});
    const Tensor fp16 = VexaTest::gpuTensor(DataType::FP16, {2, 3});
    const Tensor int32 = VexaTest::gpuTensor(DataType::INT32, {2, 3});
    const Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {2, 3}));
    // Rows of this 2x2 view start 4 elements apart, while a dense 2x2 tensor needs 2, so there are
    // gaps between the rows.
    const Tensor strided = VexaTest::gpuTensor(DataType::FP32, {4, 4}).aliasView({2, 2}, {4, 1}, 0);
    struct Case {
        const char *name;
        std::vector<Tensor> inputs;
        Stream stream;
        const char *message;
    };
    // The rows follow the order of the checks, and each input list is acceptable up to the point
    // its message names. The host tensor appears twice: in first place it is refused as not being
    // on the GPU, in second place as differing from the first input.
    const std::vector<Case> cases = {
        {"none", {}, stream, "Einsum requires at least one input tensor."},
        {"no stream", {fp32}, Stream(), "Einsum requires an initialized GPU stream."},
        {"first empty", {Tensor()}, stream, "Einsum input tensor 0 is uninitialized."},
        {"host", {host}, stream, "Einsum execution currently requires GPU input tensors."},
        {"dtype", {int32}, stream, "Einsum execution supports FP16, BF16, and FP32 storage dtypes."},
        {"second empty", {fp32, Tensor()}, stream, "Einsum input tensor 1 is uninitialized."},
        {"mixed placement", {fp32, host}, stream, "Einsum input tensors must all use the same GPU placement."},
        {"mixed dtype", {fp32, fp16}, stream, "Einsum execution requires all input tensors to have the same storage dtype."},
        {"strided", {fp32, strided}, stream, "Einsum execution currently requires dense contiguous input tensors."},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(thrownText([&] { requireSupportedInputs(row.inputs, row.stream); }), row.message);
    }
    // The same tensor may be passed twice; inputs need matching properties, not distinct storage.
    EXPECT_NO_THROW(requireSupportedInputs({fp32, fp32}, stream));
}

// The diagonal view and a transposing alignment, stamped and run: ii->i on a 3x3 input and the
// [j, i] operand of a 2x3 input aligned to [i, j].
TEST(EinsumOperandLayouts, DiagonalAndAlignedViewsReadTheRightElements) {
    const EinsumPlan diagonalPlan = EinsumPlanner::parseAndPlan("ii->i", {{3, 3}});
    const LogicalEinsumOperand diagonal = logicalInputOperand(0, {3, 3}, diagonalPlan);
    LogicalEinsumOperand ji = operandOf({label('j'), label('i')}, {2, 3}, {3, 1});
    // operandOf names its input "t". It is replaced with the name the diagonal operand already
    // uses, so both cases can be stamped with the same binding.
    ji.expression = Expression::input("einsum_input_0");
    const Expression transposed = alignLogicalPairOperandToOutput(ji, {label('i'), label('j')});

    Stream stream(0);
    // Values equal their offset plus one, so the result shows which elements were read: the
    // diagonal offsets 0, 4 and 8 give 1, 5 and 9.
    const Tensor square = VexaTest::deviceTensor<float>(DataType::FP32, {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The aligned view has extents {3, 2} and strides {1, 3}, so it reads offsets 0, 3, 1, 4, 2, 5
    // and yields 1, 4, 2, 5, 3, 6.
    const Tensor wide = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3}, {1, 2, 3, 4, 5, 6});
    struct Case {
        Expression expression;
        Tensor input;
        std::vector<float> expected;
    };
    for (const Case &row : std::vector<Case>{{diagonal.expression, square, {1, 5, 9}},
                                             {transposed, wide, {1, 4, 2, 5, 3, 6}}}) {
        // The order is fixed: the equation is compiled without data, stamped with an input tensor
        // and a stream, and run before its outputs are read.
        const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", row.expression}}), 0);
        StampedExecutionPlan plan = equation.stamp({{"einsum_input_0", row.input}}, stream);
        plan.run();
        // The output may be a strided view of the input; read it through a dense copy.
        const Tensor output = plan.getOutputs().at("y");
        // Takes its extents from the output, so it has the view's shape but its own contiguous
        // storage, in which the elements appear in logical order.
        Tensor dense(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, output.getDimensions()));
        materializeTensorViewAsync(output, dense, stream);
        EXPECT_EQ(VexaTest::readTensor<float>(dense), row.expected);
    }
}

}  // namespace
