// The stamping driver: binds a compiled fused equation to tensors and builds its stamped plan.
#include "Utilities/Expression/FusedEquation/StampingContext.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/ConvolutionStageStamping.h"
#include "Utilities/Expression/FusedEquation/EmbeddingStageStamping.h"
#include "Utilities/Expression/FusedEquation/SoftmaxStageStamping.h"

#include "Utilities/Expression/FusedEquation/AttentionStageStamping.h"
#include "Utilities/Expression/FusedEquation/PaddedPointwiseStageStamping.h"
#include "Utilities/Expression/FusedEquation/PaddedValueStamping.h"
#include "Utilities/Expression/FusedEquation/RaggedConv1dStageStamping.h"
#include "Utilities/Expression/FusedEquation/ReductionStageHandlers.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Note [Stamping]
// Stamping compiles the equation for the bound inputs (cached per runtime key), then walks the
// compiled stages in order. Each stage reads its arguments from the value table (root inputs, then
// every stage's outputs, keyed by value id), depends on the stamped stages that produced them and
// publishes its own outputs. Outputs go straight into the caller's preallocated tensors where that
// is safe; otherwise they are computed into tensors of their own and copied at the end of every run.
// Float runtime scalars are bound to 0.0 at stamping; the plan receives their values at each run.

namespace {

/// Reduction kinds read their inputs as packed values, so a padded-only input is unpacked for them.
bool readsLogicalReductionInput(CompiledExecutionStageKind kind) {
    // In stampImpl this only selects the more specific error for a value that is still missing.
    // The unpacking itself is tried there for every stage kind, so adding a kind here changes the
    // message and not the behaviour.
    return kind == CompiledExecutionStageKind::Reduction || kind == CompiledExecutionStageKind::ArgMinMax ||
           kind == CompiledExecutionStageKind::SegmentedReduction ||
           kind == CompiledExecutionStageKind::ReduceMinMaxBackward;
}

// Returns a reference to one function-local map, so it stays valid however long a caller holds it.
// stampImpl passes it wherever a binding function wants float scalars, because their values are
// not known until a run.
const FusedEquation::ScalarMap &emptyScalarInputs() {
    static const FusedEquation::ScalarMap empty_scalar_inputs;
    return empty_scalar_inputs;
}

// An output name made of this prefix and a decimal node index marks a value kept for a backward
// pass. stampImpl strips the prefix and parses the rest, so nothing else may follow the digits'
// place in the name.
const std::string kRetainedForwardOutputPrefix = "__vexa_retained_forward_output_";

/// The ultimate source of an alias chain; none when `valueId` is not an alias.
std::optional<uint32_t> resolveAliasSource(const std::unordered_map<uint32_t, CompiledValueAlias> &aliases,
                                           uint32_t valueId) {
    // Seeding the set with the starting id catches a chain that leads back to its own start,
    // including an alias of itself. With 9 aliasing 7 and 7 aliasing 5, the walk returns 5; with 4
    // aliasing 4, the first insert fails and it throws.
    std::unordered_set<uint32_t> visited{valueId};
    std::optional<uint32_t> source;
    // Dereferencing `source` in the step expression is valid because the body has assigned it by
    // then. The walk ends at the first id that is not itself an alias.
    for (auto found = aliases.find(valueId); found != aliases.end(); found = aliases.find(*source)) {
        source = found->second.sourceValueId;
        if (!visited.insert(*source).second)
            throw std::runtime_error("Cycle detected while resolving reshape alias source value.");
    }
    return source;
}

/// For each requested GELU auxiliary node that is a public output, the compiled value (through the
/// aliases of a reshaped output) whose producing matmul keeps the auxiliary, mapped to the node.
std::unordered_map<uint32_t, uint32_t> mapGeluAuxiliaryProducers(
    const PhysicalOutputs &physicalOutputs, const CompiledOutputs &compiled,
    const std::unordered_map<uint32_t, CompiledValueAlias> &aliases, const std::vector<uint32_t> &requests) {
    // Requests are matched as a set, so a node listed twice counts once in the size check at the
    // end.
    const std::unordered_set<uint32_t> requested(requests.begin(), requests.end());
    // Compiled outputs carry names and value ids but no expression nodes, so the output name is
    // the bridge between the two. A requested node that no public output exposes never enters this
    // map and is reported by the final count.
    std::unordered_map<std::string, uint32_t> nodeByOutputName;
    for (const NamedOutput &output : physicalOutputs.outputs)
        if (requested.contains(output.node))
            nodeByOutputName.emplace(output.name, output.node);
    std::unordered_map<uint32_t, uint32_t> producers;
    for (const CompiledStageOutput &output : compiled.outputs) {
        const auto node = nodeByOutputName.find(output.name);
        if (node == nodeByOutputName.end())
            continue;
        const uint32_t producer = resolveAliasSource(aliases, output.valueId).value_or(output.valueId);
        // Two outputs may reach the same producer as long as they stand for the same node. Two
        // different nodes on one producer are refused, because the map can hold only one node for
        // the auxiliary that matmul keeps.
        const auto [held, inserted] = producers.emplace(producer, node->second);
        if (!inserted && held->second != node->second)
            throw std::runtime_error(
                "Two retained forward GELU auxiliary requests unexpectedly resolve to one compiled producer value.");
    }
    // For requests {4, 9} where only node 4 has a public output, one producer is found against two
    // requests and stamping stops here, before any stage is built.
    if (producers.size() != requested.size())
        throw std::runtime_error("Could not map every retained forward GELU epilogue auxiliary request to a compiled "
                                 "public-output producer.");
    return producers;
}

// For these operands stampImpl passes the float 0.0 instead of looking the value up, so a value
// that is absent or held only in padded form raises no error and is not unpacked. The handler and
// the work counts therefore see dims [1] and no element type for them, while the dependency on the
// operand's producer is still recorded.
bool isRaggedConv1dPlaceholderOperand(CompiledExecutionStageKind kind, size_t operand) {
    switch (kind) {
        case CompiledExecutionStageKind::RaggedConv1dCausal: return operand == 0;
        case CompiledExecutionStageKind::RaggedConv1dCausalBackwardData: return operand == 1;
        case CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter: return operand == 0 || operand == 1;
        default: return false;
    }
}

/// One record per public output: the tensor the plan exposes and whether it needs a copy.
struct ResolvedFinalOutput {
    // The key into the caller's preallocated map and into the plan's public outputs.
    std::string name;
    // Where the stages leave the value; it is the source of any copy made for this output.
    Tensor computed;
    // Starts as the computed tensor and is replaced by the caller's tensor or a fresh one when the
    // two must differ. Whoever replaces it must also add a materialization, or the exposed tensor
    // is never filled.
    Tensor final;
    // Set whenever the caller supplied a tensor under this name, even if the stages wrote straight
    // into it. Such a tensor is never swapped for a fresh one.
    bool callerPreallocated = false;
    // Copied from the output's materialization contract: no other public output may share this
    // one's allocation.
    bool requireDistinctStorage = false;
};

// Takes over placement, element type and dims, but neither strides nor contents, so the result of
// copying a view is an independent tensor with its own layout.
Tensor freshTensorLike(const Tensor &tensor) {
    return Tensor(tensor.getPlacement(), TensorDescriptor(tensor.getDataType(), tensor.getDimensions()));
}

// Used for error messages: {2, 3} gives "[2, 3]" and an empty vector gives "[]".
std::string dimsText(const std::vector<uint64_t> &dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(dims[i]);
    return text + "]";
}

}  // namespace

// The checks run from cheap to specific: the number of tensors, then their names, then dims,
// element type and placement per gradient. Any other equation passes through untouched, since its
// gradients are written rather than added to.
void validateBackwardAccumulationOutputs(const std::optional<BackwardEquationConfig> &config,
                                         const std::unordered_map<std::string, Tensor> &inputs,
                                         const std::unordered_map<std::string, Tensor> &preallocatedOutputs,
                                         const DimsByName &requestedOutputDims) {
    if (!config.has_value() || !config->accumulates)
        return;
    // Kept in the order of wrtNames, so the same index later finds both the gradient name and its
    // forward input. An input "x" is expected as "x_grad".
    std::vector<std::string> expected;
    for (const std::string &name : config->wrtNames)
        expected.push_back(name + "_grad");
    if (preallocatedOutputs.size() != expected.size())
        throw std::runtime_error("Backward accumulation stamp requires exactly " + std::to_string(expected.size()) +
                                 " gradient output tensors, but received " + std::to_string(preallocatedOutputs.size()) +
                                 ".");
    // The count alone would accept a wrong name in place of a missing one, so every supplied name
    // is also looked up among the expected ones.
    for (const auto &[name, tensor] : preallocatedOutputs)
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            throw std::runtime_error("Unexpected output tensor supplied for backward accumulation stamp: " + name);
    for (size_t index = 0; index < expected.size(); ++index) {
        const std::string &name = expected[index];
        const auto accumulator = preallocatedOutputs.find(name);
        const auto forward = inputs.find(config->wrtNames[index]);
        // Without both tensors there is nothing to compare, so the pair is passed over here.
        if (accumulator == preallocatedOutputs.end() || forward == inputs.end())
            continue;
        const auto requested = requestedOutputDims.find(name);
        // A non-empty requested shape takes precedence over the forward input's dims; an empty
        // request counts as no request.
        const std::vector<uint64_t> expectedDims = requested != requestedOutputDims.end() && !requested->second.empty()
                                                       ? requested->second
                                                       : forward->second.getDimensions();
        const std::vector<uint64_t> actualDims = accumulator->second.getDimensions();
        // Dims of size 1 are disregarded in this comparison, so an accumulator that differs from
        // the expected shape only by singleton dims is accepted.
        if (!outputDimensionsMatchIgnoringSingletons(expectedDims, actualDims))
            throw std::runtime_error("Gradient accumulator tensor dimensions are incompatible for output '" + name +
                                     "'. Expected compatible with " + dimsText(expectedDims) + ", got " +
                                     dimsText(actualDims));
        // The configuration may prefer another element type for the gradient buffer than the
        // forward input has; the forward type is just the fallback.
        const DataType expectedDType = preferredBackwardGradBufferDType(*config, config->wrtNames[index])
                                           .value_or(forward->second.getDataType());
        if (accumulator->second.getDataType() != expectedDType)
            throw std::runtime_error("Gradient accumulator tensor dtype mismatch for output '" + name + "'.");
        if (accumulator->second.getPlacement() != forward->second.getPlacement())
            throw std::runtime_error("Gradient accumulator tensor placement mismatch for output '" + name + "'.");
    }
}

std::optional<DataType> runtimeInputDType(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return tensor->getDataType();
    // Uses the element type declared by the binding rather than asking the tensor behind it.
    if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&value))
        return binding->dtype;
    return std::nullopt;
}

// All uninitialized tensors share the id 0, so equal ids mean shared storage only once the tensors
// are known to be initialized.
uint64_t storageIdOf(const Tensor &tensor) { return tensor.isInitialized() ? tensor.getTensorId() : 0; }

// A float has no storage and gives no value, which differs from an uninitialized tensor, whose
// answer is 0. Callers must test for presence before comparing.
std::optional<uint64_t> storageIdOfValue(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return storageIdOf(*tensor);
    if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&value))
        return storageIdOf(binding->tensor);
    return std::nullopt;
}

// Strides matter as much as identity: a 4 by 4 tensor and its transposed view share the
// allocation, first element, type and dims, yet strides [4, 1] and [1, 4] place the elements
// differently. Two uninitialized tensors are never the same, so a false result leads callers
// towards a copy or an error.
bool sameTensorLayout(const Tensor &a, const Tensor &b) {
    if (a.uninitialized() || b.uninitialized())
        return false;
    return a.getTensorId() == b.getTensorId() && a.getMemPtr<void>() == b.getMemPtr<void>() &&
           a.getDataType() == b.getDataType() && a.getDimensions() == b.getDimensions() &&
           a.getStridesElements() == b.getStridesElements();
}

// Meant to be called repeatedly, since an alias can only be applied once its source is in the
// value table. stampImpl calls it before the loop, ahead of each stage it is about to stamp and
// after the last one. An alias of a root input gets a value but no producer, and is then treated
// like the input itself.
void StampingContext::applyAliases() {
    std::unordered_map<uint32_t, uint32_t> applied;
    applyAvailableValueAliases(compiled.valueAliases, values, &applied);
    // An alias of an alias inherits its producer once its own source has one.
    for (bool changed = true; changed;) {
        // The map is unordered, so one pass may meet an alias before its source. With 9 aliasing
        // 7, 7 aliasing 5 and stage 2 producing 5, a pass that visits 9 first can fill in only 7;
        // the next pass gives 9 its producer. Each repeated pass follows at least one new entry,
        // so the loop ends.
        changed = false;
        for (const auto &[aliasId, sourceId] : applied)
            if (!producers.contains(aliasId))
                if (const auto producer = producers.find(sourceId); producer != producers.end()) {
                    producers.emplace(aliasId, producer->second);
                    changed = true;
                }
    }
}

// The lookup by name does not go through the filters that stampImpl applies to the two binding
// tables. It can therefore return a strided view or a tensor that is also an input, and a caller
// has to check layout and storage itself.
std::optional<Tensor> StampingContext::callerTensorForOutput(const CompiledStageOutput &output) const {
    if (!output.name.empty())
        if (const auto named = preallocatedOutputs.find(output.name); named != preallocatedOutputs.end())
            return named->second;
    if (const auto direct = directOutputBindings.find(output.valueId); direct != directOutputBindings.end())
        return direct->second;
    if (const auto alias = aliasSourceOutputBindings.find(output.valueId); alias != aliasSourceOutputBindings.end())
        return alias->second;
    return std::nullopt;
}

StampedExecutionPlan FusedEquation::stamp(const TensorMap &inputs, const Stream &stream,
                                          const TensorScalarMap &tensorScalars, const TensorMap &preallocatedOutputs,
                                          const ShapeMap &requestedOutputShapes) const {
    // A backward equation that depends on state from its forward execution cannot be stamped
    // alone, so it is refused before any binding or compilation.
    if (backwardConfig.has_value() && backwardConfig->needsLinkedForward)
        throwStandaloneBackwardRequiresForwardExecution();
    return stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes, false);
}

StampedExecutionPlan FusedEquation::stampForImmediateCrossPlanBackwardLinking(
    const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars,
    const TensorMap &preallocatedOutputs, const ShapeMap &requestedOutputShapes) const {
    // Leaves out the linked-forward check of stamp and passes true instead, which tells the
    // attention handlers, through the context, that the link to the forward plan is made later.
    return stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes, true);
}

// Wraps the one optional tensor and its dims into the maps the general overload takes. Without a
// preallocated tensor the sole output may have any name.
StampedExecutionPlan FusedEquation::stampSingleOutput(const TensorMap &inputs, const Stream &stream,
                                                      const TensorScalarMap &tensorScalars,
                                                      const std::optional<Tensor> &preallocatedOutput,
                                                      const std::vector<uint64_t> &requestedOutputDims) const {
    const std::vector<std::string> names = getOutputNames();
    if (names.size() != 1)
        throw std::runtime_error(
            "Single-output stamp overload called on an equation that does not have exactly one output.");
    TensorMap preallocated;
    if (preallocatedOutput.has_value()) {
        // The tensor is filed under the literal key "output", so an equation whose output has
        // another name would not find it.
        if (names.front() != "output")
            throw std::runtime_error(
                "Single-output stamp overload requires the sole named output to be \"output\" when a preallocated "
                "output tensor is provided.");
        preallocated.emplace("output", *preallocatedOutput);
    }
    return stamp(inputs, stream, tensorScalars, preallocated, makeSingleOutputRequestedShapeMap(requestedOutputDims));
}

StampedExecutionPlan FusedEquation::stampRetainingForwardValues(const std::vector<uint32_t> &retainedNodes,
                                                                const TensorMap &inputs, const Stream &stream,
                                                                const TensorScalarMap &tensorScalars,
                                                                const TensorMap &preallocatedOutputs,
                                                                const ShapeMap &requestedOutputShapes) const {
    return stampRetainingForwardValues(retainedNodes, {}, inputs, stream, tensorScalars, preallocatedOutputs,
                                       requestedOutputShapes);
}

StampedExecutionPlan FusedEquation::stampRetainingForwardValues(
    const std::vector<uint32_t> &retainedNodes, const std::vector<uint32_t> &epilogueAuxiliaryNodes,
    const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars,
    const TensorMap &preallocatedOutputs, const ShapeMap &requestedOutputShapes) const {
    // With nothing to retain, this is an ordinary stamp, including its check for backward
    // equations that need a linked forward.
    if (retainedNodes.empty() && epilogueAuxiliaryNodes.empty())
        return stamp(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes);
    if (backwardConfig.has_value())
        throw std::runtime_error("stampRetainingForwardValues is only valid for a real forward equation.");
    if (physicalOutputs.conditional != nullptr)
        throw std::runtime_error("stampRetainingForwardValues does not yet support conditional forward equations.");
    // Duplicates have to go because stampImpl compares the number of requests with the size of
    // maps keyed by node. A request of {5, 2, 5} becomes {2, 5}; left as it was, three requests
    // would be held against two entries and a correct plan would be rejected.
    const auto sortedUnique = [](std::vector<uint32_t> nodes) {
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        return nodes;
    };
    std::vector<uint32_t> retained = sortedUnique(retainedNodes);
    std::vector<uint32_t> auxiliary = sortedUnique(epilogueAuxiliaryNodes);
    // A missing expression counts as having no nodes, so every auxiliary request is then out of
    // range instead of reading through a null pointer.
    const size_t nodeCount = physicalOutputs.expression == nullptr ? 0 : physicalOutputs.expression->nodes.size();
    for (const uint32_t node : auxiliary) {
        if (node >= nodeCount)
            throw std::runtime_error("Forward matmul epilogue auxiliary retention node index is out of range: " +
                                     std::to_string(node) + ".");
        // The producing matmul is later found through the name of a public output, in
        // mapGeluAuxiliaryProducers, so a node without one could not be mapped.
        const bool isPublic = std::any_of(physicalOutputs.outputs.begin(), physicalOutputs.outputs.end(),
                                          [&](const NamedOutput &output) { return output.node == node; });
        if (!isPublic)
            throw std::runtime_error(
                "BR4 forward matmul epilogue auxiliary retention currently requires the fused GELU node to be a public "
                "forward output; node " +
                std::to_string(node) + " is not one.");
    }
    // The retention lists belong to the equation and affect what it compiles, so a separate
    // equation is built and this one stays unchanged. It lives only until this function returns:
    // the stamping context may refer to it, but nothing stored in the returned plan may.
    const FusedEquation retaining(physicalOutputs, deviceNum, compileOption, signature, backwardConfig,
                                  std::move(retained), std::move(auxiliary), nodeListsByKeyA, nodeListsByKeyB);
    return retaining.stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes, false);
}

// Takes its argument by value, so the caller's map keeps its order and duplicates. A key is the
// path through nested conditionals, one selector of 0 or 1 per level; its node list comes back
// sorted and unique.
FusedEquation::NodeListsByKey FusedEquation::normalizeConditionalForwardRetentionMap(NodeListsByKey retained) {
    for (auto &[path, nodes] : retained) {
        for (const uint8_t selector : path)
            if (selector > 1)
                throw std::runtime_error("Conditional retained-forward path contains an invalid child selector.");
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    }
    return retained;
}

// Descends one conditional level by keeping the paths that begin with `child` and removing that
// first selector. For child 1, {[1, 0]: {4}, [0]: {7}} becomes {[0]: {4}}.
FusedEquation::NodeListsByKey FusedEquation::conditionalRetentionChild(const NodeListsByKey &retained, uint8_t child) {
    NodeListsByKey branch;
    for (const auto &[path, nodes] : retained) {
        // An empty path at this level does not say which branch its nodes belong to, so it is
        // refused whichever child is being asked for.
        if (path.empty())
            throw std::runtime_error(
                "Conditional retained-forward request is missing the branch path for a branch-local node.");
        // Paths that differ as a whole but share their first selector still differ after it is
        // removed, so this emplace cannot drop an entry.
        if (path.front() == child)
            branch.emplace(std::vector<uint8_t>(path.begin() + 1, path.end()), nodes);
    }
    return branch;
}

StampedExecutionPlan FusedEquation::stampRetainingForwardValues(const NodeListsByKey &retained,
                                                                const NodeListsByKey &epilogueAuxiliary,
                                                                const TensorMap &inputs, const Stream &stream,
                                                                const TensorScalarMap &tensorScalars,
                                                                const TensorMap &preallocatedOutputs,
                                                                const ShapeMap &requestedOutputShapes) const {
    return stampRetainingForwardValuesImpl(retained, epilogueAuxiliary, inputs, stream, tensorScalars,
                                           preallocatedOutputs, requestedOutputShapes, false);
}

StampedExecutionPlan FusedEquation::stampRetainingForwardValuesImpl(
    const NodeListsByKey &retained, const NodeListsByKey &epilogueAuxiliary, const TensorMap &inputs,
    const Stream &stream, const TensorScalarMap &tensorScalars, const TensorMap &preallocatedOutputs,
    const ShapeMap &requestedOutputShapes, bool crossPlanLinking) const {
    if (retained.empty() && epilogueAuxiliary.empty())
        return stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes, crossPlanLinking);
    if (backwardConfig.has_value())
        throw std::runtime_error("stampRetainingForwardValues is only valid for a real forward equation.");
    // Validated before the kinds of equation part ways, so a bad selector is reported for
    // conditional and flat equations alike.
    NodeListsByKey normalized = normalizeConditionalForwardRetentionMap(retained);
    NodeListsByKey normalizedAuxiliary = normalizeConditionalForwardRetentionMap(epilogueAuxiliary);
    if (physicalOutputs.conditional != nullptr) {
        // The conditional path splits the two maps between its branches.
        const FusedEquation retaining(physicalOutputs, deviceNum, compileOption, signature, backwardConfig,
                                      retainedForwardNodes, geluAuxMatmulNodes, std::move(normalized),
                                      std::move(normalizedAuxiliary));
        return retaining.stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes,
                                   crossPlanLinking);
    }
    // Outside a conditional there are no branches, so the one legal key is the empty path and its
    // list is the flat list the other overload expects.
    const auto flatNodes = [](const NodeListsByKey &map) {
        std::vector<uint32_t> nodes;
        for (const auto &[path, list] : map) {
            if (!path.empty())
                throw std::runtime_error("Flat forward retained-value stamping received a non-empty conditional branch path.");
            nodes.insert(nodes.end(), list.begin(), list.end());
        }
        return nodes;
    };
    return stampRetainingForwardValues(flatNodes(normalized), flatNodes(normalizedAuxiliary), inputs, stream,
                                       tensorScalars, preallocatedOutputs, requestedOutputShapes);
}

StampedExecutionPlan FusedEquation::stampImpl(const TensorMap &inputs, const Stream &stream,
                                              const TensorScalarMap &tensorScalars,
                                              const TensorMap &preallocatedOutputs,
                                              const ShapeMap &requestedOutputShapes, bool crossPlanLinking) const {
    // Accumulation changes the binding below: the gradient buffers are read as well as written, so
    // they must exist before stamping. The check precedes the conditional dispatch and so covers
    // conditional equations too.
    const bool accumulates = backwardConfig.has_value() && backwardConfig->accumulates;
    if (accumulates && preallocatedOutputs.empty())
        throw std::runtime_error(
            "Backward equations compiled with accumulate_grad_outputs=true require caller-provided gradient output "
            "tensors when stamping.");
    if (physicalOutputs.conditional != nullptr)
        return backwardConfig.has_value()
                   ? stampRespecializedBackward(inputs, stream, tensorScalars, preallocatedOutputs,
                                                requestedOutputShapes, crossPlanLinking)
                   : stampConditional(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes,
                                      crossPlanLinking);

    // Frame: requested shapes, root values, compilation, the value table.
    const DimsByName merged =
        mergeRequestedOutputShapesWithProvidedOutputs(preallocatedOutputs, requestedOutputShapes, backwardConfig);
    // An accumulating equation gets the caller's gradient buffers bound among its root values. Any
    // other one is bound together with the merged requested shapes, and these values serve to
    // compile and to settle shapes.
    const RootValues compileValues =
        accumulates ? bindRootInputs(inputs, emptyScalarInputs(), tensorScalars, &preallocatedOutputs)
                    : bindRootInputsForCompilation(inputs, emptyScalarInputs(), tensorScalars, merged);
    // Shapes are settled before validation, because the accumulator check prefers a requested
    // shape over the forward input's dims.
    const DimsByName outputShapes = defaultBackwardRequestedOutputShapes(backwardConfig, rootInputs, compileValues, merged);
    if (accumulates)
        validateBackwardAccumulationOutputs(backwardConfig, inputs, preallocatedOutputs, outputShapes);
    // The context below holds plain references into this object, so the shared pointer must
    // outlive it. Declaring it first in the same scope ensures that.
    const std::shared_ptr<CompiledOutputs> compiled = compileForRootValues(compileValues);

    // The initializers fill the first five members by position, so reordering the members of
    // StampingContext would change what is bound here.
    StampingContext context{*this, *compiled, stream, outputShapes, preallocatedOutputs};
    context.crossPlanBackwardLinking = crossPlanLinking;
    // The accumulating case already bound its real tensors and reuses them. The other case binds
    // again with no output tensors, and that result is what the stages read.
    const RootValues rootValues =
        accumulates ? compileValues : bindRootInputs(inputs, emptyScalarInputs(), tensorScalars, nullptr);
    if (backwardConfig.has_value()) {
        // A backward equation compiles an expression rebuilt from its forward one, whose input slots
        // are its own: the root values are re-keyed by name into them.
        const PhysicalOutputs rebuilt = buildShapeSpecializedOutputs(compileValues);
        for (const auto &[slot, value] : runtimeInputValuesForOutputs(rebuilt, runtimeInputValuesByName(rootInputs, rootValues)))
            context.values.emplace(slot, value);
    } else {
        // Input slots serve directly as value ids, which is how a stage's input list finds a root
        // input in the same table as earlier stages' outputs.
        for (const auto &[slot, value] : rootValues)
            context.values.emplace(slot, value);
    }
    for (const CompiledValueAlias &alias : compiled->valueAliases)
        context.aliasesById.emplace(alias.aliasValueId, alias);
    // Needs the alias table filled just above, since a reshaped public output is traced back to
    // the matmul that computes it.
    if (!geluAuxMatmulNodes.empty())
        context.geluAuxiliaryProducers = mapGeluAuxiliaryProducers(physicalOutputs, *compiled, context.aliasesById,
                                                                   geluAuxMatmulNodes);

    // Input storage ids, then the caller tensors outputs may be written straight into.
    for (const auto &[name, tensor] : inputs)
        context.inputStorageIds.insert(storageIdOf(tensor));
    for (const auto &[name, binding] : tensorScalars)
        context.inputStorageIds.insert(storageIdOf(binding.tensor));
    // Decides which values can be computed in place of a final copy. An output skipped here is not
    // lost: if its result ends up elsewhere, the output pass at the end of this function schedules
    // a copy into the caller's tensor.
    for (const CompiledStageOutput &output : compiled->outputs) {
        const auto preallocated = preallocatedOutputs.find(output.name);
        if (preallocated == preallocatedOutputs.end())
            continue;
        const Tensor &caller = preallocated->second;
        if (const auto alias = context.aliasesById.find(output.valueId); alias != context.aliasesById.end()) {
            // A dense reshape of a source value: the source is computed into the reshaped caller tensor.
            const std::optional<uint32_t> source = resolveAliasSource(context.aliasesById, output.valueId);
            // Empty strides mark the alias as a dense reshape, so source and output hold the same
            // elements in the same order. The caller's tensor is stored with its own dims and has
            // to be reshaped by whoever takes the binding. Reading the source is valid because the
            // output is known to be an alias here.
            if (alias->second.strides.empty() && caller.isInitialized() && caller.isDenseContiguous())
                context.aliasSourceOutputBindings[*source] = caller;
            continue;
        }
        // A strided caller view is never reshaped into: it is written in its own layout at the end.
        if (context.inputStorageIds.contains(storageIdOf(caller)) || context.conflictingOutputIds.contains(output.valueId) ||
            caller.uninitialized() || !caller.isDenseContiguous())
            continue;
        // One value can be published under several names. Supplying the same tensor in the same
        // layout for two of them keeps the direct binding.
        const auto bound = context.directOutputBindings.find(output.valueId);
        if (bound == context.directOutputBindings.end()) {
            context.directOutputBindings.emplace(output.valueId, caller);
        } else if (!sameTensorLayout(bound->second, caller)) {
            // With different tensors A, B and C for one value, A is bound first, and B removes it.
            // The conflict mark then makes C skip binding, where it would otherwise be taken for
            // the first. The value gets no direct binding, and tensors that do not hold it at the
            // end are filled by copies.
            context.directOutputBindings.erase(bound);
            context.conflictingOutputIds.insert(output.valueId);
        }
    }

    context.stages.reserve(compiled->stages.size());
    context.producers.reserve(2 * compiled->stages.size());
    // Finds the tensors passed both as input and as output. The test for initialization keeps the
    // shared id 0 of uninitialized tensors out of the set.
    for (const auto &[name, tensor] : preallocatedOutputs)
        if (tensor.isInitialized() && context.inputStorageIds.contains(tensor.getTensorId()))
            context.inPlaceOutputIds.insert(tensor.getTensorId());
    // Without a tensor in both roles no write can destroy an input that is still needed, so the
    // bookkeeping of reads and writes is skipped altogether.
    const bool tracksStorage = !context.inPlaceOutputIds.empty();
    // The two skip checks at the head of the loop run before its own applyAliases call, so views
    // of root inputs are made available ahead of the first stage.
    context.applyAliases();

    // Also fills the table of packing stages that become redundant. Both results are keyed by
    // compiled stage index, so this has to run before the loop starts.
    context.packedAttentionBackwardOutputs =
        findPackedAttentionBackwardDirectOutputs(compiled->stages, compiled->outputs, context.skippedPackingStages);
    for (size_t stageIndex = 0; stageIndex < compiled->stages.size(); ++stageIndex) {
        const CompiledExecutionStage &stage = compiled->stages[stageIndex];
        // This is the position in the compiled list, which is not the position in context.stages:
        // some compiled stages are skipped and others append several stamped ones. It is set
        // before the skip checks, which receive the context.
        context.compiledStageIndex = static_cast<uint32_t>(stageIndex);
        if (elideExtentMarkerStage(context, stage))
            continue;
        if (skipPackingStageWrittenByAttentionBackward(context, stage))
            continue;
        // The stage stamped in the previous round may have produced the source of an alias that
        // this stage reads.
        context.applyAliases();
        validateRaggedValuewiseExtentCarriersForStamp(stage, context.values);
        // A true result means the stage has been dealt with in padded form, so the collection of
        // arguments and the dispatch below must not run for it.
        if (stampPaddedRaggedPointwiseStage(context, stage))
            continue;

        std::vector<RuntimeInput> arguments;
        std::vector<uint32_t> dependencies;
        std::vector<uint64_t> readStorageIds;
        arguments.reserve(stage.inputValueIds.size());
        // Exactly one argument is pushed per operand, placeholders included, so argument positions
        // stay equal to operand positions and `arguments.back()` is the current operand.
        for (size_t operand = 0; operand < stage.inputValueIds.size(); ++operand) {
            const uint32_t valueId = stage.inputValueIds[operand];
            if (isRaggedConv1dPlaceholderOperand(stage.kind, operand)) {
                arguments.emplace_back(0.0f);
            } else {
                // A value that exists only padded is unpacked for this consumer.
                if (!context.values.contains(valueId) && context.paddedKeys.contains(valueId))
                    materializeLogicalValue(context, valueId);
                // Looked up only after the unpacking attempt, which is what puts a padded-only
                // value into the table.
                const auto value = context.values.find(valueId);
                if (value == context.values.end() && readsLogicalReductionInput(stage.kind))
                    throw std::runtime_error("Logical reduction consumer failed to materialize its retained ragged "
                                             "input as packed values.");
                if (value == context.values.end())
                    throw std::runtime_error("Missing input value for staged execution plan.");
                arguments.push_back(value->second);
            }
            // Also read after the unpacking attempt, so a producer registered by it is the one
            // depended on. A value without a producer is a root input or a view of one.
            if (const auto producer = context.producers.find(valueId); producer != context.producers.end()) {
                appendStageIndexOnce(dependencies, producer->second);
            } else if (tracksStorage) {
                // Reads of a root input create no dependency, so a later stage overwriting the
                // same storage would be unordered against this one. Noting the storage id lets the
                // hazard pass order them. A placeholder float has no storage and is passed over,
                // and an id is noted once per stage.
                if (const std::optional<uint64_t> storage = storageIdOfValue(arguments.back());
                    storage.has_value() && context.inPlaceOutputIds.contains(*storage) &&
                    std::find(readStorageIds.begin(), readStorageIds.end(), *storage) == readStorageIds.end())
                    readStorageIds.push_back(*storage);
            }
        }
        std::vector<std::vector<uint64_t>> argumentDims;
        std::vector<std::optional<DataType>> argumentDTypes;
        for (const RuntimeInput &argument : arguments) {
            argumentDims.push_back(runtimeInputDims(argument));
            argumentDTypes.push_back(runtimeInputDType(argument));
        }
        // Operands may come from producers in any order: stages 5, 2 and 5 are collected as {5, 2}
        // and handed on as {2, 5}.
        std::sort(dependencies.begin(), dependencies.end());
        // Computed before the dispatch because the handlers take `arguments` by mutable reference;
        // the counts describe the operands as collected.
        const StageWorkCounts work = computeStageWorkCounts(stage, argumentDims, argumentDTypes);

        // One compiled stage may append several stamped ones, such as a grouped matmul with one
        // per group. Remembering the old size lets the storage pass below cover all of them.
        const size_t firstNewStage = context.stages.size();
        // The single handler that runs takes over `dependencies`, so the list must not be read
        // after the switch. Handlers publish their outputs in the context's tables, where later
        // rounds find them.
        switch (stage.kind) {
            case CompiledExecutionStageKind::FusedKernel:
                stampFusedKernelStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::CudaKernel:
                stampCudaKernelStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::Matmul:
                stampMatmulStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::Attention:
                stampAttentionStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::AttentionBackward:
                stampAttentionBackwardStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::Reduction:
                stampReductionStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::ArgMinMax:
                stampArgMinMaxStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::SegmentedReduction:
                stampSegmentedReductionStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::SegmentedBroadcast:
                stampSegmentedBroadcastStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::Scan:
                stampScanStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::ReduceMinMaxBackward:
                stampReduceMinMaxBackwardStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::ScanMinMaxBackward:
                stampScanMinMaxBackwardStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::RaggedConv1dCausal:
                stampRaggedConv1dCausalStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::RaggedConv1dCausalBackwardData:
                stampRaggedConv1dCausalBackwardDataStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter:
                stampRaggedConv1dCausalBackwardFilterStage(context, stage, arguments, std::move(dependencies), work);
                break;
            case CompiledExecutionStageKind::RmsNorm: stampRmsNormStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::LayerNorm: stampLayerNormStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::RmsNormBackward: stampRmsNormBackwardStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::Convolution: stampConvolutionStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::ConvolutionBackward: stampConvolutionBackwardStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::Softmax: stampSoftmaxStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::EmbeddingLookup: stampEmbeddingLookupStage(context, stage, arguments, std::move(dependencies), work); break;
            case CompiledExecutionStageKind::InPlaceRope: stampInPlaceRopeStage(context, stage, arguments, std::move(dependencies), work); break;
            // Stops stamping for an unknown kind; skipping it would leave its outputs out of the
            // value table and its consumers without input.
            default:
                throw std::runtime_error("Stamping " + CompiledExecutionStage::kindToString(static_cast<uint32_t>(stage.kind)) +
                                         " stages is not supported yet.");
        }
        if (tracksStorage)
            recordStageStorageAccess(context, stage, firstNewStage, readStorageIds);
    }

    // Covers aliases of what the last stages produced, since no further round of the loop will
    // apply them.
    context.applyAliases();
    // Public outputs that exist only padded leave the padded form here.
    for (const CompiledStageOutput &output : compiled->outputs) {
        if (context.values.contains(output.valueId))
            continue;
        // A reshaped output may have no padded key of its own while its source has one, so both
        // ids are tested. The output's own id is still the one requested in unpacked form.
        const uint32_t source = resolveAliasSource(context.aliasesById, output.valueId).value_or(output.valueId);
        if (context.paddedKeys.contains(output.valueId) || context.paddedKeys.contains(source))
            materializeLogicalValue(context, output.valueId);
    }
    // Runs after the unpacking of public outputs, so that the stage list is complete when ordering
    // is decided, and before the stages are moved into the plan.
    if (tracksStorage)
        resolveStorageHazards(context);

    // Retained forward values and the public outputs.
    std::unordered_map<uint32_t, Tensor> retainedForwardValues;
    std::vector<ResolvedFinalOutput> resolved;
    // Held as a set because it is consulted once per public output.
    const std::unordered_set<uint32_t> retainedRequests(retainedForwardNodes.begin(), retainedForwardNodes.end());
    for (const CompiledStageOutput &output : compiled->outputs) {
        const auto value = context.values.find(output.valueId);
        if (value == context.values.end())
            throw std::runtime_error("Missing final output tensor for output: " + output.name);
        const Tensor &tensor = runtimeInputTensor(value->second);
        if (output.name.starts_with(kRetainedForwardOutputPrefix)) {
            // A name ending in "_12" after the prefix yields node 12. These outputs go to the
            // retained values alone and are never exposed as public outputs.
            const uint32_t node = static_cast<uint32_t>(std::stoul(output.name.substr(kRetainedForwardOutputPrefix.size())));
            const auto [held, inserted] = retainedForwardValues.emplace(node, tensor);
            // A node may be published more than once, but a backward pass can be given just one
            // tensor for it, so differing tensors are an error.
            if (!inserted && held->second != tensor)
                throw std::runtime_error("One retained forward node resolved to multiple physical tensors.");
            continue;
        }
        const auto contract = std::find_if(physicalOutputs.outputs.begin(), physicalOutputs.outputs.end(),
                                           [&](const NamedOutput &named) { return named.name == output.name; });
        if (contract == physicalOutputs.outputs.end())
            throw std::runtime_error("Missing output materialization contract for output: " + output.name);
        // A retained node that is itself a public output is served from that output. The computed
        // tensor is recorded, even if the public one later becomes a copy in the caller's tensor.
        if (retainedRequests.contains(contract->node))
            retainedForwardValues.emplace(contract->node, tensor);
        resolved.push_back({output.name, tensor, tensor, false, contract->materialization.require_distinct_storage});
    }
    // The map has one entry per node, so this comparison relies on the request list being free of
    // duplicates.
    if (retainedForwardValues.size() != retainedForwardNodes.size())
        throw std::runtime_error("Forward stamping did not materialize every requested retained forward value.");
    if (context.retainedGeluAuxiliaryValues.size() != geluAuxMatmulNodes.size())
        throw std::runtime_error(
            "Forward stamping did not capture every requested retained forward GELU epilogue auxiliary value.");

    std::vector<StampedOutputMaterialization> materializations;
    // Three outcomes are possible: the caller's tensor already holds the result, a copy into the
    // caller's or a fresh tensor is scheduled, or the computed tensor is exposed as it is.
    for (ResolvedFinalOutput &record : resolved) {
        const auto caller = preallocatedOutputs.find(record.name);
        if (caller != preallocatedOutputs.end()) {
            record.callerPreallocated = true;
            const Tensor &destination = caller->second;
            // Identity alone is not enough: a view of the same allocation in another layout must still
            // be written in its own layout.
            if (sameTensorLayout(destination, record.computed))
                continue;
            // Unlike the accumulator check, this one does not ignore singleton dims: a [4, 1]
            // destination is refused for a [4] result, because the copy pairs elements by equal
            // dims.
            if (destination.uninitialized() || destination.getDataType() != record.computed.getDataType() ||
                destination.getDimensions() != record.computed.getDimensions())
                throw std::runtime_error(
                    "Preallocated final output descriptor does not match expression output for '" + record.name +
                    "'. Produced " + record.computed.getDescriptor().toString() + ", destination " +
                    (destination.isInitialized() ? destination.getDescriptor().toString() : std::string("<none>")) +
                    ".");
            if (destination.getPlacement() != record.computed.getPlacement())
                throw std::runtime_error("Preallocated final output placement does not match expression output for '" +
                                         record.name + "'.");
            // A view is written in its own layout by the end-of-run copy, which needs distinct elements.
            if (!destination.isDenseContiguous() &&
                !tensorViewElementsAreDistinct(destination.getDimensions(), destination.getStridesElements()))
                throw std::runtime_error("Preallocated output '" + record.name +
                                         "' is a view whose elements overlap; the expression cannot write it.");
            // The pair is source first, destination second. The exposed tensor becomes the
            // caller's own, so strides chosen by the caller are kept.
            materializations.push_back({record.computed, destination});
            record.final = destination;
        } else if (record.requireDistinctStorage) {
            // Applies when the caller gave no tensor: the output may be a view of an input or of
            // another value, and copying it out is what guarantees storage of its own.
            record.final = freshTensorLike(record.computed);
            materializations.push_back({record.computed, record.final});
        }
    }
    // A second pass is needed because sharing can be judged only once all final tensors are
    // chosen. An output that received a fresh tensor above shares with nobody, so what remains are
    // required outputs living in a caller's tensor.
    for (const ResolvedFinalOutput &required : resolved) {
        if (!required.requireDistinctStorage)
            continue;
        for (ResolvedFinalOutput &other : resolved) {
            // Compares allocations and not layouts, so a view with other dims or strides still
            // counts as sharing.
            if (&other == &required || storageIdOf(other.final) != storageIdOf(required.final))
                continue;
            if (other.callerPreallocated)
                throw std::runtime_error("Output '" + required.name +
                                         "' requires distinct storage, but caller-preallocated output '" + other.name +
                                         "' aliases the same tensor allocation.");
            // If output `a` must be distinct and was written into the caller's tensor while `b` is
            // a reshape of it, `b` moves to a fresh tensor and gets a copy of its own. Two caller
            // tensors on one allocation cannot be separated this way, which is why that case
            // throws just above.
            other.final = freshTensorLike(other.computed);
            materializations.push_back({other.computed, other.final});
        }
    }
    // Built last, since the pass above may still have replaced a final tensor.
    std::unordered_map<std::string, Tensor> publicOutputs;
    for (const ResolvedFinalOutput &record : resolved)
        publicOutputs.emplace(record.name, record.final);
    // Moves the stages and the captured auxiliaries out of the context, so nothing may use its
    // tables after this point.
    return StampedExecutionPlan(std::move(context.stages), std::move(publicOutputs), stream,
                                std::move(materializations), std::move(retainedForwardValues),
                                std::move(context.retainedGeluAuxiliaryValues));
}

}  // namespace VexaImplementation
