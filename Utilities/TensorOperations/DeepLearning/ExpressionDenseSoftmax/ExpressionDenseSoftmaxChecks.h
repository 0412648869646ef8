// The checks the expression-built dense softmax shares between its descriptor rules and its runs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace VexaImplementation {

class Tensor;
struct ExpressionDenseSoftmaxDescriptor;

/// std::invalid_argument: "Invalid Expression dense Softmax descriptor: " + rule.
[[noreturn]] void throwExpressionDenseSoftmaxDescriptorError(const std::string &rule);

/// The element type's name ("fp16", "bf16", ...); "code " + the number for a value that names no type.
std::string expressionDenseSoftmaxTypeName(DataType dtype);

/// The size rules of the descriptor: both sizes non-zero, their product inside 64 bits.
void validateExpressionDenseSoftmaxSizes(const ExpressionDenseSoftmaxDescriptor &descriptor);

/// The tensor bound to role `role` ("x", "y", "dy", "dx") must be an initialized tensor on GPU `gpu`
/// of type `dtype` with dimensions exactly [outerSize, channelCount]; std::invalid_argument
/// beginning "Expression dense Softmax tensor '" + role otherwise.
void requireExpressionDenseSoftmaxTensor(const Tensor &tensor, const char *role, DataType dtype, int32_t gpu,
                                         const ExpressionDenseSoftmaxDescriptor &descriptor);

}  // namespace VexaImplementation
