// Arithmetic, comparison, logic, selection, the unary math functions and the composite activations.
#include "Utilities/Expression/Expression.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {
namespace {

// Builds the graph nodes for elementwise mathematics; nothing is computed here except constants
// such as the logarithm of a fixed base. Most methods wrap one operation code through unaryOp,
// binaryOp or ternaryOp, while the activations, reciprocal functions and clamps are composed from
// those simpler methods. Numeric parameters become constant expressions first, so they enter the
// graph as ordinary operands. Bounds and bases given as plain numbers are checked while building,
// because their values are already known then.
Expression k(double value) { return Expression(value); }

}  // namespace

// For operations that need no attributes beyond the code; the node keeps its defaults otherwise.
Expression Expression::quaternaryOp(const Expression &a, const Expression &b, const Expression &c, const Expression &d,
                                    ExprOp op) {
    ExprNode node;
    node.op = op;
    return quaternaryOp(a, b, c, d, std::move(node));
}

// Takes a prepared node, so a caller can set attributes before the operands are attached. The
// operand order fixes each one's role: a is Lhs, b is Rhs, c is Aux and d is Alpha.
Expression Expression::quaternaryOp(const Expression &a, const Expression &b, const Expression &c, const Expression &d,
                                    ExprNode node) {
    // One empty operand is enough to refuse the whole node, so no dependency is created with a
    // null root.
    if (a.root_ == nullptr || b.root_ == nullptr || c.root_ == nullptr || d.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    // The fourth operand is the alpha edge, where the attention backward operations read their
    // upstream gradient.
    return Expression(LogicalExpressionNode::create(std::move(node),
                                                    {{LogicalDependencyKind::Lhs, 0, a.root_},
                                                     {LogicalDependencyKind::Rhs, 0, b.root_},
                                                     {LogicalDependencyKind::Aux, 0, c.root_},
                                                     {LogicalDependencyKind::Alpha, 0, d.root_}},
                                                    std::nullopt, std::nullopt, nullptr));
}

// The base is the left operand and the exponent the right; swapping them would change the result.
Expression Expression::pow(const Expression &exponent) const { return binaryOp(*this, exponent, ExprOp::POW); }

// The comparison operators return a new expression, not a bool: they describe a comparison of
// values and do not tell whether two expressions are the same graph.
Expression Expression::operator==(const Expression &other) const { return binaryOp(*this, other, ExprOp::EQ); }
Expression Expression::operator!=(const Expression &other) const { return binaryOp(*this, other, ExprOp::NE); }
Expression Expression::operator<(const Expression &other) const { return binaryOp(*this, other, ExprOp::LT); }
Expression Expression::operator<=(const Expression &other) const { return binaryOp(*this, other, ExprOp::LE); }
Expression Expression::operator>(const Expression &other) const { return binaryOp(*this, other, ExprOp::GT); }
Expression Expression::operator>=(const Expression &other) const { return binaryOp(*this, other, ExprOp::GE); }

// The named forms build the same nodes as the operators. The member form puts this expression on
// the left, which matters for the ordered comparisons.
Expression Expression::equal(const Expression &other) const { return binaryOp(*this, other, ExprOp::EQ); }
Expression Expression::equal(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::EQ); }
Expression Expression::notEqual(const Expression &other) const { return binaryOp(*this, other, ExprOp::NE); }
Expression Expression::notEqual(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::NE); }
Expression Expression::lessThan(const Expression &other) const { return binaryOp(*this, other, ExprOp::LT); }
Expression Expression::lessThan(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::LT); }
Expression Expression::lessEqual(const Expression &other) const { return binaryOp(*this, other, ExprOp::LE); }
Expression Expression::lessEqual(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::LE); }
Expression Expression::greaterThan(const Expression &other) const { return binaryOp(*this, other, ExprOp::GT); }
Expression Expression::greaterThan(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::GT); }
Expression Expression::greaterEqual(const Expression &other) const { return binaryOp(*this, other, ExprOp::GE); }
Expression Expression::greaterEqual(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::GE); }
// Both operands become dependencies of the node, so there is no short-circuit evaluation as with
// the C++ && and || on bool.
Expression Expression::logicalAnd(const Expression &other) const { return binaryOp(*this, other, ExprOp::LAND); }
Expression Expression::logicalAnd(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::LAND); }
Expression Expression::logicalOr(const Expression &other) const { return binaryOp(*this, other, ExprOp::LOR); }
Expression Expression::logicalOr(const Expression &a, const Expression &b) { return binaryOp(a, b, ExprOp::LOR); }

Expression Expression::max(const Expression &other) const { return binaryOp(*this, other, ExprOp::MAX); }
Expression Expression::min(const Expression &other) const { return binaryOp(*this, other, ExprOp::MIN); }

Expression Expression::clamp(const Expression &lo, const Expression &hi) const { return clamp(*this, lo, hi); }

// The lower bound is applied first, so the upper one wins if they cross: x = 5 with lo = 8 and hi
// = 3 gives max 8, then min 3. The bounds are expressions whose values are not known here, hence
// no check.
Expression Expression::clamp(const Expression &x, const Expression &lo, const Expression &hi) {
    return binaryOp(binaryOp(x, lo, ExprOp::MAX), hi, ExprOp::MIN);
}

Expression Expression::clamp(double lowerBound, double upperBound) const { return clamp(*this, lowerBound, upperBound); }

Expression Expression::clamp(const Expression &x, double lowerBound, double upperBound) {
    // Equal bounds are allowed and pin the result to that value.
    if (lowerBound > upperBound)
        throw std::invalid_argument("Expression::clamp requires lower_bound <= upper_bound.");
    return clamp(x, k(lowerBound), k(upperBound));
}

// This expression is the condition; a is taken where it holds, b elsewhere.
Expression Expression::select(const Expression &a, const Expression &b) const { return where(*this, a, b); }
Expression Expression::select(const Expression &condition, const Expression &a, const Expression &b) {
    return where(condition, a, b);
}
// The condition must stay the first operand, ahead of the two alternatives.
Expression Expression::where(const Expression &condition, const Expression &a, const Expression &b) {
    return ternaryOp(condition, a, b, ExprOp::WHERE);
}

Expression Expression::operator-() const { return unaryOp(*this, ExprOp::NEG); }
Expression Expression::operator!() const { return unaryOp(*this, ExprOp::LNOT); }
Expression Expression::logicalNot() const { return unaryOp(*this, ExprOp::LNOT); }
Expression Expression::logicalNot(const Expression &x) { return unaryOp(x, ExprOp::LNOT); }

Expression Expression::abs() const { return unaryOp(*this, ExprOp::ABS); }
Expression Expression::ceil() const { return unaryOp(*this, ExprOp::CEIL); }
Expression Expression::floor() const { return unaryOp(*this, ExprOp::FLOOR); }
Expression Expression::round() const { return unaryOp(*this, ExprOp::ROUND); }
Expression Expression::trunc() const { return unaryOp(*this, ExprOp::TRUNC); }
Expression Expression::sin() const { return unaryOp(*this, ExprOp::SIN); }
Expression Expression::cos() const { return unaryOp(*this, ExprOp::COS); }
Expression Expression::tan() const { return unaryOp(*this, ExprOp::TAN); }
Expression Expression::asin() const { return unaryOp(*this, ExprOp::ASIN); }
Expression Expression::acos() const { return unaryOp(*this, ExprOp::ACOS); }
Expression Expression::atan() const { return unaryOp(*this, ExprOp::ATAN); }
Expression Expression::sinh() const { return unaryOp(*this, ExprOp::SINH); }
Expression Expression::cosh() const { return unaryOp(*this, ExprOp::COSH); }
Expression Expression::asinh() const { return unaryOp(*this, ExprOp::ASINH); }
Expression Expression::acosh() const { return unaryOp(*this, ExprOp::ACOSH); }
Expression Expression::atanh() const { return unaryOp(*this, ExprOp::ATANH); }
Expression Expression::erf() const { return unaryOp(*this, ExprOp::ERF); }
Expression Expression::erfc() const { return unaryOp(*this, ExprOp::ERFC); }
Expression Expression::erfcx() const { return unaryOp(*this, ExprOp::ERFCX); }
Expression Expression::erfinv() const { return unaryOp(*this, ExprOp::ERFINV); }
Expression Expression::erfcinv() const { return unaryOp(*this, ExprOp::ERFCINV); }
Expression Expression::tgamma() const { return unaryOp(*this, ExprOp::TGAMMA); }
Expression Expression::lgamma() const { return unaryOp(*this, ExprOp::LGAMMA); }
Expression Expression::digamma() const { return unaryOp(*this, ExprOp::DIGAMMA); }
Expression Expression::exp() const { return unaryOp(*this, ExprOp::EXP); }
Expression Expression::expm1() const { return unaryOp(*this, ExprOp::EXPM1); }
Expression Expression::exp2() const { return unaryOp(*this, ExprOp::EXP2); }
Expression Expression::exp10() const { return unaryOp(*this, ExprOp::EXP10); }
// The LOG operation is the natural logarithm; log(double) below relies on this when it changes the
// base.
Expression Expression::ln() const { return unaryOp(*this, ExprOp::LOG); }
Expression Expression::log1p() const { return unaryOp(*this, ExprOp::LOG1P); }
Expression Expression::log2() const { return unaryOp(*this, ExprOp::LOG2); }
Expression Expression::log10() const { return unaryOp(*this, ExprOp::LOG10); }
Expression Expression::tanh() const { return unaryOp(*this, ExprOp::TANH); }
Expression Expression::normcdf() const { return unaryOp(*this, ExprOp::NORMCDF); }
Expression Expression::sqrt() const { return unaryOp(*this, ExprOp::SQRT); }
Expression Expression::sqrt(const Expression &x) { return unaryOp(x, ExprOp::SQRT); }
Expression Expression::transpose() const { return unaryOp(*this, ExprOp::TRANSPOSE); }

// The reciprocal functions: the constant is the left operand of the division.
Expression Expression::csc() const { return k(1.0) / sin(); }
// Built as two operations, a cosine and a division, so it has a pole wherever the cosine is zero.
// The other reciprocal functions in this group work alike.
Expression Expression::sec() const { return k(1.0) / cos(); }
Expression Expression::cot() const { return k(1.0) / tan(); }
Expression Expression::csch() const { return k(1.0) / sinh(); }
Expression Expression::sech() const { return k(1.0) / cosh(); }
Expression Expression::coth() const { return k(1.0) / tanh(); }
// The inverse functions take the reciprocal of the argument, not of the result: acsc(2) is
// asin(0.5), about 0.524.
Expression Expression::acsc() const { return (k(1.0) / *this).asin(); }
Expression Expression::asec() const { return (k(1.0) / *this).acos(); }
// Follows the sign of the argument: acot(-1) is atan(-1), about -0.785, not the 2.356 of the
// convention with range 0 to pi.
Expression Expression::acot() const { return (k(1.0) / *this).atan(); }
Expression Expression::acsch() const { return (k(1.0) / *this).asinh(); }
Expression Expression::asech() const { return (k(1.0) / *this).acosh(); }
// Real results need an argument above 1 in magnitude, so that its reciprocal lies inside the
// domain of atanh: acoth(2) is atanh(0.5), about 0.549.
Expression Expression::acoth() const { return (k(1.0) / *this).atanh(); }

Expression Expression::relu() const { return max(k(0.0)); }

// Limits to the range 0 to 6: -2 becomes 0, 4 stays 4 and 8 becomes 6. The hardSwish gate depends
// on this upper limit.
Expression Expression::relu6() const { return max(k(0.0)).min(k(6.0)); }

// Has the same max-then-min form as clamp, with its own check so that the error names hardTanh.
Expression Expression::hardTanh(double minValue, double maxValue) const {
    if (minValue > maxValue)
        throw std::invalid_argument("Expression::hardTanh requires min_value <= max_value.");
    return max(k(minValue)).min(k(maxValue));
}

// The gate (x + 3) / 6, limited to 0 to 1, scales x. At x = 1 it is 4 / 6, giving about 0.667;
// from 3 upwards the result is x, and from -3 downwards it is 0.
Expression Expression::hardSwish() const { return *this * ((*this + k(3.0)).relu6() / k(6.0)); }

// The comparison is strict, so an input equal to the threshold is replaced: with threshold 1 and
// value 0, an input of 1 gives 0 and 1.5 stays 1.5.
Expression Expression::threshold(double threshold, double value) const {
    return where(*this > k(threshold), *this, k(value));
}

Expression Expression::log(double base) const {
    // Base 1 has logarithm 0 and would make the divisor below zero; zero and negative bases have
    // no finite real logarithm. Bases between 0 and 1 are accepted.
    if (base <= 0.0 || base == 1.0) {
        char text[128];
        // A very large negative base can print more than 300 digits; snprintf cuts the text to the
        // buffer and still terminates it.
        std::snprintf(text, sizeof(text), "%f", base);
        throw std::runtime_error(std::string("log base must be positive and not equal to 1, received base = ") + text);
    }
    // The divisor is computed once, while building. For base 2 and x = 8 this is 2.079 / 0.693 =
    // 3.
    return ln() / k(std::log(base));
}

Expression Expression::swish() const { return *this * sigmoid(); }

// Computes x * tanh(softplus(x)). At x = 1, softplus is 1 + log1p(exp(-1)), about 1.313, its tanh
// about 0.865, and so the result is about 0.865. The plain form log(1 + exp(x)) would overflow in
// exp for large positive x.
Expression Expression::mish() const {
    // softplus(x) = max(x, 0) + log1p(exp(-|x|)) stays finite for large |x|.
    const Expression softplus = max(Expression(0.0)) + (-abs()).exp().log1p();
    // For large positive x the tanh approaches 1 and the result approaches x; for large negative x
    // softplus shrinks like exp(x), which draws the product to 0.
    return *this * softplus.tanh();
}

}  // namespace VexaImplementation
