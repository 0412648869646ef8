// The flat fused kernel; see Note [Flat fused kernel emitter].
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const char *storageType(DataType dtype) {
    switch (dtype) {
        case DataType::FP32:
            return "float";
        case DataType::FP16:
            return "__half";
        case DataType::BF16:
            return "__nv_bfloat16";
        default:
            throw std::runtime_error("The flat fused kernel emitter supports fp32, fp16 and bf16 storage only.");
    }
}

std::string loadAsFloat(DataType dtype, const std::string &text) {
    if (dtype == DataType::FP16)
        return "__half2float(" + text + ")";
    if (dtype == DataType::BF16)
        return "__bfloat162float(" + text + ")";
    return text;
}

std::string storeFromFloat(DataType dtype, const std::string &text) {
    if (dtype == DataType::FP16)
        return "__float2half(" + text + ")";
    if (dtype == DataType::BF16)
        return "__float2bfloat16(" + text + ")";
    return text;
}

std::string ref(uint32_t node) { return "t" + std::to_string(node); }

const char *unaryCall(ExprOp op) {
    switch (op) {
        case ExprOp::NEG:
            return "-";
        case ExprOp::ABS:
            return "fabsf";
        case ExprOp::EXP:
            return "expf";
        case ExprOp::LOG:
            return "logf";
        case ExprOp::SQRT:
            return "sqrtf";
        case ExprOp::TANH:
            return "tanhf";
        case ExprOp::SIN:
            return "sinf";
        case ExprOp::COS:
            return "cosf";
        case ExprOp::CAST:
            return "";
        default:
            return nullptr;
    }
}

std::string nodeValue(const PhysicalExpression &expr, uint32_t index) {
    const ExprNode &node = expr.nodes[index];
    const auto operand = [&](uint32_t child) {
        if (child >= index)
            throw std::runtime_error("Child node index out of range in fused stage emitter.");
        return ref(child);
    };
    switch (node.op) {
        case ExprOp::IN: {
            const NamedInput &input = expr.inputs.at(node.input_slot);
            const std::string name = "in" + std::to_string(node.input_slot);
            const DataType dtype = node.input_tensor_dtype.value_or(DataType::FP32);
            if (input.kind == NamedInput::Kind::RUNTIME_SCALAR)
                return name;
            if (input.kind == NamedInput::Kind::TENSOR_RUNTIME_SCALAR)
                return loadAsFloat(dtype, name + "[0]");
            return loadAsFloat(dtype, name + "[idx]");
        }
        case ExprOp::RIN:
            return "in" + std::to_string(node.input_slot);
        case ExprOp::TRIN:
            return loadAsFloat(node.input_tensor_dtype.value_or(DataType::FP32),
                               "in" + std::to_string(node.input_slot) + "[0]");
        case ExprOp::F32:
            return emitScalarFpLiteral(node.scalar_fp);
        case ExprOp::ADD:
            return operand(node.lhs) + " + " + operand(node.rhs);
        case ExprOp::SUB:
            return operand(node.lhs) + " - " + operand(node.rhs);
        case ExprOp::MUL:
            return operand(node.lhs) + " * " + operand(node.rhs);
        case ExprOp::DIV:
            return operand(node.lhs) + " / " + operand(node.rhs);
        case ExprOp::POW:
            return "powf(" + operand(node.lhs) + ", " + operand(node.rhs) + ")";
        case ExprOp::MIN:
            return "fminf(" + operand(node.lhs) + ", " + operand(node.rhs) + ")";
        case ExprOp::MAX:
            return "fmaxf(" + operand(node.lhs) + ", " + operand(node.rhs) + ")";
        default:
            break;
    }
    if (const char *call = unaryCall(node.op); call != nullptr)
        return std::string(call) + "(" + operand(node.lhs) + ")";
    throw std::runtime_error("The flat fused kernel emitter does not support " + opName(node.op) + " nodes.");
}

// The kernel parameter of input slot `slot`: its storage type comes from the leaves that read it.
std::string inputParameter(const PhysicalExpression &expr, uint32_t slot) {
    const std::string name = "in" + std::to_string(slot);
    if (expr.inputs[slot].kind == NamedInput::Kind::RUNTIME_SCALAR)
        return "float " + name;
    DataType dtype = DataType::FP32;
    for (const ExprNode &node : expr.nodes) {
        if ((node.op == ExprOp::IN || node.op == ExprOp::TRIN) && node.input_slot == slot)
            dtype = node.input_tensor_dtype.value_or(DataType::FP32);
    }
    return std::string("const ") + storageType(dtype) + " *__restrict__ " + name;
}

}  // namespace

std::string CudaSourceEmitter::emitFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32) {
    if (stage.outputs.empty())
        throw std::runtime_error("Fused stage has no outputs.");
    const PhysicalExpression &expr = stage.expr;
    const char *indexType = use32 ? "unsigned int" : "unsigned long long";
    std::ostringstream out;
    out << "#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n";
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "(";
    for (uint32_t slot = 0; slot < expr.inputs.size(); ++slot)
        out << inputParameter(expr, slot) << ", ";
    for (size_t o = 0; o < stage.outputs.size(); ++o) {
        const uint32_t node = stage.outputs[o].node;
        if (node >= expr.nodes.size())
            throw std::runtime_error("Stage output local_node_idx out of range while collecting output dtypes.");
        out << storageType(expr.nodes[node].output_dtype.value_or(DataType::FP32)) << " *__restrict__ out" << o << ", ";
    }
    out << indexType << " numel) {\n";
    if (use32)
        out << "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n";
    else
        out << "    const unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * "
               "static_cast<unsigned long long>(blockDim.x) + static_cast<unsigned long long>(threadIdx.x);\n";
    out << "    if (idx >= numel) return;\n";
    for (uint32_t i = 0; i < expr.nodes.size(); ++i)
        out << "    const float " << ref(i) << " = " << nodeValue(expr, i) << ";\n";
    for (size_t o = 0; o < stage.outputs.size(); ++o) {
        const uint32_t node = stage.outputs[o].node;
        out << "    out" << o << "[idx] = "
            << storeFromFloat(expr.nodes[node].output_dtype.value_or(DataType::FP32), ref(node)) << ";\n";
    }
    out << "}\n";
    return out.str();
}

std::string CudaSourceEmitter::emitPaddedRaggedPointwise(const PhysicalExecutionStage &, const std::vector<uint8_t> &,
                                                         uint64_t, uint64_t, const std::string &) {
    throw std::runtime_error("The padded-ragged pointwise kernel emitter is not available in this build.");
}

uint32_t CudaSourceEmitter::flatElementsPerThread(const PhysicalExecutionStage &) { return 1; }

std::optional<uint32_t> CudaSourceEmitter::fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &) {
    return std::nullopt;
}

uint32_t CudaSourceEmitter::tiledTransposePackScalars(const PhysicalExecutionStage &) { return 1; }

}  // namespace VexaImplementation
