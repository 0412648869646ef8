// The whole-graph check of a logical expression before it is lowered or stored.
#pragma once

#include "Utilities/Expression/Logical/LogicalNamedOutput.h"

#include <vector>

namespace VexaImplementation {

/// Beyond the per-node rules that node creation enforces: no null nodes or cycles, only the edge
/// kinds each operation may carry, optional edges present exactly when the node's flags ask for them,
/// and kernel applications wired to match the kernel's ABI. A node's rules are checked before its
/// children are visited. Throws on the first violation; changes nothing.
void validateLogicalGraph(const std::vector<LogicalNamedOutput> &outputs);

}  // namespace VexaImplementation
