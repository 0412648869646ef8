// Whole-graph node definitions in float, float2 and two-lane form.
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Walks an expression's nodes in index order and writes one line of CUDA source per node, defining
// that node's value from the values its operands were given on earlier lines. Operands must
// therefore precede their users in the node list. The three emitters share this loop and differ in
// the value type they spell: one fp32 number, an fp32 pair, or a half-precision pair. Reading an
// input is left to the caller's `load` callback, so the same walk serves kernels that index memory
// differently. An unsupported operation throws midway, after earlier lines have already reached
// the stream.
std::string code(ExprOp op) { return std::to_string(static_cast<unsigned>(op)); }

// The runtime scalar of `node` converted to `target`.
std::string runtimeScalarText(const PhysicalExpression &expr, const ExprNode &node, DataType target) {
    const DataType inputType = requireNodeInputTensorDType(node);
    const DataType outputType = requireNodeOutputDType(node);
    const NamedInput &input = expr.inputs.at(node.input_slot);
    const std::string slot = std::to_string(node.input_slot);
    // A tensor runtime scalar arrives as a pointer, so its element 0 is read whatever the thread's
    // index; other runtime inputs are used directly as the parameter's value.
    const std::string value = input.kind == NamedInput::Kind::TENSOR_RUNTIME_SCALAR
                                  ? "reinterpret_cast<const " + scalarStorageType(inputType) + "*>(in" + slot + ")[0]"
                                  : "in" + slot;
    // Two casts, not one: the value first takes the node's declared output type, then `target`. A
    // value declared FP16 but wanted as FP32 thus keeps its FP16 rounding; a direct cast would
    // skip that step.
    return castScalarExpr(castScalarExpr(value, inputType, outputType), outputType, target);
}

// The fp32 function of the unary operations the float and float2 forms spell with one call.
const char *floatUnaryFunction(ExprOp op, bool pairForm) {
    // Null means the operation has no single-call spelling here, and both callers turn it into an
    // exception. Operations with a special half form give null for the scalar form but go on to
    // the fp32 table for the pair form, so a graph accepted as float2 can still be refused as
    // float.
    return hasSpecialHalfForm(op) && !pairForm ? nullptr : fp32MathFunction(op);
}

// `x` must already be text of type `storage`, which is matched by its exact spelling. The fp8
// pairs convert through a cast, where the half and bfloat pairs use named intrinsics.
std::string float2ComputeConversion(const std::string &storage, const std::string &x) {
    if (storage == "float2")
        return x;
    if (storage == "half2")
        return "__half22float2(" + x + ")";
    if (storage == "__nv_bfloat162")
        return "__bfloat1622float2(" + x + ")";
    if (storage == "__nv_fp8x2_e4m3" || storage == "__nv_fp8x2_e5m2")
        return "static_cast<float2>(" + x + ")";
    throw std::runtime_error("Unsupported vector storage dtype in float2_compute_conversion: " + storage);
}

// Builds the share of the gradient that one operand of a min or max receives: 1 if it was
// selected, 0 if not, 0.5 on a tie. With a = 2 and b = 3, MIN_GL tests 2 < 3 and gives 1, while
// MIN_GR tests 2 > 3, then 2 < 3, and gives 0. A NaN operand fails both comparisons and also gives
// 0.5.
std::string gradMask(ExprOp op, const std::string &a, const std::string &b) {
    const bool lessWins = op == ExprOp::MIN_GL || op == ExprOp::MAX_GR;
    return "((" + a + (lessWins ? " < " : " > ") + b + ") ? 1.0f : ((" + a + (lessWins ? " > " : " < ") + b +
           ") ? 0.0f : 0.5f))";
}

// Guards the mask builders: `gradMask` would treat any other operation as one where the greater
// operand wins, so callers test here first.
bool isGradMaskVectorNodeDefinitions(ExprOp op) {
    return op == ExprOp::MIN_GL || op == ExprOp::MIN_GR || op == ExprOp::MAX_GL || op == ExprOp::MAX_GR;
}

}  // namespace

void emitFloatScalarNodeDefinitions(std::ostream &out, const PhysicalExpression &expr, const std::string &indent,
                                    const NodeInputLoad &load) {
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode &node = expr.nodes[i];
        // Both operand names are formed before the operation is known; leaf and unary cases leave
        // the unneeded ones out of the text.
        const std::string a = CudaSourceEmitter::ref(node.lhs), b = CudaSourceEmitter::ref(node.rhs);
        std::string value;
        switch (node.op) {
            case ExprOp::IN:
                // `load` returns text in the node's own input type, so inputs of different types
                // can meet in one graph; each is widened or narrowed to fp32 here.
                value = castScalarExpr(load(node.input_slot), requireNodeInputTensorDType(node), DataType::FP32);
                break;
            case ExprOp::RIN:
            case ExprOp::TRIN:
                value = runtimeScalarText(expr, node, DataType::FP32);
                break;
            case ExprOp::F32:
            case ExprOp::FILL:
                value = emitScalarFpLiteral(node.scalar_fp);
                break;
            case ExprOp::ADD: value = a + " + " + b; break;
            case ExprOp::SUB: value = a + " - " + b; break;
            case ExprOp::MUL: value = a + " * " + b; break;
            case ExprOp::DIV: value = a + " / " + b; break;
            case ExprOp::POW: value = "powf(" + a + ", " + b + ")"; break;
            case ExprOp::MIN: value = "fminf(" + a + ", " + b + ")"; break;
            case ExprOp::MAX: value = "fmaxf(" + a + ", " + b + ")"; break;
            case ExprOp::NEG: value = "-" + a; break;
            case ExprOp::RESHAPE:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                value = a;
                break;
            default:
                if (isGradMaskVectorNodeDefinitions(node.op)) {
                    value = gradMask(node.op, a, b);
                } else if (const char *function = floatUnaryFunction(node.op, false)) {
                    value = std::string(function) + "(" + a + ")";
                } else {
                    throw std::runtime_error("Unsupported op in fp32 scalar transpose fallback emitter: " + code(node.op));
                }
        }
        out << indent << "float " << CudaSourceEmitter::ref(i) << " = " << value << ";\n";
    }
}

// The suffix goes on both the defined name and its operands, so a caller can emit the graph
// several times in one scope and each copy reads its own values.
void emitFloat2NodeDefinitionsForSuffix(std::ostream &out, const PhysicalExpression &expr,
                                        const std::string &inputVectorStorageType, const std::string &suffix,
                                        const std::string &indent, const NodeInputLoad &load,
                                        const NodeConstantOverride &constantOverride) {
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode &node = expr.nodes[i];
        const std::string a = refWithSuffix(node.lhs, suffix), b = refWithSuffix(node.rhs, suffix);
        // Applies a two-argument scalar function to each lane separately. With operands t1 and t2,
        // "powf" becomes make_float2(powf(t1.x, t2.x), powf(t1.y, t2.y)).
        const auto lanes = [&](const char *function) {
            return "make_float2(" + std::string(function) + "(" + a + ".x, " + b + ".x), " + function + "(" + a + ".y, " +
                   b + ".y))";
        };
        std::string value;
        switch (node.op) {
            case ExprOp::IN:
                // One storage type covers all input slots here, unlike the scalar form, which asks
                // each node. `load` must return a pair of that type.
                value = float2ComputeConversion(inputVectorStorageType, load(node.input_slot));
                break;
            case ExprOp::RIN:
            case ExprOp::TRIN: {
                const std::string s = runtimeScalarText(expr, node, DataType::FP32);
                // Both lanes repeat the same scalar text, since a runtime scalar does not vary
                // with position.
                value = "make_float2(" + s + ", " + s + ")";
                break;
            }
            case ExprOp::F32:
            case ExprOp::FILL:
                // When an override is set it replaces the literal for each constant node, with no
                // fallback, so it must return usable text for all of them.
                value = constantOverride ? constantOverride(i) : emitFloat2ScalarLiteral(node.scalar_fp);
                break;
            case ExprOp::ADD: value = emitFloat2Binary("+", a, b); break;
            case ExprOp::SUB: value = emitFloat2Binary("-", a, b); break;
            case ExprOp::MUL: value = emitFloat2Binary("*", a, b); break;
            case ExprOp::DIV: value = emitFloat2Binary("/", a, b); break;
            case ExprOp::POW: value = lanes("powf"); break;
            case ExprOp::MIN: value = lanes("fminf"); break;
            case ExprOp::MAX: value = lanes("fmaxf"); break;
            case ExprOp::NEG: value = "make_float2(-" + a + ".x, -" + a + ".y)"; break;
            case ExprOp::RESHAPE:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                value = a;
                break;
            default:
                if (isGradMaskVectorNodeDefinitions(node.op)) {
                    value = emitFloat2MinMaxGradMask(node.op, a, b);
                } else if (const char *function = floatUnaryFunction(node.op, true)) {
                    value = emitFloat2UnaryCall(function, a);
                } else {
                    throw std::runtime_error("Unsupported op in float2 fused transpose emitter: " + code(node.op));
                }
        }
        out << indent << "float2 " << refWithSuffix(i, suffix) << " = " << value << ";\n";
    }
}

void emitVector2NodeDefinitionsForSuffix(std::ostream &out, const PhysicalExpression &expr, DataType compute,
                                         const std::string &inputVectorStorageType, const std::string &suffix,
                                         const std::string &indent, const NodeInputLoad &load,
                                         const NodeConstantOverride &constantOverride, bool inputsInComputeForm,
                                         const NodeFilter &filter) {
    // The pair type below is chosen by a two-way test that would spell any type other than BF16 as
    // half2, hence the check before it.
    if (compute != DataType::FP16 && compute != DataType::BF16)
        throw std::runtime_error("emitVector2NodeDefinitionsForSuffix called with non-vectorizable dtype.");
    const std::string type = compute == DataType::BF16 ? "__nv_bfloat162" : "half2";
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        // Skipped before `load` runs. The broadcast kernel relies on this: its `load` throws for a
        // slot its group does not use. A skipped node has no name in the output, so the filter
        // must also accept the operands of each node it accepts.
        if (filter && !filter(i))
            continue;
        const ExprNode &node = expr.nodes[i];
        const std::string a = refWithSuffix(node.lhs, suffix), b = refWithSuffix(node.rhs, suffix);
        std::string value;
        switch (node.op) {
            case ExprOp::IN: {
                const std::string loaded = load(node.input_slot);
                // The broadcast kernel's loads already return the compute pair and pass true;
                // converting again from the storage type would treat a finished pair as raw
                // storage. With true, `inputVectorStorageType` is not used.
                value = inputsInComputeForm ? loaded : vector_compute_conversion(inputVectorStorageType, loaded, compute);
                break;
            }
            case ExprOp::RIN:
            case ExprOp::TRIN:
                value = emitVector2RuntimeScalarValue(expr, node, compute);
                break;
            case ExprOp::F32:
            case ExprOp::FILL:
                value = constantOverride ? constantOverride(i) : emitVector2ScalarLiteral(node.scalar_fp, compute);
                break;
            case ExprOp::ADD: value = emitVector2Add(a, b); break;
            case ExprOp::SUB: value = emitVector2Sub(a, b); break;
            case ExprOp::MUL: value = emitVector2Mul(a, b); break;
            case ExprOp::DIV: value = emitVector2Div(a, b); break;
            case ExprOp::POW: value = emitVector2Pow(a, b, compute); break;
            case ExprOp::MIN: value = emitVector2Min(a, b); break;
            case ExprOp::MAX: value = emitVector2Max(a, b); break;
            // These pass their operand through: a change of shape or extent moves no value within
            // the pair, and a cast changes nothing because all values here are held in the one
            // compute type.
            case ExprOp::RESHAPE:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
            case ExprOp::CAST:
            case ExprOp::RAGGED_VALUEWISE_EXTENT:
            case ExprOp::BROADCAST_TO:
                value = a;
                break;
            // Negation has no case above, so it reaches the unary speller along with any operation
            // not listed; accepting or refusing those is left to that function.
            default:
                if (isGradMaskVectorNodeDefinitions(node.op))
                    value = emitVector2MinMaxGradMask(node.op, a, b, compute);
                else
                    value = emitVector2Unary(node.op, a, compute);
        }
        out << indent << type << " " << refWithSuffix(i, suffix) << " = " << value << ";\n";
    }
}

// The size is that of one memory access, not of a whole packet. The wide flat kernel splits 32
// bytes before asking: eight fp32 lanes become two accesses of 16, each "float4". Eight fp16 lanes
// also give 16 bytes and "float4", there merely a carrier whose elements are reached through a
// union. Two one-byte lanes give 2 and throw.
std::string chunkScalarTypeForBytes(uint32_t bytes) {
    switch (bytes) {
        case 4:
            return "unsigned int";
        case 8:
            return "unsigned long long";
        case 16:
            return "float4";
        default:
            throw std::runtime_error("Unsupported wide flat chunk size: " + std::to_string(bytes));
    }
}

}  // namespace VexaImplementation
