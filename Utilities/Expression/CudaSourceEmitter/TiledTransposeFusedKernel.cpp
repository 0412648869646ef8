// The tiled-transpose materialised fused kernel.
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2FlatKernel.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Note [Tiled transpose kernel]
// Blocks are TILE_DIM x BLOCK_ROWS (32 x 8) threads; block (x, flat y) owns 32 rows of matrix
// batchIdx, rows rowTile * 32 .. + 31, where flat y = blockIdx.y + blockIdx.z * gridDim.y =
// batchIdx * rowTiles + rowTile (the launch spreads large batch-times-row-tile counts over y and z).
// Values are computed at "idx", the element's flat index in the stage's input layout, and kept in
// a (TILE_DIM + 1)-word-wide shared tile of 32-bit words (the extra word keeps column reads free of
// bank conflicts); after a barrier the tile is written back along the rows of the transposed
// matrix. One scalar per word in general: a block then covers 32 columns. An fp16 or bf16 output
// packs 2 scalars per word and an fp8 output 4 (PACK_SCALARS), so a block covers 32 * PACK_SCALARS
// columns (lanes are placed in and taken from words by shifts, never through a pointer of the
// scalar type) and the write-back stores a whole word at once where it lies inside the output row at a
// 4-byte-aligned address (a view at an odd offset is stored scalar by scalar). Every access is
// tested against the matrix, so edge tiles of any row and column count touch only elements inside
// it. A stage whose inputs are of another width class than the output (fp32 into fp16, fp16 into
// fp8) takes the line-vectorised form: one output scalar per word, inputs loaded a 32-bit pack at a
// time and outputs stored likewise where aligned; its lanes of a 16-bit input are visited in an
// order rotated by the pack column, so the threads of a warp write different banks of the tile.
// A packed word whose stage computes in fp32 or in the output's 16-bit type, with operations that
// have two-lane spellings, over inputs of one storage type, is computed pair by pair (float2 for
// fp32 stages, else half2 or __nv_bfloat162; one pair per fp16/bf16 word, two per fp8 word) from
// one 32-bit load per input where the word lies whole and aligned; every other packed word lane by
// lane.

void emitTiledTransposePrelude(std::ostream &out) {
    out << "template <int Bytes> struct vexa_transpose_storage_for_bytes;\n"
           "template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };\n"
           "template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };\n"
           "template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };\n"
           "\n"
           "template <typename T>\n"
           "__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type "
           "vexa_transpose_scalar_bits(T value) {\n"
           "  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, \"transpose shared-memory swizzle "
           "supports scalar storage types of 1, 2, or 4 bytes\");\n"
           "  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;\n"
           "  u.bits = 0;\n"
           "  u.value = value;\n"
           "  return u.bits;\n"
           "}\n"
           "\n"
           "template <typename T>\n"
           "__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename "
           "vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {\n"
           "  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, \"transpose shared-memory swizzle "
           "supports scalar storage types of 1, 2, or 4 bytes\");\n"
           "  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;\n"
           "  u.bits = bits;\n"
           "  return u.value;\n"
           "}\n"
           "\n"
           "template <typename T>\n"
           "__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {\n"
           "  static_assert(sizeof(T) <= 4, \"transpose shared-memory swizzle supports scalar storage types up to 32 "
           "bits\");\n"
           "  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));\n"
           "}\n"
           "\n"
           "template <typename T>\n"
           "__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {\n"
           "  static_assert(sizeof(T) <= 4, \"transpose shared-memory swizzle supports scalar storage types up to 32 "
           "bits\");\n"
           "  return vexa_transpose_scalar_from_bits<T>(static_cast<typename "
           "vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));\n"
           "}\n"
           "\n"
           "#define TILE_DIM 32\n"
           "#define BLOCK_ROWS 8\n\n";
}

void emitPackedTileSetup(std::ostream &out, const std::string &T, const std::string &OutT, uint32_t pack) {
    const std::string I = "  ";
    out << I << "constexpr unsigned int PACK_SCALARS = " << pack << "U;\n"
        << I << "constexpr unsigned int TILE_COL_SCALARS = TILE_DIM * PACK_SCALARS;\n"
        << I << "constexpr unsigned int LANE_BITS = 8U * sizeof(" << OutT << ");\n"
        << I << "constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;\n"
        << I << "const " << T << " rowStart = rowTile * TILE_DIM;\n"
        << I << "const " << T << " colStart = static_cast<" << T << ">(blockIdx.x) * TILE_COL_SCALARS;\n"
        << I << "const unsigned int packedCol = threadIdx.x;\n"
        << I << "const " << T << " logicalColBase = colStart + packedCol * PACK_SCALARS;\n";
}

void emitPackedTileWriteBack(std::ostream &out, const std::string &T, const std::string &OutT) {
    const std::string I = "  ";
    out << I << "  tile[threadIdx.y + j][packedCol] = output_pack;\n"
        << I << "}\n"
        << I << "__syncthreads();\n"
        << I << "constexpr unsigned int PACKED_OUTPUT_COLS_PER_TILE = TILE_DIM / PACK_SCALARS;\n"
        << I << "constexpr unsigned int PACKED_STORES_PER_TILE = TILE_COL_SCALARS * PACKED_OUTPUT_COLS_PER_TILE;\n"
        << I << "const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;\n"
        << I << "for (unsigned int packedStore = threadLinear; packedStore < PACKED_STORES_PER_TILE; packedStore += "
                "TILE_DIM * BLOCK_ROWS) {\n"
        << I << "  const unsigned int localOutRow = packedStore / PACKED_OUTPUT_COLS_PER_TILE;\n"
        << I << "  const unsigned int localOutPackCol = packedStore - localOutRow * PACKED_OUTPUT_COLS_PER_TILE;\n"
        << I << "  const unsigned int inputPackCol = localOutRow / PACK_SCALARS;\n"
        << I << "  const unsigned int inputColLane = localOutRow - inputPackCol * PACK_SCALARS;\n"
        << I << "  const " << T << " outputRow = colStart + localOutRow;\n"
        << I << "  const " << T << " outputColBase = rowStart + localOutPackCol * PACK_SCALARS;\n"
        << I << "  if (outputRow >= numCols) continue;\n"
        << I << "  unsigned int output_pack = 0U;\n"
        << I << "  for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {\n"
        << I << "    const unsigned int word = tile[localOutPackCol * PACK_SCALARS + lane][inputPackCol];\n"
        << I << "    output_pack |= ((word >> (inputColLane * LANE_BITS)) & LANE_MASK) << (lane * LANE_BITS);\n"
        << I << "  }\n"
        << I << "  const " << T << " out_base_idx = matrixOffset + outputRow * numRows + outputColBase;\n"
        << I << "  const bool outputPackedStoreOk = outputColBase + PACK_SCALARS <= numRows && "
                "(reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL;\n"
        << I << "  if (outputPackedStoreOk) {\n"
        << I << "    *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;\n"
        << I << "  } else {\n"
        << I << "    for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {\n"
        << I << "      if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<" << OutT
        << ">(output_pack >> (lane * LANE_BITS));\n"
        << I << "    }\n"
        << I << "  }\n"
        << I << "}\n";
}

namespace {

using NodeLines = std::function<void(const std::string &indent)>;

// Scalars of `dtype` in one 32-bit word: 2 for fp16 and bf16, 4 for fp8, 1 otherwise.
uint32_t packScalarsOf(DataType dtype) {
    if (dtype == DataType::FP16 || dtype == DataType::BF16)
        return 2;
    if (dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2)
        return 4;
    return 1;
}

bool anyStridedRead(const PhysicalExpression &expr) {
    for (const ExprNode &node : expr.nodes) {
        if (node.op == ExprOp::VIEW || node.op == ExprOp::TAKE_ALONG_AXIS)
            return true;
    }
    return false;
}

// One scalar per tile word: each thread computes one element of four tile rows.
void emitScalarWordTiles(std::ostream &out, const std::string &T, const std::string &OutT, const std::string &value,
                         const NodeLines &emitNodes) {
    const std::string I = "  ";
    out << I << "const " << T << " x = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.x;\n"
        << I << "const " << T << " y = rowTile * TILE_DIM + threadIdx.y;\n"
        << I << "for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << I << "  const " << T << " logical_row = y + j;\n"
        << I << "  const " << T << " logical_col = x;\n"
        << I << "  if (logical_row < numRows && logical_col < numCols) {\n"
        << I << "    const " << T << " idx = matrixOffset + logical_row * numCols + logical_col;\n";
    emitNodes(I + "    ");
    out << I << "    tile[threadIdx.y + j][threadIdx.x] = vexa_pack_transpose_word<" << OutT << ">(" << value << ");\n"
        << I << "  }\n"
        << I << "}\n"
        << I << "__syncthreads();\n"
        << I << "const " << T << " tx = rowTile * TILE_DIM + threadIdx.x;\n"
        << I << "const " << T << " ty = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.y;\n"
        << I << "for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << I << "  if (tx < numRows && ty + j < numCols) {\n"
        << I << "    out0[matrixOffset + (ty + j) * numRows + tx] = vexa_unpack_transpose_word<" << OutT
        << ">(tile[threadIdx.x][threadIdx.y + j]);\n"
        << I << "  }\n"
        << I << "}\n";
}

// PACK_SCALARS narrow scalars per tile word: a block covers 32 rows and 32 * PACK_SCALARS columns of
// the input; each thread computes a word's scalars along a row and, after the barrier, gathers
// PACK_SCALARS scalars of one output row into a word, stored in one 32-bit access when the word lies
// whole inside the output row at a 4-byte-aligned address, scalar by scalar otherwise.
// The pair form of a packed tile word: two adjacent columns computed as one two-lane value from
// one 32-bit load per tensor input, where the word lies whole in its row at aligned addresses.
// Stages that compute in fp32 (alone or with nodes of the output's 16-bit compute type) use float2
// pairs; stages computing in the output's own 16-bit type (fp16 or bf16; for an fp8 output, one of
// the two) use half2 or __nv_bfloat162 pairs. An fp16 or bf16 word holds one pair, an fp8 word two.
struct PairWordPath {
    bool float2 = false;
    DataType compute = DataType::FP32;  // the 16-bit compute type when !float2
    std::string computeType, inputPair, outputPair;
    uint32_t outputNode = 0;
};

bool isGradMask(ExprOp op) {
    return op == ExprOp::MIN_GL || op == ExprOp::MIN_GR || op == ExprOp::MAX_GL || op == ExprOp::MAX_GR;
}

// The operations emitFloat2NodeDefinitionsForSuffix spells.
bool float2PairSupportsOp(ExprOp op) {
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
        case ExprOp::NEG:
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
            return true;
        default:
            return isGradMask(op) || fp32MathFunction(op) != nullptr;
    }
}

bool isSixteenBitFloat(DataType dtype) { return dtype == DataType::FP16 || dtype == DataType::BF16; }

// float2 pairs: every input read is of the single input storage type, and every computing node
// computes in fp32 or in the output's 16-bit type, with at least one in fp32.
bool float2PairsFit(const PhysicalExpression &expr, DataType inputStorage, DataType outputDType) {
    bool fp32 = false;
    std::optional<DataType> narrow;
    if (isSixteenBitFloat(outputDType))
        narrow = outputDType;
    for (const ExprNode &node : expr.nodes) {
        if (!float2PairSupportsOp(node.op))
            return false;
        if (node.op == ExprOp::IN) {
            if (requireNodeInputTensorDType(node) != inputStorage)
                return false;
            continue;
        }
        if (node.op == ExprOp::RIN || node.op == ExprOp::TRIN || node.op == ExprOp::F32 || node.op == ExprOp::FILL)
            continue;
        const DataType compute = requireNodeComputeDType(node);
        if (compute == DataType::FP32) {
            fp32 = true;
        } else if (isSixteenBitFloat(compute) && (!narrow.has_value() || *narrow == compute)) {
            narrow = compute;
        } else {
            return false;
        }
    }
    return fp32;
}

std::optional<PairWordPath> pairWordPath(const PhysicalExecutionStage &stage, DataType outputDType, uint32_t pack,
                                         uint32_t outputNode) {
    const PhysicalExpression &expr = stage.expr;
    if (pack < 2 || expressionHasIndexAwareOps(expr) || anyStridedRead(expr))
        return std::nullopt;
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::optional<DataType> input = getSingleTensorInputStorageDType(expr, slotDTypes);
    if (!input.has_value() || packScalarsOf(*input) != pack)
        return std::nullopt;
    PairWordPath path;
    path.inputPair = transposeVector2StorageType(*input);
    path.outputPair = transposeVector2StorageType(outputDType);
    path.outputNode = outputNode;
    if (float2PairsFit(expr, *input, outputDType)) {
        path.float2 = true;
        path.computeType = "float2";
        return path;
    }
    if (!vector2FlatSupportsExpression(expr))
        return std::nullopt;
    const std::optional<DataType> storage =
        getVectorizedStageStorageDTypeImpl(expr, slotDTypes, {outputDType}, nullptr);
    if (storage != outputDType)
        return std::nullopt;
    const std::optional<DataType> compute = getVectorizedStageComputeDTypeImpl(expr, outputDType);
    if (!compute.has_value() || !isSixteenBitFloat(*compute) ||
        (isSixteenBitFloat(outputDType) && *compute != outputDType))
        return std::nullopt;
    path.compute = *compute;
    path.computeType = *compute == DataType::FP16 ? "half2" : "__nv_bfloat162";
    return path;
}

// The pairs of one packed word, inside "if (the word lies whole and aligned)": each tensor input's
// word is loaded once and viewed as InputVec2 pairs; pair PAIR of the output word is computed from
// pair PAIR of every input, the hoisted constants cK standing for the literal nodes.
void emitPairWordBody(std::ostream &out, const PhysicalExpression &expr, uint32_t pack, const PairWordPath &pairs,
                      const std::string &indent) {
    for (const NamedInput &input : expr.inputs) {
        if (input.kind != NamedInput::Kind::TENSOR)
            continue;
        const std::string n = "in" + std::to_string(input.slot);
        out << indent << "union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } " << n << "_pack;\n"
            << indent << n << "_pack.raw = *reinterpret_cast<const unsigned int*>(" << n << " + idx_base);\n";
    }
    out << indent << "union { unsigned int raw; OutputVec2 pairs[PACK_SCALARS / 2U]; } output_word;\n";
    const NodeInputLoad load = [](uint32_t slot) { return "in" + std::to_string(slot) + "_pack.pairs[PAIR]"; };
    const NodeConstantOverride hoisted = [](uint32_t node) { return "c" + std::to_string(node); };
    const std::string P = indent + "  ";
    for (uint32_t p = 0; p < pack / 2; ++p) {
        const std::string suffix = "_tp" + std::to_string(p);
        out << indent << "{\n" << P << "constexpr unsigned int PAIR = " << p << "U;\n";
        std::string stored;
        if (pairs.float2) {
            emitFloat2NodeDefinitionsForSuffix(out, expr, pairs.inputPair, suffix, P, load, hoisted);
            stored = float2_storage_conversion(pairs.outputPair, refWithSuffix(pairs.outputNode, suffix));
        } else {
            emitVector2NodeDefinitionsForSuffix(out, expr, pairs.compute, pairs.inputPair, suffix, P, load, hoisted,
                                                false, {});
            stored =
                vector_storage_conversion(pairs.outputPair, refWithSuffix(pairs.outputNode, suffix), pairs.compute);
        }
        out << P << "output_word.pairs[PAIR] = " << stored << ";\n" << indent << "}\n";
    }
    out << indent << "output_pack = output_word.raw;\n";
}

void emitPackedWordTiles(std::ostream &out, const PhysicalExpression &expr, const std::string &T,
                         const std::string &OutT, uint32_t pack, const std::string &value, const NodeLines &emitNodes,
                         const std::optional<PairWordPath> &pairs) {
    const std::string I = "  ";
    emitPackedTileSetup(out, T, OutT, pack);
    if (pairs.has_value()) {
        out << I << "using OutputVec2 = " << pairs->outputPair << ";\n"
            << I << "using InputVec2 = " << pairs->inputPair << ";\n";
        // The literal nodes once, before the loop.
        for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
            const ExprNode &node = expr.nodes[i];
            if (node.op != ExprOp::F32 && node.op != ExprOp::FILL)
                continue;
            out << I << "const " << pairs->computeType << " c" << i << " = "
                << (pairs->float2 ? emitFloat2ScalarLiteral(node.scalar_fp)
                                  : emitVector2ScalarLiteral(node.scalar_fp, pairs->compute))
                << ";\n";
        }
    }
    out << I << "for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << I << "  const " << T << " logicalRow = rowStart + threadIdx.y + j;\n"
        << I << "  unsigned int output_pack = 0U;\n";
    if (pairs.has_value()) {
        // Both columns of the word at once when the pair lies whole in the row at aligned addresses.
        std::string aligned;
        for (const NamedInput &input : expr.inputs) {
            if (input.kind == NamedInput::Kind::TENSOR)
                aligned += " && (reinterpret_cast<unsigned long long>(in" + std::to_string(input.slot) +
                           " + idx_base) & 3ULL) == 0ULL";
        }
        const std::string P = I + "    ";
        out << I << "  const " << T << " idx_base = matrixOffset + logicalRow * numCols + logicalColBase;\n"
            << I << "  if (logicalRow < numRows && logicalColBase + PACK_SCALARS <= numCols" << aligned << ") {\n";
        emitPairWordBody(out, expr, pack, *pairs, P);
        out << I << "  } else if (logicalRow < numRows) {\n";
    } else {
        out << I << "  if (logicalRow < numRows) {\n";
    }
    out << I << "    for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {\n"
        << I << "      const " << T << " logicalCol = logicalColBase + lane;\n"
        << I << "      if (logicalCol < numCols) {\n"
        << I << "        const " << T << " idx = matrixOffset + logicalRow * numCols + logicalCol;\n";
    emitNodes(I + "        ");
    out << I << "        output_pack |= vexa_pack_transpose_word<" << OutT << ">(" << value << ") << (lane * LANE_BITS);\n"
        << I << "      }\n"
        << I << "    }\n"
        << I << "  }\n";
    emitPackedTileWriteBack(out, T, OutT);
}

// The line-vectorised form, for an input of another width class than the output: one output scalar
// per tile word and a block of 32 x 32 elements, but the input is read READ_PACK_SCALARS scalars at a
// time (one 32-bit load per tensor input when the pack lies whole inside its row at aligned
// addresses) and the output written WRITE_PACK_SCALARS at a time likewise.
void emitLineVectorisedTiles(std::ostream &out, const PhysicalExpression &expr, const std::string &T,
                             const std::string &OutT, DataType inputDType, uint32_t readPack, uint32_t writePack,
                             const std::string &value, uint32_t outputNode, DataType outputDType,
                             const NodeLines &emitNodes) {
    const std::string I = "  ";
    const std::string InT = scalarStorageType(inputDType);
    out << I << "constexpr unsigned int READ_PACK_SCALARS = " << readPack << "U;\n"
        << I << "constexpr unsigned int WRITE_PACK_SCALARS = " << writePack << "U;\n"
        << I << "constexpr unsigned int LANE_BITS = 8U * sizeof(" << OutT << ");\n"
        << I << "constexpr unsigned int LANE_MASK = LANE_BITS == 32U ? 0xFFFFFFFFU : (1U << LANE_BITS) - 1U;\n"
        << I << "const " << T << " rowStart = rowTile * TILE_DIM;\n"
        << I << "const " << T << " colStart = static_cast<" << T << ">(blockIdx.x) * TILE_DIM;\n"
        << I << "const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;\n"
        << I << "constexpr unsigned int READ_PACKS_PER_ROW = TILE_DIM / READ_PACK_SCALARS;\n"
        << I << "for (unsigned int readTask = threadLinear; readTask < TILE_DIM * READ_PACKS_PER_ROW; readTask += "
                "TILE_DIM * BLOCK_ROWS) {\n"
        << I << "  const unsigned int localRow = readTask / READ_PACKS_PER_ROW;\n"
        << I << "  const unsigned int localReadPackCol = readTask - localRow * READ_PACKS_PER_ROW;\n"
        << I << "  const " << T << " logicalRow = rowStart + localRow;\n"
        << I << "  const " << T << " logicalColBase = colStart + localReadPackCol * READ_PACK_SCALARS;\n"
        << I << "  if (logicalRow >= numRows) continue;\n"
        << I << "  const " << T << " idx_base = matrixOffset + logicalRow * numCols + logicalColBase;\n";
    // Lanes of 16-bit inputs run in one loop whose lane order is rotated by the pack column, so that
    // the threads of a warp write different shared-memory banks at each step; the four lanes of
    // an fp8 input are written out one block each.
    const bool unrolledLanes = readPack == 4;
    std::vector<uint32_t> laneNodes;
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        if (shouldEmitScalarNodeDefinition(expr, i))
            laneNodes.push_back(i);
    }
    const auto rotatedLoop = [&](const std::string &indent, bool packed) {
        out << indent << "for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {\n"
            << indent << "  const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));\n"
            << indent << "  const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;\n";
        std::string stored = value;
        if (packed) {
            out << indent << "  const " << T << " idx = idx_base + LANE;\n";
            for (const uint32_t i : laneNodes)
                emitScalarNodeSuffixed(out, expr, i, "idx", "_dl", indent + "  ", "", 0, [](uint32_t slot) {
                    return "in" + std::to_string(slot) + "_chunk.lanes[LANE]";
                });
            stored = emitResolvedScalarValueExprSuffixed(expr, outputNode, outputDType, "_dl");
            out << indent << "  tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<" << OutT << ">(" << stored
                << ");\n";
        } else {
            out << indent << "  const " << T << " logicalCol = logicalColBase + LANE;\n"
                << indent << "  if (logicalCol < numCols) {\n"
                << indent << "    const " << T << " idx = matrixOffset + logicalRow * numCols + logicalCol;\n";
            emitNodes(indent + "    ");
            out << indent << "    tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<" << OutT << ">(" << stored
                << ");\n"
                << indent << "  }\n";
        }
        out << indent << "}\n";
    };
    const auto unrolled = [&](const std::string &indent, bool packed) {
        for (uint32_t lane = 0; lane < readPack; ++lane) {
            const std::string l = std::to_string(lane), suffix = (packed ? "_dl" : "_dls") + l;
            std::string inner = indent + "  ";
            out << indent << "{\n" << inner << "const unsigned int LANE = " << l << "U;\n";
            if (packed) {
                out << inner << "const " << T << " idx = idx_base + LANE;\n";
            } else {
                out << inner << "const " << T << " logicalCol = logicalColBase + " << l << "U;\n"
                    << inner << "if (logicalCol < numCols) {\n";
                inner += "  ";
                out << inner << "const " << T << " idx = matrixOffset + logicalRow * numCols + logicalCol;\n";
            }
            for (const uint32_t i : laneNodes)
                emitScalarNodeSuffixed(out, expr, i, "idx", suffix, inner, "", 0, [&](uint32_t slot) {
                    const std::string n = "in" + std::to_string(slot);
                    return packed ? n + "_chunk.lanes[" + l + "]" : n + "[idx]";
                });
            out << inner << "tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<"
                << OutT << ">(" << emitResolvedScalarValueExprSuffixed(expr, outputNode, outputDType, suffix) << ");\n";
            if (!packed)
                out << indent << "  }\n";
            out << indent << "}\n";
        }
    };
    const auto lanes = [&](const std::string &indent, bool packed) {
        if (unrolledLanes)
            unrolled(indent, packed);
        else
            rotatedLoop(indent, packed);
    };
    if (readPack > 1) {
        std::string aligned;
        for (const NamedInput &input : expr.inputs) {
            if (input.kind != NamedInput::Kind::TENSOR)
                continue;
            aligned += " && (reinterpret_cast<unsigned long long>(in" + std::to_string(input.slot) +
                       " + idx_base) & 3ULL) == 0ULL";
        }
        out << I << "  if (logicalColBase + READ_PACK_SCALARS <= numCols" << aligned << ") {\n";
        for (const NamedInput &input : expr.inputs) {
            if (input.kind != NamedInput::Kind::TENSOR)
                continue;
            const std::string n = "in" + std::to_string(input.slot);
            out << I << "    union { unsigned int packet; " << InT << " lanes[" << readPack << "]; } " << n
                << "_chunk;\n"
                << I << "    " << n << "_chunk.packet = *reinterpret_cast<const unsigned int*>(" << n
                << " + idx_base);\n";
        }
        lanes(I + "    ", true);
        out << I << "  } else {\n";
        lanes(I + "    ", false);
        out << I << "  }\n";
    } else {
        lanes(I + "  ", false);
    }
    out << I << "}\n"
        << I << "__syncthreads();\n"
        << I << "constexpr unsigned int WRITE_PACKS_PER_ROW = TILE_DIM / WRITE_PACK_SCALARS;\n"
        << I << "for (unsigned int writeTask = threadLinear; writeTask < TILE_DIM * WRITE_PACKS_PER_ROW; writeTask += "
                "TILE_DIM * BLOCK_ROWS) {\n"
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
            << I << "  for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane)\n"
            << I << "    output_pack |= (tile[localOutPackCol * WRITE_PACK_SCALARS + lane][localOutRow] & LANE_MASK) << "
                    "(lane * LANE_BITS);\n"
            << I << "  if (outputColBase + WRITE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + "
                    "out_base_idx) & 3ULL) == 0ULL) {\n"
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

uint32_t tiledTransposeEmittedPackScalars(const PhysicalExecutionStage &stage) {
    const CompiledStageOutput &output = requireSingleTransposedMaterializedOutput(stage);
    const DataType outputDType = requireNodeOutputDType(stage.expr.nodes[output.node]);
    const std::optional<DataType> input =
        getSingleTensorInputStorageDType(stage.expr, collectInputSlotDTypes(stage.expr));
    // Inputs of another width class than the output take the line-vectorised form, one scalar per word.
    if (shouldUseDecoupledLineVectorizedTranspose(input, outputDType))
        return 1;
    return packScalarsOf(outputDType);
}

std::string emitTiledTransposeMaterializedFused(const PhysicalExecutionStage &stage, const std::string &kernelName,
                                                bool use32) {
    if (stage.kind != 0)
        throw std::runtime_error("emitTiledTransposeMaterializedFused called on non-fused stage.");
    const CompiledStageOutput &output = requireSingleTransposedMaterializedOutput(stage);
    const PhysicalExpression &expr = stage.expr;
    const DataType outputDType = requireNodeOutputDType(expr.nodes[output.node]);
    if (dataTypeStorageBytes(outputDType) > 4)
        throw std::runtime_error(
            "Tiled transpose shared-memory swizzle currently supports output scalar storage types up to 32 bits.");
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const std::string OutT = scalarStorageType(outputDType);
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    emitTiledTransposePrelude(out);
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "(";
    for (const NamedInput &input : expr.inputs) {
        const std::string name = "in" + std::to_string(input.slot);
        if (input.kind == NamedInput::Kind::RUNTIME_SCALAR)
            out << "float " << name << ", ";
        else
            out << "const " << scalarStorageType(slotDTypes[input.slot]) << " *__restrict__ " << name << ", ";
    }
    out << OutT << " *__restrict__ out0, " << T << " numRows, " << T << " numCols, " << T << " batchCount) {\n";
    const std::string I = "  ";
    out << I << "const " << T << " rowTiles = numRows / " << L(32) << " + (numRows % " << L(32) << " != " << L(0)
        << " ? " << L(1) << " : " << L(0) << ");\n"
        << I << "if (rowTiles == " << L(0) << ") return;\n"
        << I << "const " << T << " flatBlockY = static_cast<" << T << ">(blockIdx.y) + static_cast<" << T
        << ">(blockIdx.z) * static_cast<" << T << ">(gridDim.y);\n"
        << I << "const " << T << " batchIdx = flatBlockY / rowTiles;\n"
        << I << "if (batchIdx >= batchCount) return;\n"
        << I << "const " << T << " rowTile = flatBlockY - batchIdx * rowTiles;\n"
        << I << "const " << T << " matrixOffset = batchIdx * numRows * numCols;\n";
    emitSharedTransposeTileDeclaration(out, "TILE_DIM + 1");
    std::unordered_set<uint32_t> elementwise;
    collectElementwiseNodes(expr, output.node, elementwise);
    const auto emitNodes = [&](const std::string &indent) {
        for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
            if (elementwise.count(i) != 0 && shouldEmitScalarNodeDefinition(expr, i))
                emitScalarNode(out, expr, i, false, indent, nullptr);
        }
    };
    const std::string value = emitResolvedScalarValueExpr(expr, output.node, outputDType);
    const uint32_t pack = tiledTransposeEmittedPackScalars(stage);
    const std::optional<DataType> input = getSingleTensorInputStorageDType(expr, slotDTypes);
    if (shouldUseDecoupledLineVectorizedTranspose(input, outputDType)) {
        // Packed input loads need every node readable per lane from the loaded pack.
        const uint32_t readPack = expressionHasIndexAwareOps(expr) || anyStridedRead(expr) ? 1 : packScalarsOf(*input);
        emitLineVectorisedTiles(out, expr, T, OutT, *input, readPack, packScalarsOf(outputDType), value, output.node,
                                outputDType, emitNodes);
    } else if (pack == 1)
        emitScalarWordTiles(out, T, OutT, value, emitNodes);
    else
        emitPackedWordTiles(out, expr, T, OutT, pack, value, emitNodes,
                            pairWordPath(stage, outputDType, pack, output.node));
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
