// The tiled logical-transpose consumer kernel: a broadcast stage whose outputs read operands through
// a transpose of their two innermost axes, staged through shared tiles so that both the operands'
// reads and the outputs' writes run along rows.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

// Note [Transpose consumer tiles]
// Every frontier transpose has an operand of dims [..., numCols, numRows] under an output of dims
// [..., numRows, numCols] (the frontier search checks this). A block owns a 32 x 32 tile of the
// output: it first computes each frontier operand over the matching source tile, reading along the
// operand's rows, into a shared tile of one 32-bit word per scalar; after the barrier every thread
// takes its frontier values transposed from the tiles and computes its outputs, writing along the
// output's rows. Frontier scalars of 16 or 8 bits share a word (LOGICAL_TRANSPOSE_PACK_SCALARS of
// them, 2 or 4, each in LOGICAL_TRANSPOSE_SLOT_BYTES): a word holds adjacent source rows, which
// are adjacent output rows, so a block covers 32 * LOGICAL_TRANSPOSE_PACK_SCALARS output rows, and
// a frontier that reads an input densely in the slot's own width fills its word with one 32-bit
// load where the word lies whole inside the source row at an aligned address (lane by lane
// otherwise). Outputs with a two-lane form (half2 or bf16 pairs over the staged values) are
// computed two output rows at a time, from adjacent lanes of one word. The launch is the tiled one: blockIdx.x over tiles of those rows, the flattened y
// and z over batch x column tiles; its count parameters are numCols, numRows and batchCount.
std::string emitTiledLogicalTransposeConsumerSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                                  const std::vector<SpecializedBroadcastGroup> &groups,
                                                                  const std::string &kernelName) {
    const std::optional<std::vector<uint32_t>> frontiers = tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups);
    if (!frontiers.has_value())
        throw std::runtime_error("emitTiledLogicalTransposeConsumerSpecializedBroadcast found no transpose frontier.");
    const PhysicalExpression &expr = stage.expr;
    const SpecializedBroadcastGroup &group = groups.front();
    const bool use32 = groupSupportsUInt32IndexMath(group);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    emitTiledTransposePrelude(out);
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, slotDTypes, outputDTypes, true) << ", " << T << " numCols, " << T
        << " numRows, " << T << " batchCount) {\n"
        << "  const " << T << " colTiles = numCols / " << L(32) << " + (numCols % " << L(32) << " != " << L(0) << " ? "
        << L(1) << " : " << L(0) << ");\n"
        << "  if (colTiles == " << L(0) << ") return;\n"
        << "  const " << T << " flatBlockY = static_cast<" << T << ">(blockIdx.y) + static_cast<" << T
        << ">(blockIdx.z) * static_cast<" << T << ">(gridDim.y);\n"
        << "  const " << T << " batchIdx = flatBlockY / colTiles;\n"
        << "  if (batchIdx >= batchCount) return;\n"
        << "  const " << T << " colTile = flatBlockY - batchIdx * colTiles;\n"
        << "  const " << T << " rowTile = static_cast<" << T << ">(blockIdx.x);\n"
        << "  const " << T << " matrixOffset = batchIdx * numRows * numCols;\n";
    for (size_t k = 0; k < frontiers->size(); ++k)
        out << "  __shared__ unsigned int frontier_tile" << k << "[TILE_DIM][TILE_DIM + 1];\n";
    const uint32_t slotBytes = tiledLogicalTransposeConsumerSlotBytes(stage, groups);
    const uint32_t pack = TiledLogicalTransposeConsumer::packScalars(stage, groups);
    out << "  constexpr unsigned int LOGICAL_TRANSPOSE_SLOT_BYTES = " << slotBytes << "U;\n"
        << "  constexpr unsigned int LOGICAL_TRANSPOSE_PACK_SCALARS = " << pack << "U;\n";
    if (pack > 1)
        out << "  constexpr unsigned int LANE_BITS = 8U * LOGICAL_TRANSPOSE_SLOT_BYTES;\n"
            << "  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;\n";
    out << "  const " << T << " rowBase = rowTile * (TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS);\n";

    // The frontier operands over the source tile, LOGICAL_TRANSPOSE_PACK_SCALARS adjacent source
    // rows per word.
    const std::string I = "      ";
    out << "  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << "    const " << T << " src_col = colTile * TILE_DIM + threadIdx.y + j;\n"
        << "    const " << T << " src_row_base = rowBase + threadIdx.x * LOGICAL_TRANSPOSE_PACK_SCALARS;\n"
        << "    if (src_col < numCols && src_row_base < numRows) {\n"
        << I << "const " << T << " src_idx_base = matrixOffset + src_col * numRows + src_row_base;\n";
    std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> staged;
    for (size_t k = 0; k < frontiers->size(); ++k) {
        const uint32_t frontier = (*frontiers)[k];
        const uint32_t operand = expr.nodes.at(frontier).lhs;
        const DataType storage = tiledLogicalTransposeFrontierStorageDType(expr, frontier);
        const std::string word = "frontier_word" + std::to_string(k);
        out << I << "unsigned int " << word << " = 0U;\n";
        const auto lanes = [&](const std::string &indent) {
            out << indent << "for (unsigned int lane = 0; lane < LOGICAL_TRANSPOSE_PACK_SCALARS; ++lane) {\n"
                << indent << "  if (src_row_base + lane < numRows) {\n"
                << indent << "    const " << T << " src_idx = src_idx_base + lane;\n";
            uint64_t counter = 0;
            const std::string value = emitIndexMappedScalarValue(out, expr, group, operand, "src_idx",
                                                                 group.nodeDims.at(operand), "_f" + std::to_string(k),
                                                                 use32, indent + "    ", counter);
            out << indent << "    " << word << " |= vexa_pack_transpose_word<" << scalarStorageType(storage) << ">("
                << castScalarExpr(value, emittedScalarNodeValueDType(expr.nodes[operand]), storage) << ")"
                << (pack > 1 ? " << (lane * LANE_BITS)" : "") << ";\n"
                << indent << "  }\n"
                << indent << "}\n";
        };
        // A frontier that reads an input densely, with a whole word of its scalars per slot, takes
        // the word in one load where it lies whole inside the source row at an aligned address.
        const std::optional<std::pair<uint32_t, DataType>> dense =
            pack > 1 ? tryResolveTiledLogicalTransposeDenseInputLoad(expr, group, operand, group.nodeDims.at(operand),
                                                                    storage)
                     : std::nullopt;
        if (dense.has_value() && scalarStorageTypeSizeBytes(dense->second) == slotBytes) {
            const std::string in = "in" + std::to_string(dense->first);
            out << I << "if (src_row_base + LOGICAL_TRANSPOSE_PACK_SCALARS <= numRows && "
                << "(reinterpret_cast<unsigned long long>(" << in << " + src_idx_base) & 3ULL) == 0ULL) {\n"
                << I << "  " << word << " = *reinterpret_cast<const unsigned int*>(" << in << " + src_idx_base);\n"
                << I << "} else {\n";
            lanes(I + "  ");
            out << I << "}\n";
        } else {
            lanes(I);
        }
        out << I << "frontier_tile" << k << "[threadIdx.y + j][threadIdx.x] = " << word << ";\n";
        staged[frontier] = {"frontier" + std::to_string(k), storage};
    }
    out << "    }\n  }\n  __syncthreads();\n";

    // The outputs whose expression has a two-lane form over the staged values.
    std::unordered_map<uint32_t, DataType> pairLanes;
    for (const uint32_t o : group.outputIndices) {
        if (const std::optional<DataType> lanes = tiledLogicalTransposeConsumerVectorComputeDType(
                expr, stage.outputs.at(o).node, *frontiers, pack))
            pairLanes[o] = *lanes;
    }
    // Output o at `index` from the frontier values of `values`, one scalar.
    uint64_t counter = 0;  // shared: the outputs' temporaries live in one scope
    const auto scalarStore = [&](uint32_t o, const std::string &index, const std::string &indent,
                                 const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> &values) {
        const uint32_t node = stage.outputs.at(o).node;
        const std::string value = emitTiledLogicalTransposeConsumerScalarValue(out, expr, group, node, index,
                                                                               group.outputDims, values, indent, use32,
                                                                               counter);
        out << indent << "out" << o << "[" << index << "] = "
            << castScalarExpr(value, emittedScalarNodeValueDType(expr.nodes[node]), outputDTypes.at(o)) << ";\n";
    };
    const auto frontierLane = [&](size_t k, const std::string &lane) {
        const std::string word = "frontier_tile" + std::to_string(k) + "[threadIdx.x][localRow / LOGICAL_TRANSPOSE_PACK_SCALARS]";
        const std::string type = scalarStorageType(staged[(*frontiers)[k]].dtype);
        return "vexa_unpack_transpose_word<" + type + ">(" +
               (pack > 1 ? "(" + word + " >> (" + lane + " * LANE_BITS)) & LANE_MASK" : word) + ")";
    };
    if (pairLanes.empty()) {
        // Each frontier value taken transposed from its tile, one output row per step.
        out << "  for (unsigned int j = 0; j < TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS; j += BLOCK_ROWS) {\n"
            << "    const unsigned int localRow = threadIdx.y + j;\n"
            << "    const " << T << " row = rowBase + localRow;\n"
            << "    const " << T << " col = colTile * TILE_DIM + threadIdx.x;\n"
            << "    if (row < numRows && col < numCols) {\n"
            << I << "const " << T << " idx = matrixOffset + row * numCols + col;\n";
        for (size_t k = 0; k < frontiers->size(); ++k)
            out << I << "const " << scalarStorageType(staged[(*frontiers)[k]].dtype) << " frontier" << k << " = "
                << frontierLane(k, "(localRow % LOGICAL_TRANSPOSE_PACK_SCALARS)") << ";\n";
        for (const uint32_t o : group.outputIndices)
            scalarStore(o, "idx", I, staged);
        out << "    }\n  }\n}\n";
        return out.str();
    }
    // Two adjacent output rows per step: their frontier values are adjacent lanes of one tile word,
    // which form the two-lane value of each frontier; outputs without a two-lane form are computed
    // row by row, and a lone last row is computed alone.
    const std::string P = I + "  ";
    std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> staged1;
    std::unordered_map<uint32_t, TiledLogicalTransposeFrontierVectorValue> stagedPairs;
    out << "  for (unsigned int j = 0; j < TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS / 2U; j += BLOCK_ROWS) {\n"
        << "    const unsigned int localRow = 2U * (threadIdx.y + j);\n"
        << "    const " << T << " row = rowBase + localRow;\n"
        << "    const " << T << " col = colTile * TILE_DIM + threadIdx.x;\n"
        << "    if (row < numRows && col < numCols) {\n"
        << I << "const " << T << " idx = matrixOffset + row * numCols + col;\n";
    for (size_t k = 0; k < frontiers->size(); ++k)
        out << I << "const " << scalarStorageType(staged[(*frontiers)[k]].dtype) << " frontier" << k << " = "
            << frontierLane(k, "(localRow % LOGICAL_TRANSPOSE_PACK_SCALARS)") << ";\n";
    out << I << "if (row + " << L(1) << " < numRows) {\n"
        << P << "const " << T << " idx1 = idx + numCols;\n";
    for (size_t k = 0; k < frontiers->size(); ++k) {
        const uint32_t frontier = (*frontiers)[k];
        const DataType storage = staged[frontier].dtype;
        const std::string name = "frontier" + std::to_string(k);
        out << P << "const " << scalarStorageType(storage) << " " << name << "_1 = "
            << frontierLane(k, "(localRow % LOGICAL_TRANSPOSE_PACK_SCALARS + 1U)") << ";\n";
        staged1[frontier] = {name + "_1", storage};
        // The pair in the frontier's own 16-bit type, fp8 lanes widened to fp16.
        const DataType laneDType = storage == DataType::BF16 ? DataType::BF16 : DataType::FP16;
        out << P << "const " << (laneDType == DataType::BF16 ? "__nv_bfloat162" : "half2") << " " << name
            << "_pair = " << (laneDType == DataType::BF16 ? "__halves2bfloat162(" : "__halves2half2(")
            << castScalarExpr(name, storage, laneDType) << ", " << castScalarExpr(name + "_1", storage, laneDType)
            << ");\n";
        stagedPairs[frontier] = {name + "_pair", laneDType};
    }
    for (const uint32_t o : group.outputIndices) {
        const auto lanes = pairLanes.find(o);
        if (lanes == pairLanes.end()) {
            scalarStore(o, "idx", P, staged);
            scalarStore(o, "idx1", P, staged1);
            continue;
        }
        const std::string value = emitTiledLogicalTransposeConsumerVectorValue(out, expr, stage.outputs.at(o).node,
                                                                               stagedPairs, P, lanes->second, counter);
        out << P << "out" << o << "[idx] = " << castScalarExpr(value + ".x", lanes->second, outputDTypes.at(o)) << ";\n"
            << P << "out" << o << "[idx1] = " << castScalarExpr(value + ".y", lanes->second, outputDTypes.at(o))
            << ";\n";
    }
    out << I << "} else {\n";
    for (const uint32_t o : group.outputIndices)
        scalarStore(o, "idx", P, staged);
    out << I << "}\n"
        << "    }\n  }\n}\n";
    return out.str();
}

}  // namespace VexaImplementation
