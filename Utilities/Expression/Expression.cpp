/*
 * Builds the leaves of the logical expression graph and turns a finished graph into its flat
 * physical form. Each factory validates its arguments first, then wraps one new node in a handle,
 * so a throw leaves no partial graph behind. The three named-input factories share one helper and
 * differ only in the kind they pass. Reading names walks the logical graph directly, while
 * expression() runs the lowerer anew on each call and caches nothing.
 */
#include "Utilities/Expression/Expression.h"

#include "Utilities/Expression/Logical/LogicalExpressionLowerer.h"
#include "Utilities/Expression/Logical/LogicalInputNames.h"
#include "Utilities/Expression/Logical/UserInputName.h"

#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

Expression::Expression(double value) : root_(makeLogicalScalar(value, std::nullopt, std::nullopt)) {}

// A null root is accepted here and gives an empty handle; expression() is where it is refused.
Expression::Expression(std::shared_ptr<const LogicalExpressionNode> root) : root_(std::move(root)) {}

Expression Expression::constantScalar(double value) { return Expression(value); }

Expression Expression::fill(double value, const std::vector<uint64_t> &dims, std::optional<DataType> dtype) {
    if (dims.empty())
        throw std::invalid_argument(
            "Expression::fill requires non-empty concrete dimensions; use constantScalar for a scalar.");
    // The largest uint64_t is the infer-dimension marker that reshape accepts, and a fill has no
    // operand to infer a size from. So {4, 8} passes, while {4, 0} and {4, 18446744073709551615}
    // throw.
    for (const uint64_t dim : dims)
        if (dim == 0 || dim == std::numeric_limits<uint64_t>::max())
            throw std::invalid_argument("Expression::fill requires concrete non-zero dimensions.");
    ExprNode node;
    node.op = ExprOp::FILL;
    node.scalar_fp = value;
    node.fill_dims = dims;
    node.output_dtype = dtype;
    return Expression(LogicalExpressionNode::create(std::move(node), {}, std::nullopt, std::nullopt, nullptr));
}

namespace {

Expression makeInputLeaf(const std::string &name, NamedInput::Kind kind, std::optional<DataType> computeDType,
                         std::optional<DataType> outputDType) {
    // The name is checked before the node exists. Nodes wrapped through the shared_ptr constructor
    // do not pass through this check.
    validateUserInputName(name);
    return Expression(makeLogicalInput(name, kind, std::nullopt, computeDType, outputDType));
}


}  // namespace

Expression Expression::input(const std::string &name, std::optional<DataType> computeDType,
                             std::optional<DataType> outputDType) {
    return makeInputLeaf(name, NamedInput::Kind::TENSOR, computeDType, outputDType);
}

Expression Expression::runtimeScalar(const std::string &name, std::optional<DataType> computeDType,
                                     std::optional<DataType> outputDType) {
    return makeInputLeaf(name, NamedInput::Kind::RUNTIME_SCALAR, computeDType, outputDType);
}

Expression Expression::tensorRuntimeScalar(const std::string &name, std::optional<DataType> computeDType,
                                           std::optional<DataType> outputDType) {
    return makeInputLeaf(name, NamedInput::Kind::TENSOR_RUNTIME_SCALAR, computeDType, outputDType);
}

std::set<std::string> Expression::getInputNames() const {
    std::set<std::string> names;
    // Raw pointers suffice as keys because root_ keeps the nodes alive during the walk.
    std::unordered_set<const LogicalExpressionNode *> visited;
    collectLogicalInputNames(root_, visited, names);
    return names;
}

PhysicalExpression Expression::expression() const {
    if (root_ == nullptr)
        throw std::runtime_error("Expr has no underlying expression");
    const PhysicalOutputs lowered = LogicalExpressionLowerer::lower({LogicalNamedOutput{"expression_root", root_, {}}});
    // This must precede the front() call and the dereference below, which need one output and a
    // non-null expression.
    if (lowered.expression == nullptr || lowered.outputs.size() != 1)
        throw std::runtime_error("Expression lowering did not produce exactly one physical root.");
    // Set before the return, so that the returned copy carries the root's node.
    lowered.expression->output_node = lowered.outputs.front().node;
    return *lowered.expression;
}

}  // namespace VexaImplementation
