// Gradient rules of the element-wise operations: binary arithmetic, min and max, the unary
// functions, CAST and WHERE.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include <functional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Constant factors of the derivatives below; for example, the slope of 2^x is 2^x times kLn2.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
constexpr double kInverseSqrtTwoPi = 0.3989422804014327;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
constexpr double kSqrtPiOverTwo = 0.886226925452758;

/// Builder arithmetic in the notation of the rules.
struct RuleArithmetic {
    // The helpers append nodes to this builder's graph and return their indices. No tensor value
    // is computed here, so the order of calls only determines the order of nodes.
    BackwardGraphBuilder &b;
    uint32_t add(uint32_t l, uint32_t r) { return b.binary(ExprOp::ADD, l, r); }
    uint32_t sub(uint32_t l, uint32_t r) { return b.binary(ExprOp::SUB, l, r); }
    uint32_t mul(uint32_t l, uint32_t r) { return b.binary(ExprOp::MUL, l, r); }
    uint32_t div(uint32_t l, uint32_t r) { return b.binary(ExprOp::DIV, l, r); }
    uint32_t neg(uint32_t v) { return b.unary(ExprOp::NEG, v); }
    uint32_t fn(ExprOp op, uint32_t v) { return b.unary(op, v); }
    uint32_t c(double value) { return b.scalar(value); }
};

/// The contribution of a unary operation to its operand, given g and lazily made x and y.
using UnaryFormula = std::function<uint32_t(RuleArithmetic &, uint32_t g, const std::function<uint32_t()> &x,
                                            const std::function<uint32_t()> &y)>;

// Selects the derivative of an operation with one operand; for an operation it does not know it
// returns false and leaves formula unset. Operand and result are passed as callables so that a
// formula requests only the forward values it uses: EXP asks for y and not for x.
bool unaryFormula(ExprOp op, UnaryFormula &formula) {
    using X = const std::function<uint32_t()> &;
    switch (op) {
        case ExprOp::NEG:
            formula = [](RuleArithmetic &a, uint32_t g, X, X) { return a.neg(g); };
            return true;
        case ExprOp::ABS:
            // Treats |v| as max(v, -v) and subtracts the two selection factors. For v = 3 this is
            // 1 - 0 = 1, for v = -3 it is 0 - 1 = -1, and at 0 the tie splits evenly and gives 0.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                const uint32_t minus = a.neg(v);
                return a.mul(g, a.sub(a.b.binary(ExprOp::MAX_GL, v, minus), a.b.binary(ExprOp::MAX_GR, v, minus)));
            };
            return true;
        case ExprOp::SIN:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.mul(g, a.fn(ExprOp::COS, x())); };
            return true;
        case ExprOp::COS:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.mul(a.neg(g), a.fn(ExprOp::SIN, x())); };
            return true;
        case ExprOp::TAN:
            // The slope 1 + tan(x)^2 is written with the result, so the operand is not requested.
            // TANH below does the same with 1 - y^2.
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) {
                const uint32_t v = y();
                return a.mul(g, a.add(a.c(1.0), a.mul(v, v)));
            };
            return true;
        case ExprOp::ASIN:
            // Slope 1 / sqrt(1 - x^2): for x = 0.6 the root is 0.8 and the contribution 1.25 g. At
            // x = 1 or -1 the divisor is zero. ACOS has the same slope with the opposite sign.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(g, a.fn(ExprOp::SQRT, a.sub(a.c(1.0), a.mul(v, v))));
            };
            return true;
        case ExprOp::ACOS:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(a.neg(g), a.fn(ExprOp::SQRT, a.sub(a.c(1.0), a.mul(v, v))));
            };
            return true;
        case ExprOp::ATAN:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(g, a.add(a.c(1.0), a.mul(v, v)));
            };
            return true;
        case ExprOp::SINH:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.mul(g, a.fn(ExprOp::COSH, x())); };
            return true;
        case ExprOp::COSH:
            // The sign stays positive here, unlike for COS, because the derivative of cosh is
            // +sinh.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.mul(g, a.fn(ExprOp::SINH, x())); };
            return true;
        case ExprOp::ASINH:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(g, a.fn(ExprOp::SQRT, a.add(a.mul(v, v), a.c(1.0))));
            };
            return true;
        case ExprOp::ACOSH:
            // Two separate roots avoid squaring v: in single precision 1e30 squared overflows,
            // while the product of the roots stays near 1e30. They also give NaN for v below -1,
            // outside the domain of acosh, where sqrt(v^2 - 1) would yield a number.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(g, a.mul(a.fn(ExprOp::SQRT, a.sub(v, a.c(1.0))), a.fn(ExprOp::SQRT, a.add(v, a.c(1.0)))));
            };
            return true;
        case ExprOp::ATANH:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.div(g, a.sub(a.c(1.0), a.mul(v, v)));
            };
            return true;
        case ExprOp::TGAMMA:
            // The derivative of gamma is gamma times digamma, so the saved result is reused along
            // with the operand.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X y) {
                const uint32_t result = y();
                return a.mul(g, a.mul(result, a.fn(ExprOp::DIGAMMA, x())));
            };
            return true;
        case ExprOp::LGAMMA:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.mul(g, a.fn(ExprOp::DIGAMMA, x())); };
            return true;
        case ExprOp::EXP:
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) { return a.mul(g, y()); };
            return true;
        case ExprOp::EXPM1:
            // The result is e^x - 1, so adding 1 restores e^x, which is the slope.
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) { return a.mul(g, a.add(y(), a.c(1.0))); };
            return true;
        case ExprOp::EXP2:
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) { return a.mul(g, a.mul(y(), a.c(kLn2))); };
            return true;
        case ExprOp::EXP10:
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) { return a.mul(g, a.mul(y(), a.c(kLn10))); };
            return true;
        case ExprOp::LOG:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.div(g, x()); };
            return true;
        case ExprOp::LOG1P:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.div(g, a.add(a.c(1.0), x())); };
            return true;
        case ExprOp::LOG2:
            // The slope is 1 / (x ln 2): for x = 8 the gradient is divided by about 5.545.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.div(g, a.mul(x(), a.c(kLn2))); };
            return true;
        case ExprOp::LOG10:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) { return a.div(g, a.mul(x(), a.c(kLn10))); };
            return true;
        case ExprOp::SQRT:
            // For x = 9 the result is 3 and the contribution g / 6. At x = 0 the divisor is zero.
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) { return a.div(g, a.mul(a.c(2.0), y())); };
            return true;
        case ExprOp::TANH:
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) {
                const uint32_t v = y();
                return a.mul(g, a.sub(a.c(1.0), a.mul(v, v)));
            };
            return true;
        case ExprOp::NORMCDF:
            // The slope is the standard normal density, exp(-x^2 / 2) / sqrt(2 pi), which is about
            // 0.3989 at x = 0.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.mul(g, a.mul(a.c(kInverseSqrtTwoPi), a.fn(ExprOp::EXP, a.mul(a.c(-0.5), a.mul(v, v)))));
            };
            return true;
        case ExprOp::ERF:
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.mul(g, a.mul(a.c(kTwoOverSqrtPi), a.fn(ExprOp::EXP, a.neg(a.mul(v, v)))));
            };
            return true;
        case ExprOp::ERFC:
            // erfc is 1 - erf, so this is the ERF rule with a negative factor.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X) {
                const uint32_t v = x();
                return a.mul(g, a.mul(a.c(-kTwoOverSqrtPi), a.fn(ExprOp::EXP, a.neg(a.mul(v, v)))));
            };
            return true;
        case ExprOp::ERFCX:
            // For exp(x^2) erfc(x) the product rule gives 2 x y - 2 / sqrt(pi). At x = 0 only the
            // constant remains, about -1.128.
            formula = [](RuleArithmetic &a, uint32_t g, X x, X y) {
                const uint32_t v = x();
                return a.mul(g, a.sub(a.mul(a.c(2.0), a.mul(v, y())), a.c(kTwoOverSqrtPi)));
            };
            return true;
        case ExprOp::ERFINV:
            // The slope of an inverse function is the reciprocal of the original slope taken at
            // the result, which turns exp(-y^2) into exp(y^2). ERFCINV differs only in sign.
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) {
                const uint32_t v = y();
                return a.mul(g, a.mul(a.c(kSqrtPiOverTwo), a.fn(ExprOp::EXP, a.mul(v, v))));
            };
            return true;
        case ExprOp::ERFCINV:
            formula = [](RuleArithmetic &a, uint32_t g, X, X y) {
                const uint32_t v = y();
                return a.mul(g, a.mul(a.c(-kSqrtPiOverTwo), a.fn(ExprOp::EXP, a.mul(v, v))));
            };
            return true;
        default:
            return false;
    }
}

}  // namespace

// Adds the contributions of one element-wise node to its operands. Operations with two or three
// operands and CAST are handled in the switch, the others through unaryFormula. False means that
// neither knows the operation; true is also returned when no operand needs a gradient.
bool applyElementwiseGradientRule(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    RuleArithmetic a{builder};
    const ExprNode node = frame.forwardNode(index);
    // Goes along with each contribution, because g and the terms built from it have the result's
    // shape, which a broadcast operand need not share.
    const std::vector<uint64_t> &dims = frame.dimsOf(index);
    // Both operand fields are tested before the operation is known, so reachesWrt has to cope with
    // the unused rhs of a unary node.
    const bool toLhs = frame.reachesWrt(node.lhs);
    const bool toRhs = frame.reachesWrt(node.rhs);
    // Forward values are requested at the point of use, so a branch that is skipped does not ask
    // for them.
    const auto x = [&] { return builder.forwardValue(node.lhs); };
    const auto b = [&] { return builder.forwardValue(node.rhs); };
    const auto y = [&] { return builder.forwardValue(index); };

    switch (node.op) {
        case ExprOp::ADD:
            if (toLhs)
                frame.contributeToOperand(node.lhs, g, dims);
            if (toRhs)
                frame.contributeToOperand(node.rhs, g, dims);
            return true;
        case ExprOp::SUB:
            if (toLhs)
                frame.contributeToOperand(node.lhs, g, dims);
            if (toRhs)
                frame.contributeToOperand(node.rhs, a.neg(g), dims);
            return true;
        // Each side is scaled by the other operand: for 3 * 4 the left side gets 4 g and the right
        // side 3 g.
        case ExprOp::MUL:
            if (toLhs)
                frame.contributeToOperand(node.lhs, a.mul(g, b()), dims);
            if (toRhs)
                frame.contributeToOperand(node.rhs, a.mul(g, x()), dims);
            return true;
        case ExprOp::DIV:
            if (toLhs)
                frame.contributeToOperand(node.lhs, a.div(g, b()), dims);
            // The right side gets -g x / b^2: for 6 / 2 that is -1.5 g, while the left side gets g
            // / 2.
            if (toRhs) {
                const uint32_t divisor = b();
                frame.contributeToOperand(node.rhs, a.neg(a.div(a.mul(g, x()), a.mul(divisor, divisor))), dims);
            }
            return true;
        // For 2^3 the base gets 3 * 2^2 = 12 times g, and the exponent gets 2^3 * ln 2, about
        // 5.545 times g.
        case ExprOp::POW:
            if (toLhs) {
                const uint32_t exponent = b();
                frame.contributeToOperand(
                    node.lhs, a.mul(g, a.mul(exponent, builder.binary(ExprOp::POW, x(), a.sub(exponent, a.c(1.0))))), dims);
            }
            // The logarithm is undefined for a negative base, so it is built only when the
            // exponent itself needs a gradient.
            if (toRhs)
                frame.contributeToOperand(node.rhs, a.mul(g, a.mul(y(), a.fn(ExprOp::LOG, x()))), dims);
            return true;
        case ExprOp::MIN:
        case ExprOp::MAX: {
            // Both forward values are requested before relevance is tested; ties split the gradient.
            const uint32_t left = x(), right = b();
            const bool isMin = node.op == ExprOp::MIN;
            // The selection factor is 1 for the operand that was chosen and 0 for the other: for 5
            // and 2, MAX sends g to the left and MIN sends it to the right.
            if (toLhs)
                frame.contributeToOperand(
                    node.lhs, a.mul(g, builder.binary(isMin ? ExprOp::MIN_GL : ExprOp::MAX_GL, left, right)), dims);
            if (toRhs)
                frame.contributeToOperand(
                    node.rhs, a.mul(g, builder.binary(isMin ? ExprOp::MIN_GR : ExprOp::MAX_GR, left, right)), dims);
            return true;
        }
        case ExprOp::CAST: {
            if (!toLhs)
                return true;
            // The gradient is converted back to the operand's gradient type, so after a cast from
            // single to double precision the operand receives single precision again. If that type
            // is unknown, g goes on unconverted when unresolved information is allowed; otherwise
            // the pass stops.
            const std::optional<DataType> source = frame.gradDTypeOf(node.lhs);
            if (source.has_value())
                frame.contributeToOperand(node.lhs, builder.cast(g, *source), dims);
            else if (frame.allowUnresolvedForwardInfo())
                frame.contributeToOperand(node.lhs, g, dims);
            else
                throw std::runtime_error(
                    "CAST autodiff requires the source value dtype to be resolved before building backward outputs.");
            return true;
        }
        // The condition is lhs, the value where it holds is rhs and the alternative is aux. Each
        // value gets g where it was selected and zero elsewhere, so the two contributions add up
        // to g. The condition gets none.
        case ExprOp::WHERE: {
            const uint32_t condition = x();
            const uint32_t zero = a.c(0.0);
            if (frame.reachesWrt(node.rhs))
                frame.contributeToOperand(node.rhs, builder.where(condition, g, zero), dims);
            if (frame.reachesWrt(node.aux))
                frame.contributeToOperand(node.aux, builder.where(condition, zero, g), dims);
            return true;
        }
        // Backward graphs built for TGAMMA and LGAMMA contain DIGAMMA nodes, so differentiating
        // such a graph again through them ends here.
        case ExprOp::DIGAMMA:
            throw std::runtime_error(
                "Vexa expressions autodiff does not support backward for digamma yet; digamma backward requires trigamma.");
        default:
            break;
    }
    UnaryFormula formula;
    // The operation is looked up before relevance is tested, so a known operation whose operand
    // needs no gradient still returns true and builds nothing.
    if (!unaryFormula(node.op, formula))
        return false;
    if (toLhs)
        frame.contributeToOperand(node.lhs, formula(a, g, x, y), dims);
    return true;
}

}  // namespace VexaImplementation
