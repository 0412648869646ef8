// Stages of the dedicated operations: the kind each operation runs as, the generic cut of one
// dedicated node into a stage of its own, and the pairing of a value scan with its arg scan.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The stage kind a dedicated operation runs as (RARGMIN and RARGMAX: ArgMinMax; the other
/// reductions and VIEW: Reduction). Throws std::runtime_error for an operation that is fused.
uint32_t dedicatedStageKindOf(ExprOp op);

// Note [Generic dedicated stages]
// Until each dedicated kind has a builder of its own, one builder cuts any dedicated node out of the
// planned expression: every operand the node names becomes a local input "__arg<slot>" (in the
// operand order lhs, rhs, aux, alpha, beta, epilogue aux, then the attention operands), fed by the
// operand's value id or, for a direct input, by its slot; constant leaves are copied into the stage.
// The copied node reads the local inputs and is the stage's output node. Extra requests are further
// nodes over the same root (a matmul's bias-gradient reduction, the arg scan of a scan pair); each is
// copied with its root operand rewritten to the copied root.

/// One stage of the dedicated node `requests[0].node` of `expr`, with one output per request (in
/// request order). Throws std::runtime_error "<OP> stage operand <role> has no value id." when an
/// operand has no value yet, and "buildReductionStage called on non-reduction node." for a VIEW (a
/// view that changes the element type).
PhysicalExecutionStage buildDedicatedStage(const PhysicalExpression &expr, const std::vector<RequestedStageOutput> &requests,
                                           const std::unordered_map<uint32_t, uint32_t> &valueIdByNode);

/// For a SCAN or SEGMENTED_SCAN of min, max, arg_min or arg_max: the first other node of the same
/// operation over the same operands, mode, axis and direction whose scan op is the partner (min
/// with arg_min, max with arg_max). kNoExprNode otherwise.
uint32_t findPairedScanNode(const PhysicalExpression &expr, uint32_t node);

}  // namespace VexaImplementation
