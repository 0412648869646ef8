// The tiled-transpose specialised-broadcast kernel: a stage whose one output is stored transposed,
// computed over its logical batch x numRows x numCols shape with broadcast inputs, a tile at a time
// into shared memory, and written back transposed.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Note [Transposed broadcast tiles]
// The group describes the output in its logical shape, so its axis records turn the logical flat
// index of an element (matrixOffset + row * numCols + col) into each input's offset, exactly as
// the scalar kernel does. A tile word holds PACK_SCALARS scalars of the output type: 2 for fp16 and
// bf16, 4 for fp8, 1 otherwise (and 1 when the stage's single tensor input is of another width
// class than the output). The launch spreads numCols over blocks of TILE_DIM * PACK_SCALARS
// columns. In the packed form each thread computes the PACK_SCALARS adjacent columns of one word
// lane by lane (every lane through its own broadcast offsets, so a broadcast input never needs
// aligned packets); after the barrier a thread gathers PACK_SCALARS scalars of one output row into
// a word, placed and taken by shifts, and stores it in one 32-bit access where the word lies whole
// inside the output row at a 4-byte-aligned address (a view at an odd offset is stored scalar by
// scalar).
//
// Note [Transposed broadcast lines]
// Tensors of another width class than the output (fp32 into fp16, fp16 into fp8, fp8 into fp32)
// keep one output scalar per tile word and a block of 32 x 32 elements, but read and write in
// lines: a read task owns READ_PACK_SCALARS adjacent columns of one row and loads each tensor input
// that is contiguous along an innermost axis spanning whole rows as one 32-bit pack, when the pack
// lies whole inside the row at an aligned address (inputPackedLoadOk), taking every lane from it
// (broadcast inputs read each lane at its own offset); otherwise each lane inside numCols is
// computed from its own index. Lanes start at a rotated position, so the threads of a warp write
// different banks of the tile. A write task gathers WRITE_PACK_SCALARS scalars of one output row
// and stores them as one word where they lie whole inside the row at a 4-byte-aligned address,
// lane by lane otherwise.
//
// Note [Transposed broadcast pairs]
// A packed word of a stage that computes in two-lane half2 or __nv_bfloat162 (every operation with
// a two-lane spelling, tensors of the output's type, fp16 or bf16 compute; an fp8 word holds two
// such pairs) is computed pair by pair wherever both columns of the pair lie inside the row, lane
// by lane otherwise. Each lane keeps its own broadcast offsets, except that an input of unit stride
// along an innermost axis spanning whole rows reads its second lane right after the first, with
// one two-lane load where that address is aligned to the pair.

namespace {

uint32_t scalarsPerTileWord(DataType dtype) {
    if (dtype == DataType::FP16 || dtype == DataType::BF16)
        return 2;
    if (dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2)
        return 4;
    return 1;
}

bool isSixteenBitFloatTiledTransposeSpecializedBroadcastKernel(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::BF16;
}

// The two-lane compute type of the pair path (Note [Transposed broadcast pairs]), when it applies.
std::optional<DataType> transposedBroadcastPairCompute(const PhysicalExecutionStage &stage, DataType outputDType,
                                                       uint32_t pack) {
    const PhysicalExpression &expr = stage.expr;
    if (pack < 2 || expressionHasIndexAwareOps(expr) || expressionHasStridedViewOp(expr) ||
        expressionHasTakeAlongAxisOp(expr) || expressionHasLogicalTransposeOp(expr) ||
        !vector2SpecializedBroadcastSupportsExpression(expr))
        return std::nullopt;
    if (StageAnalysis::getVectorizedStageStorageDType(stage) != outputDType)
        return std::nullopt;
    const std::optional<DataType> compute = getVectorizedStageComputeDTypeImpl(expr, outputDType);
    if (!compute.has_value() || !isSixteenBitFloatTiledTransposeSpecializedBroadcastKernel(*compute) ||
        (isSixteenBitFloatTiledTransposeSpecializedBroadcastKernel(outputDType) && *compute != outputDType))
        return std::nullopt;
    return compute;
}

/// Writes one element's input offsets and node values at "idx"; inputs of the slots given read lane
/// LANE of their loaded pack "in<slot>_chunk".
using LineElement = std::function<void(const std::string &indent, const std::unordered_set<uint32_t> &packedSlots)>;

using LaneLines = std::function<void(const std::string &indent, const std::string &first, const std::string &last)>;

// Inside the row loop of the packed form: the pairs of one word (Note [Transposed broadcast pairs]).
void emitPairLanes(std::ostream &out, const PhysicalExecutionStage &stage, const SpecializedBroadcastGroup &group,
                   DataType compute, DataType outputDType, uint32_t pack, const std::string &T, bool use32,
                   const LaneLines &emitLanes) {
    const PhysicalExpression &expr = stage.expr;
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::string S = scalarStorageType(outputDType);
    const std::string SV = transposeVector2StorageType(outputDType);
    const std::string pairMask = std::to_string(2 * scalarStorageTypeSizeBytes(outputDType) - 1);
    const bool axisSpansRows = !group.axes.empty() && !group.outputDims.empty() && group.outputDims.back() != 0 &&
                               group.axes.back().extent % group.outputDims.back() == 0;
    std::vector<uint64_t> all, ownLane;
    std::unordered_set<uint32_t> unitStride;
    for (size_t k = 0; k < group.usedInputs.size(); ++k) {
        all.push_back(k);
        if (axisSpansRows && specializedBroadcastInnermostInputStride(group, k) == 1)
            unitStride.insert(group.usedInputs[k]);
        else
            ownLane.push_back(k);
    }
    const std::vector<uint32_t> order = orderedRequiredNodesForGroup(stage, group.outputIndices);
    const std::unordered_set<uint32_t> required(order.begin(), order.end());
    const uint32_t outputNode = stage.outputs.at(0).node;
    const std::string I = "    ", P = "      ";
    for (uint32_t pair = 0; pair < pack / 2; ++pair) {
        out << I << "if (logicalRow < numRows && logicalColBase + " << L(2 * pair + 2) << " <= numCols) {\n"
            << P << "const " << T << " idx0 = matrixOffset + logicalRow * numCols + logicalColBase + " << L(2 * pair)
            << ";\n";
        if (!ownLane.empty())
            out << P << "const " << T << " idx1 = idx0 + " << L(1) << ";\n";
        for (const uint32_t slot : group.usedInputs)
            out << P << T << " in" << slot << "_offset0 = " << L(0) << ";\n";
        for (const uint64_t k : ownLane)
            out << P << T << " in" << group.usedInputs[k] << "_offset1 = " << L(0) << ";\n";
        if (!group.axes.empty()) {
            emitSpecializedBroadcastOffsetMath(out, group, all, "idx0", "0", P, use32);
            if (!ownLane.empty())
                emitSpecializedBroadcastOffsetMath(out, group, ownLane, "idx1", "1", P, use32);
        }
        for (const uint32_t slot : group.usedInputs) {
            if (unitStride.count(slot) == 0)
                continue;
            const std::string in = "in" + std::to_string(slot);
            out << P << "const bool " << in << "_native_aligned = ((reinterpret_cast<unsigned long long>(" << in
                << " + " << in << "_offset0) & " << pairMask << "ULL) == 0ULL);\n";
        }
        const NodeInputLoad load = [&](uint32_t slot) {
            const std::string in = "in" + std::to_string(slot);
            if (std::find(group.usedInputs.begin(), group.usedInputs.end(), slot) == group.usedInputs.end())
                throw std::runtime_error("Missing input load kind for specialized vector broadcast input.");
            if (unitStride.count(slot) != 0)
                return "(" + in + "_native_aligned ? " + emitVector2BroadcastNativeLoad(SV, in, in + "_offset0", compute) +
                       " : " +
                       emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset0]", in + "[" + in + "_offset0 + 1]",
                                                    compute) +
                       ")";
            return emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset0]", in + "[" + in + "_offset1]", compute);
        };
        emitVector2NodeDefinitionsForSuffix(out, expr, compute, SV, "_sp", P, load, {}, true,
                                            [&](uint32_t node) { return required.count(node) != 0; });
        out << P << "output_pack |= vexa_pack_transpose_word<" << SV << ">("
            << vector_storage_conversion(SV, refWithSuffix(outputNode, "_sp"), compute) << ") << ("
            << 2 * pair << "U * LANE_BITS);\n"
            << I << "} else if (logicalRow < numRows) {\n";
        emitLanes(P, std::to_string(2 * pair) + "U", std::to_string(2 * pair + 2) + "U");
        out << I << "}\n";
    }
}

// The decoupled line-vectorised form (Note [Transposed broadcast lines]).
void emitDecoupledLineTiles(std::ostream &out, const PhysicalExecutionStage &stage, const SpecializedBroadcastGroup &group,
                            DataType inputDType, DataType outputDType, const std::string &T, bool use32,
                            const std::string &value, const LineElement &emitElement) {
    const PhysicalExpression &expr = stage.expr;
    const auto L = [&](uint64_t v) { return emitUnsignedLiteral(v, use32); };
    const std::string OutT = scalarStorageType(outputDType), InT = scalarStorageType(inputDType);
    const PhysicalExpression &e = expr;
    const bool perLaneIndexing = expressionHasIndexAwareOps(e) || expressionHasStridedViewOp(e) ||
                                 expressionHasTakeAlongAxisOp(e) || expressionHasLogicalTransposeOp(e);
    const uint32_t readPack = perLaneIndexing ? 1 : scalarsPerTileWord(inputDType);
    const uint32_t writePack = scalarsPerTileWord(outputDType);
    // The tensor inputs read a pack at a time: of the input type, contiguous along an innermost axis
    // that spans whole rows (a pack never leaves its row).
    const bool axisSpansRows = !group.axes.empty() && !group.outputDims.empty() && group.outputDims.back() != 0 &&
                               group.axes.back().extent % group.outputDims.back() == 0;
    std::vector<uint64_t> packedPositions;
    std::unordered_set<uint32_t> packed;
    if (readPack > 1 && axisSpansRows) {
        const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            const uint32_t slot = group.usedInputs[k];
            if (expr.inputs.at(slot).kind == NamedInput::Kind::TENSOR && slotDTypes.at(slot) == inputDType &&
                specializedBroadcastInnermostInputStride(group, k) == 1) {
                packedPositions.push_back(k);
                packed.insert(slot);
            }
        }
    }
    const std::string I = "  ";
    out << I << "constexpr unsigned int READ_PACK_SCALARS = " << readPack << "U;\n"
        << I << "constexpr unsigned int WRITE_PACK_SCALARS = " << writePack << "U;\n"
        << I << "constexpr unsigned int TILE_COL_SCALARS = TILE_DIM;\n";
    if (!packed.empty())
        out << I << "union InputPack { unsigned int raw; " << InT << " lanes[READ_PACK_SCALARS]; };\n";
    if (writePack != 1)
        out << I << "constexpr unsigned int LANE_BITS = 8U * sizeof(" << OutT << ");\n"
            << I << "constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;\n";
    out << I << "const " << T << " rowStart = rowTile * TILE_DIM;\n"
        << I << "const " << T << " colStart = static_cast<" << T << ">(blockIdx.x) * TILE_COL_SCALARS;\n"
        << I << "const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;\n"
        << I << "constexpr unsigned int READ_PACKS_PER_ROW = TILE_COL_SCALARS / READ_PACK_SCALARS;\n"
        << I << "constexpr unsigned int READ_TASKS_PER_TILE = TILE_DIM * READ_PACKS_PER_ROW;\n"
        << I << "for (unsigned int readTask = threadLinear; readTask < READ_TASKS_PER_TILE; readTask += TILE_DIM * "
                "BLOCK_ROWS) {\n"
        << I << "  const unsigned int localRow = readTask / READ_PACKS_PER_ROW;\n"
        << I << "  const unsigned int localReadPackCol = readTask - localRow * READ_PACKS_PER_ROW;\n"
        << I << "  const " << T << " logicalRow = rowStart + localRow;\n"
        << I << "  const " << T << " logicalColBase = colStart + localReadPackCol * READ_PACK_SCALARS;\n"
        << I << "  if (logicalRow >= numRows) continue;\n";
    // Lanes visited from a rotated start, so the threads of a warp write different tile banks.
    const auto laneLoop = [&](const std::string &indent) {
        out << indent << "for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {\n"
            << indent << "  const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));\n"
            << indent << "  const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;\n";
    };
    const std::string P = I + "    ";
    if (!packed.empty()) {
        out << I << "  const " << T << " idx_base = matrixOffset + logicalRow * numCols + logicalColBase;\n";
        for (const uint32_t slot : group.usedInputs) {
            if (packed.count(slot) != 0)
                out << I << "  " << T << " in" << slot << "_offset_base = " << L(0) << ";\n";
        }
        emitSpecializedBroadcastOffsetMath(out, group, packedPositions, "idx_base", "_base", I + "  ", use32);
        out << I << "  const bool inputPackedLoadOk = logicalColBase + READ_PACK_SCALARS <= numCols";
        for (const uint32_t slot : group.usedInputs) {
            if (packed.count(slot) != 0)
                out << " &&\n" << I << "      (reinterpret_cast<unsigned long long>(in" << slot << " + in" << slot
                    << "_offset_base) & 3ULL) == 0ULL";
        }
        out << ";\n" << I << "  if (inputPackedLoadOk) {\n";
        for (const uint32_t slot : group.usedInputs) {
            if (packed.count(slot) == 0)
                continue;
            const std::string in = "in" + std::to_string(slot);
            out << P << "InputPack " << in << "_chunk;\n"
                << P << in << "_chunk.raw = *reinterpret_cast<const unsigned int*>(" << in << " + " << in
                << "_offset_base);\n";
        }
        laneLoop(P);
        out << P << "  const " << T << " idx = idx_base + LANE;\n";
        emitElement(P + "  ", packed);
        out << P << "  tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<" << OutT << ">(" << value << ");\n"
            << P << "}\n"
            << I << "    continue;\n"
            << I << "  }\n";
    }
    laneLoop(I + "  ");
    out << I << "    const " << T << " logicalCol = logicalColBase + LANE;\n"
        << I << "    if (logicalCol < numCols) {\n"
        << I << "      const " << T << " idx = matrixOffset + logicalRow * numCols + logicalCol;\n";
    emitElement(I + "      ", {});
    out << I << "      tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<" << OutT << ">(" << value << ");\n"
        << I << "    }\n"
        << I << "  }\n"
        << I << "}\n"
        << I << "__syncthreads();\n"
        << I << "constexpr unsigned int WRITE_PACKS_PER_ROW = TILE_DIM / WRITE_PACK_SCALARS;\n"
        << I << "constexpr unsigned int WRITE_TASKS_PER_TILE = TILE_COL_SCALARS * WRITE_PACKS_PER_ROW;\n"
        << I << "for (unsigned int writeTask = threadLinear; writeTask < WRITE_TASKS_PER_TILE; writeTask += TILE_DIM * "
                "BLOCK_ROWS) {\n"
        << I << "  const unsigned int localOutRow = writeTask / WRITE_PACKS_PER_ROW;\n"
        << I << "  const unsigned int localOutPackCol = writeTask - localOutRow * WRITE_PACKS_PER_ROW;\n"
        << I << "  const " << T << " outputRow = colStart + localOutRow;\n"
        << I << "  const " << T << " outputColBase = rowStart + localOutPackCol * WRITE_PACK_SCALARS;\n"
        << I << "  if (outputRow >= numCols) continue;\n"
        << I << "  const " << T << " out_base_idx = matrixOffset + outputRow * numRows + outputColBase;\n";
    if (writePack == 1) {
        out << I << "  if (outputColBase < numRows) out0[out_base_idx] = vexa_unpack_transpose_word<" << OutT
            << ">(tile[localOutPackCol][localOutRow]);\n";
    } else {
        out << I << "  unsigned int output_pack = 0U;\n"
            << I << "  for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane) {\n"
            << I << "    if (outputColBase + lane < numRows)\n"
            << I << "      output_pack |= (tile[localOutPackCol * WRITE_PACK_SCALARS + lane][localOutRow] & LANE_MASK) << "
                    "(lane * LANE_BITS);\n"
            << I << "  }\n"
            << I << "  const bool outputPackedStoreOk = outputColBase + WRITE_PACK_SCALARS <= numRows && "
                    "(reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL;\n"
            << I << "  if (outputPackedStoreOk) {\n"
            << I << "    *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;\n"
            << I << "  } else {\n"
            << I << "    for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane) {\n"
            << I << "      if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<"
            << OutT << ">(output_pack >> (lane * LANE_BITS));\n"
            << I << "    }\n"
            << I << "  }\n";
    }
    out << I << "}\n";
}

}  // namespace

uint32_t tiledTransposeSpecializedBroadcastPackScalars(const PhysicalExecutionStage &stage) {
    const CompiledStageOutput &output = requireSingleTransposedMaterializedOutput(stage);
    const DataType outputDType = requireNodeOutputDType(stage.expr.nodes.at(output.node));
    const std::optional<DataType> input =
        getSingleTensorInputStorageDType(stage.expr, collectInputSlotDTypes(stage.expr));
    if (shouldUseDecoupledLineVectorizedTranspose(input, outputDType))
        return 1;
    return scalarsPerTileWord(outputDType);
}
std::string emitTiledTransposeMaterializedSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                               const std::vector<SpecializedBroadcastGroup> &groups,
                                                               const std::string &kernelName) {
    if (stage.kind != 0)
        throw std::runtime_error("emitTiledTransposeMaterializedSpecializedBroadcast called on non-fused stage.");
    const CompiledStageOutput &output = requireSingleTransposedMaterializedOutput(stage);
    if (groups.size() != 1)
        throw std::runtime_error("Transposed broadcast fused materialization expects exactly one broadcast group.");
    const SpecializedBroadcastGroup &group = groups.front();
    if (group.outputIndices != std::vector<uint32_t>{0})
        throw std::runtime_error(
            "Transposed broadcast fused materialization expects the single stage output in its broadcast group.");
    if (group.outputDims.size() < 2)
        throw std::runtime_error("Transposed broadcast fused materialization requires a rank >= 2 logical output.");
    const PhysicalExpression &expr = stage.expr;
    const DataType outputDType = requireNodeOutputDType(expr.nodes.at(output.node));
    if (dataTypeStorageBytes(outputDType) > 4)
        throw std::runtime_error(
            "Tiled transpose shared-memory swizzle currently supports output scalar storage types up to 32 bits.");
    const bool use32 = groupSupportsUInt32IndexMath(group);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const std::string OutT = scalarStorageType(outputDType);
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    emitTiledTransposePrelude(out);
    out << "extern \"C\" __global__\nvoid " << kernelName << "(";
    for (const NamedInput &input : expr.inputs) {
        const std::string type = scalarStorageType(slotDTypes.at(input.slot));
        const std::string name = "in" + std::to_string(input.slot);
        out << (input.kind == NamedInput::Kind::RUNTIME_SCALAR ? type + " " + name
                                                                : "const " + type + "* __restrict__ " + name)
            << ", ";
    }
    out << OutT << "* __restrict__ out0, " << T << " numRows, " << T << " numCols, " << T << " batchCount) {\n";
    out << "  const " << T << " rowTiles = numRows / " << L(32) << " + (numRows % " << L(32) << " != " << L(0) << " ? "
        << L(1) << " : " << L(0) << ");\n"
        << "  if (rowTiles == " << L(0) << ") return;\n"
        << "  const " << T << " flatBlockY = static_cast<" << T << ">(blockIdx.y) + static_cast<" << T
        << ">(blockIdx.z) * static_cast<" << T << ">(gridDim.y);\n"
        << "  const " << T << " batchIdx = flatBlockY / rowTiles;\n"
        << "  if (batchIdx >= batchCount) return;\n"
        << "  const " << T << " rowTile = flatBlockY - batchIdx * rowTiles;\n"
        << "  const " << T << " matrixOffset = batchIdx * numRows * numCols;\n";
    emitSharedTransposeTileDeclaration(out, "TILE_DIM + 1");

    const uint32_t pack = tiledTransposeSpecializedBroadcastPackScalars(stage);
    const auto emitElement = [&](const std::string &indent, const std::unordered_set<uint32_t> &packedSlots) {
        out << indent << "const " << T << " logical_idx = idx;\n";
        for (size_t k = 0; k < group.outputDims.size(); ++k)
            out << indent << "const " << T << " out_dim_" << k << " = " << L(group.outputDims[k]) << ";\n";
        for (const uint32_t slot : group.usedInputs)
            out << indent << T << " in" << slot << "_offset = " << L(0) << ";\n";
        std::vector<uint64_t> positions(group.usedInputs.size());
        std::iota(positions.begin(), positions.end(), uint64_t{0});
        emitSpecializedBroadcastOffsetMath(out, group, positions, "logical_idx", "", indent, use32);
        for (const uint32_t node : orderedRequiredNodesForGroup(stage, group.outputIndices)) {
            if (!shouldEmitScalarNodeDefinition(expr, node))
                continue;
            const ExprNode &current = expr.nodes[node];
            if (current.op == ExprOp::IN && packedSlots.count(current.input_slot) != 0)
                emitScalarNodeSuffixed(out, expr, node, "idx", "", indent, "", 0, [](uint32_t slot) {
                    return "in" + std::to_string(slot) + "_chunk.lanes[LANE]";
                });
            else
                emitScalarNode(out, expr, node, true, indent, &group);
        }
    };
    const std::string value = emitResolvedScalarValueExpr(expr, output.node, outputDType);
    const std::optional<DataType> input = getSingleTensorInputStorageDType(expr, slotDTypes);
    if (input.has_value() && shouldUseDecoupledLineVectorizedTranspose(input, outputDType)) {
        emitDecoupledLineTiles(out, stage, group, *input, outputDType, T, use32, value, emitElement);
        out << "}\n";
        return out.str();
    }
    if (pack == 1) {
        const std::string I = "      ";
        out << "  const " << T << " x = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.x;\n"
            << "  const " << T << " y = rowTile * TILE_DIM + threadIdx.y;\n"
            << "  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
            << "    if (y + j < numRows && x < numCols) {\n"
            << I << "const " << T << " idx = matrixOffset + (y + j) * numCols + x;\n";
        emitElement(I, {});
        out << I << "tile[threadIdx.y + j][threadIdx.x] = vexa_pack_transpose_word<" << OutT << ">(" << value
            << ");\n"
            << "    }\n"
            << "  }\n"
            << "  __syncthreads();\n"
            << "  const " << T << " tx = rowTile * TILE_DIM + threadIdx.x;\n"
            << "  const " << T << " ty = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.y;\n"
            << "  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
            << "    if (tx < numRows && ty + j < numCols) {\n"
            << "      const " << T << " out_idx = matrixOffset + (ty + j) * numRows + tx;\n"
            << "      out0[out_idx] = vexa_unpack_transpose_word<" << OutT
            << ">(tile[threadIdx.x][threadIdx.y + j]);\n"
            << "    }\n"
            << "  }\n"
            << "}\n";
        return out.str();
    }
    const std::string I = "  ";
    emitPackedTileSetup(out, T, OutT, pack);
    out << I << "for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << I << "  const " << T << " logicalRow = rowStart + threadIdx.y + j;\n"
        << I << "  unsigned int output_pack = 0U;\n";
    // Lanes [first, last) of the word, each from its own logical index.
    const auto emitLanes = [&](const std::string &indent, const std::string &first, const std::string &last) {
        out << indent << "for (unsigned int lane = " << first << "; lane < " << last << "; ++lane) {\n"
            << indent << "  const " << T << " logicalCol = logicalColBase + lane;\n"
            << indent << "  if (logicalCol < numCols) {\n"
            << indent << "    const " << T << " idx = matrixOffset + logicalRow * numCols + logicalCol;\n";
        emitElement(indent + "    ", {});
        out << indent << "    output_pack |= vexa_pack_transpose_word<" << OutT << ">(" << value
            << ") << (lane * LANE_BITS);\n"
            << indent << "  }\n"
            << indent << "}\n";
    };
    const std::optional<DataType> pairCompute = transposedBroadcastPairCompute(stage, outputDType, pack);
    if (!pairCompute.has_value()) {
        out << I << "  if (logicalRow < numRows) {\n";
        emitLanes(I + "    ", "0U", "PACK_SCALARS");
        out << I << "  }\n";
    } else {
        emitPairLanes(out, stage, group, *pairCompute, outputDType, pack, T, use32, emitLanes);
    }
    emitPackedTileWriteBack(out, T, OutT);
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
