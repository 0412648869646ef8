/*
 * Replaces a named input of an expression graph with the root of another expression.
 * substituteInput checks its arguments and runs one InputSubstituter, whose two transform methods
 * call each other to descend through dependencies and kernel application inputs. Results are
 * compared by pointer: getting the same pointer back means nothing below was replaced, and the
 * existing object is reused.
 */
#include "Utilities/Expression/Expression.h"

#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {
namespace {

// Rebuilds only the nodes on paths from the root to a replaced leaf. The memos make a node reached
// along several paths be rebuilt once, so the result shares nodes exactly as the source does.
class InputSubstituter {
   public:
    InputSubstituter(const std::string &name, LogicalNodePtr replacement)
        : name(name), replacement(std::move(replacement)) {}

    // Works bottom-up by recursion, as deep as the graph. Replacing x in (x + y) * z makes a new
    // sum and a new product, while y and z come back as the same pointers.
    LogicalNodePtr transform(const LogicalNodePtr &node) {
        if (node == nullptr)
            throw std::invalid_argument("Cannot substitute through a null logical expression node.");
        if (const auto found = memo.find(node.get()); found != memo.end())
            return found->second;
        // The replacement goes in without being walked itself, so replacing x by x + 1 ends after
        // one step and the x inside the replacement stays.
        if (node->inputBinding.has_value() && node->inputBinding->name == name)
            return memo.emplace(node.get(), replacement).first->second;

        bool changed = false;
        std::vector<LogicalDependency> dependencies;
        dependencies.reserve(node->dependencies.size());
        for (const LogicalDependency &dependency : node->dependencies) {
            LogicalNodePtr transformed = transform(dependency.node);
            // Has to be compared before the next statement moves the pointer away.
            changed = changed || transformed != dependency.node;
            dependencies.push_back(LogicalDependency{dependency.kind, dependency.ordinal, std::move(transformed)});
        }

        std::shared_ptr<const LogicalCudaKernelApplication> application = node->cudaApplication;
        if (application != nullptr) {
            application = transformApplication(application);
            changed = changed || application != node->cudaApplication;
        }

        LogicalNodePtr result = node;
        // Nodes are shared and const, so a change below means a new node with the same payload and
        // bindings, not an edit in place.
        if (changed)
            result = LogicalExpressionNode::create(node->expr, std::move(dependencies), node->inputBinding,
                                                   node->raggedRuntimeOffsetBinding, std::move(application));
        return memo.emplace(node.get(), std::move(result)).first->second;
    }

   private:
    // Nodes that share one application object share one rebuilt object afterwards, because the
    // result is memoized by the source's address.
    std::shared_ptr<const LogicalCudaKernelApplication> transformApplication(
        const std::shared_ptr<const LogicalCudaKernelApplication> &application) {
        if (const auto found = applicationMemo.find(application.get()); found != applicationMemo.end())
            return found->second;
        bool changed = false;
        std::vector<LogicalNodePtr> inputs;
        inputs.reserve(application->inputs.size());
        for (const LogicalNodePtr &input : application->inputs) {
            inputs.push_back(transform(input));
            changed = changed || inputs.back() != input;
        }
        auto result = changed ? LogicalCudaKernelApplication::create(application->kernel, std::move(inputs)) : application;
        return applicationMemo.emplace(application.get(), std::move(result)).first->second;
    }

    // Held by reference, so the string must outlive the substituter; substituteInput keeps both
    // within a single call.
    const std::string &name;
    LogicalNodePtr replacement;
    std::unordered_map<const LogicalExpressionNode *, LogicalNodePtr> memo;
    std::unordered_map<const LogicalCudaKernelApplication *, std::shared_ptr<const LogicalCudaKernelApplication>>
        applicationMemo;
};

}  // namespace

Expression Expression::substituteInput(const std::string &name, const Expression &replacement) const {
    if (name.empty())
        throw std::invalid_argument("Expression::substituteInput requires a non-empty input name.");
    if (root_ == nullptr)
        throw std::runtime_error("Expression::substituteInput called on an expression with no underlying graph.");
    if (replacement.root_ == nullptr)
        throw std::runtime_error("Expression::substituteInput replacement has no underlying graph.");
    InputSubstituter substituter(name, replacement.root_);
    // When the name does not occur in the graph, transform hands back root_ and the result shares
    // this expression's whole graph.
    return Expression(substituter.transform(root_));
}

}  // namespace VexaImplementation
