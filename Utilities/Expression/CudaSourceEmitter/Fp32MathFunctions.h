// The single-precision CUDA functions that generated code calls for one-operand math operations,
// shared by every emitter (scalar, float2, two-lane and the sparse-row update kernels).
#pragma once

#include "Utilities/Expression/Core/ExprOp.h"

namespace VexaImplementation {

/// The function of ABS .. NORMCDF ("fabsf" .. "normcdff"; DIGAMMA is the generated
/// "vexa_digammaf"), or nullptr for every other operation.
const char *fp32MathFunction(ExprOp op);

/// EXPM1, LOG1P, TANH and NORMCDF: the functions that have a form of their own for fp16 compute
/// and are left out of the float-only paths.
bool hasSpecialHalfForm(ExprOp op);

}  // namespace VexaImplementation
