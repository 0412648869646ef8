// GEMM pattern rewriting: which matmul neighbourhoods become GEMM nodes or activation epilogues.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/GemmPatternRewriting.h"
#include "Utilities/Expression/FusedEquation/ShapeSpecializedCompilation.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// Checks when a matmul and its neighbours collapse into a single GEMM or activation-epilogue node,
// and when they must stay as written. The tests rewrite expressions with bound tensor shapes and
// inspect the node at the output's index, which works because rewriting changes nodes in place and
// keeps their count. Activation cases first resolve element types on a separate copy and pass it
// to the rewriter along with the purpose and the nodes whose values must be retained. The last
// test goes through full compilation to see that a requested auxiliary value is really delivered.
const Expression A = Expression::input("a"), B = Expression::input("b"), C = Expression::input("c");

/// The root node of the rewritten single output of `y` for a [3, 5] x [5, 7] product, `c` shaped `cDims`.
ExprNode rewrittenRoot(const Expression &y, std::vector<uint64_t> cDims) {
    const PhysicalOutputs outputs = outputsOf({{"y", y}});
    FusedEquation::TensorMap tensors{{"a", gpuTensor(DataType::FP32, {3, 5})}, {"b", gpuTensor(DataType::FP32, {5, 7})}};
    // Empty dims mean that the expression has no "c", so nothing is bound for it.
    if (!cDims.empty())
        tensors.emplace("c", gpuTensor(DataType::FP32, cDims));
    const PhysicalOutputs rewritten = detail::optimizeGemmPatternsForTests(outputs, tensors);
    EXPECT_EQ(rewritten.expression->nodes.size(), outputs.expression->nodes.size());  // nothing added or removed
    return rewritten.expression->nodes.at(rewritten.outputs[0].node);
}

TEST(GemmPatternRewriting, AddendsAndBiasesFoldIntoGemmNodes) {
    const Expression product = Expression::matmul(A, B);
    // `alpha` and `beta` are compared only when `op` is GEMM, so the zeros in the other rows carry
    // no expectation.
    struct Case {
        const char *what;
        Expression y;
        std::vector<uint64_t> bDims, cDims;
        ExprOp op;
        double alpha, beta;
    };
    // A GEMM computes alpha * (a b) + beta * c, so C - product needs alpha -1 and beta 1, and
    // product - C needs beta -1. A rank-1 bias folds only when it is added to an untransposed
    // product: subtracting it, subtracting from it or transposing b leaves the sum node. A [3, 1]
    // addend would have to broadcast over the 7 columns and is not folded either.
    const std::vector<Case> cases = {
        {"bias", product + C, {5, 7}, {7}, ExprOp::GEMM, 1.0, 1.0},
        {"bias first", C + product, {5, 7}, {7}, ExprOp::GEMM, 1.0, 1.0},
        {"matrix addend", product + C, {5, 7}, {3, 7}, ExprOp::GEMM, 1.0, 1.0},
        {"subtracted matrix", product - C, {5, 7}, {3, 7}, ExprOp::GEMM, 1.0, -1.0},
        {"matrix minus product", C - product, {5, 7}, {3, 7}, ExprOp::GEMM, -1.0, 1.0},
        {"scaled terms", product * 2.0 + C * 0.5, {5, 7}, {3, 7}, ExprOp::GEMM, 2.0, 0.5},
        {"subtracted bias", product - C, {5, 7}, {7}, ExprOp::SUB, 0, 0},
        {"bias minus product", C - product, {5, 7}, {7}, ExprOp::SUB, 0, 0},
        {"addend of another shape", product + C, {5, 7}, {3, 1}, ExprOp::ADD, 0, 0},
        {"transposed product with bias", Expression::matmul(A, B, false, true) + C, {7, 5}, {7}, ExprOp::ADD, 0, 0},
        {"transposed product with matrix", Expression::matmul(A, B, false, true) + C, {7, 5}, {3, 7}, ExprOp::GEMM, 1, 1},
    };
    for (const Case &c : cases) {
        const FusedEquation::TensorMap tensors{{"a", gpuTensor(DataType::FP32, {3, 5})},
                                               {"b", gpuTensor(DataType::FP32, c.bDims)},
                                               {"c", gpuTensor(DataType::FP32, c.cDims)}};
        // The expression is built without shapes. Only the tensors decide whether "c" counts as a
        // bias, a full matrix or neither.
        const PhysicalOutputs outputs = outputsOf({{"y", c.y}});
        const PhysicalOutputs rewritten = detail::optimizeGemmPatternsForTests(outputs, tensors);
        EXPECT_EQ(rewritten.expression->nodes.size(), outputs.expression->nodes.size()) << c.what;
        const ExprNode &root = rewritten.expression->nodes.at(rewritten.outputs[0].node);
        EXPECT_EQ(root.op, c.op) << c.what;
        if (c.op == ExprOp::GEMM) {
            EXPECT_EQ(root.alpha_fp, c.alpha) << c.what;
            EXPECT_EQ(root.beta_fp, c.beta) << c.what;
            // b is [7, 5] only in the transposed rows of the table, so a leading 7 tells that the
            // flag must survive the rewrite.
            EXPECT_EQ(root.transpose_rhs, c.bDims[0] == 7) << c.what;
        }
        // The rewrite works on a clone: the source expression keeps its sum node.
        const ExprOp sourceOp = outputs.expression->nodes.at(outputs.outputs[0].node).op;
        EXPECT_TRUE(sourceOp == ExprOp::ADD || sourceOp == ExprOp::SUB) << c.what;
    }
}

TEST(GemmPatternRewriting, ExpressionsWithoutAProductNeighbourAreLeftAlone) {
    // No matmul at all: unbound inputs would fail dims inference, so nothing may be inferred.
    PhysicalOutputs plain = outputsOf({{"y", A * B + C}});
    PhysicalExpression copy = *plain.expression;
    // No values are bound, so an attempt to infer dims would throw here instead of returning.
    optimizeExpressionGemmPatternsInPlace(copy, {}, nullptr, nullptr, GemmOptimizationPurpose::ForwardInference, nullptr,
                                          nullptr);
    EXPECT_EQ(copy.nodes.size(), plain.expression->nodes.size());
    for (size_t i = 0; i < copy.nodes.size(); ++i)
        EXPECT_EQ(copy.nodes[i].op, plain.expression->nodes[i].op);
    // There is a matmul here, but exp is neither an addend nor a supported epilogue, so the root
    // stays EXP.
    EXPECT_EQ(rewrittenRoot(Expression::matmul(A, B).exp(), {}).op, ExprOp::EXP);
}

/// The rewritten root of relu/gelu of a [3, 5] x [5, columns] matmul for a purpose, resolved first.
ExprNode activationRoot(const Expression &y, GemmOptimizationPurpose purpose,
                        const std::unordered_set<uint32_t> *retained = nullptr, uint64_t columns = 8) {
    const PhysicalOutputs outputs = outputsOf({{"y", y}});
    // A private copy is rewritten, so `outputs` keeps the source graph and its output index stays
    // usable below.
    PhysicalExpression expr = *outputs.expression;
    RootValues values;
    std::vector<DataType> dtypes;
    for (const NamedInput &input : expr.inputs) {
        // Values are keyed by slot while the types are pushed in the order of `expr.inputs`, so
        // both must be filled in the same loop.
        values.emplace(input.slot, gpuTensor(DataType::FP32, input.name == "a" ? std::vector<uint64_t>{3, 5}
                                                                               : std::vector<uint64_t>{5, columns}));
        dtypes.push_back(DataType::FP32);
    }
    PhysicalOutputs view = outputs;
    // The typed view needs its own expression. Sharing one with `expr` would let the rewrite alter
    // the graph its types are read from.
    view.expression = std::make_shared<PhysicalExpression>(expr);
    resolveOutputsDTypesInPlace(view, dtypes);
    const std::unordered_set<uint32_t> outputNodes{outputs.outputs[0].node};
    optimizeExpressionGemmPatternsInPlace(expr, values, view.expression.get(), retained, purpose, nullptr, &outputNodes);
    // The source's root index still addresses the rewritten root, because the rewrite replaces
    // nodes at their own positions.
    return expr.nodes.at(outputs.outputs[0].node);
}

TEST(GemmPatternRewriting, ActivationEpiloguesFollowThePurpose) {
    const Expression product = Expression::matmul(A, B);
    // ReLU is recognized as max(x, 0) and GELU as x * normcdf(x); there is no separate node for
    // either.
    const Expression relu = product.max(Expression::constantScalar(0.0));
    const Expression gelu = product * product.normcdf();

    const ExprNode reluForward = activationRoot(relu, GemmOptimizationPurpose::ForwardInference);
    // The former MAX node now is the matmul itself, with the activation carried in its epilogue
    // field.
    EXPECT_EQ(reluForward.op, ExprOp::MATMUL);
    EXPECT_EQ(reluForward.matmul_epilogue, MatmulEpilogue::Relu);
    // The same graph stays unfused for the training preview, so the purpose alone changes the
    // outcome.
    EXPECT_EQ(activationRoot(relu, GemmOptimizationPurpose::TrainingBackwardPreview).op, ExprOp::MAX);
    // max(x, 0.5) has the right node type but the wrong threshold, so it is no ReLU.
    EXPECT_EQ(activationRoot(product.max(Expression::constantScalar(0.5)), GemmOptimizationPurpose::ForwardInference).op,
              ExprOp::MAX);

    const ExprNode geluForward = activationRoot(gelu, GemmOptimizationPurpose::ForwardInference);
    EXPECT_EQ(geluForward.matmul_epilogue, MatmulEpilogue::Gelu);
    // Forward inference needs only the activated result, so no auxiliary output is asked for.
    EXPECT_FALSE(geluForward.matmul_forward_epilogue_aux);
    // The training preview fuses GELU only with its auxiliary output, which the emulated cuBLASLt
    // offers for dense row-major fp32 operands.
    const ExprNode geluTraining = activationRoot(gelu, GemmOptimizationPurpose::TrainingBackwardPreview);
    EXPECT_EQ(geluTraining.op, ExprOp::MATMUL);
    EXPECT_EQ(geluTraining.matmul_epilogue, MatmulEpilogue::Gelu);
    EXPECT_TRUE(geluTraining.matmul_forward_epilogue_aux);
    // The auxiliary output's rows must hold a multiple of 8 values: over 7 columns GELU stays unfused.
    EXPECT_EQ(activationRoot(gelu, GemmOptimizationPurpose::TrainingBackwardPreview, nullptr, 7).op, ExprOp::MUL);
    // A product of a computed operand is not a dense input tensor: no auxiliary output, no fusion.
    const Expression computedGelu = Expression::matmul(A.exp(), B) * Expression::matmul(A.exp(), B).normcdf();
    EXPECT_EQ(activationRoot(computedGelu, GemmOptimizationPurpose::TrainingBackwardPreview).op, ExprOp::MUL);
}

TEST(GemmPatternRewriting, RetainedOperandsBlockTheRewriteButTheNodeItselfDoesNot) {
    const Expression product = Expression::matmul(A, B);
    // This graph serves only to find node indices. activationRoot builds its own from an equal
    // expression, so the indices match only while equal expressions number their nodes alike.
    const PhysicalOutputs outputs = outputsOf({{"y", product.max(Expression::constantScalar(0.0))}});
    uint32_t matmul = 0;
    for (uint32_t i = 0; i < outputs.expression->nodes.size(); ++i)
        if (outputs.expression->nodes[i].op == ExprOp::MATMUL)
            matmul = i;
    const std::unordered_set<uint32_t> retainedMatmul{matmul}, retainedRoot{outputs.outputs[0].node};
    const Expression relu = product.max(Expression::constantScalar(0.0));
    // A retained matmul must keep its own value available, and folding it into the MAX node would
    // stop producing that value.
    EXPECT_EQ(activationRoot(relu, GemmOptimizationPurpose::ForwardInference, &retainedMatmul).op, ExprOp::MAX);
    // Retaining the root is harmless: the fused node still yields the activated value at the same
    // index.
    EXPECT_EQ(activationRoot(relu, GemmOptimizationPurpose::ForwardInference, &retainedRoot).op, ExprOp::MATMUL);
}

TEST(GemmPatternRewriting, RequestedGeluAuxiliaryValuesMustBeDelivered) {
    // gelu(a b) with the GELU node's pre-activation requested for a backward pass.
    const auto equationFor = [](const Expression &lhs) {
        const Expression product = Expression::matmul(lhs, B);
        const PhysicalOutputs outputs = outputsOf({{"y", product * product.normcdf()}});
        const uint32_t gelu = outputs.outputs[0].node;
        // The signature repeats the constructor's device 0 and disabled fast math, so the two must
        // be changed together.
        const EquationSignature signature =
            FusedEquation::buildSignature(static_cast<uint32_t>(outputs.expression->inputs.size()), 0, false);
        return FusedEquation(outputs, 0, false, signature, std::nullopt, {}, {gelu}, {}, {});
    };
    // The product has 8 columns, which meets the multiple-of-8 rule for the auxiliary output. With
    // 7 the first compilation could not provide it.
    const FusedEquation::TensorMap tensors{{"a", gpuTensor(DataType::FP32, {3, 5})},
                                           {"b", gpuTensor(DataType::FP32, {5, 8})}};
    const std::shared_ptr<CompiledOutputs> compiled = equationFor(A).compileForInputs(tensors, {}, {});
    // A single Matmul stage shows that the product, the activation and the requested value all
    // come from one call.
    ASSERT_EQ(compiled->stages.size(), 1u);
    EXPECT_EQ(compiled->stages[0].kind, CompiledExecutionStageKind::Matmul);
    // A computed operand is no dense input tensor: the epilogue cannot deliver the value.
    EXPECT_EQ(thrownText([&] { equationFor(A.exp()).compileForInputs(tensors, {}, {}); }),
              "Requested forward GELU epilogue auxiliary value could not be provided by the optimized real-forward "
              "matmul.");
}

}  // namespace
