/*
 * Tries to absorb a transpose into the root it is about to be applied to, looking just at the root
 * and its direct operands. A match returns an existing operand or a newly built node, and the
 * input graph is left as it is. Anything else gives an empty optional, which tells the caller to
 * add the transpose itself.
 */
#include "Utilities/Expression/Builders/TransposeNormalization.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

// Relies on the numeric order of ExprOp: an enumerator placed between NEG and NORMCDF is treated
// as element-wise.
bool isElementwiseUnary(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return op == ExprOp::LNOT || (v >= static_cast<uint16_t>(ExprOp::NEG) && v <= static_cast<uint16_t>(ExprOp::NORMCDF));
}

// Also a range test, from ADD to LOR, with MIN and MAX named separately.
bool isElementwiseBinary(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return (v >= static_cast<uint16_t>(ExprOp::ADD) && v <= static_cast<uint16_t>(ExprOp::LOR)) || op == ExprOp::MIN ||
           op == ExprOp::MAX;
}

bool isScalarLeaf(ExprOp op) { return op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32; }

const LogicalNodePtr &operand(const LogicalNodePtr &node, LogicalDependencyKind kind) {
    return node->dependency(kind, 0);
}

}  // namespace

std::optional<LogicalNodePtr> tryNormalizeLogicalTransposeAtRoot(const LogicalNodePtr &root) {
    if (root == nullptr)
        throw std::runtime_error("tryNormalizeLogicalTransposeAtRoot requires a non-null logical root.");
    const ExprOp op = root->expr.op;
    if (op == ExprOp::TRANSPOSE)
        return operand(root, LogicalDependencyKind::Lhs);

    if (isElementwiseUnary(op)) {
        const LogicalNodePtr &x = operand(root, LogicalDependencyKind::Lhs);
        if (x->expr.op != ExprOp::TRANSPOSE)
            return std::nullopt;
        // Passing root->expr keeps the root's attributes: NEG(TRANSPOSE(y)) becomes NEG(y).
        return makeLogicalUnary(op, operand(x, LogicalDependencyKind::Lhs), root->expr);
    }

    if (isElementwiseBinary(op)) {
        const LogicalNodePtr &lhs = operand(root, LogicalDependencyKind::Lhs);
        const LogicalNodePtr &rhs = operand(root, LogicalDependencyKind::Rhs);
        // Without a transposed operand the rewrite would replace one new transpose by up to two.
        if (lhs->expr.op != ExprOp::TRANSPOSE && rhs->expr.op != ExprOp::TRANSPOSE)
            return std::nullopt;
        // transpose(a op b) == transpose(a) op transpose(b); a broadcast scalar needs no transpose.
        const auto untransposed = [](const LogicalNodePtr &x) -> LogicalNodePtr {
            if (x->expr.op == ExprOp::TRANSPOSE)
                return operand(x, LogicalDependencyKind::Lhs);
            if (isScalarLeaf(x->expr.op))
                return x;
            ExprNode transpose;
            return makeLogicalUnary(ExprOp::TRANSPOSE, x, transpose);
        };
        return makeLogicalBinary(op, untransposed(lhs), untransposed(rhs), root->expr);
    }
    return std::nullopt;
}

}  // namespace VexaImplementation
