// Building a fused stage from a fusion region: the region's nodes copied into the stage's own
// expression, boundary values turned into input slots, equal nodes merged and unused slots dropped.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// A fused stage (kind 0) of the planned expression `expr` computing the `requests` (at least one,
/// nodes of the region). Nodes outside the region that region nodes read become inputs "__arg<slot>"
/// fed by their value id in `valueIdByNode`; input leaves keep their own named input. Throws
/// std::runtime_error for a missing value id, an output outside the region and malformed inputs.
PhysicalExecutionStage buildFusedStage(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                                       const std::vector<RequestedStageOutput> &requests,
                                       const std::unordered_map<uint32_t, uint32_t> &valueIdByNode);

/// The identity of a node up to its position: its operation and every attribute, operands given by
/// their interned indices, the operands of commutative operations in ascending order.
struct StageNodeKey {
    ExprOp op = ExprOp::IN;
    uint32_t lhs = kNoExprNode;
    uint32_t rhs = kNoExprNode;
    uint32_t aux = kNoExprNode;
    /// Every other field of the node, as its node JSON text (which lists every key).
    std::string attributes;

    bool operator==(const StageNodeKey &other) const = default;
};

struct StageNodeKeyHash {
    size_t operator()(const StageNodeKey &key) const;
};

/// Merges equal nodes of `expr` (each node's inputs first, so equal subtrees merge entirely) and
/// rewrites `outputNodes` to the merged indices. Returns, per node of the new expression, how many
/// nodes it stands for. Throws "deduplicateFusedStageExpr requires at least one stage output." when
/// `outputNodes` is empty.
std::vector<uint32_t> deduplicateFusedStageExpr(PhysicalExpression &expr, std::vector<uint32_t> &outputNodes);

}  // namespace VexaImplementation
