// Scalar casts and operations in generated CUDA source.
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"

#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds CUDA source text for casts and operations on one or two values by nesting the operand
// texts it is given. A node's value starts in emitElementwiseNodeValue, which asks its callback
// for operand texts in the wanted types, passes them to the unary, binary or where speller and
// casts the result to the node's emitted type. Where a type has no direct spelling, the spellers
// widen to fp32 through castScalarExpr, apply the operation and convert back. The two-lane
// conversions follow the same pattern through float2. Nothing is kept between calls, and a
// combination without a spelling throws std::runtime_error.
std::string typeName(DataType dtype) { return TensorDescriptor::getElementTypeName(dtype); }

bool isFp8(DataType dtype) { return dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2; }
bool isFloatLike(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::BF16 || isFp8(dtype);
}
// The types whose operators +, -, * and / are written directly on the values. The fp8 types are
// left out, so their arithmetic is spelled in fp32 and converted back.
bool isDirectFloat(DataType dtype) { return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::BF16; }
bool isSignedInteger(DataType dtype) {
    return dtype == DataType::INT8 || dtype == DataType::INT16 || dtype == DataType::INT32 || dtype == DataType::INT64;
}

// The noreturn mark lets castScalarExpr end in a call to this without a return value after it.
[[noreturn]] void throwCast(const char *message, DataType from, DataType to) {
    throw std::runtime_error(std::string(message) + typeName(from) + " to " + typeName(to));
}

// The unsigned type integer arithmetic of `dtype` wraps in (at least unsigned int, so narrow types
// never promote to a signed int that could overflow).
std::string wrapType(DataType dtype) { return dataTypeStorageBytes(dtype) == 8 ? "unsigned long long" : "unsigned int"; }

// See Note [Integer arithmetic in generated kernels].
std::string integerWrapping(const char *op, const std::string &a, const std::string &b, DataType dtype) {
    const std::string s = scalarStorageType(dtype), u = wrapType(dtype);
    // The operation runs on unsigned values and the outer cast cuts the result to the storage
    // width. For UINT16, 65535 * 65535 would overflow the signed int that C++ promotes to; in
    // unsigned int it is 4294836225, and the cast keeps 1.
    return "static_cast<" + s + ">(static_cast<" + u + ">(" + a + ") " + op + " static_cast<" + u + ">(" + b + "))";
}

std::string integerNegation(const std::string &x, DataType dtype) {
    // Subtracting from 0U keeps the minimum value defined: INT8 -128 becomes 4294967168 as
    // unsigned int, 0U minus that is 128, and the cast back gives -128. For 8-byte types 0U widens
    // to unsigned long long.
    return "static_cast<" + scalarStorageType(dtype) + ">(0U - static_cast<" + wrapType(dtype) + ">(" + x + "))";
}

// The result is one conditional expression, so the zero test is decided before the division in the
// other branch can run. The text of b occurs up to three times and that of a up to twice, so both
// must be expressions that may be repeated.
std::string integerDivision(const std::string &a, const std::string &b, DataType dtype) {
    const std::string s = scalarStorageType(dtype);
    const std::string quotient = "static_cast<" + s + ">((" + a + ") / (" + b + "))";
    const std::string zero = "static_cast<" + s + ">(0)";
    // Unsigned types take only the zero test. The -1 test below would match their largest value:
    // for UINT32, 10 / 4294967295 is 0, but the negation branch would give 4294967286.
    if (!isSignedInteger(dtype))
        return "((" + b + ") == 0 ? " + zero + " : " + quotient + ")";
    // Dividing the signed minimum by -1 overflows, so a divisor of -1 is turned into a wrapping
    // negation. INT32 -2147483648 / -1 gives -2147483648 again, and 7 / -1 gives -7.
    return "((" + b + ") == 0 ? " + zero + " : ((" + b + ") == static_cast<" + s + ">(-1) ? " + integerNegation(a, dtype) +
           " : " + quotient + "))";
}

// The null result doubles as the answer "not a comparison": emitBinaryComputeExpr then throws, and
// yieldsBool looks at the logical operations instead.
const char *comparisonOperator(ExprOp op) {
    switch (op) {
        case ExprOp::EQ:
            return " == ";
        case ExprOp::NE:
            return " != ";
        case ExprOp::LT:
            return " < ";
        case ExprOp::LE:
            return " <= ";
        case ExprOp::GT:
            return " > ";
        case ExprOp::GE:
            return " >= ";
        default:
            return nullptr;
    }
}

// The single-precision function of the generic unary operations.
const char *unaryFunction(ExprOp op) { return hasSpecialHalfForm(op) ? nullptr : fp32MathFunction(op); }

// The functions with their own fp16 form: expm1, log1p, tanh, normcdf.
const char *specialHalfFunction(ExprOp op) { return hasSpecialHalfForm(op) ? fp32MathFunction(op) : nullptr; }

bool isLeafValue(ExprOp op) {
    return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32 || op == ExprOp::FILL;
}

}  // namespace

// BOOLEAN does not count as an integer here, so the cast and operation code handles it in branches
// of its own.
bool isIntegerDType(DataType dtype) {
    switch (dtype) {
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64:
            return true;
        default:
            return false;
    }
}

// Chooses by target type first and source type second; a pair with no branch breaks out to the
// throw at the end. Integers have no direct cast to FP16, BF16 or fp8, and BOOLEAN has none to
// fp8, so a caller needing one has to cast to FP32 first and then cast that text again.
std::string castScalarExpr(const std::string &x, DataType from, DataType to) {
    // The early return leaves the text without added parentheses, and it means that each branch
    // below sees two different types.
    if (from == to)
        return x;
    const bool fromBool = from == DataType::BOOLEAN;
    const char *const unsupported = "Unsupported scalar cast in fused stage emitter from ";
    switch (to) {
        // The fp8 and bf16 sources go through float, which holds their values exactly, so only the
        // outer conversion rounds. For example, "t3" from BF16 becomes "half(float(t3))".
        case DataType::FP16:
            if (from == DataType::FP32)
                return "half(" + x + ")";
            if (isFp8(from) || from == DataType::BF16)
                return "half(float(" + x + "))";
            if (fromBool)
                return "half((" + x + ") ? 1.0f : 0.0f)";
            break;
        case DataType::FP32:
            if (isFloatLike(from) || isIntegerDType(from))
                return "float(" + x + ")";
            if (fromBool)
                return "(" + x + " ? 1.0f : 0.0f)";
            break;
        case DataType::BF16:
            if (from == DataType::FP32)
                return "__nv_bfloat16(" + x + ")";
            if (from == DataType::FP16 || isFp8(from))
                return "__nv_bfloat16(float(" + x + "))";
            if (fromBool)
                return "__nv_bfloat16((" + x + ") ? 1.0f : 0.0f)";
            break;
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: {
            // Each fp8 target has its own conversion function, taking a float. The generated
            // source must have both names declared wherever this text is used.
            const std::string convert =
                to == DataType::FP8_E4M3 ? "vexa_to_fp8_e4m3_satfinite(" : "vexa_to_fp8_e5m2_nosat(";
            if (from == DataType::FP32)
                return convert + x + ")";
            if (from == DataType::FP16 || from == DataType::BF16 || isFp8(from))
                return convert + "float(" + x + "))";
            break;
        }
        // The value is compared with zero in fp32 for integers too. Rounding cannot turn a
        // non-zero integer into zero: 16777217 becomes 16777216, which still gives true. A NaN
        // also gives true.
        case DataType::BOOLEAN:
            if (isFloatLike(from) || isIntegerDType(from))
                return "((" + castScalarExpr(x, from, DataType::FP32) + ") != 0.0f)";
            break;
        default:
            // The integer targets share this branch. Integer sources are cast directly, which
            // keeps values above 2^24 exact, while float sources go through fp32 and are truncated
            // towards zero, so 2.7 becomes 2.
            if (!isIntegerDType(to))
                break;
            if (isIntegerDType(from))
                return "static_cast<" + scalarStorageType(to) + ">(" + x + ")";
            if (isFloatLike(from))
                return "static_cast<" + scalarStorageType(to) + ">(" + castScalarExpr(x, from, DataType::FP32) + ")";
            if (fromBool)
                return "static_cast<" + scalarStorageType(to) + ">((" + x + ") ? 1 : 0)";
            throwCast("Unsupported scalar integral cast in fused stage emitter from ", from, to);
    }
    throwCast(unsupported, from, to);
}

// The fp32 form of x is built before the switch, so a compute type that cannot be cast to FP32
// throws even for the operations that return x unchanged. The helper back takes an fp32 text to
// the compute type; for FP16, a function f ends up as "half(f(float(x)))".
std::string emitUnaryComputeExpr(ExprOp op, const std::string &x, DataType compute) {
    const std::string fx = castScalarExpr(x, compute, DataType::FP32);
    const auto back = [&](const std::string &text) { return castScalarExpr(text, DataType::FP32, compute); };
    const bool integer = isIntegerDType(compute);
    switch (op) {
        // These leave the element's value as it is. The type change of a CAST node comes from the
        // operand and result casts in emitElementwiseNodeValue.
        case ExprOp::CAST:
        case ExprOp::RESHAPE:
        case ExprOp::VIEW:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::BROADCAST_TO:
            return x;
        // Returns a bool expression that is not converted to the compute type, so yieldsBool must
        // list this operation. A NaN operand counts as non-zero and gives false.
        case ExprOp::LNOT:
            if (compute == DataType::FP32)
                return "!(" + x + " != 0.0f)";
            if (compute == DataType::BOOLEAN)
                return "(!" + x + ")";
            return "!(" + fx + " != 0.0f)";
        case ExprOp::NEG:
            if (isDirectFloat(compute))
                return "(-" + x + ")";
            if (integer)
                return integerNegation(x, compute);
            return back("(-" + fx + ")");
        // Unsigned values are their own absolute value. Signed ones negate with wrapping, so INT8
        // -5 gives 5 but -128 stays -128. Float types break out to the function lookup below.
        case ExprOp::ABS:
            if (integer) {
                if (!isSignedInteger(compute))
                    return x;
                return "((" + x + ") < 0 ? " + integerNegation(x, compute) + " : (" + x + "))";
            }
            break;
        case ExprOp::CEIL:
        case ExprOp::FLOOR:
        case ExprOp::ROUND:
        case ExprOp::TRUNC:
            // Integers are already integral.
            if (integer)
                return x;
            break;
        default:
            break;
    }
    // In FP16, tanh has a half function of its own; the other functions of this group compute in
    // float and narrow once. Any other compute type takes the usual way through fp32 and back.
    if (const char *special = specialHalfFunction(op)) {
        if (compute == DataType::FP32)
            return std::string(special) + "(" + x + ")";
        if (compute == DataType::FP16)
            return op == ExprOp::TANH ? "htanh(" + x + ")" : "half(" + std::string(special) + "(float(" + x + ")))";
        return back(std::string(special) + "(" + fx + ")");
    }
    if (const char *function = unaryFunction(op)) {
        if (compute == DataType::FP32)
            return std::string(function) + "(" + x + ")";
        return back(std::string(function) + "(" + fx + ")");
    }
    throw std::runtime_error("Unsupported unary op in fused stage emitter.");
}

// As in the unary form, both fp32 texts are made up front and back returns to the compute type.
// Comparisons and logical operations skip back and yield bool; the remaining operations yield a
// value in the compute type.
std::string emitBinaryComputeExpr(ExprOp op, const std::string &a, const std::string &b, DataType compute) {
    const std::string fa = castScalarExpr(a, compute, DataType::FP32);
    const std::string fb = castScalarExpr(b, compute, DataType::FP32);
    const auto back = [&](const std::string &text) { return castScalarExpr(text, DataType::FP32, compute); };
    const bool integer = isIntegerDType(compute);
    const bool direct = isDirectFloat(compute);
    // Integers compare and select as themselves (Note [Integer arithmetic in generated kernels]).
    const std::string &ca = integer ? a : fa;
    const std::string &cb = integer ? b : fb;
    switch (op) {
        // The types without direct operators compute in fp32 and convert the result once. For
        // BOOLEAN this means that true + true is 2.0f and converts to true, while true - true is
        // 0.0f and converts to false.
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL: {
            const char *symbol = op == ExprOp::ADD ? "+" : (op == ExprOp::SUB ? "-" : "*");
            if (direct)
                return "(" + a + " " + symbol + " " + b + ")";
            if (integer)
                return integerWrapping(symbol, a, b, compute);
            return back("(" + fa + " " + symbol + " " + fb + ")");
        }
        case ExprOp::DIV:
            if (direct)
                return "(" + a + " / " + b + ")";
            if (integer)
                return integerDivision(a, b, compute);
            return back("(" + fa + " / " + fb + ")");
        case ExprOp::POW:
            return back("powf(" + fa + ", " + fb + ")");
        // Integers select with a comparison on the original values, so large ones are not rounded.
        // fminf and fmaxf return the other operand when exactly one of them is NaN.
        case ExprOp::MIN:
        case ExprOp::MAX:
            if (integer)
                return "((" + a + ") " + (op == ExprOp::MIN ? "<" : ">") + " (" + b + ") ? (" + a + ") : (" + b + "))";
            return back(std::string(op == ExprOp::MIN ? "fminf(" : "fmaxf(") + fa + ", " + fb + ")");
        case ExprOp::LAND:
        case ExprOp::LOR: {
            const char *symbol = op == ExprOp::LAND ? " && " : " || ";
            if (compute == DataType::BOOLEAN)
                return "(" + a + symbol + b + ")";
            return "((" + fa + " != 0.0f)" + symbol + "(" + fb + " != 0.0f))";
        }
        // Gives 1 when a is less than b, 0 when it is greater and 0.5 when they are equal. In a
        // float compute type the next pair of operations gives the complementary weight: for a = 2
        // and b = 3 this yields 1 and the other 0. A NaN fails both comparisons and yields 0.5.
        case ExprOp::MIN_GL:
        case ExprOp::MAX_GR:
            return back("((" + ca + " < " + cb + ") ? 1.0f : ((" + ca + " > " + cb + ") ? 0.0f : 0.5f))");
        case ExprOp::MIN_GR:
        case ExprOp::MAX_GL:
            return back("((" + ca + " > " + cb + ") ? 1.0f : ((" + ca + " < " + cb + ") ? 0.0f : 0.5f))");
        default:
            break;
    }
    // Integer operands are compared as they are, because in fp32 16777217 and 16777216 would count
    // as equal. The result stays a bool expression.
    if (const char *comparison = comparisonOperator(op))
        return "(" + ca + comparison + cb + ")";
    throw std::runtime_error("Unsupported binary op in fused stage emitter.");
}

// The texts are inserted without parentheses of their own. The condition must already be a truth
// value, and both branches should have one type, which emitElementwiseNodeValue ensures by asking
// for both in the compute type.
std::string emitWhereComputeExpr(const std::string &c, const std::string &a, const std::string &b) {
    return "(" + c + " ? " + a + " : " + b + ")";
}

// Returns x itself when storage and compute type agree. Between half2 and __nv_bfloat162 the value
// goes through float2, which holds both exactly, so it is rounded only once: "v" in half2 for BF16
// becomes "__float22bfloat162_rn(__half22float2(v))".
std::string vector_compute_conversion(const std::string &storageVectorType, const std::string &x, DataType compute) {
    if (compute != DataType::FP16 && compute != DataType::BF16)
        throw std::runtime_error("Unsupported vector compute dtype in vector_compute_conversion: " + typeName(compute));
    const bool half = compute == DataType::FP16;
    if (storageVectorType == "half2")
        return half ? x : "__float22bfloat162_rn(__half22float2(" + x + "))";
    if (storageVectorType == "__nv_bfloat162")
        return half ? "__float22half2_rn(__bfloat1622float2(" + x + "))" : x;
    if (storageVectorType == "__nv_fp8x2_e4m3" || storageVectorType == "__nv_fp8x2_e5m2")
        return half ? "static_cast<__half2>(" + x + ")" : "__float22bfloat162_rn(static_cast<float2>(" + x + "))";
    throw std::runtime_error("Unsupported vector storage dtype in vector_compute_conversion: " + storageVectorType);
}

// The reverse of vector_compute_conversion. Both fp8 pairs are reached from float2, whichever half
// type the kernel computed in.
std::string vector_storage_conversion(const std::string &storageVectorType, const std::string &x, DataType compute) {
    if (compute != DataType::FP16 && compute != DataType::BF16)
        throw std::runtime_error("Unsupported vector compute dtype in vector_storage_conversion: " + typeName(compute));
    const bool half = compute == DataType::FP16;
    const std::string toFloat2 = half ? "__half22float2(" : "__bfloat1622float2(";
    if (storageVectorType == "half2")
        return half ? x : "__float22half2_rn(__bfloat1622float2(" + x + "))";
    if (storageVectorType == "__nv_bfloat162")
        return half ? "__float22bfloat162_rn(__half22float2(" + x + "))" : x;
    if (storageVectorType == "__nv_fp8x2_e4m3")
        return "vexa_to_fp8x2_e4m3_satfinite(" + toFloat2 + x + "))";
    if (storageVectorType == "__nv_fp8x2_e5m2")
        return "vexa_to_fp8x2_e5m2_nosat(" + toFloat2 + x + "))";
    throw std::runtime_error("Unsupported vector storage dtype in vector_storage_conversion: " + storageVectorType);
}

std::string float2_storage_conversion(const std::string &storageVectorType, const std::string &x) {
    if (storageVectorType == "float2")
        return x;
    if (storageVectorType == "half2")
        return "__float22half2_rn(" + x + ")";
    if (storageVectorType == "__nv_bfloat162")
        return "__float22bfloat162_rn(" + x + ")";
    if (storageVectorType == "__nv_fp8x2_e4m3")
        return "vexa_to_fp8x2_e4m3_satfinite(" + x + ")";
    if (storageVectorType == "__nv_fp8x2_e5m2")
        return "vexa_to_fp8x2_e5m2_nosat(" + x + ")";
    throw std::runtime_error("Unsupported vector storage dtype in float2_storage_conversion: " + storageVectorType);
}

std::string logicalTransposeVectorComputeType(DataType dtype) {
    if (dtype == DataType::FP16)
        return "half2";
    if (dtype == DataType::BF16)
        return "__nv_bfloat162";
    throw std::runtime_error("Unsupported logical transpose vector compute dtype: " + typeName(dtype));
}

// Pass the compute type here. An fp8 type gives half2 lanes, which do not fit a kernel that stores
// fp8 but computes in bf16. FP32 throws; emitFloat2ScalarLiteral serves it.
std::string emitVector2ScalarLiteral(double value, DataType dtype) {
    const std::string literal = emitScalarFpLiteral(value);
    if (dtype == DataType::FP16 || isFp8(dtype))
        return "__halves2half2(__float2half_rn(" + literal + "), __float2half_rn(" + literal + "))";
    if (dtype == DataType::BF16)
        return "__floats2bfloat162_rn(" + literal + ", " + literal + ")";
    throw std::runtime_error("Unsupported dtype in emitVector2ScalarLiteral.");
}

std::string emitFloat2ScalarLiteral(double value) {
    const std::string literal = emitScalarFpLiteral(value);
    return "make_float2(" + literal + ", " + literal + ")";
}

// The lane suffix is appended straight to the operand text, so an operand must be a name or a
// closed expression. "p" and "q" with "+" give "make_float2(p.x + q.x, p.y + q.y)", but an operand
// "p + r" would have only r suffixed.
std::string emitFloat2Binary(const std::string &op, const std::string &a, const std::string &b) {
    return "make_float2(" + a + ".x " + op + " " + b + ".x, " + a + ".y " + op + " " + b + ".y)";
}

// The constant and the source found here are thrown away. Where this returns false no t<node>
// exists, so code that reads the node has to use its constant or its alias source instead.
bool shouldEmitScalarNodeDefinition(const PhysicalExpression &expr, uint32_t node) {
    double constant = 0;
    uint32_t source = 0;
    return !tryGetEmitterConstantValue(expr, node, constant) && !tryGetEmitterAliasSource(expr, node, source);
}

namespace {
bool anyOp(const PhysicalExpression &expr, ExprOp a, ExprOp b) {
    for (const ExprNode &node : expr.nodes) {
        if (node.op == a || node.op == b)
            return true;
    }
    return false;
}
}  // namespace

// The helper tests for two operations, so a query for a single one passes it twice.
bool expressionHasRopeOp(const PhysicalExpression &expr) { return anyOp(expr, ExprOp::ROPE, ExprOp::ROPE); }
bool expressionHasLogicalTransposeOp(const PhysicalExpression &expr) {
    return anyOp(expr, ExprOp::TRANSPOSE, ExprOp::TRANSPOSE);
}
bool expressionHasTakeAlongAxisOp(const PhysicalExpression &expr) {
    return anyOp(expr, ExprOp::TAKE_ALONG_AXIS, ExprOp::TAKE_ALONG_AXIS);
}
bool expressionHasStridedViewOp(const PhysicalExpression &expr) { return anyOp(expr, ExprOp::VIEW, ExprOp::VIEW_BWD); }

}  // namespace VexaImplementation

#include "Utilities/Expression/Expression.h"

namespace VexaImplementation {

namespace {
// Must name exactly the operations whose text the spellers return as bool without converting it
// back. One left out would reach the final cast as if it were a value of the compute type.
bool yieldsBool(ExprOp op) {
    return comparisonOperator(op) != nullptr || op == ExprOp::LAND || op == ExprOp::LOR || op == ExprOp::LNOT;
}
}  // namespace

// The operands are fetched in separate statements, which fixes the order of the callback's calls;
// as arguments of one call their order would be unspecified. For WHERE the order is aux, rhs, lhs.
std::string emitElementwiseNodeValue(const ExprNode &node,
                                     const std::function<std::string(uint32_t operand, DataType wanted)> &operand) {
    const DataType compute = requireNodeComputeDType(node);
    const DataType value = emittedScalarNodeValueDType(node);
    std::string text;
    // In a WHERE node lhs is the condition, rhs the value when true and aux the value when false.
    // Only the condition is asked for as BOOLEAN.
    if (node.op == ExprOp::WHERE) {
        const std::string ifFalse = operand(node.aux, compute);
        const std::string ifTrue = operand(node.rhs, compute);
        const std::string condition = operand(node.lhs, DataType::BOOLEAN);
        text = emitWhereComputeExpr(condition, ifTrue, ifFalse);
    } else if (Expression::isBinaryOp(node.op)) {
        const std::string a = operand(node.lhs, compute);
        const std::string b = operand(node.rhs, compute);
        text = emitBinaryComputeExpr(node.op, a, b, compute);
    } else if (Expression::isUnaryOp(node.op)) {
        text = emitUnaryComputeExpr(node.op, operand(node.lhs, compute), compute);
    } else {
        throw std::runtime_error("Unsupported op in fused stage emitter.");
    }
    // A bool expression initialises half, bfloat16 and fp8 values only through an explicit form.
    if (yieldsBool(node.op) && !isIntegerDType(value) && value != DataType::FP32 && value != DataType::BOOLEAN)
        return castScalarExpr(castScalarExpr(text, DataType::BOOLEAN, DataType::FP32), DataType::FP32, value);
    // A bool text may arrive here too when the emitted type is FP32, BOOLEAN or an integer,
    // because C++ converts it to 1 or 0 implicitly. An EQ computed in FP32 and emitted as BOOLEAN
    // becomes "(((a == b)) != 0.0f)".
    return castScalarExpr(text, compute, value);
}

}  // namespace VexaImplementation
