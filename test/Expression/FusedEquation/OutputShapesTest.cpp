// Output dims and element types of compiled equations, the stage resolver's edge cases, and the
// whole-expression dims the GEMM rewriter works from.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/NodeDimsInference.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// Checks output dims and element types at three levels: through compiled equations, through the
// resolvers for single stages, and through the rules for single nodes. Each ShapeCase pairs an
// expression and its input tensors with the expected dims and type, and one loop compiles it and
// asks both queries. The stage tests fill in metadata by hand, so they reach rules without
// compiling an equation. Failures are compared by message text, in full or by prefix where a
// longer explanation follows.
struct ShapeCase {
    const char *what;
    Expression expression;
    FusedEquation::TensorMap inputs;
    std::vector<uint64_t> dims;
    DataType dtype;
};

TEST(OutputQueries, CompiledEquationsReportTheirOutputDimsAndTypes) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    // Broadcasting aligns shapes from the right, so [3, 1] + [4] gives [3, 4]. FP16 with FP32
    // widens to FP32, a comparison is BOOLEAN whatever its operands, and a cast sets the type
    // itself. In the unsqueeze case the axes name positions in the result: [4] becomes [1, 4, 1],
    // and squeezing axis 0 leaves [4, 1]. The reshape keeps its 12 elements.
    const std::vector<ShapeCase> cases = {
        {"broadcast add", a + b, {{"a", gpuTensor(DataType::FP32, {3, 1})}, {"b", gpuTensor(DataType::FP32, {4})}}, {3, 4},
         DataType::FP32},
        {"mixed precision", a * b, {{"a", gpuTensor(DataType::FP16, {2, 5})}, {"b", gpuTensor(DataType::FP32, {2, 5})}},
         {2, 5}, DataType::FP32},
        {"comparison", a > b, {{"a", gpuTensor(DataType::FP32, {7})}, {"b", gpuTensor(DataType::FP32, {1})}}, {7},
         DataType::BOOLEAN},
        {"cast", a.exp().cast(DataType::FP16), {{"a", gpuTensor(DataType::FP32, {6})}}, {6}, DataType::FP16},
        {"unsqueeze then squeeze", (a.unsqueeze({0, 2}) + b).squeeze({0}),
         {{"a", gpuTensor(DataType::BF16, {4})}, {"b", gpuTensor(DataType::BF16, {1, 4, 1})}}, {4, 1}, DataType::BF16},
        {"reshape", a.reshape({3, 4}) * 2.0, {{"a", gpuTensor(DataType::FP32, {2, 6})}}, {3, 4}, DataType::FP32},
    };
    for (const ShapeCase &c : cases) {
        // Compilation sees no shapes; dims and types are worked out from the tensors passed to
        // each query.
        const FusedEquation equation = FusedEquation::compile(outputsOf({{"out", c.expression}}), 0);
        EXPECT_EQ(equation.getOutputShapes(c.inputs).at("out"), c.dims) << c.what;
        EXPECT_EQ(equation.getOutputDataTypes(c.inputs).at("out"), c.dtype) << c.what;
    }
}

TEST(OutputQueries, ConditionalEquationsAnswerWhenBothBranchesAgree) {
    const Expression a = Expression::input("a"), p = Expression::input("p");
    // "p" has a single element, which is enough for a scalar predicate although its rank is 1.
    const FusedEquation::TensorMap inputs{{"a", gpuTensor(DataType::FP32, {6})}, {"p", gpuTensor(DataType::FP32, {1})}};
    // The predicate's value is not known to a shape query, so an answer exists only if both
    // branches infer the same dims and type.
    const FusedEquation agreeing = FusedEquation::compile(
        Outputs::conditional(p > 0.0, Expression::outputs({{"y", a.exp()}}), Expression::outputs({{"y", a * 2.0}}))
            .physicalOutputs(),
        0);
    EXPECT_EQ(agreeing.getOutputShapes(inputs).at("y"), (std::vector<uint64_t>{6}));
    EXPECT_EQ(agreeing.getOutputDataTypes(inputs).at("y"), DataType::FP32);
    // The added leading axis turns [6] into [1, 6]. Both hold 6 elements, but dims are compared
    // and not element counts.
    const FusedEquation disagreeing = FusedEquation::compile(
        Outputs::conditional(p > 0.0, Expression::outputs({{"y", a.exp()}}),
                             Expression::outputs({{"y", a.unsqueeze({0})}}))
            .physicalOutputs(),
        0);
    EXPECT_EQ(thrownText([&] { disagreeing.getOutputShapes(inputs); }),
              "Conditional output shape mismatch for 'y': then branch inferred [6], else branch inferred [1, 6].");
    // Here the branches agree on [6], so the refusal comes only from the predicate a > 0, which
    // also has 6 elements.
    const FusedEquation wide = FusedEquation::compile(
        Outputs::conditional(a > 0.0, Expression::outputs({{"y", a.exp()}}), Expression::outputs({{"y", a}}))
            .physicalOutputs(),
        0);
    EXPECT_EQ(thrownText([&] { wide.getOutputShapes({{"a", gpuTensor(DataType::FP32, {6})}}); }),
              "Conditional output shape inference requires a scalar predicate output.");
}

TEST(OutputQueries, SingleOutputShapeNeedsEveryExternalTensorInput) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation one = FusedEquation::compile(outputsOf({{"y", a.exp()}}), 0);
    EXPECT_EQ(one.getOutputShape(gpuTensor(DataType::FP32, {5, 2})), (std::vector<uint64_t>{5, 2}));
    const FusedEquation two = FusedEquation::compile(outputsOf({{"y", a + b}}), 0);
    // A lone tensor has no name, so it can be matched only if the equation takes exactly one
    // tensor input.
    EXPECT_EQ(thrownText([&] { two.getOutputShape(gpuTensor(DataType::FP32, {5})); }),
              "FusedEquation::getOutputShape was passed a single tensor input, but this equation requires 2 tensor "
              "inputs. Pass a dict of name -> Tensor to getOutputShape(...).");
    // The map overload counts as well and refuses 1 tensor where 2 are needed, rather than
    // guessing the dims of "b".
    EXPECT_EQ(thrownText([&] { two.getOutputShape({{"a", gpuTensor(DataType::FP32, {5})}}); }),
              "FusedEquation::getOutputShape was passed 1 tensor inputs, but this equation requires 2 tensor inputs. "
              "Pass a dict of name -> Tensor to getOutputShape(...).");
    // Both outputs read only "a", so the input count is right and the error can come only from the
    // second output.
    const FusedEquation pair = FusedEquation::compile(outputsOf({{"p", a.exp()}, {"q", a + a}}), 0);
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { pair.getOutputShape(gpuTensor(DataType::FP32, {5})); }),
                                     "FusedEquation::getOutputShape was called for an equation with multiple final outputs."));
}

TEST(OutputQueries, ResolveLayoutBroadcastsAndReshapesLowerRanks) {
    std::vector<Tensor> tensors = {gpuTensor(DataType::FP32, {3, 1}), gpuTensor(DataType::FP32, {4})};
    std::vector<uint64_t> dims;
    // True reports that broadcasting is needed. The common dims land in `dims`, overwriting what
    // was there.
    EXPECT_TRUE(FusedEquation::resolveLayout(tensors, dims));
    EXPECT_EQ(dims, (std::vector<uint64_t>{3, 4}));
    // The vector is changed in place: [4] gains a leading axis to match the rank, but its 1 is not
    // expanded to 3. Callers must expect tensors with new ranks.
    EXPECT_EQ(tensors[1].getDimensions(), (std::vector<uint64_t>{1, 4}));
    std::vector<Tensor> same = {gpuTensor(DataType::FP32, {2, 2}), gpuTensor(DataType::FP32, {2, 2})};
    // Equal shapes need no broadcasting, so the result is false.
    EXPECT_FALSE(FusedEquation::resolveLayout(same, dims));
    // 3 and 4 differ and neither is 1, so there is no common extent.
    std::vector<Tensor> clash = {gpuTensor(DataType::FP32, {3}), gpuTensor(DataType::FP32, {4})};
    EXPECT_EQ(thrownText([&] { FusedEquation::resolveLayout(clash, dims); }),
              "Input tensors are not broadcast-compatible at axis 0. Encountered dimension 3 and dimension 4. Input "
              "shapes: [3], [4]");
}

TEST(OutputQueries, AliasesResolveWhateverTheirListOrder) {
    // Alias 5 needs alias 4, which comes later in the list.
    const std::vector<CompiledValueAlias> aliases = {{5, 4, {0, 0, 1}, {}, 0}, {4, 0, {2, 0}, {}, 0}};
    std::unordered_map<uint32_t, std::vector<uint64_t>> dims{{0, {2, 6}}};
    // A single pass in list order would meet alias 5 while its source is unknown and leave it out,
    // so resolution has to go on after 4 appears.
    applyAvailableValueAliases(aliases, dims);
    EXPECT_EQ(dims.at(4), (std::vector<uint64_t>{2, 6}));
    EXPECT_EQ(dims.at(5), (std::vector<uint64_t>{2, 6, 1}));
    std::unordered_map<uint32_t, DataType> dtypes{{0, DataType::FP16}};
    // For types the shape lists play no part; FP16 passes from value 0 through 4 to 5 unchanged.
    applyAvailableValueAliases(aliases, dtypes);
    EXPECT_EQ(dtypes.at(5), DataType::FP16);
}

TEST(StageOutputDims, FusedOutputsTransposeAndReportTheFailingNode) {
    // A fused stage: out = a + b, materialized transposed.
    CompiledExecutionStage stage(PhysicalExpression{}, nullptr, {0, 1}, {}, {}, {});
    ExprNode inA, inB, add;
    inA.op = inB.op = ExprOp::IN;
    // Slots index the list of input dims passed to the resolver, while `lhs` and `rhs` index the
    // node list.
    inA.input_slot = 0;
    inB.input_slot = 1;
    add.op = ExprOp::ADD;
    add.lhs = 0;
    add.rhs = 1;
    // The positions matter: the ADD node's operands 0 and 1 are the two IN nodes, and it is itself
    // node 2, which the output entry names.
    stage.expr.nodes = {inA, inB, add};
    stage.outputs = {{"out", 2, 10, 1}};
    // The sum is [2, 3, 4], and transposed materialization swaps the last two axes to [2, 4, 3].
    // The batch axis stays in front.
    EXPECT_EQ(resolveOutputDimsForStageOutput(stage, 0, std::vector<std::vector<uint64_t>>{{2, 3, 4}, {4}}),
              (std::vector<uint64_t>{2, 4, 3}));
    // [5] + [5] broadcasts well, but a rank-1 result has no two axes to swap.
    EXPECT_EQ(thrownText([&] { resolveOutputDimsForStageOutput(stage, 0, std::vector<std::vector<uint64_t>>{{5}, {5}}); }),
              "Transposed fused materialization requires a rank >= 2 logical output.");
    // 3 against 4 cannot broadcast. The message gives the stage kind and the op as numbers, so
    // renumbering those enums breaks this prefix; the nested error text after it is not compared.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] { resolveOutputDimsForStageOutput(stage, 0, std::vector<std::vector<uint64_t>>{{2, 3}, {4}}); }),
        "resolveOutputDimsForStageOutput failed stage_kind=0 output_idx=0 output_name=out local_node_idx=2 "
        "error=inferFusedStageNodeDimsForReachable binary-op broadcast failure local_node=2 op=7 lhs=0 rhs=1 "
        "lhs_dims=[2, 3] rhs_dims=[4] reachable=true error="));
    // The stage has one output, so index 1 is the first invalid one. The index is checked before
    // the inputs, which are empty here.
    EXPECT_EQ(thrownText([&] { resolveOutputDimsForStageOutput(stage, 1, std::vector<std::vector<uint64_t>>{}); }),
              "resolveOutputDimsForStageOutput output_idx out of range.");
}

TEST(StageOutputDims, DedicatedShapeRules) {
    MatmulShapeFields gemm;
    gemm.op = ExprOp::GEMM;
    // [3, 5] times [5, 7] is [3, 7], and the rank-1 addend has one entry for each of the 7
    // columns.
    EXPECT_EQ(resolveMatmulOutputDimsFromInputs(gemm, {{3, 5}, {5, 7}, {7}}), (std::vector<uint64_t>{3, 7}));
    // Length 3 matches the rows, and a bias is never read as a column vector.
    EXPECT_EQ(thrownText([&] { resolveMatmulOutputDimsFromInputs(gemm, {{3, 5}, {5, 7}, {3}}); }),
              "GEMM bias epilogue addend must have shape [output_columns].");
    // The flag makes [5, 3] act as [3, 5]. The addend is now a full [3, 7] matrix, the other
    // accepted form.
    gemm.transposeA = true;
    EXPECT_EQ(resolveMatmulOutputDimsFromInputs(gemm, {{5, 3}, {5, 7}, {3, 7}}), (std::vector<uint64_t>{3, 7}));
    MatmulShapeFields batched;
    // Only the axes before the last two broadcast: [8, 1] with [4] gives [8, 4], and the matrix
    // part 3x5 by 5x2 gives 3x2.
    EXPECT_EQ(resolveMatmulOutputDimsFromInputs(batched, {{8, 1, 3, 5}, {4, 5, 2}}), (std::vector<uint64_t>{8, 4, 3, 2}));
    // The scale is read from input 2, whose 2 elements are one too many for a single factor.
    batched.alphaInputSlot = 2;
    EXPECT_EQ(thrownText([&] { resolveMatmulOutputDimsFromInputs(batched, {{3, 5}, {5, 2}, {2}}); }),
              "Matmul/gemm alpha scale expression must resolve to a single element.");

    const SegmentedShapeFields segments{4, 0};
    // 4 offsets bound 3 segments, so the 6 rows shrink to 3 and each keeps its 4 elements.
    EXPECT_EQ(resolveSegmentedReductionOutputDims(segments, {{6, 4}, {4}}), (std::vector<uint64_t>{3, 4}));
    // No offsets at all would mean minus one segments, so an empty list is refused before the
    // subtraction matters.
    EXPECT_EQ(thrownText([&] { resolveSegmentedReductionOutputDims(segments, {{6, 4}, {0}}); }),
              "resolveOutputDimsForStageOutput segmented-reduction requires values [N,D...] and non-empty rank-1 offsets.");
    // The metadata says 3 elements per value where the rows hold 4.
    EXPECT_EQ(thrownText([&] { resolveSegmentedReductionOutputDims(SegmentedShapeFields{3, 0}, {{6, 4}, {4}}); }),
              "resolveOutputDimsForStageOutput segmented-reduction elements-per-value metadata mismatch.");

    // The first four fields are input channels, output channels, kernel extent and groups. The
    // filter is therefore [6, 4 / 2, 3].
    const RaggedConv1dShapeFields conv{4, 6, 3, 2, 5};
    // The causal form keeps all 11 packed rows and only changes the channels from 4 to 6.
    EXPECT_EQ(resolveRaggedConv1dOutputDims(CompiledExecutionStageKind::RaggedConv1dCausal, conv, {{11, 4}, {6, 2, 3}, {6}}),
              (std::vector<uint64_t>{11, 6}));
    // For the filter gradient the second entry is the output gradient, so the filter's shape has
    // to come from the metadata.
    EXPECT_EQ(resolveRaggedConv1dOutputDims(CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter, conv,
                                            {{11, 4}, {11, 6}, {6}}),
              (std::vector<uint64_t>{6, 2, 3}));
    // 4 groups divide the 4 input channels but not the 6 output channels, and both must divide
    // evenly.
    EXPECT_EQ(thrownText([&] {
                  resolveRaggedConv1dOutputDims(CompiledExecutionStageKind::RaggedConv1dCausal,
                                                RaggedConv1dShapeFields{4, 6, 3, 4, 5}, {{11, 4}, {6, 1, 3}, {6}});
              }),
              "resolveOutputDimsForStageOutput ragged Conv1D has invalid grouped channel metadata.");
}

TEST(NodeDims, SqueezeUnsqueezeAndEmbeddingRules) {
    EXPECT_EQ(applyNormalizedSqueezeDims({4, 1, 3}, {1}), (std::vector<uint64_t>{4, 3}));
    // A scalar has no axis 0, yet squeezing it is accepted and leaves it a scalar.
    EXPECT_TRUE(applyNormalizedSqueezeDims({}, {0}).empty());
    EXPECT_EQ(applyNormalizedUnsqueezeDims({}, {0, 1}), (std::vector<uint64_t>{1, 1}));
    // One new axis makes a rank-1 result whose only position is 0, so axis 1 lies outside it. {0,
    // 1} above fills both positions of a rank-2 result.
    EXPECT_EQ(thrownText([] { applyNormalizedUnsqueezeDims({}, {1}); }), "unsqueeze axes are invalid for scalar input.");
    // The axes are positions in the result: 0 and 2 receive the ones, and 4 and 3 fill the
    // remaining places in order.
    EXPECT_EQ(applyNormalizedUnsqueezeDims({4, 3}, {0, 2}), (std::vector<uint64_t>{1, 4, 1, 3}));
    // The index shape stays whole and the embedding width is appended; the vocabulary size does
    // not appear.
    EXPECT_EQ(inferEmbeddingLookupOutputDims({8, 5}, {1000, 64}), (std::vector<uint64_t>{8, 5, 64}));
    EXPECT_EQ(thrownText([] { inferEmbeddingLookupOutputDims({8}, {1000}); }),
              "EmbeddingLookup shape inference requires weights shape [vocabulary_size, embedding_dim].");
}

TEST(NodeDims, WholeExpressionsCoverMatmulsAndRefuseUnboundInputs) {
    const Expression a = Expression::input("a"), b = Expression::input("b"), bias = Expression::input("bias");
    // reduce_sum({1}) keeps the summed axis here, so [3, 7] becomes [3, 1]. Were the axis dropped,
    // [3] + [3, 1] would broadcast to [3, 3] and the root check would fail.
    const PhysicalOutputs outputs = outputsOf({{"y", Expression::matmul(a, b).reduce_sum({1}) + bias}});
    const PhysicalExpression &expr = *outputs.expression;
    RootValues values;
    // The order of the inputs is left to the expression, so dims are chosen by name and bound by
    // slot.
    for (const NamedInput &input : expr.inputs) {
        const std::vector<uint64_t> dims = input.name == "a" ? std::vector<uint64_t>{3, 5}
                                           : input.name == "b" ? std::vector<uint64_t>{5, 7}
                                                               : std::vector<uint64_t>{3, 1};
        values.emplace(input.slot, gpuTensor(DataType::FP32, dims));
    }
    const std::vector<std::vector<uint64_t>> dims = inferExpressionNodeDimsForOptimization(expr, values);
    EXPECT_EQ(dims.at(outputs.outputs[0].node), (std::vector<uint64_t>{3, 1}));
    // Without this flag the loop would pass silently if no MATMUL node were present.
    bool sawMatmul = false;
    for (size_t i = 0; i < expr.nodes.size(); ++i)
        if (expr.nodes[i].op == ExprOp::MATMUL) {
            EXPECT_EQ(dims[i], (std::vector<uint64_t>{3, 7}));
            sawMatmul = true;
        }
    EXPECT_TRUE(sawMatmul);
    // Whichever input is unbound, "y" depends on all three, so the inference must throw rather
    // than return partial dims.
    values.erase(values.begin());
    EXPECT_EQ(thrownText([&] { inferExpressionNodeDimsForOptimization(expr, values); }),
              "Missing bound runtime input while inferring expression node dims.");
}

}  // namespace
