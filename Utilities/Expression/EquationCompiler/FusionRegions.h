// Where fused stages end: the stage-boundary operations, the growth of a fusion region from a root,
// logical-transpose boundaries, the region predicates of the planner and its boundary operands.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The planner's materialization callback: makes the value of a node available to later stages.
using EnsureMaterialized = std::function<void(uint32_t node)>;

/// IN, RIN, TRIN, F32 and FILL.
bool isFusionLeafOp(ExprOp op);
/// SOFTMAX, VIEW and every operation from MATMUL (75) to RAGGED_SOFTMAX_BWD (124) except
/// RAGGED_VALUEWISE_EXTENT and BROADCAST_TO: operations that end a fused stage.
bool isStageBoundaryOp(ExprOp op);

/// Grows `region` depth-first from `root` over fusable operands, never entering `forcedBoundaries`
/// nor stage-boundary operations (except a non-contiguous VIEW of an input, and a VIEW of a
/// converting input or of a fusable operation when `allowStridedInputView`).
/// Throws std::runtime_error for a forced or boundary root and for operand indices outside the nodes.
void collectFusableRegionStoppingAt(const PhysicalExpression &expr, uint32_t root,
                                    const std::unordered_set<uint32_t> &forcedBoundaries,
                                    std::unordered_set<uint32_t> &region, bool allowStridedInputView);

/// Appends every TRANSPOSE reachable from `node` (through stage boundaries too) to `transposes`.
void collectReachableLogicalTransposeNodes(const PhysicalExpression &expr, uint32_t node,
                                           std::unordered_set<uint32_t> &visited, std::vector<uint32_t> &transposes);

/// Adds to `boundaries` every TRANSPOSE reachable from `node` whose operand subgraph holds another
/// TRANSPOSE: one fused stage never transposes a value that itself contains a transpose.
void collectUnsupportedLogicalTransposeBoundaries(const PhysicalExpression &expr, uint32_t node,
                                                  std::unordered_set<uint32_t> &visited,
                                                  std::unordered_set<uint32_t> &boundaries);

/// Whether the region holds RESHAPE, VIEW, UNSQ or SQZ.
bool regionContainsShapeOnlyOp(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region);
/// Whether a RESHAPE or VIEW keeps its source's element type (false for other operations).
bool reshapeAliasPreservesDType(const PhysicalExpression &expr, uint32_t node);
/// Whether `node` is RSUM over axis 0, squeezed, of a MATMUL/GEMM with a backward epilogue; the
/// product is returned in `matmulNode`.
bool isMatmulBiasGradientReduction(const PhysicalExpression &expr, uint32_t node, uint32_t &matmulNode);
/// Whether the subtree of `node` is element-wise arithmetic over one EMBEDDING_LOOKUP, inputs and
/// constants; inserts its lookup and arithmetic nodes into `nodes`.
bool collectEmbeddingRootFusionNodes(const PhysicalExpression &expr, uint32_t node, uint32_t &embeddingNode,
                                     std::unordered_set<uint32_t> &nodes);

/// The row partition of a RAGGED_VALUEWISE_EXTENT at the end of a region, compared in field order.
struct TerminalRaggedExtentKey {
    uint32_t partitionInputSlot = 0;
    RaggedRuntimeExtentSource source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    uint64_t raggedRuntimeBatchSize = 0;
    uint64_t maxActiveValues = 0;
    uint64_t elementsPerValue = 0;

    auto tie() const { return std::tie(partitionInputSlot, source, raggedRuntimeBatchSize, maxActiveValues, elementsPerValue); }
    bool operator<(const TerminalRaggedExtentKey &other) const { return tie() < other.tie(); }
    bool operator==(const TerminalRaggedExtentKey &other) const { return tie() == other.tie(); }
};

/// The keys of the region's RAGGED_VALUEWISE_EXTENT nodes, whose offsets must be direct inputs.
std::set<TerminalRaggedExtentKey> collectTerminalRaggedExtentKeys(const PhysicalExpression &expr,
                                                                  const std::unordered_set<uint32_t> &region);

/// Materializes a required operand of a dedicated stage ("Stage-boundary <role> out of range." for a
/// bad index), except an IN leaf that needs no conversion.
void materializeRequiredBoundaryOperand(const PhysicalExpression &expr, uint32_t node, const std::string &role,
                                        const EnsureMaterialized &ensureMaterialized);
/// The same for an optional operand: kNoExprNode and the leaves IN, RIN, TRIN and F32 do nothing.
void materializeOptionalBoundaryOperand(const PhysicalExpression &expr, uint32_t node, const std::string &role,
                                        const EnsureMaterialized &ensureMaterialized);

/// Adds to `out` every stage-boundary operand outside `region` that a region node reads.
void collectBoundaryDependencies(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                                 std::unordered_set<uint32_t> &out);

}  // namespace VexaImplementation
