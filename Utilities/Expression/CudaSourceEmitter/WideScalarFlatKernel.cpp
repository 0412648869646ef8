// The wide scalar flat kernel.
#include "Utilities/Expression/CudaSourceEmitter/WideScalarFlatKernel.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <optional>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

// Note [Wide flat packets]
// Packet idx covers elements base = idx * E to base + E - 1. The kernel never forms a value past the
// element count: the packet count is numel / E rounded up by a remainder test, a packet is whole
// when numel - base >= E, and lane c exists when c < numel - base. So a 32-bit count at the top of
// its range (2^32 - 1) neither wraps a packet start nor lets a lane beyond the end pass its test.
// A whole packet takes one wide access per tensor only when every tensor pointer is aligned to its
// packet size (a view at an odd element offset is not), so a wide access never touches a byte
// outside its tensor; every other packet reads and writes its elements one by one. The lanes of a
// packet are read and written through a union of the packet and its element array: writing the
// elements through a pointer of the element type and storing the packet would break the aliasing
// rules the device compilers optimise by.

namespace {

bool isPartitionInputNode(const ExprNode &node, const std::unordered_set<uint32_t> &partitionSlots) {
    return node.op == ExprOp::IN && partitionSlots.count(node.input_slot) != 0;
}

}  // namespace

std::string emitWideScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32,
                               uint32_t elementsPerThread) {
    const PhysicalExpression &expr = stage.expr;
    const uint32_t E = elementsPerThread;
    if (E < 2)
        throw std::runtime_error("emitWideScalarFlat requires at least two elements per thread.");
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);

    // Chunk types first: an unsupported packet size fails before any text exists.
    std::vector<std::string> slotChunks(expr.inputs.size());
    std::vector<uint32_t> slotPacketBytes(expr.inputs.size(), 0);
    for (const NamedInput &input : expr.inputs) {
        // Scalars are read by value or from their one element in every lane: they have no packet.
        if (input.kind != NamedInput::Kind::TENSOR || partitionSlots.count(input.slot) != 0)
            continue;
        slotPacketBytes[input.slot] = dataTypeStorageBytes(slotDTypes[input.slot]) * E;
        slotChunks[input.slot] = chunkScalarTypeForBytes(slotPacketBytes[input.slot]);
    }
    std::vector<std::string> outputChunks;
    std::vector<uint32_t> outputPacketBytes;
    for (DataType dtype : outputDTypes) {
        outputPacketBytes.push_back(dataTypeStorageBytes(dtype) * E);
        outputChunks.push_back(chunkScalarTypeForBytes(outputPacketBytes.back()));
    }

    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::string count = ragged.has_value() ? "runtime_numel" : "numel";

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "("
        << flatKernelParameters(stage, slotDTypes, outputDTypes) << T << " numel) {\n";
    std::string I = "  ";
    if (ragged.has_value()) {
        emitRaggedRuntimeNumel(out, *ragged, T, I);
        out << I << "const " << T << " thread_packet = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << I << "const " << T << " packet_grid_stride = static_cast<" << T << ">(blockDim.x) * static_cast<" << T
            << ">(gridDim.x);\n"
            << I << "const " << T << " packet_count = " << packetCountExpr("runtime_numel", E, use32) << ";\n"
            << I << gridStrideLoopHeader(T, "thread_packet", "packet_count", "packet_grid_stride");
        I += "  ";
    } else {
        out << I << "const " << T << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << I << "if (idx >= " << packetCountExpr("numel", E, use32) << ") return;\n";
    }
    out << I << "const " << T << " base = idx * " << L(E) << ";\n\n"
        << I << "const bool full_chunk = " << count << " - base >= " << L(E) << ";\n"
        << I << "const bool chunk_aligned = "
        << pointerAlignmentCondition(stage, slotPacketBytes, outputPacketBytes, partitionSlots) << ";\n\n";

    const auto emitNodes = [&](const std::string &index, const std::string &suffix, const std::string &indent,
                               const std::string &lane, uint32_t chunkElements) {
        for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
            if (isPartitionInputNode(expr.nodes[i], partitionSlots) || !shouldEmitScalarNodeDefinition(expr, i))
                continue;
            emitScalarNodeSuffixed(out, expr, i, index, suffix, indent, lane, chunkElements, nullptr);
        }
    };

    // The wide path. Lanes are reached through unions, never through a pointer of another type
    // (Note [Wide flat packets]).
    const std::string W = I + "  ";
    const auto isFp32Quad = [](const std::string &chunk, DataType dtype) {
        return chunk == "float4" && dtype == DataType::FP32;
    };
    out << I << "if (full_chunk && chunk_aligned) {\n";
    bool loaded = false;
    for (const NamedInput &input : expr.inputs) {
        if (input.kind != NamedInput::Kind::TENSOR || partitionSlots.count(input.slot) != 0)
            continue;
        const std::string s = std::to_string(input.slot), C = slotChunks[input.slot];
        const std::string load = "*reinterpret_cast<const " + C + "*>(in" + s + " + base)";
        if (isFp32Quad(C, slotDTypes[input.slot]))
            out << W << "const float4 in" << s << "_chunk = " << load << ";\n";
        else
            out << W << "union { " << C << " packet; " << scalarStorageType(slotDTypes[input.slot]) << " lanes[" << E
                << "]; } in" << s << "_chunk;\n"
                << W << "in" << s << "_chunk.packet = " << load << ";\n";
        loaded = true;
    }
    if (loaded)
        out << "\n";
    for (size_t o = 0; o < outputDTypes.size(); ++o) {
        const std::string n = std::to_string(o), C = outputChunks[o];
        if (isFp32Quad(C, outputDTypes[o]))
            out << W << "float4 out" << n << "_chunk;\n";
        else
            out << W << "union { " << C << " packet; " << scalarStorageType(outputDTypes[o]) << " lanes[" << E
                << "]; } out" << n << "_chunk;\n";
    }
    out << "\n";
    for (uint32_t lane = 0; lane < E; ++lane) {
        const std::string suffix = "_fast_l" + std::to_string(lane), l = std::to_string(lane);
        const ScalarInputLoader laneOfChunk = [&](uint32_t slot) {
            const std::string chunk = "in" + std::to_string(slot) + "_chunk";
            return isFp32Quad(slotChunks.at(slot), slotDTypes.at(slot)) ? chunk + "." + float4LaneComponent(lane)
                                                                       : chunk + ".lanes[" + l + "]";
        };
        for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
            if (isPartitionInputNode(expr.nodes[i], partitionSlots) || !shouldEmitScalarNodeDefinition(expr, i))
                continue;
            emitScalarNodeSuffixed(out, expr, i, "base + " + L(lane), suffix, W, "", 0, laneOfChunk);
        }
        for (size_t o = 0; o < outputDTypes.size(); ++o) {
            const std::string value =
                emitResolvedScalarValueExprSuffixed(expr, stage.outputs[o].node, outputDTypes[o], suffix);
            const std::string chunk = "out" + std::to_string(o) + "_chunk";
            out << W << chunk
                << (isFp32Quad(outputChunks[o], outputDTypes[o]) ? "." + float4LaneComponent(lane) : ".lanes[" + l + "]")
                << " = " << value << ";\n";
        }
        out << "\n";
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        out << W << "*reinterpret_cast<" << outputChunks[o] << "*>(out" << o << " + base) = out" << o << "_chunk"
            << (isFp32Quad(outputChunks[o], outputDTypes[o]) ? "" : ".packet") << ";\n";
    out << W << (ragged.has_value() ? "continue;\n" : "return;\n") << I << "}\n\n";

    // The per-element path: partial packets and packets of unaligned tensors.
    for (uint32_t lane = 0; lane < E; ++lane) {
        const std::string c = std::to_string(lane), suffix = "_scalar_l" + c;
        out << I << "if (" << L(lane) << " < " << count << " - base) {\n"
            << W << "const " << T << " lane_idx_" << c << " = base + " << L(lane) << ";\n";
        emitNodes("lane_idx_" + c, suffix, W, "", 0);
        for (size_t o = 0; o < outputDTypes.size(); ++o)
            out << W << "out" << o << "[lane_idx_" << c << "] = "
                << emitResolvedScalarValueExprSuffixed(expr, stage.outputs[o].node, outputDTypes[o], suffix) << ";\n";
        out << I << "}\n";
    }
    if (ragged.has_value())
        out << "  }\n";
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
