// Small text producers shared by the CUDA source emitter and the equation compiler: op tags,
// literals, two-lane math calls and the index arithmetic of a take-along-axis gather. Each is a pure
// function; the texts are exact, because kernel caches key on the generated source.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The upper-case tag of `op` in compiler messages ("ADD", "CONV2D_BWD_DATA"). CUDA_KERNEL and
/// values outside the operations throw std::runtime_error "Unsupported ExprOp tag, value: <code>".
const char *fusedOpTag(ExprOp op);

/// An unsigned index literal: "<value>U" when `use32` and the value fits 32 bits, else "<value>ULL".
std::string emitUnsignedLiteral(uint64_t value, bool use32);

/// The single-precision literal of `value`: printf "%.9g", ".0" appended when the text has no '.',
/// 'e' or 'E', then "f" (1.0f, 0.5f, 1e-10f, 1.23456789e+11f). Infinities and NaN, which have no
/// literal, are written as the calls "__int_as_float(0x7f800000)" (negated for -inf) and
/// "__int_as_float(0x7fffffff)"; so are values beyond the float range, which round to infinity.
std::string emitScalarFpLiteral(double value);

/// Two-lane math on a __half2 or __nv_bfloat162 operand text `x`; the type does not change the text.
std::string emitVector2Neg(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Abs(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Exp(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Exp2(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Exp10(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Ln(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Log2(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Log10(const std::string &x, DataType dtype = DataType::FP16);
std::string emitVector2Sqrt(const std::string &x, DataType dtype = DataType::FP16);

// Note [Checked gather index]
// The gathered index of a take-along-axis is data: an index outside its axis (negative, too large
// or NaN) would read outside the input tensor. The written code therefore checks it before use and
// executes __trap() when it is out of range, so the launch fails (cudaErrorLaunchFailure) instead
// of reading foreign memory. The check compares in double, which holds every float and every index
// of a tensor exactly enough to decide the range.

/// Writes the statements that turn the flat output index `flatIndexExpr` (output domain = the
/// indices' shape) and the gathered index value `gatheredIndexExpr` into the flat source index of
/// the input, in a local named `name`, each statement on its own line after `indent`; returns
/// `name`. The gathered index is range-checked (Note [Checked gather index]). Throws
/// std::runtime_error for scalar or rank-mismatched tensors, an axis beyond the rank, dimensions
/// that differ off the gather axis and zero-sized dimensions.
std::string emitTakeAlongAxisSourceIndexForDomain(std::ostream &out, const ExprNode &node,
                                                  const std::vector<uint64_t> &inputDims,
                                                  const std::vector<uint64_t> &indicesDims,
                                                  const std::string &flatIndexExpr,
                                                  const std::string &gatheredIndexExpr, const std::string &name,
                                                  const std::string &indent);

}  // namespace VexaImplementation
