/*
 * Reads parts of an expression's logical root and, in one case, derives a changed copy of it. The
 * readers first run validateLogicalRoot with their own name, so the error tells which call was
 * given an empty expression. The named dependency getters go through rootDependency to
 * findDependency, which scans the root's edge list. Only inputAnnotations walks the graph below
 * the root; the others look at the root node and what it points to directly.
 */
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

void validateLogicalRoot(const Expression &expression, const std::string &name) {
    // Uses hasRoot because that reader does not validate; a call to root() here would come
    // straight back into this function.
    if (!ExpressionInternalAccess::hasRoot(expression))
        throw std::invalid_argument(name + " requires a non-null logical Expression root.");
}

bool ExpressionInternalAccess::hasRoot(const Expression &expression) { return expression.root_ != nullptr; }

const std::shared_ptr<const LogicalExpressionNode> &ExpressionInternalAccess::root(const Expression &expression) {
    validateLogicalRoot(expression, "root");
    // The reference is to the expression's own member, so it must not be kept after the expression
    // is destroyed or assigned; copy the pointer to hold on to the node.
    return expression.root_;
}

ExprOp ExpressionInternalAccess::rootOp(const Expression &expression) {
    validateLogicalRoot(expression, "rootOp");
    return expression.root_->expr.op;
}

const LogicalExpressionNode &ExpressionInternalAccess::rootSemantics(const Expression &expression) {
    validateLogicalRoot(expression, "rootSemantics");
    // Valid for as long as some shared pointer keeps the node alive; the reference itself does not
    // own it.
    return *expression.root_;
}

std::shared_ptr<const LogicalCudaKernelApplication> ExpressionInternalAccess::cudaKernelApplication(
    const Expression &expression) {
    validateLogicalRoot(expression, "cudaKernelApplication");
    return expression.root_->cudaApplication;
}

ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::cudaKernelApplicationInput(const Expression &expression,
                                                                                            size_t ordinal) {
    validateLogicalRoot(expression, "cudaKernelApplicationInput");
    const auto &application = expression.root_->cudaApplication;
    if (application == nullptr)
        return std::nullopt;
    // Reached only when an application exists, so a root without one gives an empty result for
    // whatever ordinal is asked.
    if (ordinal >= application->inputs.size())
        throw std::out_of_range("cudaKernelApplicationInput ordinal is out of range.");
    return application->inputs[ordinal];
}

namespace {

// Linear scan that returns the first edge matching both kind and ordinal. An empty optional means
// that there is no such edge; an edge that holds a null pointer would come back as a filled
// optional around null, so the two cases stay distinct.
ExpressionInternalAccess::OptionalNode findDependency(const LogicalExpressionNode &node, LogicalDependencyKind kind,
                                                      uint32_t ordinal) {
    for (const LogicalDependency &dependency : node.dependencies)
        if (dependency.kind == kind && dependency.ordinal == ordinal)
            return dependency.node;
    return std::nullopt;
}

// Fixes the ordinal at 0, so the named getters see just the edge with that ordinal;
// logicalDependency is the way to reach ordinal 1 and up.
ExpressionInternalAccess::OptionalNode rootDependency(const Expression &expression, const char *name,
                                                      LogicalDependencyKind kind) {
    // Checked here with the getter's name, since the check inside root() would report "root"
    // instead.
    validateLogicalRoot(expression, name);
    return findDependency(*ExpressionInternalAccess::root(expression), kind, 0);
}

}  // namespace

ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::lhsDependency(const Expression &expression) {
    return rootDependency(expression, "lhsDependency", LogicalDependencyKind::Lhs);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::rhsDependency(const Expression &expression) {
    return rootDependency(expression, "rhsDependency", LogicalDependencyKind::Rhs);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::auxDependency(const Expression &expression) {
    return rootDependency(expression, "auxDependency", LogicalDependencyKind::Aux);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::alphaDependency(const Expression &expression) {
    return rootDependency(expression, "alphaDependency", LogicalDependencyKind::Alpha);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::betaDependency(const Expression &expression) {
    return rootDependency(expression, "betaDependency", LogicalDependencyKind::Beta);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::ropeEffectiveSequenceLengthDependency(
    const Expression &expression) {
    return rootDependency(expression, "ropeEffectiveSequenceLengthDependency",
                          LogicalDependencyKind::RopeEffectiveSequenceLength);
}
ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::ropePositionIdsDependency(const Expression &expression) {
    return rootDependency(expression, "ropePositionIdsDependency", LogicalDependencyKind::RopePositionIds);
}

ExpressionInternalAccess::OptionalNode ExpressionInternalAccess::logicalDependency(const Expression &expression,
                                                                                   LogicalDependencyKind kind,
                                                                                   uint32_t ordinal) {
    validateLogicalRoot(expression, "logicalDependency");
    return findDependency(*expression.root_, kind, ordinal);
}

// Depth-first walk with an explicit stack, so a deep graph does not use up the call stack. The
// last item pushed is visited first: for a root with dependencies A then B and no application, B's
// subgraph comes before A's, and application inputs come before dependencies.
std::vector<std::pair<std::optional<DataType>, std::optional<DataType>>> ExpressionInternalAccess::inputAnnotations(
    const Expression &expression, const std::string &name) {
    validateLogicalRoot(expression, "inputAnnotations");
    std::vector<std::pair<std::optional<DataType>, std::optional<DataType>>> annotations;
    std::vector<std::shared_ptr<const LogicalExpressionNode>> stack{expression.root_};
    // Raw pointers are enough as keys because the expression holds the root, and through it the
    // nodes below, for the whole walk.
    std::unordered_set<const LogicalExpressionNode *> visited;
    std::unordered_set<const LogicalCudaKernelApplication *> visitedApplications;
    while (!stack.empty()) {
        std::shared_ptr<const LogicalExpressionNode> node = std::move(stack.back());
        stack.pop_back();
        // A node may be pushed several times before it is first popped, so duplicates are dropped
        // here rather than at the push. With x * x built from one input node, x is pushed twice
        // and reported once.
        if (node == nullptr || !visited.insert(node.get()).second)
            continue;
        // Separate nodes bound to the same name each add an entry, even when their dtypes are
        // equal; callers that expect one annotation have to compare them.
        if (node->inputBinding.has_value() && node->inputBinding->name == name)
            annotations.emplace_back(node->expr.compute_dtype, node->expr.output_dtype);
        for (const LogicalDependency &dependency : node->dependencies)
            stack.push_back(dependency.node);
        const auto &application = node->cudaApplication;
        // Several nodes can point to one kernel application; its inputs are pushed for the first
        // of them only.
        if (application != nullptr && visitedApplications.insert(application.get()).second)
            for (const auto &input : application->inputs)
                stack.push_back(input);
    }
    return annotations;
}

Expression ExpressionInternalAccess::withRmsNormFusedActivation(const Expression &expression,
                                                                CudnnRmsNormFusedActivation activation) {
    validateLogicalRoot(expression, "withRmsNormFusedActivation");
    const LogicalExpressionNode &root = *expression.root_;
    if (root.expr.op != ExprOp::RMSNORM)
        throw std::invalid_argument("withRmsNormFusedActivation requires an RMSNORM root.");
    // The root is const and may be shared with other expressions, so the payload is copied and a
    // new node is made. Edges, bindings and kernel application are carried over, which leaves the
    // activation as the one difference; the source expression keeps its old root.
    ExprNode payload = root.expr;
    payload.rms_norm_fused_activation = activation;
    return Expression(LogicalExpressionNode::create(std::move(payload), root.dependencies, root.inputBinding,
                                                    root.raggedRuntimeOffsetBinding, root.cudaApplication));
}

}  // namespace VexaImplementation
