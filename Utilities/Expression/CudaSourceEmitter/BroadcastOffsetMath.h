// The index arithmetic of specialised-broadcast kernels (coordinates from a linear index, strided
// input offsets) and the graph queries that decide which nodes a kernel defines and in which order.
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// Whether the kernel's linear index is known to lie below the group's element count where the
/// offset math runs (inside an `idx < numel` test), which lets it drop wrap-arounds (Note [Offsets
/// of an index below the element count]).
enum class LinearIndexBound { Unknown, BelowNumel };

/// Writes, per axis record i, the coordinate "c" suffix "_" i of `linearIndex` and adds it to
/// "in" slot "_offset" suffix of each listed used input by that input's stride. Powers of two become
/// shifts and masks; stride-0 inputs get no line. Nothing for an empty list or no axis records.
void emitSpecializedBroadcastOffsetMath(std::ostream &out, const SpecializedBroadcastGroup &group,
                                        const std::vector<uint64_t> &usedInputPositions, const std::string &linearIndex,
                                        const std::string &suffix, const std::string &indent, bool use32,
                                        LinearIndexBound bound = LinearIndexBound::Unknown);

/// Adds `node` and every node it needs (the offsets operand of a ragged extent excluded).
void collectRequiredNodes(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &required);
/// The same walk, not descending below a VIEW_BWD nor into a ROPE's position ids: those children are
/// read through index-mapped access.
void collectRequiredNodesExcludingIndexAwareChildren(const PhysicalExpression &expr, uint32_t node,
                                                     std::unordered_set<uint32_t> &required);
/// The nodes the outputs at `outputPositions` need, in ascending (topological) node order.
std::vector<uint32_t> orderedRequiredNodesForGroup(const PhysicalExecutionStage &stage,
                                                   const std::vector<uint32_t> &outputPositions);

/// Row-major contiguous strides of `dims` ([2, 3, 4] gives [12, 4, 1]).
std::vector<uint64_t> packedStrides(const std::vector<uint64_t> &dims);
/// The axes of a VIEW_BWD node from outermost to innermost storage axis: larger stride first, then
/// extents of 2 or more before extents 0 and 1, then the smaller axis.
std::vector<uint64_t> stridedViewBackwardStorageAxisOrder(const ExprNode &node);

/// Whether `node` folds to a constant (literals, fills, their +, -, *, /, negation and views);
/// writes it to `value`.
bool tryGetEmitterConstantValue(const PhysicalExpression &expr, uint32_t node, double &value);

/// The log2 of a power of two above 0 (0 for 1), or -1 when `value` is not a power of two.
int powerOfTwoExponent(uint64_t value);

}  // namespace VexaImplementation
