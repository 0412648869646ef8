// Two-lane operation spelling of generated fused kernels.
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// `intrinsic` carries its own opening parenthesis and this adds only the closing one, so
// "__hadd2(" with a and b gives "__hadd2(a, b)". Passing a bare name would unbalance the generated
// text.
std::string call(const char *intrinsic, const std::string &a, const std::string &b) {
    return std::string(intrinsic) + a + ", " + b + ")";
}

// Takes two fp32 expressions, x for the first lane, and rounds each to nearest. Every compute type
// other than BF16 falls to the half2 form, with no check here.
std::string packFloats(DataType compute, const std::string &x, const std::string &y) {
    return std::string(compute == DataType::BF16 ? "__floats2bfloat162_rn(" : "__floats2half2_rn(") + x + ", " + y + ")";
}

// The two lane texts of a gradient mask, or false for another operation.
bool gradMaskLanes(ExprOp op, const std::string &a, const std::string &b, std::string &x, std::string &y) {
    // Left is picked by min, and right by max, exactly when a < b, so MIN_GL and MAX_GR share one
    // test and the other two use its mirror. `x` and `y` are written only when the result is true.
    bool leftWinsWhenLess;
    if (op == ExprOp::MIN_GL || op == ExprOp::MAX_GR)
        leftWinsWhenLess = true;
    else if (op == ExprOp::MIN_GR || op == ExprOp::MAX_GL)
        leftWinsWhenLess = false;
    else
        return false;
    // Each operand is pasted up to twice per lane with ".x" or ".y" appended, so it must be text
    // that a member access binds to as a whole, such as a variable name. With a.x = 2 and b.x = 3,
    // MIN_GL yields 1 and MIN_GR yields 0. Equal lanes fail both comparisons and give 0.5, and so
    // does a NaN in either operand.
    const auto lane = [&](const char *l) {
        const std::string first = leftWinsWhenLess ? " < " : " > ";
        const std::string second = leftWinsWhenLess ? " > " : " < ";
        return "((" + a + l + first + b + l + ") ? 1.0f : ((" + a + l + second + b + l + ") ? 0.0f : 0.5f))";
    };
    x = lane(".x");
    y = lane(".y");
    return true;
}

}  // namespace

std::string emitVector2Add(const std::string &a, const std::string &b) { return call("__hadd2(", a, b); }
std::string emitVector2Sub(const std::string &a, const std::string &b) { return call("__hsub2(", a, b); }
std::string emitVector2Mul(const std::string &a, const std::string &b) { return call("__hmul2(", a, b); }
std::string emitVector2Div(const std::string &a, const std::string &b) { return call("__h2div(", a, b); }
std::string emitVector2Min(const std::string &a, const std::string &b) { return call("__hmin2(", a, b); }
std::string emitVector2Max(const std::string &a, const std::string &b) { return call("__hmax2(", a, b); }

// Here ".x" and ".y" are appended to the operand text, while the binary forms above paste it as a
// whole argument. A compound operand such as p + q would therefore select a lane of q alone.
std::string emitVector2Pow(const std::string &a, const std::string &b, DataType compute) {
    return std::string(compute == DataType::BF16 ? "__floats2bfloat162_rn(" : "__floats2half2_rn(") + " powf(" + a +
           ".x, " + b + ".x), powf(" + a + ".y, " + b + ".y) )";
}

// `function` is a bare name, unlike the argument of `call`. Each lane is widened to fp32,
// evaluated and rounded back to the compute type.
std::string emitVector2SpecialUnary(const std::string &function, const std::string &v, DataType compute) {
    if (compute == DataType::BF16)
        return "__floats2bfloat162_rn(" + function + "(float(" + v + ".x)), " + function + "(float(" + v + ".y)))";
    return "__floats2half2_rn(" + function + "(float(half(" + v + ".x))), " + function + "(float(half(" + v + ".y))))";
}

std::string emitVector2Half2Tanh(const std::string &v, DataType compute) {
    if (compute == DataType::BF16)
        return "__floats2bfloat162_rn(tanhf(float(" + v + ".x)), tanhf(float(" + v + ".y)))";
    return "h2tanh(" + v + ")";
}

// A null result does not mean unsupported: the listed operations are handled by emitVector2Unary
// before it asks here, and vector2FlatSupportsOp names them itself.
const char *vector2PerLaneFunction(ExprOp op) {
    switch (op) {
        // These have native two-lane forms (emitVector2Unary).
        case ExprOp::ABS:
        case ExprOp::SQRT:
        case ExprOp::LOG:
        case ExprOp::LOG2:
        case ExprOp::LOG10:
        case ExprOp::EXP:
        case ExprOp::EXP2:
        case ExprOp::EXP10:
        case ExprOp::TANH:
            return nullptr;
        default:
            // This lookup also decides support: any operation it names is accepted by
            // vector2FlatSupportsOp and spelled per lane by emitVector2Unary.
            return fp32MathFunction(op);
    }
}

std::string emitVector2Unary(ExprOp op, const std::string &v, DataType compute) {
    switch (op) {
        case ExprOp::NEG: return emitVector2Neg(v, compute);
        case ExprOp::ABS: return emitVector2Abs(v, compute);
        case ExprOp::SQRT: return emitVector2Sqrt(v, compute);
        case ExprOp::LOG: return emitVector2Ln(v, compute);
        case ExprOp::LOG2: return emitVector2Log2(v, compute);
        case ExprOp::LOG10: return emitVector2Log10(v, compute);
        case ExprOp::EXP: return emitVector2Exp(v, compute);
        case ExprOp::EXP2: return emitVector2Exp2(v, compute);
        case ExprOp::EXP10: return emitVector2Exp10(v, compute);
        case ExprOp::TANH: return emitVector2Half2Tanh(v, compute);
        default: break;
    }
    // Reached only by operations without a case above; a null name falls through to the throw,
    // which reports the numeric enum value.
    if (const char *function = vector2PerLaneFunction(op))
        return emitVector2SpecialUnary(function, v, compute);
    throw std::runtime_error("Unsupported op in vectorized fused emitter: " + std::to_string(static_cast<unsigned>(op)));
}

std::string emitVector2MinMaxGradMask(ExprOp op, const std::string &a, const std::string &b, DataType compute) {
    std::string x, y;
    if (!gradMaskLanes(op, a, b, x, y))
        throw std::runtime_error("Unsupported min/max grad mask op in vector emitter.");
    // The masks are fp32 literals, and 0, 0.5 and 1 are exact in both half and bfloat16, so
    // packing loses nothing.
    return packFloats(compute, x, y);
}

std::string emitFloat2MinMaxGradMask(ExprOp op, const std::string &a, const std::string &b) {
    std::string x, y;
    if (!gradMaskLanes(op, a, b, x, y))
        throw std::runtime_error("Unsupported min/max grad mask op in float2 vector emitter.");
    return "make_float2(" + x + ", " + y + ")";
}

std::string emitFloat2UnaryCall(const std::string &function, const std::string &v) {
    return "make_float2(" + function + "(" + v + ".x), " + function + "(" + v + ".y))";
}

// `lo` fills the first lane and `hi` the second. The storage type is matched as exact text, so any
// other spelling throws.
std::string emitVector2BroadcastPackLoad(const std::string &scalarStorageTypeName, const std::string &lo,
                                         const std::string &hi, DataType compute) {
    const std::string floats = "float(" + lo + "), float(" + hi + ")";
    // Matching storage and compute types pack the scalars directly. Half and bfloat16 differ in
    // range and precision, so a mixed pair goes through fp32 and is rounded once.
    if (scalarStorageTypeName == "half")
        return compute == DataType::FP16 ? "__halves2half2(" + lo + ", " + hi + ")" : "__floats2bfloat162_rn(" + floats + ")";
    if (scalarStorageTypeName == "__nv_bfloat16")
        return compute == DataType::BF16 ? "__halves2bfloat162(" + lo + ", " + hi + ")" : "__floats2half2_rn(" + floats + ")";
    if (scalarStorageTypeName == "__nv_fp8_e4m3" || scalarStorageTypeName == "__nv_fp8_e5m2") {
        if (compute == DataType::BF16)
            return "__floats2bfloat162_rn(" + floats + ")";
        // Every finite value of both fp8 formats is representable in half, so the cast is exact.
        return "__halves2half2(static_cast<half>(" + lo + "), static_cast<half>(" + hi + "))";
    }
    throw std::runtime_error("Unsupported scalar storage dtype in emitVector2BroadcastPackLoad: " + scalarStorageTypeName);
}

std::string emitVector2BroadcastNativeLoad(const std::string &vectorStorageType, const std::string &pointer,
                                           const std::string &offset, DataType compute) {
    // The offset is added before the cast, so it counts elements of the pointer's own type, not
    // pairs: on a pointer to 16-bit scalars, offset 6 starts at scalar 6. The resulting address
    // must meet the alignment of the vector type.
    const std::string load = "reinterpret_cast<const " + vectorStorageType + "*>(" + pointer + " + " + offset + ")[0]";
    return vector_compute_conversion(vectorStorageType, load, compute);
}

// Unlike the packing helpers, this rejects any compute type other than FP16 and BF16 instead of
// defaulting to half2. An input slot out of range throws from `at`.
std::string emitVector2RuntimeScalarValue(const PhysicalExpression &expr, const ExprNode &node, DataType compute) {
    if (compute != DataType::FP16 && compute != DataType::BF16)
        throw std::runtime_error("Unsupported vector runtime-scalar compute dtype.");
    const DataType inputType = requireNodeInputTensorDType(node);
    const DataType outputType = requireNodeOutputDType(node);
    const NamedInput &input = expr.inputs.at(node.input_slot);
    const std::string slot = std::to_string(node.input_slot);
    // A TENSOR_RUNTIME_SCALAR parameter is read through a pointer to its storage type; for other
    // kinds the parameter itself is the value.
    const std::string value = input.kind == NamedInput::Kind::TENSOR_RUNTIME_SCALAR
                                  ? "reinterpret_cast<const " + scalarStorageType(inputType) + "*>(in" + slot + ")[0]"
                                  : "in" + slot;
    // The conversion to the node's output type comes first so that its rounding and range still
    // apply. An fp32 value of 100000 with FP16 output overflows to infinity and stays so under
    // BF16 compute, though bfloat16 could represent that magnitude.
    const std::string s = castScalarExpr(castScalarExpr(value, inputType, outputType), outputType, compute);
    return std::string(compute == DataType::FP16 ? "__halves2half2(" : "__halves2bfloat162(") + s + ", " + s + ")";
}

}  // namespace VexaImplementation
