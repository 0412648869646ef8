// The matmul stage: one MATMUL or GEMM cut out of the planned expression with its operands, scalar
// factors, epilogue operand, row offsets of a packed product and its bias-gradient reductions.
#pragma once

#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

#include <string>
#include <vector>

namespace VexaImplementation {

/// A bias-gradient reduction of a matmul, requested as an output, that the matmul's stage exposes.
struct PendingMatmulBgradOutput {
    uint32_t reductionNode = kNoExprNode;
    uint32_t valueId = kNoExprNode;
    std::string name;
};

// Note [Matmul stage inputs]
// Explicit transposes in front of A and B fold into the transpose flags (unless a backward epilogue
// reads the operands as they are), and an operand that is a direct ragged extent binds the extent's
// values. Inputs are named after what they carry: "__arg<s>:value<v>:<OP>:node<g>" for a value an
// earlier stage produced, "__arg<s>:root:<name>" for a caller's input; runtime scalars keep the
// caller's name and kind. Constant scale factors are copied into the stage without a slot, so a
// local node index is not always its slot. The stage's outputs are the product, then one per
// bias-gradient reduction, whose copy reads the product node of the stage.

/// Throws std::runtime_error with a fixed sentence for a node that is no product, missing or
/// unbound operands, incompatible row partitions of packed operands and bias gradients that are not
/// reduce_sum(product, axis 0).
PhysicalExecutionStage buildMatmulStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                        const std::string &name, const StageValueIds &valueIds,
                                        const std::vector<PendingMatmulBgradOutput> &pendingBgrad);

}  // namespace VexaImplementation
