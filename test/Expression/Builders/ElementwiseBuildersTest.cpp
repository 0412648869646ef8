/*
 * Checks the element-wise builders by looking at the graph they produce, not by computing values:
 * the operation at the root, the number and order of its operands, and the constants inside
 * composed functions. Operands are identified by node address, so a builder that cloned its
 * operand would fail even if the clone looked the same. Later tests cover refused arguments, the
 * cancelling of transposes while an expression is being built, and the sorting of operations into
 * classes by operand count.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Builders/TransposeNormalization.h"

#include <cmath>

namespace VexaBuilderTest {
namespace {

TEST(ElementwiseBuilders, NamedBuildersAddOneNodeOfTheirOperation) {
    const Expression a = x();
    const Expression b = y();
    struct Row {
        const char *label;
        Expression built;
        ExprOp op;
        size_t operands;
    };
    // Operator, member and static spellings are mixed, and those of one function must reach the
    // same operation: both == and equal give EQ, both where and select give WHERE. The natural
    // logarithm is called ln here but is stored as LOG.
    const Row rows[] = {
        {"+", a + b, ExprOp::ADD, 2},           {"-", a - b, ExprOp::SUB, 2},
        {"*", a * b, ExprOp::MUL, 2},           {"/", a / b, ExprOp::DIV, 2},
        {"pow", a.pow(b), ExprOp::POW, 2},      {"==", a == b, ExprOp::EQ, 2},
        {"equal", Expression::equal(a, b), ExprOp::EQ, 2}, {"!=", a != b, ExprOp::NE, 2},
        {"notEqual", a.notEqual(b), ExprOp::NE, 2}, {"<", a < b, ExprOp::LT, 2},
        {"lessThan", Expression::lessThan(a, b), ExprOp::LT, 2}, {"<=", a <= b, ExprOp::LE, 2},
        {"lessEqual", a.lessEqual(b), ExprOp::LE, 2}, {">", a > b, ExprOp::GT, 2},
        {"greaterThan", a.greaterThan(b), ExprOp::GT, 2}, {">=", a >= b, ExprOp::GE, 2},
        {"greaterEqual", Expression::greaterEqual(a, b), ExprOp::GE, 2},
        {"logicalAnd", a.logicalAnd(b), ExprOp::LAND, 2}, {"logicalOr", Expression::logicalOr(a, b), ExprOp::LOR, 2},
        {"max", a.max(b), ExprOp::MAX, 2},      {"min", a.min(b), ExprOp::MIN, 2},
        {"where", Expression::where(a, b, a), ExprOp::WHERE, 3},
        {"select", Expression::select(a, b, a), ExprOp::WHERE, 3},
        {"neg", -a, ExprOp::NEG, 1},            {"!", !a, ExprOp::LNOT, 1},
        {"logicalNot", Expression::logicalNot(a), ExprOp::LNOT, 1},
        {"abs", a.abs(), ExprOp::ABS, 1},       {"ceil", a.ceil(), ExprOp::CEIL, 1},
        {"floor", a.floor(), ExprOp::FLOOR, 1}, {"round", a.round(), ExprOp::ROUND, 1},
        {"trunc", a.trunc(), ExprOp::TRUNC, 1}, {"sin", a.sin(), ExprOp::SIN, 1},
        {"cos", a.cos(), ExprOp::COS, 1},       {"tan", a.tan(), ExprOp::TAN, 1},
        {"asin", a.asin(), ExprOp::ASIN, 1},    {"acos", a.acos(), ExprOp::ACOS, 1},
        {"atan", a.atan(), ExprOp::ATAN, 1},    {"sinh", a.sinh(), ExprOp::SINH, 1},
        {"cosh", a.cosh(), ExprOp::COSH, 1},    {"asinh", a.asinh(), ExprOp::ASINH, 1},
        {"acosh", a.acosh(), ExprOp::ACOSH, 1}, {"atanh", a.atanh(), ExprOp::ATANH, 1},
        {"erf", a.erf(), ExprOp::ERF, 1},       {"erfc", a.erfc(), ExprOp::ERFC, 1},
        {"erfcx", a.erfcx(), ExprOp::ERFCX, 1}, {"erfinv", a.erfinv(), ExprOp::ERFINV, 1},
        {"erfcinv", a.erfcinv(), ExprOp::ERFCINV, 1}, {"tgamma", a.tgamma(), ExprOp::TGAMMA, 1},
        {"lgamma", a.lgamma(), ExprOp::LGAMMA, 1}, {"digamma", a.digamma(), ExprOp::DIGAMMA, 1},
        {"exp", a.exp(), ExprOp::EXP, 1},       {"expm1", a.expm1(), ExprOp::EXPM1, 1},
        {"exp2", a.exp2(), ExprOp::EXP2, 1},    {"exp10", a.exp10(), ExprOp::EXP10, 1},
        {"ln", a.ln(), ExprOp::LOG, 1},         {"log1p", a.log1p(), ExprOp::LOG1P, 1},
        {"log2", a.log2(), ExprOp::LOG2, 1},    {"log10", a.log10(), ExprOp::LOG10, 1},
        {"tanh", a.tanh(), ExprOp::TANH, 1},    {"normcdf", a.normcdf(), ExprOp::NORMCDF, 1},
        {"sqrt", Expression::sqrt(a), ExprOp::SQRT, 1}, {"transpose", a.transpose(), ExprOp::TRANSPOSE, 1},
        {"quaternary", Expression::quaternaryOp(a, b, a, b, ExprOp::ATTN_BW_Q), ExprOp::ATTN_BW_Q, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(op(row.built), row.op);
        // Stops the test on a wrong count, so that dependencies[0] below is not read from an empty
        // list.
        ASSERT_EQ(root(row.built).dependencies.size(), row.operands);
        // Operands stand in argument order: the first is always x.
        EXPECT_EQ(root(row.built).dependencies[0].node.get(), &root(a));
    }
    // The member select uses its receiver as the condition.
    const Expression selected = a.select(b, Expression(1.0));
    EXPECT_EQ(&lhs(selected), &root(a));
    EXPECT_EQ(&rhs(selected), &root(b));
}

TEST(ElementwiseBuilders, CompositesAreFixedCompositionsWithScalarConstants) {
    const Expression a = x();

    // relu6: min(max(x, 0), 6).
    const Expression relu6 = a.relu6();
    // Read from the outside in: the root is the MIN with 6 on its right, its left operand is the
    // MAX with 0 on its right, and x lies innermost.
    EXPECT_EQ(op(relu6), ExprOp::MIN);
    EXPECT_EQ(rhs(relu6).expr.scalar_fp, 6.0);
    EXPECT_EQ(lhs(relu6).expr.op, ExprOp::MAX);
    // A scalar constant is a node of operation F32 with its value in scalar_fp. The operation is
    // checked too, since a zero in that field would not by itself prove that the node is a
    // constant.
    EXPECT_EQ(rhs(lhs(relu6)).expr.op, ExprOp::F32);
    EXPECT_EQ(rhs(lhs(relu6)).expr.scalar_fp, 0.0);
    EXPECT_EQ(&lhs(lhs(relu6)), &root(a));

    // hardSwish: x * (relu6(x + 3) / 6).
    const Expression hardSwish = a.hardSwish();
    EXPECT_EQ(op(hardSwish), ExprOp::MUL);
    // This reference stays valid because hardSwish is a named expression that keeps its nodes
    // alive. The checks further down that call a builder inline may use the node only within the
    // same statement.
    const LogicalExpressionNode &division = rhs(hardSwish);
    EXPECT_EQ(division.expr.op, ExprOp::DIV);
    EXPECT_EQ(rhs(division).expr.scalar_fp, 6.0);
    EXPECT_EQ(lhs(division).expr.op, ExprOp::MIN);
    // Three left steps below the division lead through MIN and MAX to the sum x + 3. For x = 1 the
    // whole formula gives 1 * (4 / 6), about 0.67.
    EXPECT_EQ(lhs(lhs(lhs(division))).expr.op, ExprOp::ADD);
    EXPECT_EQ(rhs(lhs(lhs(lhs(division)))).expr.scalar_fp, 3.0);

    // log to a base divides ln(x) by the constant ln(base).
    const Expression log10 = a.log(10.0);
    // Even for base 10 the result is a division by a constant of about 2.3026, and not the LOG10
    // operation that log10() builds.
    EXPECT_EQ(op(log10), ExprOp::DIV);
    EXPECT_EQ(lhs(log10).expr.op, ExprOp::LOG);
    EXPECT_DOUBLE_EQ(rhs(log10).expr.scalar_fp, std::log(10.0));

    // Reciprocal functions: 1 / f(x), and f(1 / x) for the inverse ones.
    EXPECT_EQ(lhs(a.sec()).expr.scalar_fp, 1.0);
    EXPECT_EQ(rhs(a.sec()).expr.op, ExprOp::COS);
    EXPECT_EQ(rhs(a.coth()).expr.op, ExprOp::TANH);
    // acsch(x) is asinh(1 / x), so the division lies below the function, while for sec and coth
    // the function is the divisor.
    EXPECT_EQ(op(a.acsch()), ExprOp::ASINH);
    EXPECT_EQ(lhs(a.acsch()).expr.op, ExprOp::DIV);
    EXPECT_EQ(lhs(lhs(a.acsch())).expr.scalar_fp, 1.0);

    // In a WHERE node the condition is on the Lhs edge, and the replacement value -1.0 is the
    // third operand, on the Aux edge.
    const Expression threshold = a.threshold(0.5, -1.0);
    EXPECT_EQ(op(threshold), ExprOp::WHERE);
    EXPECT_EQ(lhs(threshold).expr.op, ExprOp::GT);
    EXPECT_EQ(operand(threshold, LogicalDependencyKind::Aux).expr.scalar_fp, -1.0);

    // Built as min(max(x, -2), 3): the upper bound is at the root and the lower bound one level
    // further in.
    const Expression hardTanh = a.hardTanh(-2.0, 3.0);
    EXPECT_EQ(rhs(hardTanh).expr.scalar_fp, 3.0);
    EXPECT_EQ(rhs(lhs(hardTanh)).expr.scalar_fp, -2.0);
    // Equal bounds are allowed and get no shortcut to a constant; the usual MIN root is built.
    EXPECT_EQ(op(a.clamp(2.0, 2.0)), ExprOp::MIN);
    EXPECT_EQ(op(a.hardTanh(1.0, 1.0)), ExprOp::MIN);

    EXPECT_EQ(op(a.swish()), ExprOp::MUL);
    EXPECT_EQ(rhs(a.swish()).expr.op, ExprOp::DIV);  // the overflow-free sigmoid
    const Expression mish = a.mish();
    EXPECT_EQ(rhs(mish).expr.op, ExprOp::TANH);
    // A direct ln(1 + exp(x)) would show a logarithm here. The ADD shows that the operand of tanh
    // is built as a sum.
    EXPECT_EQ(lhs(rhs(mish)).expr.op, ExprOp::ADD);
    EXPECT_EQ(op(a.relu()), ExprOp::MAX);
}

TEST(ElementwiseBuilders, RefusalsInTheirOrder) {
    const Expression a = x();
    const Expression empty;
    // The relu6 row gives the message for binary operations, because its first step already
    // combines the empty expression with a constant. The bases in the last three messages are
    // printed with six decimals.
    expectRefusals({
        {"unary empty", [&] { empty.exp(); }, Thrown::Runtime, "Cannot apply unary op to empty expression"},
        {"binary empty", [&] { a + empty; }, Thrown::Runtime, "Cannot combine empty expressions"},
        {"ternary empty", [&] { Expression::where(a, a, empty); }, Thrown::Runtime, "Cannot combine empty expressions"},
        {"quaternary empty", [&] { Expression::quaternaryOp(a, a, a, empty, ExprOp::ATTN_BW_Q); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"composite empty", [&] { empty.relu6(); }, Thrown::Runtime, "Cannot combine empty expressions"},
        {"hardTanh order", [&] { a.hardTanh(1.0, 0.5); }, Thrown::InvalidArgument,
         "Expression::hardTanh requires min_value <= max_value."},
        {"clamp order", [&] { a.clamp(1.0, 0.0); }, Thrown::InvalidArgument,
         "Expression::clamp requires lower_bound <= upper_bound."},
        {"static clamp order", [&] { Expression::clamp(a, 1.0, 0.0); }, Thrown::InvalidArgument,
         "Expression::clamp requires lower_bound <= upper_bound."},
        {"log base 1", [&] { a.log(1.0); }, Thrown::Runtime,
         "log base must be positive and not equal to 1, received base = 1.000000"},
        {"log base 0", [&] { a.log(0.0); }, Thrown::Runtime,
         "log base must be positive and not equal to 1, received base = 0.000000"},
        {"log base -2", [&] { a.log(-2.0); }, Thrown::Runtime,
         "log base must be positive and not equal to 1, received base = -2.000000"},
    });
    // NaN bounds and bases are not refused.
    EXPECT_NO_THROW(a.clamp(std::nan(""), 1.0));
    // A comparison with NaN is false, so a check written as min > max lets NaN through, while the
    // seemingly equal !(min <= max) would refuse it. Rewriting the check in that form would fail
    // here.
    EXPECT_NO_THROW(a.hardTanh(0.0, std::nan("")));
    EXPECT_NO_THROW(a.log(std::nan("")));
}

TEST(ElementwiseBuilders, TransposeNormalisationAtTheRoot) {
    const Expression a = x();
    const Expression b = y();
    const Expression ta = a.transpose();
    EXPECT_EQ(op(ta), ExprOp::TRANSPOSE);

    // A transpose of a transpose adds no node.
    EXPECT_EQ(&root(ta.transpose()), &root(a));

    // Element-wise unary over a transpose moves below it, keeping its attributes.
    const Expression unaryMoved = ta.exp().withComputeDType(DataType::FP32).transpose();
    EXPECT_EQ(op(unaryMoved), ExprOp::EXP);
    EXPECT_EQ(node(unaryMoved).compute_dtype, DataType::FP32);
    EXPECT_EQ(&lhs(unaryMoved), &root(a));

    // A scalar operand stays as it is; another tensor gets a transpose of its own.
    const Expression withScalar = (ta + Expression(2.0)).transpose();
    EXPECT_EQ(op(withScalar), ExprOp::ADD);
    EXPECT_EQ(&lhs(withScalar), &root(a));
    EXPECT_EQ(rhs(withScalar).expr.op, ExprOp::F32);
    // Transposing an element-wise product transposes each factor, so two transposes become one:
    // the one on x cancels and y gets its own.
    const Expression withTensor = (ta * b).transpose();
    EXPECT_EQ(op(withTensor), ExprOp::MUL);
    EXPECT_EQ(&lhs(withTensor), &root(a));
    EXPECT_EQ(rhs(withTensor).expr.op, ExprOp::TRANSPOSE);
    EXPECT_EQ(&lhs(rhs(withTensor)), &root(b));

    // Nothing to cancel: the transpose node is added.
    for (const Expression &notTransposed : {(a * b), a.exp(), ta.cast(DataType::FP16), Expression::where(ta, ta, ta)}) {
        // For a * b, moving the transpose inward would turn one transpose into two, so it stays
        // outside. CAST and WHERE keep the outer transpose even over transposed operands, so
        // neither takes part in the rewrite.
        const Expression t = notTransposed.transpose();
        EXPECT_EQ(op(t), ExprOp::TRANSPOSE);
        EXPECT_EQ(&lhs(t), &root(notTransposed));
    }
    // unaryOp with an ExprNode of the transpose operation normalises too.
    ExprNode transposeNode;
    transposeNode.op = ExprOp::TRANSPOSE;
    EXPECT_EQ(&root(Expression::unaryOp(ta, transposeNode)), &root(a));

    // A null root is an error and not just a case with nothing to normalise.
    EXPECT_THROW(tryNormalizeLogicalTransposeAtRoot(nullptr), std::runtime_error);
}

TEST(ElementwiseBuilders, OperationClassesAndCommutativity) {
    size_t leaf = 0, unary = 0, binary = 0, ternary = 0;
    for (uint16_t v = 3; v <= 124; ++v) {
        const auto o = static_cast<ExprOp>(v);
        // The bool results add up as integers: 2 would reveal an operation in two classes, 0 one
        // that was left out. CUDA_KERNEL is the one operation expected in no class.
        const int classes = Expression::isLeafOp(o) + Expression::isUnaryOp(o) + Expression::isBinaryOp(o) +
                            Expression::isTernaryOp(o);
        EXPECT_EQ(classes, o == ExprOp::CUDA_KERNEL ? 0 : 1) << opName(o);
        leaf += Expression::isLeafOp(o);
        unary += Expression::isUnaryOp(o);
        binary += Expression::isBinaryOp(o);
        ternary += Expression::isTernaryOp(o);
    }
    // The four totals add up to 121, which is the 122 values from 3 to 124 less CUDA_KERNEL. An
    // operation that changes class shifts two of them.
    EXPECT_EQ(leaf, 5u);
    EXPECT_EQ(unary, 58u);
    EXPECT_EQ(binary, 40u);
    EXPECT_EQ(ternary, 18u);
    // Value 0 is not a known operation and must not count as unary by default.
    EXPECT_FALSE(Expression::isUnaryOp(static_cast<ExprOp>(0)));
    EXPECT_TRUE(Expression::isUnaryOp(ExprOp::CAST));

    std::vector<ExprOp> commutative;
    // Runs past both ends of the range used above, so that values outside it must not be reported
    // as commutative either. Results are collected in ascending enum value, which fixes the order
    // of the expected list.
    for (uint16_t v = 0; v <= 130; ++v)
        if (isCommutative(static_cast<ExprOp>(v)))
            commutative.push_back(static_cast<ExprOp>(v));
    EXPECT_EQ(commutative, (std::vector<ExprOp>{ExprOp::ADD, ExprOp::MUL, ExprOp::EQ, ExprOp::NE, ExprOp::LAND,
                                                ExprOp::LOR, ExprOp::MIN, ExprOp::MAX}));
}

}  // namespace
}  // namespace VexaBuilderTest
