// Cancelling transposes at the root of a logical graph before a new TRANSPOSE node is added.
#pragma once

#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <optional>

namespace VexaImplementation {

/// Given the root about to be transposed, returns a root that already is the transposed value, or
/// nothing when the caller must add the TRANSPOSE node: a transpose of a transpose is its operand;
/// an element-wise unary op over a transpose moves below it; an element-wise binary op with at least
/// one transposed operand is rebuilt over the untransposed operands (scalar leaves kept, any other
/// operand wrapped in a new transpose). std::runtime_error for a null root.
std::optional<LogicalNodePtr> tryNormalizeLogicalTransposeAtRoot(const LogicalNodePtr &root);

}  // namespace VexaImplementation
