// matmul and gemm, with constant scale factors folded into the node.
#include "Utilities/Expression/Expression.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// How a gemm scale is carried: as a number on the node, at most one scale node, or both.
struct GemmScaleEncoding {
    // False means the scale could not be split into a number and one node. The other two fields
    // then hold their defaults and must not be read as a scale of 1.
    bool encodes = false;
    // Null for a purely numeric scale; otherwise the single node that multiplies `factor`.
    LogicalNodePtr node;
    double factor = 1.0;
};

// Walks a tree of MUL nodes, gathering the constants into `factor` and keeping at most one input
// leaf as `node`. For example, MUL(2, MUL(IN, 3)) gives the inner result {IN, 3}, then {IN, 6} at
// the top. One leaf of another op makes the whole tree unencodable, because failure passes up
// through each MUL.
GemmScaleEncoding tryEncodeLogicalGemmScale(const LogicalNodePtr &n) {
    if (n == nullptr)
        return {};
    switch (n->expr.op) {
        case ExprOp::F32:
            return {true, nullptr, n->expr.scalar_fp};
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
            return {true, n, 1.0};
        case ExprOp::MUL: {
            const GemmScaleEncoding left = tryEncodeLogicalGemmScale(n->dependency(LogicalDependencyKind::Lhs, 0));
            const GemmScaleEncoding right = tryEncodeLogicalGemmScale(n->dependency(LogicalDependencyKind::Rhs, 0));
            // The encoding has room for one node only, so a product of two inputs is refused here
            // and stays a MUL in the graph.
            if (!left.encodes || !right.encodes || (left.node != nullptr && right.node != nullptr))
                return {};
            // At most one side has a node by now, so picking the left one first drops nothing.
            // When both sides are constants the result is null and only the number remains.
            return {true, left.node != nullptr ? left.node : right.node, left.factor * right.factor};
        }
        default:
            return {};
    }
}

// Adds one scale to a gemm that is being built. It multiplies `factor` in place and appends zero
// or one dependency of the given kind, so the caller must set `factor` to its starting value
// first.
void appendGemmScale(const LogicalNodePtr &scale, LogicalDependencyKind kind, double &factor,
                     std::vector<LogicalDependency> &dependencies) {
    const GemmScaleEncoding encoding = tryEncodeLogicalGemmScale(scale);
    // An unencodable scale is attached whole and `factor` is left alone. Without this branch the
    // default encoding, with no node and a factor of 1, would silently drop the scale.
    if (!encoding.encodes) {
        dependencies.push_back({kind, 0, scale});
        return;
    }
    factor *= encoding.factor;
    // A constant scale leaves no dependency behind, so a missing Alpha or Beta entry means that
    // the number on the node is the whole scale.
    if (encoding.node != nullptr)
        dependencies.push_back({kind, 0, encoding.node});
}

}  // namespace

Expression Expression::matmul(const Expression &a, const Expression &b, bool transposeA, bool transposeB,
                              std::optional<DataType> computeDType, std::optional<DataType> outputDType,
                              std::optional<uint64_t> packedRowCapacity) {
    if (a.root_ == nullptr || b.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    if (packedRowCapacity.has_value() && *packedRowCapacity == 0)
        throw std::invalid_argument("Expression::matmul packed_row_capacity must be non-zero when specified.");
    if (packedRowCapacity.has_value() && (transposeA || transposeB))
        throw std::invalid_argument(
            "Expression::matmul packed-row capacity currently requires a non-transposed row-major projection.");
    ExprNode node;
    node.op = ExprOp::MATMUL;
    node.transpose_lhs = transposeA;
    node.transpose_rhs = transposeB;
    node.compute_dtype = computeDType;
    node.output_dtype = outputDType;
    // The capacity is known to be non-zero and the operands untransposed at this point. Without a
    // capacity, both packed-row fields keep their ExprNode defaults.
    if (packedRowCapacity.has_value()) {
        node.matmul_packed_row_binding = MatmulPackedRowBinding::RowsOfA;
        node.matmul_packed_row_capacity = *packedRowCapacity;
    }
    return Expression(makeLogicalBinary(ExprOp::MATMUL, a.root_, b.root_, std::move(node)));
}

Expression Expression::gemm(const Expression &a, const Expression &b, const Expression &c, const Expression &alpha,
                            const Expression &beta, bool transposeA, bool transposeB, bool transposeC,
                            std::optional<DataType> computeDType, std::optional<DataType> outputDType) {
    if (a.root_ == nullptr || b.root_ == nullptr || c.root_ == nullptr || alpha.root_ == nullptr ||
        beta.root_ == nullptr)
        throw std::runtime_error("Cannot build GEMM from empty expressions.");
    ExprNode node;
    node.op = ExprOp::GEMM;
    node.transpose_lhs = transposeA;
    node.transpose_rhs = transposeB;
    node.transpose_aux = transposeC;
    // Both factors start at 1 because appendGemmScale multiplies into them rather than assigning.
    node.alpha_fp = 1.0;
    node.beta_fp = 1.0;
    node.compute_dtype = computeDType;
    node.output_dtype = outputDType;
    std::vector<LogicalDependency> dependencies{{LogicalDependencyKind::Lhs, 0, a.root_},
                                                {LogicalDependencyKind::Rhs, 0, b.root_},
                                                {LogicalDependencyKind::Aux, 0, c.root_}};
    // Alpha is appended before beta, after the three matrix operands, so the list has three to
    // five entries. Its length and positions vary with folding, and a scale has to be found by its
    // kind and not by its index.
    appendGemmScale(alpha.root_, LogicalDependencyKind::Alpha, node.alpha_fp, dependencies);
    appendGemmScale(beta.root_, LogicalDependencyKind::Beta, node.beta_fp, dependencies);
    return Expression(
        LogicalExpressionNode::create(std::move(node), std::move(dependencies), std::nullopt, std::nullopt, nullptr));
}

Expression Expression::gemm(const Expression &a, const Expression &b, const Expression &c, double alpha, double beta,
                            bool transposeA, bool transposeB, bool transposeC, std::optional<DataType> computeDType,
                            std::optional<DataType> outputDType) {
    // The numbers are wrapped as expressions so that the overload above does the empty checks and
    // the folding for both forms.
    const Expression betaScale(beta);
    const Expression alphaScale(alpha);
    return gemm(a, b, c, alphaScale, betaScale, transposeA, transposeB, transposeC, computeDType, outputDType);
}

}  // namespace VexaImplementation
