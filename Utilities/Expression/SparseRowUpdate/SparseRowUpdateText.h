// The text vocabulary of generated sparse-row update code: storage type names, value names, the
// four-lane spellings of every supported operation, and the device functions that move fp32, fp16
// and bf16 data four lanes at a time. Shared by the standalone kernel emitter and the fused emitter.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <cstdint>
#include <string>

namespace VexaImplementation::SparseRowUpdateText {

/// "__half", "float", "unsigned short", "unsigned int", "unsigned long long", "__nv_bfloat16";
/// std::runtime_error "Unsupported sparse row update dtype: <type name>" for anything else.
std::string scalarStorageType(DataType type);
/// The local that holds node n: "t<n>".
std::string ref(uint32_t node);
/// make_float4(x, x, x, x).
std::string splatFloat4(const std::string &x);

/// The single-precision CUDA function of a one-operand math op (ABS..NORMCDF), or "" when the op
/// is not one of them. NEG is not a function and gives "".
std::string unaryFunctionName(ExprOp op);
/// The symbol of ADD, SUB, MUL, DIV, or "".
std::string arithmeticSymbol(ExprOp op);
/// The function of POW, MIN, MAX, or "".
std::string binaryFunctionName(ExprOp op);

/// The four-lane text of NEG or a one-operand math op on the float4 local `a`; std::runtime_error
/// "Unsupported sparse row vector unary expression op." otherwise.
std::string vectorUnaryExpr(ExprOp op, const std::string &a);
/// The four-lane text of a two-operand op; std::runtime_error "Unsupported sparse row vector binary
/// expression op." otherwise.
std::string vectorBinaryExpr(ExprOp op, const std::string &a, const std::string &b);
/// The lane-wise form of ADD..DIV: (a.x s b.x), ... for the four lanes.
std::string vectorArithmeticExpr(const std::string &symbol, const std::string &a, const std::string &b);
std::string vectorLoadExpr(const std::string &pointer, const std::string &offset);
std::string vectorOutputStoreStmt(const std::string &pointer, const std::string &offset, const std::string &value);

/// The definition of vexa_digammaf, which every generated source carries so that DIGAMMA compiles
/// in every form.
const std::string &digammaDefinition();
/// The element load and store functions of the scalar kernel (vexa_sparse_load_float and
/// vexa_sparse_store_float for the three storage types), one line each.
const std::string &scalarAccessFunctions();
/// The seven plain four-lane functions: loads for float (direct and "_full", which reads any
/// alignment through aligned words), __half and __nv_bfloat16, then the three stores.
const std::string &vector4AccessFunctions();
/// The six masked four-lane functions (loads then stores, float, __half, __nv_bfloat16), which
/// touch only the first `lanes` elements; they build on the plain ones.
const std::string &vector4MaskedAccessFunctions();

}  // namespace VexaImplementation::SparseRowUpdateText
