// The graph routines a custom layer rewrites expressions with: appending an input node, indexing
// inputs by slot, copying a subgraph into another expression with its inputs replaced, and asking
// whether a subgraph crosses an execution-stage boundary.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// Appends an input node of `kind` reading the slot of `name` (created when missing) and returns its
/// index; two calls with one name give two nodes of one slot.
uint32_t appendInputNode(PhysicalExpression &expression, const std::string &name, NamedInput::Kind kind);

/// The expression's named inputs keyed by slot.
std::unordered_map<uint32_t, NamedInput> inputBySlot(const PhysicalExpression &expression);

/// Copies the subgraph of `source` rooted at `node` into `target` and returns the copy's index.
/// Input nodes are never copied: each becomes the target node `replacements` names for its input.
/// `cloned` remembers copied nodes, so a shared subexpression is copied once; user-kernel indices
/// move by `kernelIndexOffset` (the kernels the target held before the source's were appended).
uint32_t cloneExpressionNodeWithInputReplacements(const PhysicalExpression &source, uint32_t node,
                                                  PhysicalExpression &target,
                                                  const std::map<std::string, uint32_t> &replacements,
                                                  const std::unordered_map<uint32_t, NamedInput> &inputs,
                                                  uint32_t kernelIndexOffset, std::map<uint32_t, uint32_t> &cloned);

/// Whether `node` or anything it reaches starts an execution stage of its own (a matrix product,
/// reduction, softmax, view and the like); std::runtime_error for a cycle or an out-of-range node.
bool expressionSubgraphContainsStageBoundary(const PhysicalExpression &expression, uint32_t node);

}  // namespace VexaImplementation
