// The dims of every node of a whole physical expression for the values bound to its inputs, as
// the GEMM pattern rewriter needs them.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// One dims vector per node, in node order. A bound tensor gives its dims, a scalar [1]. Throws
/// std::runtime_error for an input without a value, for shapes an operation refuses and for an
/// operation without a rule ("inferExpressionNodeDimsForOptimization encountered unsupported ExprOp <op>").
std::vector<std::vector<uint64_t>> inferExpressionNodeDimsForOptimization(const PhysicalExpression &expression,
                                                                          const RootValues &values);

}  // namespace VexaImplementation
