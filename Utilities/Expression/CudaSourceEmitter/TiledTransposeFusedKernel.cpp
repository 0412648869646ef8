// The tiled-transpose materialised fused kernel.
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Note [Tiled transpose kernel]
// Blocks are TILE_DIM x BLOCK_ROWS (32 x 8) threads; block (x, flat y) owns the tile of columns
// x * 32 .. x * 32 + 31 and of rows rowTile * 32 .. + 31 of matrix batchIdx, where flat y =
// blockIdx.y + blockIdx.z * gridDim.y = batchIdx * rowTiles + rowTile (the launch spreads large
// batch-times-row-tile counts over y and z). Each thread computes four elements of the tile in
// row order, at "idx", the element's flat index in the stage's input layout, and stores each
// output value as one 32-bit word of a (TILE_DIM + 1)-word-wide shared tile (the extra word keeps
// the column reads free of bank conflicts); after a barrier each thread writes four words back
// along the rows of the transposed matrix. Every access is tested against the matrix, so edge
// tiles of any row and column count touch only elements inside it. One scalar per tile word: the
// tile-word packing of narrow types is not written, so the kernel's pack factor is 1.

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
    out << I << "const " << T << " x = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.x;\n"
        << I << "const " << T << " y = rowTile * TILE_DIM + threadIdx.y;\n"
        << I << "for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << I << "  const " << T << " logical_row = y + j;\n"
        << I << "  const " << T << " logical_col = x;\n"
        << I << "  if (logical_row < numRows && logical_col < numCols) {\n"
        << I << "    const " << T << " idx = matrixOffset + logical_row * numCols + logical_col;\n";
    std::unordered_set<uint32_t> elementwise;
    collectElementwiseNodes(expr, output.node, elementwise);
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        if (elementwise.count(i) != 0 && shouldEmitScalarNodeDefinition(expr, i))
            emitScalarNode(out, expr, i, false, I + "    ", nullptr);
    }
    out << I << "    tile[threadIdx.y + j][threadIdx.x] = vexa_pack_transpose_word<" << OutT << ">("
        << emitResolvedScalarValueExpr(expr, output.node, outputDType) << ");\n"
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
        << I << "}\n"
        << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
