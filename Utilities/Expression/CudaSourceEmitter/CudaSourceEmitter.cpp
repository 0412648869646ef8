// The flat fused kernel; see Note [Flat kernel shapes].
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledTransposeFusedKernel.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2FlatKernel.h"
#include "Utilities/Expression/CudaSourceEmitter/WideScalarFlatKernel.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

/// Elements of the flat kernel's packet, each thread's share before Note [Two packets per thread]
/// (WideScalarFlatKernel.cpp).
uint32_t flatPacketElements(const PhysicalExecutionStage &stage) {
    // The analysis gives one width for the whole stage. A width of 1 needs no packet access, and a
    // two-lane stage moves its values as pair types, so both return before the byte-size test
    // below.
    const uint32_t elements = StageAnalysis::flatElementsPerThread(stage);
    if (elements <= 1 || CudaSourceEmitter::getFlatVectorStorage(stage).has_value())
        return elements;
    // Note [Flat kernel shapes]: a packet of one tensor slot or output that no single access can
    // move (two 1-byte elements beside 8-byte ones) keeps the stage on one element per thread.
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(stage.expr);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    // With 4 elements, a 1-byte type makes 4 bytes, a 2-byte type 8 and a 4-byte type 16, which
    // pass, while an 8-byte type makes 32 and fails. With 2 elements, a 1-byte type makes 2 bytes
    // and fails.
    const auto movable = [&](DataType dtype) {
        const uint32_t bytes = dataTypeStorageBytes(dtype) * elements;
        return bytes == 4 || bytes == 8 || bytes == 16;
    };
    for (const NamedInput &input : stage.expr.inputs) {
        // Inputs of other kinds and partition slots do not count towards the packet test. A single
        // failing tensor takes the whole stage to 1, because its inputs and outputs share one
        // width.
        if (input.kind == NamedInput::Kind::TENSOR && partitionSlots.count(input.slot) == 0 &&
            !movable(slotDTypes[input.slot]))
            return 1;
    }
    // Outputs are tested by their own storage types, since a stage whose inputs pass can still
    // store a type of another size.
    for (DataType dtype : collectOutputDTypes(stage)) {
        if (!movable(dtype))
            return 1;
    }
    return elements;
}

/// Whether each thread of the flat kernel takes two packets of `packetElements` (Note [Two packets
/// per thread] in WideScalarFlatKernel.cpp): a wide scalar stage without a device ragged extent whose
/// packet is four or two elements, its widest type 4 or 8 bytes wide.
bool takesTwoPacketsPerThread(const PhysicalExecutionStage &stage, uint32_t packetElements) {
    // The two-lane test keeps out stages that emitFlat hands to emitVector2Flat, which is given no
    // two-packet flag. emitFlat and flatElementsPerThread both ask this function, so the emitted
    // width and the reported one change together.
    return (packetElements == 2 || packetElements == 4) && !hasAnyRaggedValuewiseExtentMarker(stage.expr) &&
           !CudaSourceEmitter::getFlatVectorStorage(stage).has_value();
}

}  // namespace

std::string CudaSourceEmitter::ref(uint32_t node) { return "t" + std::to_string(node); }

// The order of the tests matters: ragged stages are validated first, a transposed output leaves
// for the tiled kernel, then the two-lane, wide scalar and one-element shapes are tried in turn.
// getFlatVectorStorage and flatElementsPerThread answer for the same choice without emitting, so a
// condition changed here has to change there too.
std::string CudaSourceEmitter::emitFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32) {
    if (stage.kind != 0)
        throw std::runtime_error("CudaSourceEmitter::emitFlat(stage, ...) called on non-fused stage.");
    if (stage.outputs.empty())
        throw std::runtime_error("Fused stage has no outputs.");
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    std::optional<DataType> vectorStorage;
    if (ragged.has_value()) {
        // One entry per node, all -1 at the start. The memo is kept across the outputs so that
        // what was found for a shared subexpression can serve the next output.
        std::vector<int8_t> memo(expr.nodes.size(), -1);
        for (const CompiledStageOutput &output : stage.outputs) {
            // The ragged loop stops at the live element count, so a dense output in the same
            // kernel would be left unwritten beyond it. The range test runs first, before the
            // index reaches the walk.
            if (output.node >= expr.nodes.size() || !nodeDependsOnRaggedExtent(expr, output.node, memo))
                throw std::runtime_error("one fused kernel cannot mix ragged-runtime-extent outputs with ordinary dense "
                                         "outputs; materialize them in separate stages.");
        }
        if (stageHasTransposedMaterializedOutput(stage.outputs))
            throw std::runtime_error("ragged runtime extent is not supported with transposed materialized outputs.");
        vectorStorage = getRaggedFlatVectorizedStageStorageDType(stage);
    } else if (stageHasTransposedMaterializedOutput(stage.outputs)) {
        return emitTiledTransposeMaterializedFused(stage, kernelName, use32);
    } else {
        vectorStorage = getVectorizedStageStorageDType(stage);
    }
    // A stage whose types qualify for pairs but which holds an operation without a two-lane
    // spelling (a comparison, a selection) is written as wide scalars with the same packet.
    if (vectorStorage.has_value() && vector2FlatSupportsExpression(expr)) {
        const std::optional<DataType> compute = getVectorizedStageComputeDTypeImpl(expr, *vectorStorage);
        // Falling through to another shape is not an option here: getFlatVectorStorage does not
        // look at the compute type, so it would still report a two-lane kernel for this stage.
        if (!compute.has_value())
            throw std::runtime_error("Vectorized fused stage lost its compute dtype after eligibility selection.");
        return emitVector2Flat(stage, *vectorStorage, *compute, kernelName, use32);
    }
    const uint32_t packetElements = flatPacketElements(stage);
    if (packetElements > 1) {
        // A packet of 4 that qualifies is emitted as 8 elements per thread with the flag set; a
        // packet that does not qualify keeps its own width with the flag clear.
        const bool twoPackets = takesTwoPacketsPerThread(stage, packetElements);
        return emitWideScalarFlat(stage, kernelName, use32, twoPackets ? 2 * packetElements : packetElements,
                                  twoPackets);
    }
    return emitScalarFlat(stage, kernelName, use32);
}

std::string CudaSourceEmitter::emitFlat(const PhysicalExpression &expr, const std::string &kernelName, bool use32) {
    PhysicalExecutionStage stage;
    stage.kind = 0;
    stage.expr = expr;
    // A bare expression has no stage values to refer to, so the slot numbers serve as value ids,
    // in the order of the inputs.
    for (const NamedInput &input : expr.inputs)
        stage.inputValueIds.push_back(input.slot);
    // Without an output node the list stays empty, and the overload called below throws for it.
    if (expr.output_node != kNoExprNode)
        stage.outputs.push_back({"", expr.output_node, 0, 0});
    return emitFlat(stage, kernelName, use32);
}

std::string CudaSourceEmitter::emitScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName,
                                              bool use32) {
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const std::string indexType = use32 ? "unsigned int" : "unsigned long long";

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    // The launch bound promises the CUDA compiler at most 256 threads per block; launching this
    // kernel with larger blocks fails.
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "("
        << flatKernelParameters(stage, slotDTypes, outputDTypes) << indexType << " numel) {\n";
    std::string indent = "    ";
    // The ragged branch lets a thread handle several elements. With 2 blocks of 256 threads the
    // stride is 512, so thread 3 takes elements 3, 515, 1027 and so on while they lie below
    // runtime_numel.
    if (ragged.has_value()) {
        emitRaggedRuntimeNumel(out, *ragged, indexType, indent);
        out << indent << "const " << indexType << " grid_stride = blockDim.x * gridDim.x;\n"
            << indent << gridStrideLoopHeader(indexType, emitFlatThreadIndexExpr(use32), "runtime_numel", "grid_stride");
        indent += "    ";
    } else {
        // Here a thread handles one element. Thread counts come in whole blocks: 1000 elements in
        // blocks of 256 start 1024 threads, and the last 24 must return before they touch memory.
        out << indent << "const " << indexType << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n"
            << indent << "if (idx >= numel) return;\n";
    }

    // Gathering the nodes of the outputs into one set means that a node used by two outputs is
    // defined once.
    std::unordered_set<uint32_t> elementwise;
    for (const CompiledStageOutput &output : stage.outputs)
        collectElementwiseNodes(expr, output.node, elementwise);
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    // Ascending order puts operands ahead of the nodes that use them, so a "t" variable is
    // declared before it is read.
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode &node = expr.nodes[i];
        if (elementwise.count(i) == 0 || !shouldEmitScalarNodeDefinition(expr, i))
            continue;
        // A partition slot serves the ragged extent, not the element values, so no read at idx is
        // written for it.
        if (node.op == ExprOp::IN && partitionSlots.count(node.input_slot) != 0)
            continue;
        emitScalarNode(out, expr, i, false, indent, nullptr);
    }
    // The stores follow the definitions, and position o ties together the parameter name, the
    // output node and its storage type. Reordering one of these lists alone would store through
    // the wrong pointer.
    for (size_t o = 0; o < stage.outputs.size(); ++o)
        out << indent << "out" << o << "[idx] = " << emitResolvedScalarValueExpr(expr, stage.outputs[o].node, outputDTypes[o])
            << ";\n";
    // Closes the brace opened by the grid-stride loop header; the dense branch opened none.
    if (ragged.has_value())
        out << "    }\n";
    out << "}\n";
    return out.str();
}

uint32_t CudaSourceEmitter::flatElementsPerThread(const PhysicalExecutionStage &stage) {
    // Repeats the arithmetic of emitFlat, because the launch divides the element count by this
    // number. A packet of 4 that doubles gives 8, so 1000 elements need 125 threads; a number
    // larger than the emitted width would leave elements uncomputed.
    const uint32_t elements = flatPacketElements(stage);
    return takesTwoPacketsPerThread(stage, elements) ? 2 * elements : elements;
}

std::optional<uint32_t> CudaSourceEmitter::fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &stage) {
    return StageAnalysis::fusedGateRequiredFlatElementsPerThread(stage);
}

uint32_t CudaSourceEmitter::tiledTransposePackScalars(const PhysicalExecutionStage &stage) {
    // Stages that do not take the tiled-transpose kernel answer 1 here, without asking the tiled
    // emitter.
    if (stage.kind != 0 || !stageHasTransposedMaterializedOutput(stage.outputs))
        return 1;
    return tiledTransposeEmittedPackScalars(stage);
}

std::optional<DataType> CudaSourceEmitter::getVectorizedStageStorageDType(const PhysicalExecutionStage &stage) {
    // This answer concerns types alone. A stage can have a storage type here and still get no
    // two-lane kernel, which getFlatVectorStorage decides.
    return StageAnalysis::getVectorizedStageStorageDType(stage);
}

std::optional<DataType> CudaSourceEmitter::getFlatVectorStorage(const PhysicalExecutionStage &stage) {
    // Transposed outputs are ruled out first, as emitFlat sends them to the tiled kernel whatever
    // their types.
    if (stage.kind != 0 || stageHasTransposedMaterializedOutput(stage.outputs))
        return std::nullopt;
    const std::optional<DataType> storage = hasAnyRaggedValuewiseExtentMarker(stage.expr)
                                                ? getRaggedFlatVectorizedStageStorageDType(stage)
                                                : StageAnalysis::getVectorizedStageStorageDType(stage);
    // A pair-typed stage that holds a comparison, for example, ends here with no storage type,
    // which lets flatPacketElements treat it as a wide scalar stage.
    if (!storage.has_value() || !vector2FlatSupportsExpression(stage.expr))
        return std::nullopt;
    return storage;
}

bool CudaSourceEmitter::specializedBroadcastUsesUInt32IndexMath(const std::vector<SpecializedBroadcastGroup> &groups) {
    // The groups are judged together, so one answer fixes the index width for the whole list.
    return groupsSupportUInt32IndexMath(groups);
}

bool CudaSourceEmitter::specializedBroadcastUsesTiledLogicalTransposeConsumerLaunch(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    // Runs the frontier search itself and keeps only whether it succeeded, so this answer cannot
    // drift from the search.
    return tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups).has_value();
}

uint32_t CudaSourceEmitter::tiledLogicalTransposeConsumerSlotBytes(const PhysicalExecutionStage &stage,
                                                                   const std::vector<SpecializedBroadcastGroup> &groups) {
    // The namespace qualifier is required: the bare name would find this member function first and
    // call itself without end.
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
