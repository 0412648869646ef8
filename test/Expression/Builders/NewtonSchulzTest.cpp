#include "BuilderTestSupport.h"

#include "Utilities/Expression/Builders/NewtonSchulzOrthogonalization.h"

#include <cmath>
#include <limits>

namespace VexaBuilderTest {
namespace {

size_t countOps(const PhysicalExpression &p, ExprOp o) {
    size_t count = 0;
    for (const ExprNode &n : p.nodes)
        count += n.op == o;
    return count;
}

TEST(NewtonSchulzOrthogonalization, BuildsTheIterationOverTheSmallerSide) {
    const Expression m = x();
    // Wide (2 x 5): no transposition, Gram matrix X X^T on the left of X.
    const Expression wide = newtonSchulzOrthogonalize(m, 2, 5);
    const PhysicalExpression widePhysical = wide.expression();
    EXPECT_EQ(op(wide), ExprOp::ADD);
    EXPECT_EQ(countOps(widePhysical, ExprOp::MATMUL), 3u * 5u);
    EXPECT_EQ(countOps(widePhysical, ExprOp::TRANSPOSE), 0u);
    for (const ExprNode &n : widePhysical.nodes)
        if (n.op == ExprOp::MATMUL) {
            EXPECT_EQ(n.compute_dtype, DataType::FP32);
            EXPECT_EQ(n.output_dtype, DataType::FP32);
        }
    // The last update is a X + (b G + c G G) X: the polynomial stands on the left of X, which is the
    // previous iterate (the same node as in a X).
    const LogicalExpressionNode &update = rhs(wide);
    EXPECT_EQ(update.expr.op, ExprOp::MATMUL);
    EXPECT_EQ(lhs(update).expr.op, ExprOp::ADD);
    EXPECT_EQ(&rhs(update), &rhs(lhs(wide)));
    // The first Gram matrix is X X^T.
    bool sawGram = false;
    for (const ExprNode &n : widePhysical.nodes)
        if (n.op == ExprOp::MATMUL && (n.transpose_lhs || n.transpose_rhs)) {
            EXPECT_FALSE(n.transpose_lhs);
            EXPECT_TRUE(n.transpose_rhs);
            sawGram = true;
        }
    EXPECT_TRUE(sawGram);
    // The normalisation divides by the full 2-norm plus epsilon.
    const ExprNode &reduction = widePhysical.nodes.at([&] {
        for (uint32_t i = 0; i < widePhysical.nodes.size(); ++i)
            if (widePhysical.nodes[i].op == ExprOp::RNORM2)
                return i;
        return kNoExprNode;
    }());
    EXPECT_TRUE(reduction.reduction_axes.empty());
    EXPECT_EQ(reduction.squeeze_axes, (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}));

    // Tall (5 x 2) with transposition: iterate on the transpose and transpose back.
    NewtonSchulzOrthogonalizationOptions options;
    options.iterations = 2;
    options.outputDType = DataType::BF16;
    const Expression tall = newtonSchulzOrthogonalization(m, 5, 2, options);
    EXPECT_EQ(op(tall), ExprOp::TRANSPOSE);
    EXPECT_EQ(node(tall).output_dtype, DataType::BF16);
    EXPECT_EQ(countOps(tall.expression(), ExprOp::MATMUL), 6u);

    // Tall without transposition: the Gram matrix is X^T X, on the right of X.
    options.transposeTallMatrices = false;
    options.outputDType.reset();
    const Expression tallKept = newtonSchulzOrthogonalize(m, 5, 2, options);
    EXPECT_EQ(op(tallKept), ExprOp::ADD);
    for (const ExprNode &n : tallKept.expression().nodes)
        if (n.op == ExprOp::MATMUL && (n.transpose_lhs || n.transpose_rhs))
            EXPECT_TRUE(n.transpose_lhs && !n.transpose_rhs);
    EXPECT_EQ(rhs(tallKept).expr.op, ExprOp::MATMUL);
    EXPECT_EQ(&lhs(rhs(tallKept)), &rhs(lhs(tallKept)));  // the previous iterate on the left
    EXPECT_EQ(rhs(rhs(tallKept)).expr.op, ExprOp::ADD);

    // No iterations: only the normalisation.
    options.iterations = 0;
    const Expression normalised = newtonSchulzOrthogonalize(m, 3, 3, options);
    EXPECT_EQ(op(normalised), ExprOp::DIV);
    EXPECT_EQ(countOps(normalised.expression(), ExprOp::MATMUL), 0u);
}

TEST(NewtonSchulzOrthogonalization, InvalidOptionsFailInternalChecks) {
    const Expression m = x();
    const auto with = [](auto change) {
        NewtonSchulzOrthogonalizationOptions o;
        change(o);
        return o;
    };
    const double inf = std::numeric_limits<double>::infinity();
    expectRefusals({
        {"rows", [&] { newtonSchulzOrthogonalize(m, 0, 3); }, Thrown::Logic, "Vexa check failed: numRows > 0"},
        {"cols", [&] { newtonSchulzOrthogonalize(m, 3, 0); }, Thrown::Logic, "Vexa check failed: numCols > 0"},
        {"a", [&] { newtonSchulzOrthogonalize(m, 3, 3, with([&](auto &o) { o.coefficientA = inf; })); }, Thrown::Logic,
         "std::isfinite(options.coefficientA)"},
        {"b", [&] { newtonSchulzOrthogonalize(m, 3, 3, with([](auto &o) { o.coefficientB = std::nan(""); })); },
         Thrown::Logic, "std::isfinite(options.coefficientB)"},
        {"c", [&] { newtonSchulzOrthogonalize(m, 3, 3, with([&](auto &o) { o.coefficientC = -inf; })); },
         Thrown::Logic, "std::isfinite(options.coefficientC)"},
        {"epsilon finite", [&] { newtonSchulzOrthogonalize(m, 3, 3, with([&](auto &o) { o.epsilon = inf; })); },
         Thrown::Logic, "std::isfinite(options.epsilon)"},
        {"epsilon positive", [&] { newtonSchulzOrthogonalize(m, 3, 3, with([](auto &o) { o.epsilon = 0.0; })); },
         Thrown::Logic, "options.epsilon > 0.0"},
    });
}

}  // namespace
}  // namespace VexaBuilderTest
