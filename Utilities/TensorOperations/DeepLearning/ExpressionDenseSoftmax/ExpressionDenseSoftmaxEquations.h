// The expressions of the expression-built dense softmax, one root per equation in running order.
#pragma once

#include "Utilities/Expression/Expression.h"

#include <vector>

namespace VexaImplementation {

struct ExpressionDenseSoftmaxDescriptor;

/// row_max, exp_centered, row_sum, y.
std::vector<Expression> expressionDenseSoftmaxForwardRoots(const ExpressionDenseSoftmaxDescriptor &descriptor);
/// Softmax: y_dy, row_dot, dx. Log-softmax: row_dy_sum, dx.
std::vector<Expression> expressionDenseSoftmaxBackwardRoots(const ExpressionDenseSoftmaxDescriptor &descriptor);

}  // namespace VexaImplementation
