// The two-lane flat kernel.
#include "Utilities/Expression/CudaSourceEmitter/Vector2FlatKernel.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <optional>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

// Note [Two-lane flat packets]
// Thread idx owns the packet of P scalars starting at scalar_base = idx * P (P = 8 for 16-bit
// storage, 16 for fp8). A packet whose P scalars all lie below the count, in tensors whose
// pointers are all 16-byte aligned, is loaded and stored as one float4 per tensor. Every other
// packet (the last, partial one, and every packet of a tensor viewed at an offset that is not a
// multiple of 16 bytes) is computed pair by pair from scalar loads, the missing second lane of a
// last odd pair filled with zero, and stored scalar by scalar below the count. Both paths compute
// with the same two-lane definitions, so an element's value does not depend on the path, and no
// access ever reaches past a tensor's last element: a view that ends inside a larger tensor keeps
// the elements after it. Counts are compared by subtraction from the count (Note [Wide flat
// packets]), so a 32-bit count of 2^32 - 1 does not wrap.

namespace {

bool isGradMaskVector2FlatKernel(ExprOp op) {
    return op == ExprOp::MIN_GL || op == ExprOp::MIN_GR || op == ExprOp::MAX_GL || op == ExprOp::MAX_GR;
}

bool vector2FlatSupportsOp(ExprOp op) {
    switch (op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::FILL:
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL:
        case ExprOp::DIV:
        case ExprOp::POW:
        case ExprOp::MIN:
        case ExprOp::MAX:
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::CAST:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
        case ExprOp::BROADCAST_TO:
        case ExprOp::NEG:
        case ExprOp::ABS:
        case ExprOp::SQRT:
        case ExprOp::LOG:
        case ExprOp::LOG2:
        case ExprOp::LOG10:
        case ExprOp::EXP:
        case ExprOp::EXP2:
        case ExprOp::EXP10:
        case ExprOp::TANH:
            return true;
        default:
            return isGradMaskVector2FlatKernel(op) || vector2PerLaneFunction(op) != nullptr;
    }
}

struct PairTypes {
    std::string compute;
    std::string storage;
    uint32_t scalars = 0;
};

PairTypes pairTypesOf(DataType storage, DataType compute) {
    const bool fp8 = storage == DataType::FP8_E4M3 || storage == DataType::FP8_E5M2;
    const bool valid = (storage == DataType::FP16 && compute == DataType::FP16) ||
                       (storage == DataType::BF16 && compute == DataType::BF16) ||
                       (fp8 && (compute == DataType::FP16 || compute == DataType::BF16));
    if (!valid)
        throw std::runtime_error("emitVector2Flat called with unsupported storage/compute dtype combination.");
    return {compute == DataType::FP16 ? "half2" : "__nv_bfloat162", transposeVector2StorageType(storage),
            vector2FlatScalarsPerPacket(storage)};
}

}  // namespace

uint32_t vector2FlatScalarsPerPacket(DataType storage) {
    return storage == DataType::FP8_E4M3 || storage == DataType::FP8_E5M2 ? 16 : 8;
}

bool vector2FlatSupportsExpression(const PhysicalExpression &expr) {
    for (const ExprNode &node : expr.nodes) {
        if (!vector2FlatSupportsOp(node.op))
            return false;
    }
    return true;
}

std::string emitVector2Flat(const PhysicalExecutionStage &stage, DataType storage, DataType compute,
                            const std::string &kernelName, bool use32) {
    const PairTypes types = pairTypesOf(storage, compute);
    const PhysicalExpression &expr = stage.expr;
    for (const ExprNode &node : expr.nodes) {
        if (!vector2FlatSupportsOp(node.op))
            throw std::runtime_error("Unsupported op in vectorized fused emitter: " +
                                     std::to_string(static_cast<unsigned>(node.op)));
    }
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    const uint32_t P = types.scalars;
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::string count = ragged.has_value() ? "runtime_numel" : "numel";
    const std::string S = scalarStorageType(storage);
    const std::vector<uint32_t> slotBytes(expr.inputs.size(), 16), outputBytes(outputDTypes.size(), 16);
    const auto isLoadedTensor = [&](const NamedInput &input) {
        return input.kind == NamedInput::Kind::TENSOR && partitionSlots.count(input.slot) == 0;
    };
    const NodeFilter notPartition = [&](uint32_t node) {
        return !(expr.nodes[node].op == ExprOp::IN && partitionSlots.count(expr.nodes[node].input_slot) != 0);
    };

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "("
        << flatKernelParameters(stage, slotDTypes, outputDTypes) << T << " numel) {\n";
    std::string I = "  ";
    if (ragged.has_value()) {
        emitRaggedRuntimeNumel(out, *ragged, T, I);
        out << I << "const " << T << " packet_count = " << packetCountExpr("runtime_numel", P, use32) << ";\n"
            << I << "const " << T << " grid_stride = static_cast<" << T << ">(blockDim.x) * static_cast<" << T
            << ">(gridDim.x);\n"
            << I << gridStrideLoopHeader(T, emitFlatThreadIndexExpr(use32), "packet_count", "grid_stride");
        I += "  ";
    } else {
        out << I << "const " << T << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << I << "if (idx >= " << packetCountExpr("numel", P, use32) << ") return;\n";
    }
    out << I << "const " << T << " scalar_base = idx * " << L(P) << ";\n"
        << I << "const bool full_packet = " << count << " - scalar_base >= " << L(P) << ";\n"
        << I << "const bool packet_aligned = " << pointerAlignmentCondition(stage, slotBytes, outputBytes, partitionSlots)
        << ";\n\n";

    // Whole aligned packets: one float4 per tensor.
    const std::string W = I + "  ";
    out << I << "if (full_packet && packet_aligned) {\n";
    const std::string packet = "union { float4 packet; " + types.storage + " pairs[" + std::to_string(P / 2) + "]; } ";
    for (const NamedInput &input : expr.inputs) {
        if (!isLoadedTensor(input))
            continue;
        const std::string s = std::to_string(input.slot);
        out << W << packet << "in" << s << "_chunk;\n"
            << W << "in" << s << "_chunk.packet = reinterpret_cast<const float4*>(in" << s << ")[idx];\n";
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        out << W << packet << "out" << o << "_chunk;\n";
    for (uint32_t k = 0; k < P / 2; ++k) {
        const std::string suffix = "_p" + std::to_string(k), pair = std::to_string(k);
        emitVector2NodeDefinitionsForSuffix(
            out, expr, compute, types.storage, suffix, W,
            [&](uint32_t slot) { return "in" + std::to_string(slot) + "_chunk.pairs[" + pair + "]"; }, {}, false,
            notPartition);
        for (size_t o = 0; o < outputDTypes.size(); ++o)
            out << W << "out" << o << "_chunk.pairs[" << k << "] = "
                << vector_storage_conversion(types.storage, refWithSuffix(stage.outputs[o].node, suffix), compute)
                << ";\n";
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        out << W << "reinterpret_cast<float4*>(out" << o << ")[idx] = out" << o << "_chunk.packet;\n";
    out << W << (ragged.has_value() ? "continue;\n" : "return;\n") << I << "}\n\n";

    // Partial or unaligned packets: pairs built from scalar loads, stored scalar by scalar.
    const std::string zero = castScalarExpr("0.0f", DataType::FP32, storage);
    const std::string pairUnion = "union { " + types.storage + " pair; " + S + " lanes[2]; } ";
    for (uint32_t k = 0; k < P / 2; ++k) {
        const std::string pair = std::to_string(k), suffix = "_q" + pair;
        const std::string first = "scalar_base + " + L(2 * k), second = "scalar_base + " + L(2 * k + 1);
        out << I << "if (" << L(2 * k) << " < " << count << " - scalar_base) {\n"
            << W << "const bool has_second_" << pair << " = " << L(2 * k + 1) << " < " << count << " - scalar_base;\n";
        for (const NamedInput &input : expr.inputs) {
            if (!isLoadedTensor(input))
                continue;
            const std::string s = std::to_string(input.slot), name = "in" + s + "_pair_" + pair;
            out << W << pairUnion << name << ";\n"
                << W << name << ".lanes[0] = in" << s << "[" << first << "];\n"
                << W << name << ".lanes[1] = has_second_" << pair << " ? in" << s << "[" << second << "] : " << zero
                << ";\n";
        }
        emitVector2NodeDefinitionsForSuffix(
            out, expr, compute, types.storage, suffix, W,
            [&](uint32_t slot) { return "in" + std::to_string(slot) + "_pair_" + pair + ".pair"; }, {}, false,
            notPartition);
        for (size_t o = 0; o < outputDTypes.size(); ++o) {
            const std::string name = "out" + std::to_string(o) + "_pair_" + pair;
            out << W << pairUnion << name << ";\n"
                << W << name << ".pair = "
                << vector_storage_conversion(types.storage, refWithSuffix(stage.outputs[o].node, suffix), compute)
                << ";\n"
                << W << "out" << o << "[" << first << "] = " << name << ".lanes[0];\n"
                << W << "if (has_second_" << pair << ") out" << o << "[" << second << "] = " << name << ".lanes[1];\n";
        }
        out << I << "}\n";
    }
    if (ragged.has_value())
        out << "  }\n";
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
