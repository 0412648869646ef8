// Gathering the input names that a logical graph refers to.
#pragma once

#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <set>
#include <string>
#include <unordered_set>

namespace VexaImplementation {

/// Adds the names bound at `node` and below to `names`: per node first its input binding, then its
/// ragged runtime-offset binding, then its edges in order, then its kernel application's inputs.
/// `visited` is shared across calls so several roots are walked as one graph.
void collectLogicalInputNames(const LogicalNodePtr &node, std::unordered_set<const LogicalExpressionNode *> &visited,
                              std::set<std::string> &names);

}  // namespace VexaImplementation
