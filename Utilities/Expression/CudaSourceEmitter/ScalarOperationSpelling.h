// How one operation on scalar values is spelled in generated CUDA source: casts between element
// types, unary and binary operations in a compute type, selection, the two-lane storage/compute
// conversions and literals, and the node queries the kernel writers ask. Pure text functions.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <string>

namespace VexaImplementation {

// Note [Integer arithmetic in generated kernels]
// Integer compute types calculate in their own type, never through fp32 (which is exact only up to
// 2^24): +, -, * and negation wrap modulo 2^bits (they run in the unsigned type of the same width,
// so signed overflow is not undefined), division truncates towards zero and a zero divisor gives 0
// (as does the signed MIN / -1 overflow's -MIN, which wraps to MIN), min/max and the comparisons
// compare the integers themselves. Operations that are real functions (pow, exp, sin, ...) still
// go through fp32 and convert back.

/// `x` converted from `from` to `to`; the text unchanged for equal types.
std::string castScalarExpr(const std::string &x, DataType from, DataType to);
/// The unary operation `op` on `x` in compute type `compute`.
std::string emitUnaryComputeExpr(ExprOp op, const std::string &x, DataType compute);
/// The binary operation `op` on `a` and `b` in compute type `compute`; comparisons and logical
/// operations give a bool expression.
std::string emitBinaryComputeExpr(ExprOp op, const std::string &a, const std::string &b, DataType compute);
/// "(" c " ? " a " : " b ")".
std::string emitWhereComputeExpr(const std::string &c, const std::string &a, const std::string &b);

/// A two-lane value held in `storageVectorType` ("half2", "__nv_bfloat162", "__nv_fp8x2_e4m3",
/// "__nv_fp8x2_e5m2") converted into the fp16 or bf16 two-lane compute form, and back.
std::string vector_compute_conversion(const std::string &storageVectorType, const std::string &x, DataType compute);
std::string vector_storage_conversion(const std::string &storageVectorType, const std::string &x, DataType compute);
/// A float2 value stored as `storageVectorType` ("float2", "half2", "__nv_bfloat162" or an fp8 pair).
std::string float2_storage_conversion(const std::string &storageVectorType, const std::string &x);
/// "half2" for fp16, "__nv_bfloat162" for bf16.
std::string logicalTransposeVectorComputeType(DataType dtype);
/// `value` in both lanes of the two-lane compute form of `dtype` (fp8 literals are half2).
std::string emitVector2ScalarLiteral(double value, DataType dtype);
/// "make_float2(L, L)".
std::string emitFloat2ScalarLiteral(double value);
/// Lane-wise `op` on two float2 texts.
std::string emitFloat2Binary(const std::string &op, const std::string &a, const std::string &b);

/// Whether node `node` gets a definition of its own (not a folded constant, not an alias).
bool shouldEmitScalarNodeDefinition(const PhysicalExpression &expr, uint32_t node);

bool expressionHasRopeOp(const PhysicalExpression &expr);
bool expressionHasLogicalTransposeOp(const PhysicalExpression &expr);
bool expressionHasTakeAlongAxisOp(const PhysicalExpression &expr);
/// VIEW or VIEW_BWD.
bool expressionHasStridedViewOp(const PhysicalExpression &expr);

/// Whether `dtype` is one of the eight integer types.
bool isIntegerDType(DataType dtype);

}  // namespace VexaImplementation

#include <functional>

namespace VexaImplementation {

/// The value of an element-wise node (unary, binary or where) in its emitted type, given the text of
/// each operand converted to a wanted type. Comparisons and logical operations, which give a bool
/// expression, are converted from bool. std::runtime_error "Unsupported op in fused stage emitter."
/// for any other operation.
std::string emitElementwiseNodeValue(const ExprNode &node,
                                     const std::function<std::string(uint32_t operand, DataType wanted)> &operand);

}  // namespace VexaImplementation
