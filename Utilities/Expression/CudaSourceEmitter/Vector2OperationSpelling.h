// How operations on two-lane values (half2, __nv_bfloat162 and the fp32 pair float2) are spelled:
// native two-lane intrinsics where the half and bfloat16 headers have them, per-lane fp32 math packed
// back otherwise, gradient masks, broadcast loads and runtime scalars. Pure text functions.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <string>

namespace VexaImplementation {

/// Native lane-wise binary operations (the same text for half2 and __nv_bfloat162).
std::string emitVector2Add(const std::string &a, const std::string &b);
std::string emitVector2Sub(const std::string &a, const std::string &b);
std::string emitVector2Mul(const std::string &a, const std::string &b);
std::string emitVector2Div(const std::string &a, const std::string &b);
std::string emitVector2Min(const std::string &a, const std::string &b);
std::string emitVector2Max(const std::string &a, const std::string &b);
/// Per-lane powf, packed.
std::string emitVector2Pow(const std::string &a, const std::string &b, DataType compute);
/// Per-lane fp32 function `function` (a name such as "ceilf"), packed.
std::string emitVector2SpecialUnary(const std::string &function, const std::string &v, DataType compute);
/// tanh: native h2tanh for fp16, per lane for bf16.
std::string emitVector2Half2Tanh(const std::string &v, DataType compute);
/// The two-lane spelling of unary `op` (neg, abs, sqrt, logs and exps natively; the rest per lane);
/// std::runtime_error "Unsupported op in vectorized fused emitter: <code>" for other operations.
std::string emitVector2Unary(ExprOp op, const std::string &v, DataType compute);
/// The fp32 function name of a per-lane unary operation, or nullptr.
const char *vector2PerLaneFunction(ExprOp op);

/// The min/max gradient masks: 1 to the operand the forward min/max picked, 0 to the other, 0.5 each
/// on a tie, lane by lane.
std::string emitVector2MinMaxGradMask(ExprOp op, const std::string &a, const std::string &b, DataType compute);
std::string emitFloat2MinMaxGradMask(ExprOp op, const std::string &a, const std::string &b);
/// "make_float2(F(v.x), F(v.y))".
std::string emitFloat2UnaryCall(const std::string &function, const std::string &v);

/// Two separately loaded scalars of storage type `scalarStorageTypeName` packed into one two-lane
/// compute value.
std::string emitVector2BroadcastPackLoad(const std::string &scalarStorageTypeName, const std::string &lo,
                                         const std::string &hi, DataType compute);
/// One two-lane load of `vectorStorageType` at p + o, converted into the compute form.
std::string emitVector2BroadcastNativeLoad(const std::string &vectorStorageType, const std::string &pointer,
                                           const std::string &offset, DataType compute);
/// A runtime-scalar node's value in both lanes.
std::string emitVector2RuntimeScalarValue(const PhysicalExpression &expr, const ExprNode &node, DataType compute);

}  // namespace VexaImplementation
