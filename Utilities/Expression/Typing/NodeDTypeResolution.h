// Filling the storage, value and compute element types of every node of a physical expression.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

// Note [Node dtype resolution]
// Resolution fills, in place, every node's input_tensor_dtype (input nodes), output_dtype,
// compute_dtype, backward_output_dtype and backward_compute_dtype from the dtypes of the input slots
// (indexed by slot). A forward walk in node order (operands precede their users) checks each
// operation's typing rules and picks its types; FP8 matrix products and convolutions compute in fp32.
// A backward walk from the materialized outputs then raises the compute type of every producer so
// it computes at least as precisely as the output it feeds; a CAST stops the raise, a reduction
// passes on only its input's own type, and explicitly set compute types never change. Output types
// are never changed by that walk. Every refusal is std::runtime_error (softmax's FP8 refusal is
// std::invalid_argument) and leaves the expression partly resolved: callers resolve a copy.

/// Resolves a single-output expression (its output_node must index a node).
void resolveExpressionDTypesInPlace(PhysicalExpression &expression, const std::vector<DataType> &inputDTypes);
/// Resolves the expression shared by a bundle of named outputs; outputs.expression must be set.
void resolveOutputsDTypesInPlace(PhysicalOutputs &outputs, const std::vector<DataType> &inputDTypes);
/// The full resolution, raising precision from the given materialized output nodes.
void resolveExpressionDTypesInPlace(PhysicalExpression &expression, const std::vector<DataType> &inputDTypes,
                                    const std::vector<uint32_t> &outputNodes);

/// The output type of one node, given the value types resolved so far for the nodes before it.
DataType resolveNodeOutputDType(const ExprNode &node, const std::vector<ExprNode> &nodes,
                                const std::vector<DataType> &valueDTypes, const std::vector<DataType> &inputDTypes);
/// The type a node operates on before its compute policy is applied.
DataType resolveNodeLogicalInputDType(const ExprNode &node, const std::vector<ExprNode> &nodes,
                                      const std::vector<DataType> &valueDTypes,
                                      const std::vector<DataType> &inputDTypes);

/// The storage type a dedicated stage of `op` reads, returned unchanged when accepted: the fusion
/// floating types everywhere, also uint32/uint64 for SUB and integers and bool for BROADCAST_TO.
DataType toSupportedInputDType(ExprOp op, DataType t);

/// With FP8 storage involved, a requested compute type other than fp32 is refused ("FP8 MATMUL/GEMM
/// storage requires FP32 <what>; requested <type>.").
void validateFp8MatmulComputeRequest(bool fp8Involved, const std::optional<DataType> &requested, const char *what);

/// The storage type behind a value: follows lhs through layout ops to the owning node and returns
/// an input node's input_tensor_dtype, else that node's output_dtype (possibly empty).
std::optional<DataType> materializedValueStorageDType(const PhysicalExpression &expression, uint32_t node);

/// Readers of resolved types for stage compilers and source emission; each refuses an empty field.
DataType requireNodeOutputDType(const ExprNode &node);
DataType requireNodeInputTensorDType(const ExprNode &node);
DataType requireNodeComputeDType(const ExprNode &node);
/// The output type of leaves (IN, RIN, TRIN, F32, FILL), the compute type of every other node.
DataType emittedScalarNodeValueDType(const ExprNode &node);

/// Bytes per element of a storage type; fp64, tf32 and unknown codes are refused.
size_t dataTypeSizeBytes(DataType t);

}  // namespace VexaImplementation
