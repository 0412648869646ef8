// The immutable handle in which layers, losses, metrics, optimizers and user code write their math.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

class Outputs;

/// A cheap handle (one shared pointer) on a node of an immutable logical graph. Every builder returns
/// a new handle whose node points at its operands' nodes, so graphs share structure and are never
/// changed in place; expressions can be built and read from several threads at once. A default
/// handle is empty, and every operation that needs a graph refuses it.
class Expression {
   public:
    Expression() = default;
    /// A scalar constant (the same as constantScalar).
    Expression(double value);  // NOLINT(google-explicit-constructor): constants mix into arithmetic.
    /// The handle on an existing logical node (builders of other modules use this).
    explicit Expression(std::shared_ptr<const LogicalExpressionNode> root);

    // Leaves.
    static Expression constantScalar(double value);
    /// A tensor of concrete, non-zero dimensions filled with `value`; std::invalid_argument for empty
    /// or unresolved dimensions.
    static Expression fill(double value, const std::vector<uint64_t> &dims, std::optional<DataType> dtype = std::nullopt);
    /// A named tensor input. Leaves with the same name are one input after lowering. Names beginning
    /// with "__arg" are reserved.
    static Expression input(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                            std::optional<DataType> outputDType = std::nullopt);
    /// A named scalar whose fp32 value the host supplies at each run.
    static Expression runtimeScalar(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                                    std::optional<DataType> outputDType = std::nullopt);
    /// A named scalar read from a one-element device tensor at each run.
    static Expression tensorRuntimeScalar(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                                          std::optional<DataType> outputDType = std::nullopt);

    // Inspection.
    /// Every input name the graph refers to, sorted and unique; empty for an empty expression.
    std::set<std::string> getInputNames() const;
    /// A new expression in which every leaf bound to `name` is `replacement`. Only nodes on paths to
    /// a replaced leaf are rebuilt, each once; untouched sub-graphs stay shared.
    Expression substituteInput(const std::string &name, const Expression &replacement) const;

    static bool isLeafOp(ExprOp op) { return exprOpIsLeaf(op); }
    static bool isUnaryOp(ExprOp op) { return exprOpIsUnary(op); }
    static bool isBinaryOp(ExprOp op) { return exprOpIsBinary(op); }
    static bool isTernaryOp(ExprOp op) { return exprOpIsTernary(op); }

    // Lowering.
    /// The flat single-root form, its root named "expression_root" during lowering.
    PhysicalExpression expression() const;

    // Several named outputs compiled together.
    static Outputs outputs(std::vector<std::pair<std::string, Expression>> namedExpressions);
    static Outputs outputs(std::initializer_list<std::pair<std::string, Expression>> namedExpressions);

    // General builders: one new node over the operands, in argument order. The ExprOp forms use a
    // default node; the ExprNode forms take the node's own operation and parameters.
    static Expression unaryOp(const Expression &x, ExprOp op);
    static Expression unaryOp(const Expression &x, ExprNode node);
    static Expression binaryOp(const Expression &a, const Expression &b, ExprOp op);
    static Expression binaryOp(const Expression &a, const Expression &b, ExprNode node);
    static Expression ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprOp op);
    static Expression ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprNode node);

    Expression operator+(const Expression &other) const;
    Expression operator-(const Expression &other) const;
    Expression operator*(const Expression &other) const;
    Expression operator/(const Expression &other) const;

    /// The logistic function in its overflow-free form exp(min(x, 0)) / (1 + exp(-|x|)).
    Expression sigmoid() const;

   private:
    friend class Outputs;
    friend class ExpressionInternalAccess;

    std::shared_ptr<const LogicalExpressionNode> root_;
};

}  // namespace VexaImplementation
