// The choice of a specialised-broadcast kernel shape, its launch answers, and the scalar kernel;
// see Note [Specialised-broadcast kernel shapes].
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2FlatKernel.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <algorithm>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Builds the kernel's parameter list: the inputs in list order, then the outputs by index. A
// tensor, a host scalar and one output give "const T* in0, T in1, T* out0", where T is the storage
// type of the respective value. The launch has to pass its arguments in the same order.
std::string specializedBroadcastParameters(const PhysicalExecutionStage &stage, const std::vector<DataType> &slotDTypes,
                                           const std::vector<DataType> &outputDTypes, bool restrict) {
    std::vector<std::string> parameters;
    const std::string pointer = restrict ? "* __restrict__ " : "* ";
    for (const NamedInput &input : stage.expr.inputs) {
        const std::string type = scalarStorageType(slotDTypes.at(input.slot));
        const std::string name = "in" + std::to_string(input.slot);
        // Only a host scalar is passed by value. A tensor runtime scalar lives in device memory,
        // so it arrives as a const pointer like a tensor.
        parameters.push_back(input.kind == NamedInput::Kind::RUNTIME_SCALAR ? type + " " + name
                                                                            : "const " + type + pointer + name);
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        parameters.push_back(scalarStorageType(outputDTypes[o]) + pointer + "out" + std::to_string(o));
    std::string text;
    for (size_t i = 0; i < parameters.size(); ++i)
        text += (i == 0 ? "" : ", ") + parameters[i];
    return text;
}

// Writes the opening statements of a ragged kernel: the active count, the thread's flat index and
// the number of threads in the launch. The text from emitSpecializedGroupRuntimeNumel refers to
// active_values by name, so this has to be emitted before it.
void emitSpecializedRaggedPrologue(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec,
                                   const std::string &indexType, bool use32, const std::string &threadName,
                                   const std::string &strideName) {
    // The count read on the device is capped at the compile-time maximum. With a limit of 100, a
    // stored 130 counts as 100, so the loops cannot run beyond the planned extent.
    const std::string limit = std::to_string(spec.maxActiveValues) + "ULL";
    out << "  const unsigned long long active_values_raw = static_cast<unsigned long long>(in"
        << spec.partitionInputSlot << "[" << raggedActiveValueCountLoadIndex(spec.extentSource, spec.batchSize)
        << "]);\n"
        << "  const unsigned long long active_values = active_values_raw < " << limit << " ? active_values_raw : "
        << limit << ";\n"
        << "  const " << indexType << " " << threadName << " = " << emitFlatThreadIndexExpr(use32) << ";\n"
        << "  const " << indexType << " " << strideName << " = static_cast<" << indexType
        << ">(blockDim.x) * static_cast<" << indexType << ">(gridDim.x);\n\n";
}

// Emits the loop bound of group g. If a group of 1600 elements has 16 per value, 30 active values
// give a bound of 480. The index g is part of the variable name, so the bounds of several groups
// can stand in one kernel body.
void emitSpecializedGroupRuntimeNumel(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec, size_t g,
                                      const SpecializedBroadcastGroup &group, const std::string &indexType) {
    const std::string name = "runtime_numel_g" + std::to_string(g);
    const std::string N = std::to_string(group.numel) + "ULL";
    // The product is formed in 64 bits and cut to the group's full size before the cast, so
    // narrowing to a 32-bit index loses nothing as long as that size fits.
    out << "  const unsigned long long " << name << "_u64 = active_values * "
        << specializedRaggedGroupElementsPerValue(spec.maxActiveValues, group.numel) << "ULL;\n"
        << "  const " << indexType << " " << name << " = static_cast<" << indexType << ">(" << name << "_u64 < " << N
        << " ? " << name << "_u64 : " << N << ");\n";
}

// A ragged kernel stops at the run-time element count, so a dense output in the same stage would
// be left unwritten past that point. Hence every output must depend on the ragged extent.
void validateRaggedExtentStageIsolation(const PhysicalExecutionStage &stage) {
    std::vector<int8_t> memo(stage.expr.nodes.size(), -1);
    for (const CompiledStageOutput &output : stage.outputs) {
        // The range test comes first so that the dependency search starts from an existing node; a
        // bad index is reported with the same message.
        if (output.node >= stage.expr.nodes.size() || !nodeDependsOnRaggedExtent(stage.expr, output.node, memo))
            throw std::runtime_error("one fused kernel cannot mix ragged-runtime-extent outputs with ordinary dense "
                                     "outputs; materialize them in separate stages.");
    }
}

namespace {

// The two-lane kernel serves a stage only when every operation has a two-lane spelling; a stage
// whose types qualify but which holds, say, a comparison is written as scalars, and the launch
// answers follow the same choice.
std::optional<DataType> twoLaneStorage(const PhysicalExecutionStage &stage) {
    const std::optional<DataType> storage = CudaSourceEmitter::getVectorizedStageStorageDType(stage);
    if (!storage.has_value() || !vector2SpecializedBroadcastSupportsExpression(stage.expr))
        return std::nullopt;
    return storage;
}

// Ragged counterpart of twoLaneStorage, judged by the flat kernel's two-lane spellings. The
// emitter and the launch answer both call it, without first testing whether the stage is ragged,
// so that their choices agree.
std::optional<DataType> raggedTwoLaneStorage(const PhysicalExecutionStage &stage,
                                             const std::vector<SpecializedBroadcastGroup> &groups) {
    const std::optional<DataType> storage = getRaggedSpecializedBroadcastVectorizedStageStorageDType(stage, groups);
    if (!storage.has_value() || !vector2FlatSupportsExpression(stage.expr))
        return std::nullopt;
    return storage;
}

// Writes the kernel that handles one element at a time, the last choice of the dispatcher. In the
// dense form a thread has a single index and tests it against each group's size: with groups of 6
// and 24 elements, thread 10 skips the first and writes the second. With a ragged spec, each
// thread loops over the active elements instead.
std::string emitScalarSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                           const std::vector<SpecializedBroadcastGroup> &groups,
                                           const std::string &kernelName,
                                           const std::optional<RaggedValuewiseExtentEmissionSpec> &ragged) {
    const PhysicalExpression &expr = stage.expr;
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    // One index width serves the whole kernel, because the thread index is shared by all groups.
    const bool use32 = groupsSupportUInt32IndexMath(groups);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, slotDTypes, outputDTypes, false) << ") {\n";
    if (ragged.has_value())
        emitSpecializedRaggedPrologue(out, *ragged, T, use32, "thread_idx", "grid_stride");
    else
        out << "  " << T << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n\n";

    const std::string I = "    ";
    // Each group becomes a block of its own in the emitted text, so names such as out_dim_0 can be
    // declared again, and a node needed by two groups is written in both.
    for (size_t g = 0; g < groups.size(); ++g) {
        const SpecializedBroadcastGroup &group = groups[g];
        if (ragged.has_value()) {
            emitSpecializedGroupRuntimeNumel(out, *ragged, g, group, T);
            // The stride is the total thread count: with 1024 threads, thread 5 handles 5, 1029,
            // 2053 and so on below the bound, and together the threads visit each index once.
            out << "  for (" << T << " idx = thread_idx; idx < runtime_numel_g" << g << "; idx += grid_stride) {\n";
        } else {
            out << "  if (idx < " << emitUnsignedLiteral(group.numel, use32) << ") {\n";
        }
        for (size_t k = 0; k < group.outputDims.size(); ++k)
            out << I << "const " << T << " out_dim_" << k << " = " << emitUnsignedLiteral(group.outputDims[k], use32)
                << ";\n";
        // Declared even for a group without axes, where no offset math follows and the offsets
        // stay 0.
        for (const uint32_t slot : group.usedInputs)
            out << I << T << " in" << slot << "_offset = " << emitUnsignedLiteral(0, use32) << ";\n";
        if (!group.axes.empty()) {
            // The identity list 0, 1, 2 and so on selects every used input of the group for the
            // offset math.
            std::vector<uint64_t> positions(group.usedInputs.size());
            std::iota(positions.begin(), positions.end(), uint64_t{0});
            out << "\n";
            emitSpecializedBroadcastOffsetMath(out, group, positions, "idx", "", I, use32,
                                               LinearIndexBound::BelowNumel);
            out << "\n";
        }
        // The order matters because the emitted definitions refer to earlier ones by name.
        for (const uint32_t node : orderedRequiredNodesForGroup(stage, group.outputIndices)) {
            const ExprNode &current = expr.nodes[node];
            // The partition input supplies the active count in the prologue, not a value per
            // element, so no load is written for it here.
            if (current.op == ExprOp::IN && partitionSlots.count(current.input_slot) != 0)
                continue;
            if (shouldEmitScalarNodeDefinition(expr, node))
                emitScalarNode(out, expr, node, true, I, &group);
        }
        out << "\n";
        // The linear idx addresses the outputs directly. Stages with transposed materialised
        // outputs do not get this far, since the dispatcher returns or throws for them earlier.
        for (const uint32_t o : group.outputIndices)
            out << I << "out" << o << "[idx] = "
                << emitResolvedScalarValueExpr(expr, stage.outputs.at(o).node, outputDTypes.at(o)) << ";\n";
        out << "  }\n\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace

// Chooses the kernel shape by the first test that matches: transposes, index-mapped access, wide
// ragged two-lane, wide ragged scalar, two-lane, then plain scalar.
// specializedBroadcastElementsPerThread repeats this choice for the launch, so the two must change
// together or the thread count would not fit the kernel.
std::string CudaSourceEmitter::emitSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                        const std::vector<SpecializedBroadcastGroup> &groups,
                                                        const std::string &kernelName) {
    if (stage.kind != 0)
        throw std::runtime_error("emitSpecializedBroadcast called on non-fused stage.");
    if (groups.empty())
        throw std::runtime_error("emitSpecializedBroadcast requires at least one group.");
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    // A ragged stage is refused here if it holds any transpose, so the tiled emitters below only
    // receive dense stages.
    if (ragged.has_value()) {
        validateRaggedExtentStageIsolation(stage);
        if (stageHasTransposedMaterializedOutput(stage.outputs))
            throw std::runtime_error(
                "ragged runtime extent is not supported with transposed materialized specialized broadcast outputs.");
        if (expressionHasLogicalTransposeOp(expr))
            throw std::runtime_error(
                "ragged runtime extent is not supported with logical-transpose specialized broadcast stages.");
    } else {
        if (stageHasTransposedMaterializedOutput(stage.outputs)) {
            if (expressionHasIndexAwareOps(expr))
                throw std::runtime_error(
                    "RoPE/index-aware fused stages do not currently support transposed materialized outputs.");
            return emitTiledTransposeMaterializedSpecializedBroadcast(stage, groups, kernelName);
        }
        if (expressionHasLogicalTransposeOp(expr)) {
            // The search result serves only as a yes or no here; the stage goes to the tiled
            // emitter, which is not handed the frontiers.
            if (tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups).has_value())
                return emitTiledLogicalTransposeConsumerSpecializedBroadcast(stage, groups, kernelName);
            throw std::runtime_error(
                "Logical transpose inside a fused broadcast stage would require dense column-strided global access, "
                "but this pattern is not currently supported by the auto-swizzle emitter. Materialize the transpose "
                "boundary or simplify the transpose chain before fusing.");
        }
    }
    // Tested before the wide shapes, so a stage with such an operation gets the index-mapped
    // kernel even where its types would allow two lanes.
    if (expressionHasTakeAlongAxisOp(expr) || expressionHasStridedViewOp(expr))
        return emitIndexMappedSpecializedBroadcast(stage, groups, kernelName);
    if (const std::optional<DataType> storage = raggedTwoLaneStorage(stage, groups)) {
        const std::optional<DataType> compute = getVectorizedStageComputeDTypeImpl(expr, *storage);
        // Storage and compute types come from separate helpers; if they disagree, emission stops
        // here instead of continuing without a compute type.
        if (!compute.has_value())
            throw std::runtime_error(
                "Wide ragged specialized-broadcast stage lost its compute dtype after eligibility selection.");
        return emitRaggedWideSpecializedBroadcast(stage, groups, *storage, *compute, kernelName);
    }
    const uint32_t wideScalar = raggedWideScalarSpecializedBroadcastElementsPerThread(stage, groups);
    // An answer of 1 means that the wide scalar kernel does not apply, and the choice goes on.
    if (wideScalar != 1)
        return emitRaggedWideScalarSpecializedBroadcast(stage, groups, kernelName, wideScalar);
    if (const std::optional<DataType> storage = twoLaneStorage(stage)) {
        const std::optional<DataType> compute = getVectorizedStageComputeDTypeImpl(expr, *storage);
        if (!compute.has_value())
            throw std::runtime_error(
                "Vectorized specialized-broadcast stage lost its compute dtype after eligibility selection.");
        return emitVector2SpecializedBroadcast(stage, groups, *storage, *compute, kernelName);
    }
    return emitScalarSpecializedBroadcast(stage, groups, kernelName, ragged);
}

// Tells the launch how many elements one thread covers, using the same order of tests as
// emitSpecializedBroadcast. An answer of 2 means that 1000 elements take 500 threads. Transposed
// and index-mapped stages answer 1 before any wide shape is considered.
uint32_t CudaSourceEmitter::specializedBroadcastElementsPerThread(const PhysicalExecutionStage &stage,
                                                                  const std::vector<SpecializedBroadcastGroup> &groups) {
    if (expressionHasTakeAlongAxisOp(stage.expr) || expressionHasStridedViewOp(stage.expr) ||
        stageHasTransposedMaterializedOutput(stage.outputs) || expressionHasLogicalTransposeOp(stage.expr))
        return 1;
    if (raggedTwoLaneStorage(stage, groups).has_value())
        return 8;
    const uint32_t wideScalar = raggedWideScalarSpecializedBroadcastElementsPerThread(stage, groups);
    if (wideScalar != 1)
        return wideScalar;
    return twoLaneStorage(stage).has_value() ? 2 : 1;
}

// Works out the elements-per-thread width a stage must have, or nullopt when its operations, types
// or shapes set no such requirement. The answer is derived from dtypes, dimensions and strides,
// not from the kernel choice above.
std::optional<uint32_t> CudaSourceEmitter::fusedGateRequiredSpecializedBroadcastElementsPerThread(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    const PhysicalExpression &expr = stage.expr;
    if (stage.kind != 0 || groups.empty() || stageHasTransposedMaterializedOutput(stage.outputs) ||
        expressionHasIndexAwareOps(expr) || expressionHasStridedViewOp(expr) || expressionHasTakeAlongAxisOp(expr) ||
        expressionHasLogicalTransposeOp(expr))
        return std::nullopt;
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    std::unordered_set<uint32_t> partitionSlots;
    if (ragged.has_value())
        partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    const auto gated = [](DataType dtype) {
        return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::BF16;
    };
    std::vector<DataType> dtypes;
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.outputDims.empty() || group.inputLoadKinds.size() != group.usedInputs.size())
            return std::nullopt;
        for (const uint32_t slot : group.usedInputs) {
            // The bounds test stands first because the later conditions index with the slot. A
            // partition input or host scalar ends the search, as does any type other than the
            // three accepted ones.
            if (slot >= expr.inputs.size() || partitionSlots.count(slot) != 0 ||
                expr.inputs[slot].kind == NamedInput::Kind::RUNTIME_SCALAR || !gated(slotDTypes[slot]))
                return std::nullopt;
            dtypes.push_back(slotDTypes[slot]);
        }
        for (const uint32_t o : group.outputIndices) {
            if (o >= outputDTypes.size() || !gated(outputDTypes[o]))
                return std::nullopt;
            dtypes.push_back(outputDTypes[o]);
        }
    }
    const bool sameHalf = fusedGateAllSameDType(dtypes, DataType::BF16) || fusedGateAllSameDType(dtypes, DataType::FP16);
    uint32_t d = 0;
    // A ragged stage asks for 8 when all types are the same half type, and otherwise for 4 if at
    // least one is FP32; BF16 mixed with FP16 alone gives 0, meaning no requirement. A dense stage
    // can only ask for 2, and needs one half type throughout, two-lane spellings and a compute
    // type.
    if (ragged.has_value())
        d = sameHalf ? 8 : (std::find(dtypes.begin(), dtypes.end(), DataType::FP32) != dtypes.end() ? 4 : 0);
    else
        d = sameHalf && vector2SpecializedBroadcastSupportsExpression(expr) &&
                    getVectorizedStageComputeDTypeImpl(expr, dtypes.front()).has_value()
                ? 2
                : 0;
    if (d == 0)
        return std::nullopt;
    for (const SpecializedBroadcastGroup &group : groups) {
        // Both the innermost dimension and the whole group must divide into chunks of d: with d =
        // 8, an innermost dimension of 12 is rejected even if numel is 48.
        if (group.outputDims.back() % d != 0 || group.numel % d != 0)
            return std::nullopt;
        // The run-time bound is a multiple of the elements per value, so this keeps it on a chunk
        // edge for any active count: 3 values of 16 elements make 6 chunks of 8.
        if (ragged.has_value() && specializedRaggedGroupElementsPerValue(ragged->maxActiveValues, group.numel) % d != 0)
            return std::nullopt;
        for (size_t i = 0; i < group.usedInputs.size(); ++i) {
            // A Vector2 load needs neighbouring elements, hence stride 1; any other load kind must
            // be constant along the innermost dimension, hence stride 0. A stride of 2 fails
            // either way.
            const uint64_t wanted = group.inputLoadKinds[i] == SpecializedInputLoadKind::Vector2 ? 1 : 0;
            if (specializedBroadcastInnermostInputStride(group, i) != wanted)
                return std::nullopt;
        }
    }
    return d;
}

}  // namespace VexaImplementation
