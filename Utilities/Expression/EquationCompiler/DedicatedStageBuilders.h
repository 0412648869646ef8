// Stages of the dedicated operations: the kind each operation runs as, the builder each one is cut
// out with, and the pairing of a value scan with its arg scan.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/MatmulStageBuilder.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The stage kind a dedicated operation runs as (RARGMIN and RARGMAX: ArgMinMax; the other
/// reductions and VIEW: Reduction). Throws std::runtime_error for an operation that is fused.
uint32_t dedicatedStageKindOf(ExprOp op);

/// The stage of the dedicated node `node` under `valueId` and `name`, from the builder of its
/// operation; a matmul's stage also exposes `pendingBgrad`. Throws what the builder throws, and
/// "buildReductionStage called on non-reduction node." for a VIEW (a view that changes the element
/// type, which no stage computes).
PhysicalExecutionStage buildSpecialOperationStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                  const std::string &name,
                                                  const std::unordered_map<uint32_t, uint32_t> &valueIdByNode,
                                                  const std::vector<PendingMatmulBgradOutput> &pendingBgrad);

/// For a SCAN or SEGMENTED_SCAN of min, max, arg_min or arg_max: the first other node of the same
/// operation over the same operands, mode, axis and direction whose scan op is the partner (min
/// with arg_min, max with arg_max). kNoExprNode otherwise.
uint32_t findPairedScanNode(const PhysicalExpression &expr, uint32_t node);

}  // namespace VexaImplementation
