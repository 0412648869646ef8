/*
 * Collects input names by a depth-first walk, with the caller's visited set carrying over between
 * roots.
 */
#include "Utilities/Expression/Logical/LogicalInputNames.h"

namespace VexaImplementation {

void collectLogicalInputNames(const LogicalNodePtr &node, std::unordered_set<const LogicalExpressionNode *> &visited,
                              std::set<std::string> &names) {
    // Marking the node before descending means shared nodes are read once.
    if (node == nullptr || !visited.insert(node.get()).second)
        return;
    // Several nodes may bind the same name; the set keeps one entry.
    if (node->inputBinding.has_value())
        names.insert(node->inputBinding->name);
    if (node->raggedRuntimeOffsetBinding.has_value())
        names.insert(node->raggedRuntimeOffsetBinding->name);
    for (const LogicalDependency &dependency : node->dependencies)
        collectLogicalInputNames(dependency.node, visited, names);
    if (node->cudaApplication != nullptr)
        for (const LogicalNodePtr &input : node->cudaApplication->inputs)
            collectLogicalInputNames(input, visited, names);
}

}  // namespace VexaImplementation
