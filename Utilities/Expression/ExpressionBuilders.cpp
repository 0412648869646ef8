/*
 * Turns operand expressions into new logical nodes. The overloads that take only an op wrap it in
 * an otherwise default ExprNode and forward to the overload that takes a full ExprNode. That one
 * rejects operands without a root and hands the roots to the makeLogical functions. The arithmetic
 * operators and sigmoid are written in terms of these builders, so they inherit the same
 * empty-operand errors.
 */
#include "Utilities/Expression/Expression.h"

#include "Utilities/Expression/Builders/TransposeNormalization.h"

#include <stdexcept>

namespace VexaImplementation {
Expression Expression::unaryOp(const Expression &x, ExprOp op) {
    ExprNode node;
    node.op = op;
    return unaryOp(x, std::move(node));
}

Expression Expression::unaryOp(const Expression &x, ExprNode node) {
    if (x.root_ == nullptr)
        throw std::runtime_error("Cannot apply unary op to empty expression");
    // Copied out before node is moved: the order in which call arguments are evaluated is
    // unspecified, so reading node.op inside the call below could see a moved-from node.
    const ExprOp op = node.op;
    // When normalization yields a node, that node becomes the result and the payload passed in is
    // dropped; an empty optional falls through to an ordinary unary node.
    if (op == ExprOp::TRANSPOSE)
        if (std::optional<LogicalNodePtr> normalized = tryNormalizeLogicalTransposeAtRoot(x.root_))
            return Expression(std::move(*normalized));
    return Expression(makeLogicalUnary(op, x.root_, std::move(node)));
}

Expression Expression::binaryOp(const Expression &a, const Expression &b, ExprOp op) {
    ExprNode node;
    node.op = op;
    return binaryOp(a, b, std::move(node));
}

Expression Expression::binaryOp(const Expression &a, const Expression &b, ExprNode node) {
    if (a.root_ == nullptr || b.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    const ExprOp op = node.op;
    return Expression(makeLogicalBinary(op, a.root_, b.root_, std::move(node)));
}

Expression Expression::ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprOp op) {
    ExprNode node;
    node.op = op;
    return ternaryOp(a, b, c, std::move(node));
}

Expression Expression::ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprNode node) {
    if (a.root_ == nullptr || b.root_ == nullptr || c.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    const ExprOp op = node.op;
    return Expression(makeLogicalTernary(op, a.root_, b.root_, c.root_, std::move(node)));
}

Expression Expression::operator+(const Expression &other) const { return binaryOp(*this, other, ExprOp::ADD); }
Expression Expression::operator-(const Expression &other) const { return binaryOp(*this, other, ExprOp::SUB); }
Expression Expression::operator*(const Expression &other) const { return binaryOp(*this, other, ExprOp::MUL); }
Expression Expression::operator/(const Expression &other) const { return binaryOp(*this, other, ExprOp::DIV); }

Expression Expression::sigmoid() const {
    // exp(min(x, 0)) written as exp(-max(-x, 0)); the denominator 1 + exp(-|x|) never overflows, so
    // large inputs of either sign stay finite.
    const Expression numerator =
        unaryOp(unaryOp(binaryOp(unaryOp(*this, ExprOp::NEG), Expression(0.0), ExprOp::MAX), ExprOp::NEG), ExprOp::EXP);
    const Expression denominator =
        binaryOp(Expression(1.0), unaryOp(unaryOp(unaryOp(*this, ExprOp::ABS), ExprOp::NEG), ExprOp::EXP), ExprOp::ADD);
    // For x = 2 this is exp(-0) / (1 + exp(-2)) = 1 / 1.135 = 0.881; for x = -2 it is exp(-2) / (1
    // + exp(-2)) = 0.135 / 1.135 = 0.119.
    return binaryOp(numerator, denominator, ExprOp::DIV);
}

}  // namespace VexaImplementation
