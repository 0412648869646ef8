// Compiling planned fused stages through the compiled-equation cache.
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"

#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquationCache.h"
#include "Utilities/Expression/EquationCompiler/FusedStageRuntimeKeys.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns a fused stage and a signature into a CompiledEquation held in the compiled-equation cache.
// Both compile methods reject a stage whose kind is not 0, make the device's context current and
// look up a key built from canonical text. On a miss they collect input kinds and types, emit
// source, compile it to LTO-IR, link and load it, fill in the launch fields and store the result;
// flat stages with views or index-aware operations are stored without a kernel. The free functions
// answer questions about one expression's nodes and slots and keep no state.
bool isInputLeafFusedStageCompilation(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

// Kinds follow the order of expr.inputs, whereas the input types passed along with them are
// indexed by input_slot, so the two agree only while inputs are stored in slot order.
std::vector<NamedInput::Kind> collectInputKinds(const PhysicalExpression &expr) {
    std::vector<NamedInput::Kind> kinds;
    kinds.reserve(expr.inputs.size());
    for (const NamedInput &input : expr.inputs)
        kinds.push_back(input.kind);
    return kinds;
}

// What one scan of the stage's nodes finds.
struct StageTraits {
    bool deviceRuntimeExtent = false;
    // Carries meaning only when deviceRuntimeExtent is true; until then it is just the initial
    // value.
    RaggedRuntimeExtentSource raggedExtentSource = RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT;
    bool indexAware = false;
    bool needsSpecialization = false;
};

// Host extents are skipped, so they may be mixed with one device source. The operation checks are
// independent of the extent check, so one pass gathers all the traits.
StageTraits scanStage(const PhysicalExpression &expr) {
    StageTraits traits;
    for (const ExprNode &node : expr.nodes) {
        if (node.op == ExprOp::RAGGED_VALUEWISE_EXTENT &&
            node.ragged_runtime_extent_source != RaggedRuntimeExtentSource::HOST_EXTENT) {
            // The first device extent fixes the source and each later one must match it: two
            // DEVICE_OFFSETS nodes pass, while DEVICE_OFFSETS next to DEVICE_ACTIVE_COUNT throws,
            // because the compiled equation has room for a single source.
            if (traits.deviceRuntimeExtent && traits.raggedExtentSource != node.ragged_runtime_extent_source)
                throw std::runtime_error("one fused kernel cannot combine different ragged runtime-extent physical sources.");
            traits.deviceRuntimeExtent = true;
            traits.raggedExtentSource = node.ragged_runtime_extent_source;
        }
        if (node.op == ExprOp::ROPE || node.op == ExprOp::TRANSPOSE || node.op == ExprOp::TAKE_ALONG_AXIS)
            traits.indexAware = true;
        // A view asks for specialization without counting as index-aware, which is what lets
        // compileFusedStage accept views together with a device ragged extent.
        if (node.op == ExprOp::VIEW)
            traits.needsSpecialization = true;
    }
    traits.needsSpecialization = traits.needsSpecialization || traits.indexAware;
    return traits;
}

// What each input slot of a flat or tiled kernel must hold: the row-partition slots of a ragged
// extent are read at one index (the active count) or not at all (a host extent); every other slot
// element by element.
std::vector<std::optional<uint64_t>> flatInputLeastElements(const PhysicalExpression &expr) {
    // An entry left empty means the slot is read element by element.
    std::vector<std::optional<uint64_t>> least(expr.inputs.size());
    // All partition slots get 0 first; the step below then raises the one slot the kernel really
    // reads. Swapping the two steps would wipe out that larger value.
    for (const uint32_t slot : raggedValuewiseExtentPartitionInputSlots(expr))
        least.at(slot) = 0;
    // With DEVICE_OFFSETS and a batch size of 4 the slot must hold 5 elements, so that index 4
    // exists; any other source found here needs 1.
    if (const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(expr))
        least.at(spec->partitionInputSlot) =
            spec->extentSource == RaggedRuntimeExtentSource::DEVICE_OFFSETS ? spec->batchSize + 1 : 1;
    return least;
}

// The indexing flag is part of the key because emitFlat receives it: the same stage text can lead
// to different source for the two index widths.
EquationCacheKey stageKey(std::string canonicalText, const EquationSignature &signature, bool uint32Indexing) {
    // The device stays in the key: Note [Compiled-equation key by device].
    return EquationCacheKey{std::move(canonicalText), signature, uint32Indexing};
}

}  // namespace

std::vector<DataType> collectCompiledInputDTypes(const PhysicalExpression &expr) {
    std::vector<DataType> dtypes(expr.inputs.size(), DataType::FP32);
    // Kept apart from dtypes because the FP32 placeholder is also a legitimate type and cannot
    // show whether a slot was set.
    std::vector<bool> seen(expr.inputs.size(), false);
    for (const ExprNode &node : expr.nodes) {
        if (!isInputLeafFusedStageCompilation(node.op))
            continue;
        if (!node.input_tensor_dtype.has_value())
            throw std::runtime_error("Fused stage input node is missing resolved input_tensor_dtype.");
        // Must come before the slot is used as an index into seen and dtypes.
        if (node.input_slot >= expr.inputs.size())
            throw std::runtime_error("Input slot out of range while collecting compiled input dtypes.");
        if (!seen[node.input_slot]) {
            seen[node.input_slot] = true;
            dtypes[node.input_slot] = *node.input_tensor_dtype;
        } else if (dtypes[node.input_slot] != *node.input_tensor_dtype) {
            throw std::runtime_error("Inconsistent fused stage input dtype for local input slot.");
        }
    }
    // Without this check an unread slot would pass on its FP32 placeholder as if it were a
    // resolved type.
    for (bool slotSeen : seen) {
        if (!slotSeen)
            throw std::runtime_error("Unused or unresolved fused stage input slot.");
    }
    return dtypes;
}

// Types come from the stage's own expression, so output.node is a local index and not one of the
// planner's. Two outputs of the same node give two entries.
std::vector<DataType> collectCompiledOutputDTypes(const PhysicalExecutionStage &stage) {
    std::vector<DataType> dtypes;
    dtypes.reserve(stage.outputs.size());
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("Stage output local_node_idx out of range while collecting output dtypes.");
        const std::optional<DataType> &dtype = stage.expr.nodes[output.node].output_dtype;
        if (!dtype.has_value())
            throw std::runtime_error("Fused stage output node is missing resolved output_dtype.");
        dtypes.push_back(*dtype);
    }
    return dtypes;
}

bool stageHasTransposedMaterializedOutput(const std::vector<CompiledStageOutput> &outputs) {
    for (const CompiledStageOutput &output : outputs) {
        if (output.layout == 1)
            return true;
    }
    return false;
}

// Only the parity matters because two transposes cancel: for three transposes over x the result is
// x with parity true, for two it is x with parity false. The walk follows lhs links and ends only
// if the chain has no cycle.
uint32_t peelExplicitTransposeChain(const PhysicalExpression &expr, uint32_t node, bool &parity) {
    parity = false;
    while (node != kNoExprNode && node < expr.nodes.size() && expr.nodes[node].op == ExprOp::TRANSPOSE) {
        const uint32_t source = expr.nodes[node].lhs;
        // A bad starting index just ends the loop, but a transpose with a bad input is a malformed
        // expression and throws.
        if (source == kNoExprNode || source >= expr.nodes.size())
            throw std::runtime_error(
                "Transpose node missing valid lhs input while peeling matmul/gemm transpose dependency.");
        node = source;
        parity = !parity;
    }
    return node;
}

// An empty result does not tell the caller whether there was no tensor input or a conflict. Tensor
// runtime scalars are skipped as well, since only Kind::TENSOR counts. A storageDTypes vector too
// short for a tensor's slot makes at() throw std::out_of_range.
std::optional<DataType> getSingleTensorInputStorageDType(const PhysicalExpression &expr,
                                                         const std::vector<DataType> &storageDTypes) {
    std::optional<DataType> common;
    for (const NamedInput &input : expr.inputs) {
        if (input.kind != NamedInput::Kind::TENSOR)
            continue;
        const DataType dtype = storageDTypes.at(input.slot);
        if (common.has_value() && *common != dtype)
            return std::nullopt;
        common = dtype;
    }
    return common;
}

// Only IN counts: a RIN or TRIN leaf with the same slot number gives false.
bool nodeReadsInputSlot(const PhysicalExpression &expr, uint32_t node, uint32_t slot) {
    return node != kNoExprNode && node < expr.nodes.size() && expr.nodes[node].op == ExprOp::IN &&
           expr.nodes[node].input_slot == slot;
}

std::optional<DirectRaggedRuntimeExtent> directRaggedRuntimeExtent(const PhysicalExpression &expr, uint32_t node) {
    if (node == kNoExprNode || node >= expr.nodes.size() || expr.nodes[node].op != ExprOp::RAGGED_VALUEWISE_EXTENT)
        return std::nullopt;
    const ExprNode &extent = expr.nodes[node];
    // Both operands are checked before extent.rhs is used to index the nodes below.
    if (extent.lhs == kNoExprNode || extent.rhs == kNoExprNode || extent.lhs >= expr.nodes.size() ||
        extent.rhs >= expr.nodes.size())
        throw std::runtime_error("RAGGED_VALUEWISE_EXTENT is missing values or offsets input.");
    const ExprNode &offsets = expr.nodes[extent.rhs];
    // Offsets must be an IN leaf, because the result names the input slot they are read from;
    // computed offsets have no such slot.
    if (offsets.op != ExprOp::IN || offsets.input_slot >= expr.inputs.size())
        throw std::runtime_error("Ragged stage-boundary runtime extent requires canonical direct-input offsets.");
    // Zero stands for metadata that was never filled in, so it is refused for each of the three
    // fields.
    if (extent.ragged_runtime_batch_size == 0 || extent.ragged_runtime_max_active_values == 0 ||
        extent.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error("RAGGED_VALUEWISE_EXTENT is missing runtime partition metadata.");
    // The last three members point into the node itself, so the result must not outlive expr or
    // any change that reallocates expr.nodes.
    return DirectRaggedRuntimeExtent{extent.lhs,
                                     extent.rhs,
                                     offsets.input_slot,
                                     extent.ragged_runtime_extent_source,
                                     &extent.ragged_runtime_batch_size,
                                     &extent.ragged_runtime_max_active_values,
                                     &extent.ragged_runtime_elements_per_value};
}

// B, C and the access codes go into the text because the emitter receives them, so stages
// differing only there need separate cache entries. For B=2, C=8 and codes 0 and 1 the suffix is
// "|t8b_padded_pointwise:B=2;C=8;access=0,1,". The suffix also keeps the entry apart from the flat
// kernel of the same stage.
std::string paddedRaggedPointwiseCanonicalText(const PhysicalExecutionStage &stage,
                                               const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccesses,
                                               uint64_t B, uint64_t C) {
    std::string text = canonicalize(stage) + "|t8b_padded_pointwise:B=" + std::to_string(B) +
                       ";C=" + std::to_string(C) + ";access=";
    for (const PaddedRaggedPointwiseInputAccess access : inputAccesses)
        text += std::to_string(static_cast<unsigned>(access)) + ",";
    return text;
}

// There are three outcomes on a cache miss: a kernel-less entry with launch kind 2 for specialized
// stages, a kernel with launch kind 3 for transposed outputs, and an ordinary flat kernel
// otherwise.
std::shared_ptr<CompiledEquation> EquationCompiler::compileFusedStage(const PhysicalExecutionStage &stage,
                                                                      const EquationSignature &signature,
                                                                      bool uint32Indexing) {
    if (stage.kind != 0)
        throw std::runtime_error("compileFusedStage called on non-fused stage.");
    ensureCudaContextCurrent(signature.deviceNum);

    const StageTraits traits = scanStage(stage.expr);
    const bool transposedOutput = stageHasTransposedMaterializedOutput(stage.outputs);
    // A transposed output fixes one element per thread; only other stages let the emitter choose.
    const uint32_t elementsPerThread = transposedOutput ? 1 : CudaSourceEmitter::flatElementsPerThread(stage);
    // Runs before the cache lookup, so the gate is applied to stages that are already cached too.
    enforceFusedFastPathGate("flat", CudaSourceEmitter::fusedGateRequiredFlatElementsPerThread(stage),
                             elementsPerThread);

    const EquationCacheKey key = stageKey(canonicalize(stage), signature, uint32Indexing);
    if (std::shared_ptr<CompiledEquation> cached = cacheLookup(key))
        return cached;

    // Collecting the types also validates slots and resolved types, so a malformed stage throws
    // before any source is emitted.
    const std::vector<NamedInput::Kind> inputKinds = collectInputKinds(stage.expr);
    const std::vector<DataType> inputDTypes = collectCompiledInputDTypes(stage.expr);
    const std::vector<DataType> outputDTypes = collectCompiledOutputDTypes(stage);

    // No source is emitted here. The entry records kinds, types and extent traits under launch
    // kind 2, with the 32-bit flags off whatever uint32Indexing says.
    if (traits.needsSpecialization) {
        // needsSpecialization alone may come from a view, which is allowed with a device extent;
        // ROPE, TRANSPOSE and TAKE_ALONG_AXIS are not.
        if (traits.indexAware && traits.deviceRuntimeExtent)
            throw std::runtime_error(
                "ragged runtime extent is not supported with index-aware fused operations other than strided views.");
        auto compiled = std::make_shared<CompiledEquation>();
        compiled->key = key;
        compiled->kernelName = "fused_kernel";
        compiled->inputKinds = inputKinds;
        compiled->inputDTypes = inputDTypes;
        compiled->outputDTypes = outputDTypes;
        compiled->deviceNum = signature.deviceNum;
        compiled->launchKind = 2;
        compiled->flatElementsPerThread = 1;
        compiled->flatUInt32Numel = false;
        compiled->tiledUInt32Indexing = false;
        compiled->deviceRuntimeExtent = traits.deviceRuntimeExtent;
        if (traits.deviceRuntimeExtent)
            compiled->raggedExtentSource = traits.raggedExtentSource;
        compiledEquationCache().put(key, compiled);
        return compiled;
    }

    const std::string source = CudaSourceEmitter::emitFlat(stage, "fused_kernel", uint32Indexing);
    const std::vector<char> ltoir = compileToLtoIr(source, "fused_kernel", signature);
    const std::vector<char> cubin = linkToCubin(ltoir, signature);
    std::shared_ptr<CompiledEquation> compiled =
        loadCubin(key, cubin, "fused_kernel", inputKinds, inputDTypes, outputDTypes, signature.deviceNum);
    compiled->inputLeastElements = flatInputLeastElements(stage.expr);
    // The index width goes to the tiled flag in this branch and to the flat flag in the other, so
    // a launch must read the flag that belongs to its kind.
    if (transposedOutput) {
        compiled->launchKind = 3;
        compiled->flatElementsPerThread = 1;
        compiled->tiledTransposePackScalars = CudaSourceEmitter::tiledTransposePackScalars(stage);
        compiled->flatUInt32Numel = false;
        compiled->tiledUInt32Indexing = uint32Indexing;
    } else {
        compiled->flatUInt32Numel = uint32Indexing;
        compiled->flatElementsPerThread = elementsPerThread;
    }
    compiled->deviceRuntimeExtent = traits.deviceRuntimeExtent;
    if (traits.deviceRuntimeExtent)
        compiled->raggedExtentSource = traits.raggedExtentSource;
    stampDeviceRuntimeExtentOccupancyGrid(*compiled);
    // The put comes after the last field is filled, because the cache is handed this same shared
    // object.
    compiledEquationCache().put(key, compiled);
    return compiled;
}

// Unlike the flat path, this one does not scan the stage for traits: launch kind, one element per
// thread, 32-bit counting and the absence of a device extent are all fixed.
std::shared_ptr<CompiledEquation> EquationCompiler::compilePaddedRaggedPointwiseStage(
    const PhysicalExecutionStage &stage, const EquationSignature &signature,
    const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccesses, uint64_t B, uint64_t C) {
    if (stage.kind != 0)
        throw std::runtime_error("compilePaddedRaggedPointwiseStage called on non-fused stage.");
    // Access codes are matched to inputs by position, so the sizes must agree before they are
    // used.
    if (inputAccesses.size() != stage.expr.inputs.size())
        throw std::runtime_error("Padded-ragged pointwise input-access metadata does not match stage inputs.");
    ensureCudaContextCurrent(signature.deviceNum);

    // The indexing flag is always true here, in line with flatUInt32Numel being set to true below.
    const EquationCacheKey key = stageKey(paddedRaggedPointwiseCanonicalText(stage, inputAccesses, B, C), signature, true);
    if (std::shared_ptr<CompiledEquation> cached = cacheLookup(key))
        return cached;

    const std::vector<NamedInput::Kind> inputKinds = collectInputKinds(stage.expr);
    const std::vector<DataType> inputDTypes = collectCompiledInputDTypes(stage.expr);
    const std::vector<DataType> outputDTypes = collectCompiledOutputDTypes(stage);
    const std::string source =
        CudaSourceEmitter::emitPaddedRaggedPointwise(stage, inputAccesses, B, C, "padded_ragged_pointwise");
    const std::vector<char> ltoir = compileToLtoIr(source, "padded_ragged_pointwise", signature);
    const std::vector<char> cubin = linkToCubin(ltoir, signature);
    std::shared_ptr<CompiledEquation> compiled = loadCubin(key, cubin, "padded_ragged_pointwise", inputKinds,
                                                           inputDTypes, outputDTypes, signature.deviceNum);
    compiled->launchKind = 0;
    compiled->flatElementsPerThread = 1;
    compiled->flatUInt32Numel = true;
    // For B=2 and C=8 this is 16.
    compiled->paddedRowChannels = B * C;
    compiled->inputLeastElements.assign(inputAccesses.size(), std::nullopt);
    // Code 1 needs C elements and codes 2 and 3 need one; a slot with another code stays empty.
    // With codes 0, 1, 2 and C=8 the list is empty, 8, 1.
    for (size_t slot = 0; slot < inputAccesses.size(); ++slot) {
        if (inputAccesses[slot] == 1)
            compiled->inputLeastElements[slot] = C;
        else if (inputAccesses[slot] == 2 || inputAccesses[slot] == 3)
            compiled->inputLeastElements[slot] = 1;
    }
    compiled->deviceRuntimeExtent = false;
    compiledEquationCache().put(key, compiled);
    return compiled;
}

}  // namespace VexaImplementation
