// The flat fused kernel; see Note [Flat kernel shapes].
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// The nodes the outputs compute element-wise: the walk stops at the operations that read their
// operands at another index (views, gathers), whose own walks compute those operands.
void collectElementwiseNodes(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &nodes) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Fused output local_node_idx out of range while collecting index-aware input skips.");
    if (!nodes.insert(node).second)
        return;
    const ExprNode &current = expr.nodes[node];
    switch (current.op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::FILL:
        case ExprOp::VIEW:
        case ExprOp::VIEW_BWD:
        case ExprOp::TAKE_ALONG_AXIS:
            return;
        default:
            break;
    }
    collectElementwiseNodes(expr, current.lhs, nodes);
    if ((Expression::isBinaryOp(current.op) || Expression::isTernaryOp(current.op)) &&
        current.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
        collectElementwiseNodes(expr, current.rhs, nodes);
    if (Expression::isTernaryOp(current.op))
        collectElementwiseNodes(expr, current.aux, nodes);
}

std::string parameterList(const PhysicalExecutionStage &stage, const std::vector<DataType> &slotDTypes,
                          const std::vector<DataType> &outputDTypes) {
    std::string text;
    for (const NamedInput &input : stage.expr.inputs) {
        const std::string name = "in" + std::to_string(input.slot);
        if (input.kind == NamedInput::Kind::RUNTIME_SCALAR)
            text += "float " + name + ", ";
        else
            text += "const " + scalarStorageType(slotDTypes[input.slot]) + " *__restrict__ " + name + ", ";
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        text += scalarStorageType(outputDTypes[o]) + " *__restrict__ out" + std::to_string(o) + ", ";
    return text;
}

}  // namespace

std::string CudaSourceEmitter::ref(uint32_t node) { return "t" + std::to_string(node); }

std::string CudaSourceEmitter::emitFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32) {
    if (stage.kind != 0)
        throw std::runtime_error("CudaSourceEmitter::emitFlat(stage, ...) called on non-fused stage.");
    if (stage.outputs.empty())
        throw std::runtime_error("Fused stage has no outputs.");
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    if (ragged.has_value()) {
        std::vector<int8_t> memo(expr.nodes.size(), -1);
        for (const CompiledStageOutput &output : stage.outputs) {
            if (output.node >= expr.nodes.size() || !nodeDependsOnRaggedExtent(expr, output.node, memo))
                throw std::runtime_error("one fused kernel cannot mix ragged-runtime-extent outputs with ordinary dense "
                                         "outputs; materialize them in separate stages.");
        }
        if (stageHasTransposedMaterializedOutput(stage.outputs))
            throw std::runtime_error("ragged runtime extent is not supported with transposed materialized outputs.");
    } else if (stageHasTransposedMaterializedOutput(stage.outputs)) {
        throw std::runtime_error("The tiled-transpose fused kernel is not available yet; materialize the transposed "
                                 "output with a separate transpose.");
    }
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const char *indexType = use32 ? "unsigned int" : "unsigned long long";

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "("
        << parameterList(stage, slotDTypes, outputDTypes) << indexType << " numel) {\n";
    std::string indent = "    ";
    if (ragged.has_value()) {
        const std::string limit = std::to_string(ragged->maxActiveValues) + "ULL";
        out << indent << "const unsigned long long active_values_raw = static_cast<unsigned long long>(in"
            << ragged->partitionInputSlot << "["
            << raggedActiveValueCountLoadIndex(ragged->extentSource, ragged->batchSize) << "]);\n"
            << indent << "const unsigned long long active_values = active_values_raw < " << limit
            << " ? active_values_raw : " << limit << ";\n"
            << indent << "const unsigned long long runtime_numel_u64 = active_values * " << ragged->elementsPerValue
            << "ULL;\n"
            << indent << "const " << indexType << " runtime_numel = static_cast<" << indexType
            << ">(runtime_numel_u64 < static_cast<unsigned long long>(numel) ? runtime_numel_u64 : "
               "static_cast<unsigned long long>(numel));\n"
            << indent << indexType << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << indent << "const " << indexType << " grid_stride = blockDim.x * gridDim.x;\n"
            << indent << "for (; idx < runtime_numel; idx += grid_stride) {\n";
        indent += "    ";
    } else {
        out << indent << "const " << indexType << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << indent << "if (idx >= numel) return;\n";
    }

    std::unordered_set<uint32_t> elementwise;
    for (const CompiledStageOutput &output : stage.outputs)
        collectElementwiseNodes(expr, output.node, elementwise);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode &node = expr.nodes[i];
        if (elementwise.count(i) == 0 || !shouldEmitScalarNodeDefinition(expr, i))
            continue;
        if (node.op == ExprOp::IN && partitionSlots.count(node.input_slot) != 0)
            continue;
        emitScalarNode(out, expr, i, false, indent, nullptr);
    }
    for (size_t o = 0; o < stage.outputs.size(); ++o)
        out << indent << "out" << o << "[idx] = " << emitResolvedScalarValueExpr(expr, stage.outputs[o].node, outputDTypes[o])
            << ";\n";
    if (ragged.has_value())
        out << "    }\n";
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

uint32_t CudaSourceEmitter::tiledTransposePackScalars(const PhysicalExecutionStage &stage) {
    return StageAnalysis::tiledTransposePackScalars(stage);
}

std::optional<DataType> CudaSourceEmitter::getVectorizedStageStorageDType(const PhysicalExecutionStage &stage) {
    return StageAnalysis::getVectorizedStageStorageDType(stage);
}

bool CudaSourceEmitter::specializedBroadcastUsesUInt32IndexMath(const std::vector<SpecializedBroadcastGroup> &groups) {
    return groupsSupportUInt32IndexMath(groups);
}

bool CudaSourceEmitter::specializedBroadcastUsesTiledLogicalTransposeConsumerLaunch(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    return tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups).has_value();
}

uint32_t CudaSourceEmitter::tiledLogicalTransposeConsumerSlotBytes(const PhysicalExecutionStage &stage,
                                                                   const std::vector<SpecializedBroadcastGroup> &groups) {
    return VexaImplementation::tiledLogicalTransposeConsumerSlotBytes(stage, groups);
}

uint32_t CudaSourceEmitter::tiledLogicalTransposeConsumerPackScalars(const PhysicalExecutionStage &stage,
                                                                     const std::vector<SpecializedBroadcastGroup> &groups) {
    return TiledLogicalTransposeConsumer::packScalars(stage, groups);
}

uint32_t CudaSourceEmitter::tiledLogicalTransposeConsumerDensePackedInputLoadCount(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    return TiledLogicalTransposeConsumer::densePackedInputLoadCount(stage, groups);
}

uint32_t CudaSourceEmitter::tiledLogicalTransposeConsumerVectorizedOutputCount(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    return TiledLogicalTransposeConsumer::vectorizedOutputCount(stage, groups);
}

}  // namespace VexaImplementation
