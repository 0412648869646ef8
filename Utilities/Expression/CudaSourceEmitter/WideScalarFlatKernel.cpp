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
//
// Note [Two packets per thread]
// A stage whose widest tensor has 4- or 8-byte elements gives each thread two of its 16-byte packets
// (Note [Flat kernel shapes]): eight fp32 elements, whose arithmetic then fills a 256-bit vector.
// Such a thread's packet has two halves, each one packet of the narrower shape: a tensor's half is
// one access of 4, 8 or 16 bytes, and its whole packet one access, or two (the second at
// base + E / 2) where it spans 32 bytes, so that 16-byte alignment is all a tensor needs. A whole
// packet whose every pointer is aligned to its accesses takes the wide path; otherwise each half
// takes the narrower wide path when it is whole and every pointer is aligned to its half, and its
// elements one by one when not. So an element is computed by the same path, and with the same
// arithmetic, as with one packet per thread (the compilers contract a multiply and an add into one
// rounding differently on the wide and the element paths, so the path an element takes is part of
// its value). An fp32 access is a float4, lane c of a two-access packet in component c % 4 of
// chunk c / 4; any other access is the packet member of a union with the elements.

namespace {

bool isPartitionInputNode(const ExprNode &node, const std::unordered_set<uint32_t> &partitionSlots) {
    return node.op == ExprOp::IN && partitionSlots.count(node.input_slot) != 0;
}

}  // namespace

std::string emitWideScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32,
                               uint32_t elementsPerThread, bool twoPackets) {
    const PhysicalExpression &expr = stage.expr;
    const uint32_t E = elementsPerThread;
    if (E < 2 || (twoPackets && (E < 4 || E % 2 != 0)))
        throw std::runtime_error("emitWideScalarFlat requires at least two elements per thread, and two even halves "
                                 "for two packets per thread.");
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    const auto hasPacket = [&](const NamedInput &input) {
        // Scalars are read by value or from their one element in every lane: they have no packet.
        return input.kind == NamedInput::Kind::TENSOR && partitionSlots.count(input.slot) == 0;
    };

    // How a tensor's `lanes` elements move: accesses of `bytes` each, `pieces` of them, spelled `chunk`
    // (Note [Two packets per thread]).
    struct Access {
        uint32_t bytes = 0, pieces = 0;
        std::string chunk;
        bool fp32Quad = false;
    };
    const auto accessOf = [](DataType dtype, uint32_t lanes) {
        Access access;
        const uint32_t packetBytes = dataTypeStorageBytes(dtype) * lanes;
        access.bytes = packetBytes == 32 ? 16 : packetBytes;
        access.pieces = packetBytes / access.bytes;
        access.chunk = chunkScalarTypeForBytes(access.bytes);
        access.fp32Quad = access.chunk == "float4" && dtype == DataType::FP32;
        return access;
    };
    struct PacketShape {
        uint32_t lanes = 0;
        std::vector<Access> slots, outputs;
    };
    const auto shapeOf = [&](uint32_t lanes) {
        PacketShape shape;
        shape.lanes = lanes;
        shape.slots.resize(expr.inputs.size());
        for (const NamedInput &input : expr.inputs)
            if (hasPacket(input))
                shape.slots[input.slot] = accessOf(slotDTypes[input.slot], lanes);
        for (DataType dtype : outputDTypes)
            shape.outputs.push_back(accessOf(dtype, lanes));
        return shape;
    };
    const auto alignmentOf = [&](const PacketShape &shape) {
        std::vector<uint32_t> slotBytes, outputBytes;
        for (const Access &access : shape.slots)
            slotBytes.push_back(access.bytes);
        for (const Access &access : shape.outputs)
            outputBytes.push_back(access.bytes);
        return pointerAlignmentCondition(stage, slotBytes, outputBytes, partitionSlots);
    };
    // Shapes first: an unsupported access size fails before any text exists.
    const PacketShape whole = shapeOf(E);
    const std::optional<PacketShape> half = twoPackets ? std::optional<PacketShape>(shapeOf(E / 2)) : std::nullopt;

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
        << I << "const bool chunk_aligned = " << alignmentOf(whole) << ";\n";
    if (half.has_value())
        out << I << "const bool half_aligned = " << alignmentOf(*half) << ";\n";
    out << "\n";

    // The wide path of the `shape.lanes` elements from base + first, its accesses and values named
    // after `name` ("_chunk": in0_chunk, t0_fast_l0). Lanes are reached through unions, never through a
    // pointer of another type (Note [Wide flat packets]).
    const auto emitWidePath = [&](const PacketShape &shape, uint32_t first, const std::string &name,
                                  const std::string &valueSuffix, const std::string &W) {
        const auto access = [&](const std::string &qualifiers, const Access &a, const std::string &pointer,
                                uint32_t piece) {
            const uint32_t offset = first + piece * shape.lanes / a.pieces;
            return "*reinterpret_cast<" + qualifiers + a.chunk + "*>(" + pointer + " + base" +
                   (offset == 0 ? std::string() : " + " + L(offset)) + ")";
        };
        const auto quad = [](const std::string &chunk, const Access &a, uint32_t piece) {
            return chunk + (a.pieces == 1 ? std::string() : std::to_string(piece));
        };
        const auto unionPiece = [](const std::string &chunk, const Access &a, uint32_t piece) {
            return chunk + ".packet" + (a.pieces == 1 ? std::string() : "[" + std::to_string(piece) + "]");
        };
        const auto declareUnion = [&](const std::string &chunk, const Access &a, DataType dtype) {
            out << W << "union { " << a.chunk << " packet" << (a.pieces == 1 ? "" : "[" + std::to_string(a.pieces) + "]")
                << "; " << scalarStorageType(dtype) << " lanes[" << shape.lanes << "]; } " << chunk << ";\n";
        };
        const auto laneOf = [&](const std::string &chunk, const Access &a, uint32_t lane) {
            const uint32_t perPiece = shape.lanes / a.pieces;
            return a.fp32Quad ? quad(chunk, a, lane / perPiece) + "." + float4LaneComponent(lane % perPiece)
                              : chunk + ".lanes[" + std::to_string(lane) + "]";
        };
        bool loaded = false;
        for (const NamedInput &input : expr.inputs) {
            if (!hasPacket(input))
                continue;
            const Access &a = shape.slots[input.slot];
            const std::string s = std::to_string(input.slot), chunk = "in" + s + name;
            if (!a.fp32Quad)
                declareUnion(chunk, a, slotDTypes[input.slot]);
            for (uint32_t piece = 0; piece < a.pieces; ++piece)
                out << W << (a.fp32Quad ? "const float4 " + quad(chunk, a, piece) : unionPiece(chunk, a, piece)) << " = "
                    << access("const ", a, "in" + s, piece) << ";\n";
            loaded = true;
        }
        if (loaded)
            out << "\n";
        for (size_t o = 0; o < outputDTypes.size(); ++o) {
            const Access &a = shape.outputs[o];
            const std::string chunk = "out" + std::to_string(o) + name;
            if (a.fp32Quad) {
                for (uint32_t piece = 0; piece < a.pieces; ++piece)
                    out << W << "float4 " << quad(chunk, a, piece) << ";\n";
            } else {
                declareUnion(chunk, a, outputDTypes[o]);
            }
        }
        out << "\n";
        for (uint32_t lane = 0; lane < shape.lanes; ++lane) {
            const std::string suffix = valueSuffix + std::to_string(lane);
            const ScalarInputLoader laneOfChunk = [&](uint32_t slot) {
                return laneOf("in" + std::to_string(slot) + name, shape.slots.at(slot), lane);
            };
            for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
                if (isPartitionInputNode(expr.nodes[i], partitionSlots) || !shouldEmitScalarNodeDefinition(expr, i))
                    continue;
                emitScalarNodeSuffixed(out, expr, i, "base + " + L(first + lane), suffix, W, "", 0, laneOfChunk);
            }
            for (size_t o = 0; o < outputDTypes.size(); ++o)
                out << W << laneOf("out" + std::to_string(o) + name, shape.outputs[o], lane) << " = "
                    << emitResolvedScalarValueExprSuffixed(expr, stage.outputs[o].node, outputDTypes[o], suffix)
                    << ";\n";
            out << "\n";
        }
        for (size_t o = 0; o < outputDTypes.size(); ++o) {
            const Access &a = shape.outputs[o];
            const std::string chunk = "out" + std::to_string(o) + name;
            for (uint32_t piece = 0; piece < a.pieces; ++piece)
                out << W << access("", a, "out" + std::to_string(o), piece) << " = "
                    << (a.fp32Quad ? quad(chunk, a, piece) : unionPiece(chunk, a, piece)) << ";\n";
        }
    };
    // Element `lane` alone, when it lies below the count.
    const auto emitElement = [&](uint32_t lane, const std::string &J) {
        const std::string c = std::to_string(lane), suffix = "_scalar_l" + c, W = J + "  ";
        out << J << "if (" << L(lane) << " < " << count << " - base) {\n"
            << W << "const " << T << " lane_idx_" << c << " = base + " << L(lane) << ";\n";
        for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
            if (isPartitionInputNode(expr.nodes[i], partitionSlots) || !shouldEmitScalarNodeDefinition(expr, i))
                continue;
            emitScalarNodeSuffixed(out, expr, i, "lane_idx_" + c, suffix, W, "", 0, nullptr);
        }
        for (size_t o = 0; o < outputDTypes.size(); ++o)
            out << W << "out" << o << "[lane_idx_" << c << "] = "
                << emitResolvedScalarValueExprSuffixed(expr, stage.outputs[o].node, outputDTypes[o], suffix) << ";\n";
        out << J << "}\n";
    };

    out << I << "if (full_chunk && chunk_aligned) {\n";
    emitWidePath(whole, 0, "_chunk", "_fast_l", I + "  ");
    out << I << "  " << (ragged.has_value() ? "continue;\n" : "return;\n") << I << "}\n\n";

    // The rest: each half as the narrower packet it is, or every element alone (Note [Two packets per
    // thread]).
    if (half.has_value()) {
        for (uint32_t h = 0; h < 2; ++h) {
            const uint32_t first = h * half->lanes;
            const std::string n = std::to_string(h);
            out << I << "if (" << count << " - base >= " << L(first + half->lanes) << " && half_aligned) {\n";
            emitWidePath(*half, first, "_half" + n, "_half" + n + "_l", I + "  ");
            out << I << "} else {\n";
            for (uint32_t lane = first; lane < first + half->lanes; ++lane)
                emitElement(lane, I + "  ");
            out << I << "}\n";
        }
    } else {
        for (uint32_t lane = 0; lane < E; ++lane)
            emitElement(lane, I);
    }
    if (ragged.has_value())
        out << "  }\n";
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
