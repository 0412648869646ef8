// The tiled-transpose specialised-broadcast kernel: a stage whose one output is stored transposed,
// computed over its logical batch x numRows x numCols shape with broadcast inputs, 32 x 32 elements
// at a time into a shared tile (one scalar per tile word), and written back transposed.
#include "Utilities/Expression/CudaSourceEmitter/SpecializedBroadcastKernels.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <numeric>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

// Note [Transposed broadcast tiles]
// The group describes the output in its logical shape, so its axis records turn the logical flat
// index of an element (matrixOffset + row * numCols + col) into each input's offset, exactly as
// the scalar kernel does. Each tile word holds one scalar of the output type (of at most 4 bytes),
// and the launch spreads numCols over blocks of TILE_DIM columns.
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

    const std::string I = "      ";
    out << "  const " << T << " x = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.x;\n"
        << "  const " << T << " y = rowTile * TILE_DIM + threadIdx.y;\n"
        << "  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << "    if (y + j < numRows && x < numCols) {\n"
        << I << "const " << T << " idx = matrixOffset + (y + j) * numCols + x;\n"
        << I << "const " << T << " logical_idx = idx;\n";
    for (size_t k = 0; k < group.outputDims.size(); ++k)
        out << I << "const " << T << " out_dim_" << k << " = " << L(group.outputDims[k]) << ";\n";
    for (const uint32_t slot : group.usedInputs)
        out << I << T << " in" << slot << "_offset = " << L(0) << ";\n";
    std::vector<uint64_t> positions(group.usedInputs.size());
    std::iota(positions.begin(), positions.end(), uint64_t{0});
    emitSpecializedBroadcastOffsetMath(out, group, positions, "logical_idx", "", I, use32);
    for (const uint32_t node : orderedRequiredNodesForGroup(stage, group.outputIndices)) {
        if (shouldEmitScalarNodeDefinition(expr, node))
            emitScalarNode(out, expr, node, true, I, &group);
    }
    out << I << "tile[threadIdx.y + j][threadIdx.x] = vexa_pack_transpose_word<" << OutT << ">("
        << emitResolvedScalarValueExpr(expr, output.node, outputDType) << ");\n"
        << "    }\n"
        << "  }\n"
        << "  __syncthreads();\n"
        << "  const " << T << " tx = rowTile * TILE_DIM + threadIdx.x;\n"
        << "  const " << T << " ty = static_cast<" << T << ">(blockIdx.x) * TILE_DIM + threadIdx.y;\n"
        << "  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {\n"
        << "    if (tx < numRows && ty + j < numCols) {\n"
        << "      const " << T << " out_idx = matrixOffset + (ty + j) * numRows + tx;\n"
        << "      out0[out_idx] = vexa_unpack_transpose_word<" << OutT << ">(tile[threadIdx.x][threadIdx.y + j]);\n"
        << "    }\n"
        << "  }\n"
        << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
