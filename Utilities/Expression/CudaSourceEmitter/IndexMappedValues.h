// Values of nodes read at another, computed index: the statements that walk a subtree below a
// transpose, gather, strided view or broadcast input, the names they declare (unique per walk), and
// the resolution of a node to its variable, a literal or the node it aliases.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The value of node `node` in `wanted`: a folded constant as a literal, an alias through its
/// source, otherwise "t" node converted from its emitted type.
std::string emitResolvedScalarValueExpr(const PhysicalExpression &expr, uint32_t node, DataType wanted);
/// The same with the value variables "t" node `suffix`.
std::string emitResolvedScalarValueExprSuffixed(const PhysicalExpression &expr, uint32_t node, DataType wanted,
                                                const std::string &suffix);
/// Writes "const S t<alias> = <source's value>;" (S the alias's storage type).
void emitScalarAliasNode(std::ostream &out, const PhysicalExpression &expr, uint32_t alias, uint32_t source,
                         const std::string &indent);
void emitScalarAliasNodeSuffixed(std::ostream &out, const PhysicalExpression &expr, uint32_t alias, uint32_t source,
                                 const std::string &suffix, const std::string &indent);

/// "c_" axis and "out_dim_" axis: the output coordinate and extent a specialised kernel declares.
std::string ropeAxisCoordVar(uint32_t axis);
std::string ropeAxisDimVar(uint32_t axis);
/// suffix "_im" node "_" counter, and the counter grows by one: a node visited twice gets two names.
std::string nextIndexMappedSuffix(uint32_t node, const std::string &suffix, uint64_t &counter);
/// "t" node suffix.
std::string refWithSuffix(uint32_t node, const std::string &suffix);

/// The storage index of input `slot` at `logicalIndex` through the group's visible dimensions and
/// strides (the logical index itself without a group or when the group does not read the slot).
std::string emitInputStorageIndexForLogicalIndex(std::ostream &out, const SpecializedBroadcastGroup *group,
                                                 uint32_t slot, const std::string &logicalIndex,
                                                 const std::string &suffix, const std::string &indent);
/// Declares `name`, the offset in an input of `inputDims` (aligned to the innermost axes and
/// broadcast where its extent is 1) of the element at `index` of `domainDims`.
void emitBroadcastOffsetForDomain(std::ostream &out, const std::vector<uint64_t> &inputDims,
                                  const std::vector<uint64_t> &domainDims, const std::string &index,
                                  const std::string &name, const std::string &indent, bool use32);

/// Writes the statements computing node `node` at `logicalIndex` of `domainDims` and returns the
/// variable holding it (for the kernels that carry a broadcast group).
std::string emitIndexMappedScalarValue(std::ostream &out, const PhysicalExpression &expr,
                                       const SpecializedBroadcastGroup &group, uint32_t node,
                                       const std::string &logicalIndex, const std::vector<uint64_t> &domainDims,
                                       const std::string &suffix, bool use32, const std::string &indent,
                                       uint64_t &counter);
/// Writes the statements computing node `node` at flat index `index` in 64-bit arithmetic and
/// returns the value expression; names in `declared` are not declared again.
std::string emitScalarValueAtIndex(std::ostream &out, const PhysicalExpression &expr, uint32_t node,
                                   const std::string &index, const std::string &suffix, const std::string &indent,
                                   std::unordered_set<std::string> &declared, const SpecializedBroadcastGroup *group);

}  // namespace VexaImplementation
