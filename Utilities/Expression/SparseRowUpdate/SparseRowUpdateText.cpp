/*
 * Builds pieces of CUDA source as strings for the sparse-row update kernels; nothing here runs on
 * the device itself. One group of helpers turns a data type, node number or operation into a type
 * name, variable name or float4 expression, working lane by lane. The other returns fixed blocks
 * of device functions that load, store and compute, and the load and store expressions call
 * functions defined in those blocks. A kernel that uses such an expression must therefore contain
 * the matching block ahead of it. Arithmetic is done in float whatever the storage type, with
 * conversion at the loads and stores.
 */
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateText.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"

#include <stdexcept>

namespace VexaImplementation::SparseRowUpdateText {

// Gives the element type as spelled in the generated source. An unlisted type throws here, while
// the source is being built, instead of surfacing later as a compile error in generated text.
std::string scalarStorageType(DataType type) {
    switch (type) {
        case DataType::FP16:
            return "__half";
        case DataType::FP32:
            return "float";
        case DataType::UINT16:
            return "unsigned short";
        case DataType::UINT32:
            return "unsigned int";
        case DataType::UINT64:
            return "unsigned long long";
        case DataType::BF16:
            return "__nv_bfloat16";
        default:
            throw std::runtime_error("Unsupported sparse row update dtype: " + TensorDescriptor::getElementTypeName(type));
    }
}

// Node 7 becomes the variable name t7, so definitions and uses of a node agree as long as both go
// through this function.
std::string ref(uint32_t node) { return "t" + std::to_string(node); }

// The text of x is pasted four times and so evaluated four times; pass a variable name or a
// literal, not a costly expression.
std::string splatFloat4(const std::string &x) { return "make_float4(" + x + ", " + x + ", " + x + ", " + x + ")"; }

// A null result becomes an empty string, since building a std::string from a null pointer is
// undefined. Callers take empty as having no such function.
std::string unaryFunctionName(ExprOp op) {
    const char *function = fp32MathFunction(op);
    return function != nullptr ? function : "";
}

// Empty means the operation is not an infix operator; vectorBinaryExpr relies on that to try a
// function name next.
std::string arithmeticSymbol(ExprOp op) {
    switch (op) {
        case ExprOp::ADD:
            return "+";
        case ExprOp::SUB:
            return "-";
        case ExprOp::MUL:
            return "*";
        case ExprOp::DIV:
            return "/";
        default:
            return "";
    }
}

std::string binaryFunctionName(ExprOp op) {
    switch (op) {
        case ExprOp::POW:
            return "powf";
        case ExprOp::MIN:
            return "fminf";
        case ExprOp::MAX:
            return "fmaxf";
        default:
            return "";
    }
}

// The operand is pasted in front of .x to .w without parentheses, so it must be a plain name such
// as t3. Given a + b, the member access would bind to b alone.
std::string vectorUnaryExpr(ExprOp op, const std::string &a) {
    if (op == ExprOp::NEG)
        return "make_float4(-" + a + ".x, -" + a + ".y, -" + a + ".z, -" + a + ".w)";
    const std::string f = unaryFunctionName(op);
    if (f.empty())
        throw std::runtime_error("Unsupported sparse row vector unary expression op.");
    return "make_float4(" + f + "(" + a + ".x), " + f + "(" + a + ".y), " + f + "(" + a + ".z), " + f + "(" + a +
           ".w))";
}

// Adding t1 and t2 gives make_float4((t1.x + t2.x), ...) and so on through w; both operands must
// be plain names here too.
std::string vectorArithmeticExpr(const std::string &s, const std::string &a, const std::string &b) {
    return "make_float4((" + a + ".x " + s + " " + b + ".x), (" + a + ".y " + s + " " + b + ".y), (" + a + ".z " + s +
           " " + b + ".z), (" + a + ".w " + s + " " + b + ".w))";
}

// Tries the infix operators, then the two-argument functions, and throws if neither knows the
// operation. POW on t1 and t2 starts with make_float4(powf(t1.x, t2.x).
std::string vectorBinaryExpr(ExprOp op, const std::string &a, const std::string &b) {
    if (const std::string s = arithmeticSymbol(op); !s.empty())
        return vectorArithmeticExpr(s, a, b);
    const std::string g = binaryFunctionName(op);
    if (g.empty())
        throw std::runtime_error("Unsupported sparse row vector binary expression op.");
    return "make_float4(" + g + "(" + a + ".x, " + b + ".x), " + g + "(" + a + ".y, " + b + ".y), " + g + "(" + a +
           ".z, " + b + ".z), " + g + "(" + a + ".w, " + b + ".w))";
}

// The loader is overloaded on the pointer type, so the same text serves float, half and bfloat16
// tables. The offset counts scalar elements, not vectors of four.
std::string vectorLoadExpr(const std::string &p, const std::string &offset) {
    return "vexa_sparse_load_float4(" + p + ", " + offset + ")";
}

// Ends with a semicolon because it is a whole statement, unlike the load, which is an expression
// to be embedded.
std::string vectorOutputStoreStmt(const std::string &p, const std::string &offset, const std::string &v) {
    return "vexa_sparse_store_float4(" + p + ", " + offset + ", " + v + ");";
}

// NaN and infinity are spelled through their bits: NVRTC has no literal for them and no header of
// the generated source defines a macro.
const std::string &digammaDefinition() {
    // Arguments at or below zero are reflected to 1 - x, with NaN at the poles 0, -1, -2 and so
    // on. The loop then applies psi(x) = psi(x + 1) - 1/x until x reaches 8, where the asymptotic
    // series is accurate. For x = 0.5 that is eight steps, ending at 8.5; for x = -0.5 the
    // reflection first gives 1.5.
    static const std::string text = R"SRC(__device__ __forceinline__ float vexa_digammaf(float x) {
  const float vexa_inf = __int_as_float(0x7f800000);
  if (x != x) return x;
  if (x == vexa_inf) return x;
  if (x == -vexa_inf) return __int_as_float(0x7fffffff);
  const float pi = 3.14159265358979323846264338327950288f;
  float result = 0.0f;
  if (x <= 0.0f) {
    if (floorf(x) == x) return __int_as_float(0x7fffffff);
    result -= pi / tanf(pi * x);
    x = 1.0f - x;
  }
  while (x < 8.0f) {
    result -= 1.0f / x;
    x += 1.0f;
  }
  const float inv = 1.0f / x;
  const float inv2 = inv * inv;
  result += logf(x) - 0.5f * inv -
            inv2 * (1.0f / 12.0f - inv2 * (1.0f / 120.0f - inv2 * (1.0f / 252.0f - inv2 * (1.0f / 240.0f - inv2 / 132.0f))));
  return result;
}
)SRC";
    return text;
}

const std::string &scalarAccessFunctions() {
    // Overloads on the pointer type widen half and bfloat16 to float on load and narrow again on
    // store, so generated expressions need not know the storage type.
    static const std::string text =
        "__device__ __forceinline__ float vexa_sparse_load_float(const float* p, unsigned long long i) { return p[i]; }\n"
        "__device__ __forceinline__ float vexa_sparse_load_float(const __half* p, unsigned long long i) { return "
        "__half2float(p[i]); }\n"
        "__device__ __forceinline__ float vexa_sparse_load_float(const __nv_bfloat16* p, unsigned long long i) { return "
        "__bfloat162float(p[i]); }\n"
        "__device__ __forceinline__ void vexa_sparse_store_float(float* p, unsigned long long i, float v) { p[i] = v; }\n"
        "__device__ __forceinline__ void vexa_sparse_store_float(__half* p, unsigned long long i, float v) { p[i] = "
        "__float2half_rn(v); }\n"
        "__device__ __forceinline__ void vexa_sparse_store_float(__nv_bfloat16* p, unsigned long long i, float v) { p[i] "
        "= __float2bfloat16(v); }\n";
    return text;
}

const std::string &vector4AccessFunctions() {
    // The float overloads access a whole float4, which needs 16-byte alignment, so i must be a
    // multiple of 4 from an aligned base; the half ones go by pairs and need an even i. The _full
    // variant accepts any i by joining two aligned vectors: for i = 6 it reads 4 to 7 and 8 to 11
    // and returns elements 6, 7, 8 and 9.
    static const std::string text = R"SRC(__device__ __forceinline__ float4 vexa_sparse_load_float4(const float* p, unsigned long long i) {
  return *reinterpret_cast<const float4*>(p + i);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_full(const float* p, unsigned long long i) {
  const unsigned long long shift = i & 3ULL;
  if (shift == 0ULL) return *reinterpret_cast<const float4*>(p + i);
  const unsigned long long base = i & ~3ULL;
  const float4 lo = *reinterpret_cast<const float4*>(p + base);
  const float4 hi = *reinterpret_cast<const float4*>(p + base + 4ULL);
  if (shift == 1ULL) return make_float4(lo.y, lo.z, lo.w, hi.x);
  if (shift == 2ULL) return make_float4(lo.z, lo.w, hi.x, hi.y);
  return make_float4(lo.w, hi.x, hi.y, hi.z);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4(const __half* p, unsigned long long i) {
  const float2 a = __half22float2(*reinterpret_cast<const __half2*>(p + i));
  const float2 b = __half22float2(*reinterpret_cast<const __half2*>(p + i + 2ULL));
  return make_float4(a.x, a.y, b.x, b.y);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4(const __nv_bfloat16* p, unsigned long long i) {
  return make_float4(__bfloat162float(p[i]), __bfloat162float(p[i + 1ULL]), __bfloat162float(p[i + 2ULL]), __bfloat162float(p[i + 3ULL]));
}
__device__ __forceinline__ void vexa_sparse_store_float4(float* p, unsigned long long i, float4 v) {
  *reinterpret_cast<float4*>(p + i) = v;
}
__device__ __forceinline__ void vexa_sparse_store_float4(__half* p, unsigned long long i, float4 v) {
  *reinterpret_cast<__half2*>(p + i) = __floats2half2_rn(v.x, v.y);
  *reinterpret_cast<__half2*>(p + i + 2ULL) = __floats2half2_rn(v.z, v.w);
}
__device__ __forceinline__ void vexa_sparse_store_float4(__nv_bfloat16* p, unsigned long long i, float4 v) {
  p[i] = __float2bfloat16(v.x);
  p[i + 1ULL] = __float2bfloat16(v.y);
  p[i + 2ULL] = __float2bfloat16(v.z);
  p[i + 3ULL] = __float2bfloat16(v.w);
}
)SRC";
    return text;
}

const std::string &vector4MaskedAccessFunctions() {
    // Handles rows whose width is not a multiple of 4. With 10 columns the last vector of row 0
    // starts at 8 with 2 lanes: the load fills x and y and zeroes the rest, and the store leaves
    // elements 10 and 11, which belong to row 1, untouched. Row 1 starts at 10, so full vectors
    // can be misaligned too; stores then go element by element. The text calls functions from
    // vector4AccessFunctions, which must be emitted first.
    static const std::string text = R"SRC(__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const float* p, unsigned long long i, unsigned int lanes) {
  if (lanes >= 4U) return vexa_sparse_load_float4_full(p, i);
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = p[i];
  if (lanes > 1U) v.y = p[i + 1ULL];
  if (lanes > 2U) v.z = p[i + 2ULL];
  return v;
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const __half* p, unsigned long long i, unsigned int lanes) {
  if (lanes >= 4U && (i & 1ULL) == 0ULL) return vexa_sparse_load_float4(p, i);
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = __half2float(p[i]);
  if (lanes > 1U) v.y = __half2float(p[i + 1ULL]);
  if (lanes > 2U) v.z = __half2float(p[i + 2ULL]);
  if (lanes > 3U) v.w = __half2float(p[i + 3ULL]);
  return v;
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const __nv_bfloat16* p, unsigned long long i, unsigned int lanes) {
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = __bfloat162float(p[i]);
  if (lanes > 1U) v.y = __bfloat162float(p[i + 1ULL]);
  if (lanes > 2U) v.z = __bfloat162float(p[i + 2ULL]);
  if (lanes > 3U) v.w = __bfloat162float(p[i + 3ULL]);
  return v;
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(float* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes >= 4U && (i & 3ULL) == 0ULL) {
    *reinterpret_cast<float4*>(p + i) = v;
    return;
  }
  if (lanes > 0U) p[i] = v.x;
  if (lanes > 1U) p[i + 1ULL] = v.y;
  if (lanes > 2U) p[i + 2ULL] = v.z;
  if (lanes > 3U) p[i + 3ULL] = v.w;
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(__half* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes >= 4U && (i & 1ULL) == 0ULL) {
    vexa_sparse_store_float4(p, i, v);
    return;
  }
  if (lanes > 0U) p[i] = __float2half_rn(v.x);
  if (lanes > 1U) p[i + 1ULL] = __float2half_rn(v.y);
  if (lanes > 2U) p[i + 2ULL] = __float2half_rn(v.z);
  if (lanes > 3U) p[i + 3ULL] = __float2half_rn(v.w);
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(__nv_bfloat16* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes > 0U) p[i] = __float2bfloat16(v.x);
  if (lanes > 1U) p[i + 1ULL] = __float2bfloat16(v.y);
  if (lanes > 2U) p[i + 2ULL] = __float2bfloat16(v.z);
  if (lanes > 3U) p[i + 3ULL] = __float2bfloat16(v.w);
}
)SRC";
    return text;
}

}  // namespace VexaImplementation::SparseRowUpdateText
