// The flat backward pass: preparation, seeding, one descending sweep over the forward nodes, and
// the assembly of one gradient output per wrt input.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"

#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Builds the backward graph of one flat forward expression and packages one gradient output per
// requested input. Gradients are held per forward node in the BackwardGraphBuilder: seeding places
// the first ones on the forward outputs, then a descending sweep takes each node's gradient, gives
// it the node's dims and hands it to the rule families, which contribute to the operands through
// the frame. The frame keeps references to the builder and the forward expression, so both must
// outlive it. The sweep relies on operands having lower indices than their consumers. What has
// collected on the IN nodes is then summed, or replaced by zeros, for the outputs.
FlatBackwardFrame::FlatBackwardFrame(BackwardGraphBuilder &builder, const PhysicalExpression &forward,
                                     std::vector<std::vector<uint64_t>> forwardDims, std::vector<bool> nodeReachesWrt,
                                     bool allowUnresolvedForwardInfo)
    : builder_(builder),
      forward_(forward),
      forwardDims_(std::move(forwardDims)),
      nodeReachesWrt_(std::move(nodeReachesWrt)),
      allowUnresolvedForwardInfo_(allowUnresolvedForwardInfo) {}

// The fallback is a static empty vector, so the returned reference stays valid for an index
// outside the table. With unknown dims the table itself is empty and every index takes that path.
// Scalar nodes also have empty dims, so an empty result alone does not tell the two cases apart;
// forwardDimsKnown does.
const std::vector<uint64_t> &FlatBackwardFrame::dimsOf(uint32_t node) const {
    static const std::vector<uint64_t> kUnknown;
    return node < forwardDims_.size() ? forwardDims_[node] : kUnknown;
}

void FlatBackwardFrame::contributeToOperand(uint32_t operand, uint32_t g, const std::vector<uint64_t> &consumerDims,
                                            std::optional<DataType> dtypeOverride) {
    // Undoes broadcasting: an operand of [3] used by a consumer of [2,3] receives a [2,3]
    // gradient, which has to be summed over the first axis before it fits. With empty operand dims
    // there is no target shape, so g is passed on as it is. Without an override, the sum is typed
    // by the operand's own gradient type.
    if (forwardDimsKnown() && !dimsOf(operand).empty())
        g = sumToShape(builder_, g, consumerDims, dimsOf(operand),
                       dtypeOverride.has_value() ? dtypeOverride : gradDTypeOf(operand));
    builder_.addContribution(operand, g);
}

uint32_t FlatBackwardFrame::conformGradientToNodeDims(uint32_t g, uint32_t node, const std::vector<uint64_t> &nodeDims) {
    if (!forwardDimsKnown() || nodeDims.empty())
        return g;
    double value = 0.0;
    std::vector<uint64_t> dims;
    // A constant has no data to preserve, so it can be refilled at whatever dims the node has.
    // This is how a scalar seed of 1.0 grows to a fill of 1.0 over [2,3] for an output of that
    // shape.
    if (builder_.tryGetConstantLike(g, value, dims))
        return dims == nodeDims ? g : builder_.fill(value, nodeDims, gradDTypeOf(node));
    // A reshape keeps the element count, so this step only regroups dims, for example [6] to
    // [2,3], and does not broadcast. A gradient whose dims cannot be inferred passes through
    // unchanged.
    const std::optional<std::vector<uint64_t>> known = builder_.tryInferKnownGradientDims(g);
    if (known.has_value() && *known != nodeDims)
        return builder_.reshape(g, nodeDims);
    return g;
}

// Unlike conformGradientToNodeDims, this may change the element count. The dtype applies only to
// the refilled constant; a broadcast gradient is built without it. Unknown or empty target dims
// return g untouched.
uint32_t FlatBackwardFrame::expandGradientToDims(uint32_t g, const std::vector<uint64_t> &dims, std::optional<DataType> dtype) {
    if (!forwardDimsKnown() || dims.empty())
        return g;
    double value = 0.0;
    if (builder_.tryGetConstantLikeValue(g, value))
        return builder_.fill(value, dims, dtype);
    return builder_.broadcastTo(g, dims);
}

namespace {

// Lists the operations whose rhs operand holds the row-partition offsets. SEG_REDUCE_MIN_BW and
// SEG_REDUCE_MAX_BW are left out because they carry the offsets in aux; the caller handles them in
// a separate branch.
bool isRowPartitionConsumer(ExprOp op) {
    switch (op) {
        case ExprOp::SEGMENTED_SCAN:
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
        case ExprOp::SEGMENTED_BROADCAST:
            return true;
        default:
            return false;
    }
}

// Walks depth first from an offsets operand to the IN nodes it is computed from and records their
// input names. An offsets tensor that was cast or reshaped first is therefore still traced back to
// its source input.
void collectRowPartitionInputs(const PhysicalExpression &forward, uint32_t index, std::unordered_set<uint32_t> &visited,
                               std::set<std::string> &names) {
    if (index >= forward.nodes.size())
        throw std::runtime_error("Ragged expression operation has an invalid row-partition metadata node during autodiff.");
    // The visited set is shared by all calls of one pass. Returning early loses nothing, because
    // the names found on the first visit are already in the same result set, and shared subgraphs
    // are walked once.
    if (!visited.insert(index).second)
        return;
    const ExprNode &node = forward.nodes[index];
    if (node.op == ExprOp::IN) {
        if (node.input_slot >= forward.inputs.size())
            throw std::runtime_error("Ragged row-partition metadata input slot is out of range during autodiff.");
        names.insert(forward.inputs[node.input_slot].name);
        return;
    }
    for (const uint32_t operand : {node.lhs, node.rhs, node.aux})
        if (operand != kNoExprNode)
            collectRowPartitionInputs(forward, operand, visited, names);
}

/// Operations of no gradient at all (comparisons, logic and rounding).
bool hasNoGradient(ExprOp op) {
    // A true result is not treated as a zero gradient: applyGradientRule throws when a gradient
    // arrives at such a node. Nodes that receive no contribution are skipped by the sweep before
    // this test, so a comparison off the gradient path does no harm.
    if (exprOpIsComparison(op) || exprOpIsLogical(op))
        return true;
    switch (op) {
        case ExprOp::CEIL:
        case ExprOp::FLOOR:
        case ExprOp::ROUND:
        case ExprOp::TRUNC:
            return true;
        default:
            return false;
    }
}

/// Operations no rule exists for: derived forms that never appear on a differentiated path.
bool hasNoRule(ExprOp op) {
    switch (op) {
        case ExprOp::FILL:
        case ExprOp::VIEW_BWD:
        case ExprOp::TAKE_ALONG_AXIS:
        case ExprOp::MIN_GL:
        case ExprOp::MIN_GR:
        case ExprOp::MAX_GL:
        case ExprOp::MAX_GR:
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV2D_BWD_FILTER:
        case ExprOp::CONV3D_BWD_DATA:
        case ExprOp::CONV3D_BWD_FILTER:
        case ExprOp::RMIN_BW:
        case ExprOp::RMAX_BW:
        case ExprOp::SCAN_MIN_BW:
        case ExprOp::SCAN_MAX_BW:
        case ExprOp::SEG_SCAN_MIN_BW:
        case ExprOp::SEG_SCAN_MAX_BW:
        case ExprOp::EMBEDDING_LOOKUP:
            return true;
        default:
            return !isKnownExprOp(op);
    }
}

// Returns a dtype only when the gradient is made of ATTN_BW_BIAS nodes alone, possibly reduced by
// RSUM or joined by ADD. One other operation anywhere in that tree gives nullopt, and the caller
// then keeps the input's preferred gradient type.
std::optional<DataType> attentionBackwardBiasOnlyDType(const BackwardGraphBuilder &builder, uint32_t index) {
    const ExprNode &node = builder.node(index);
    switch (node.op) {
        case ExprOp::ATTN_BW_BIAS:
            return node.output_dtype;
        case ExprOp::RSUM:
            return attentionBackwardBiasOnlyDType(builder, node.lhs);
        case ExprOp::ADD: {
            const std::optional<DataType> a = attentionBackwardBiasOnlyDType(builder, node.lhs);
            const std::optional<DataType> b = attentionBackwardBiasOnlyDType(builder, node.rhs);
            // Both sides must agree. ADD(bias, RSUM(bias)) with one common type yields that type,
            // while two differing types, or a side with no type set, yield nullopt.
            if (a.has_value() && b.has_value() && *a == *b)
                return a;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

/// Zeros shaped and typed like a forward input whose dims are not known. Multiplying the input by
/// zero would be NaN wherever the input is infinite or NaN; selecting zero on both sides of a
/// comparison of the input with itself takes its shape without reading its value into the result.
uint32_t zerosShapedLike(BackwardGraphBuilder &builder, uint32_t value, std::optional<DataType> dtype) {
    const uint32_t shape = builder.binary(ExprOp::EQ, value, value);
    const uint32_t zeros = builder.where(shape, builder.scalar(0.0), builder.scalar(0.0));
    return dtype.has_value() ? builder.cast(zeros, *dtype) : zeros;
}

// Gives each forward output its starting gradient. In explicit mode an upstream node is looked up
// first and an upstream input second; an output found in neither gets no seed, so nothing flows
// back from it.
void seedGradients(BackwardGraphBuilder &builder, const PhysicalOutputs &forwardOutputs, bool explicitMode,
                   const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                   const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                   const std::optional<UpstreamNodeMap> &upstreamNodes) {
    for (const NamedOutput &output : forwardOutputs.outputs) {
        if (!explicitMode) {
            // The seed is a plain scalar whatever the output's shape. The sweep widens it to the
            // node's dims when those are known.
            builder.addContribution(output.node, builder.scalar(1.0));
            continue;
        }
        if (upstreamNodes.has_value()) {
            if (const auto seed = upstreamNodes->find(output.name); seed != upstreamNodes->end()) {
                builder.addContribution(output.node, builder.forwardValue(seed->second));
                continue;
            }
        }
        if (!upstreamInputNames.has_value())
            continue;
        const auto upstream = upstreamInputNames->find(output.name);
        if (upstream == upstreamInputNames->end())
            continue;
        std::optional<DataType> dtype;
        // The dtype map is optional as a whole, but once given it must cover each output that is
        // seeded from an input. Without the map the input is created with no dtype.
        if (upstreamInputDTypes.has_value()) {
            const auto found = upstreamInputDTypes->find(output.name);
            if (found == upstreamInputDTypes->end())
                throw std::runtime_error(
                    "buildBackwardOutputs received an upstream gradient input without its runtime dtype for output: " +
                    output.name);
            dtype = found->second;
        }
        builder.addContribution(output.node, builder.input(upstream->second, dtype));
    }
}

// Returns true when seeds come from the caller and false when an implicit 1.0 is to be used. It
// also rejects combinations that would leave the seed ambiguous or empty, before anything is added
// to the backward graph.
bool decideExplicitSeeding(const PhysicalOutputs &forwardOutputs, const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                           const std::optional<UpstreamNodeMap> &upstreamNodes) {
    const char *emptySeedMap = "buildBackwardOutputs explicit upstream seed map must contain at least one forward output.";
    if (upstreamInputNames.has_value()) {
        // An empty input map is accepted as long as the node map supplies at least one seed.
        if (upstreamInputNames->empty() && (!upstreamNodes.has_value() || upstreamNodes->empty()))
            throw std::runtime_error(emptySeedMap);
        // An output may be seeded from one source only. seedGradients would otherwise take the
        // node and drop the input without notice.
        if (upstreamNodes.has_value())
            for (const auto &[name, node] : *upstreamNodes)
                if (upstreamInputNames->count(name) != 0)
                    throw std::runtime_error(
                        "buildBackwardOutputs received both an upstream input and an upstream node for output: " + name);
        return true;
    }
    if (!upstreamNodes.has_value()) {
        // With a single output, a seed of 1.0 has one clear meaning. With several, it would
        // silently differentiate their sum, so the caller has to say which outputs receive a
        // gradient.
        if (forwardOutputs.outputs.size() <= 1)
            return false;
        throw std::runtime_error(
            "buildBackwardOutputs for multi-output forward equations requires an explicit upstream seed map. The map "
            "may be partial when some outputs have no incoming gradient.");
    }
    if (upstreamNodes->empty())
        throw std::runtime_error(emptySeedMap);
    return true;
}

void applyGradientRule(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    const ExprOp op = frame.forwardNode(index).op;
    if (hasNoGradient(op))
        throw std::runtime_error("Vexa expressions autodiff does not support backward for op " + opName(op) + ".");
    if (hasNoRule(op))
        throw std::runtime_error("buildBackwardOutputs encountered unknown ExprOp.");
    // The chain stops at the first family that returns true, so an operation must be claimed by
    // one family only. A new operation that no family claims ends in the throw below.
    if (applyElementwiseGradientRule(frame, index, g) || applyShapeGradientRule(frame, index, g) ||
        applyRotaryAndSoftmaxGradientRule(frame, index, g) || applyMatmulAndConvolutionGradientRule(frame, index, g) ||
        applyReductionScanAndNormGradientRule(frame, index, g) || applyAttentionAndRaggedGradientRule(frame, index, g) ||
        applyCudaKernelGradientRule(frame, index, g))
        return;
    throw std::runtime_error("buildBackwardOutputs encountered unknown ExprOp.");
}

}  // namespace

// Validates the request first, then infers dims and relevance, seeds, sweeps and assembles. Bad
// output indices, requested offsets inputs and unusable seed maps are thus reported before the
// builder exists.
PhysicalOutputs buildFlatBackwardOutputsImpl(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                             const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                             const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                             const std::optional<UpstreamNodeMap> &upstreamNodes,
                                             const std::optional<InputDimsMap> &inputDims,
                                             const GradientAccumulationPolicy &policy, bool allowUnresolvedForwardInfo,
                                             const RetainedValueNameMap *retainedValueNames,
                                             std::vector<ForwardValueRequirement> *forwardValueRequirements,
                                             const std::string &savedValueScope) {
    if (forwardOutputs.expression == nullptr)
        throw std::runtime_error("buildBackwardOutputs requires non-null forward_outputs.expr.");
    const PhysicalExpression &forward = *forwardOutputs.expression;
    for (const NamedOutput &output : forwardOutputs.outputs)
        if (output.node >= forward.nodes.size())
            throw std::runtime_error("Forward output node index is out of range in buildBackwardOutputs.");
    const std::vector<std::string> wrt = normalizeWrtNames(forward, wrtNames);

    std::set<std::string> rowPartitionInputs;
    std::unordered_set<uint32_t> visited;
    // All forward nodes are scanned, not just those on a path to a requested input. An input that
    // supplies offsets anywhere in the expression is refused as a wrt input, even if it is also
    // used as ordinary data.
    for (const ExprNode &node : forward.nodes) {
        if (isRowPartitionConsumer(node.op))
            collectRowPartitionInputs(forward, node.rhs, visited, rowPartitionInputs);
        else if (node.op == ExprOp::SEG_REDUCE_MIN_BW || node.op == ExprOp::SEG_REDUCE_MAX_BW)
            collectRowPartitionInputs(forward, node.aux, visited, rowPartitionInputs);
    }
    for (const std::string &name : wrt)
        if (rowPartitionInputs.count(name) != 0)
            throw std::runtime_error("Ragged row-partition offsets are metadata and are not differentiable: " + name);

    // The result is empty when no input dims were given. The frame reads that as unknown dims, and
    // its helpers then pass gradients through without shaping them.
    std::vector<std::vector<uint64_t>> forwardDims = inferForwardNodeDims(forward, inputDims);
    std::vector<bool> reaches = computeNodeReachesRequestedInputs(forward, wrt);
    const bool explicitMode = decideExplicitSeeding(forwardOutputs, upstreamInputNames, upstreamNodes);

    BackwardGraphBuilder builder(forward, retainedValueNames, savedValueScope, forwardValueRequirements);
    FlatBackwardFrame frame(builder, forward, std::move(forwardDims), std::move(reaches), allowUnresolvedForwardInfo);
    seedGradients(builder, forwardOutputs, explicitMode, upstreamInputNames, upstreamInputDTypes, upstreamNodes);

    // Going downwards means all consumers of a node have contributed before the node's own rule
    // runs, so each rule runs once on the complete gradient. The decrement inside the condition
    // lets the unsigned counter stop correctly at 0 and handles an empty node list.
    for (size_t i = forward.nodes.size(); i-- > 0;) {
        const auto index = static_cast<uint32_t>(i);
        const std::optional<uint32_t> slot = builder.gradientOf(index);
        if (!slot.has_value())
            continue;
        const ExprOp op = forward.nodes[index].op;
        // These nodes are leaves with no operands to pass a gradient to. What has gathered on an
        // IN node stays in the builder and is picked up by the assembly below.
        if (op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32)
            continue;
        const uint32_t g = frame.conformGradientToNodeDims(*slot, index, frame.dimsOf(index));
        applyGradientRule(frame, index, g);
    }

    // Assembly: one output per wrt input, the gradients of all its IN nodes summed in node order.
    std::map<uint32_t, uint32_t> lowestInNodeOfSlot;
    // Several IN nodes may read the same slot. Because emplace does not overwrite, the first and
    // therefore lowest index is kept: IN nodes 2 and 5 of slot 0 record 2.
    for (uint32_t i = 0; i < forward.nodes.size(); ++i)
        if (forward.nodes[i].op == ExprOp::IN)
            lowestInNodeOfSlot.emplace(forward.nodes[i].input_slot, i);
    std::vector<NamedOutput> outputs;
    std::unordered_set<uint32_t> emittedNonAccumulating;
    for (const std::string &name : wrt) {
        uint32_t slot = kNoExprNode;
        for (const NamedInput &input : forward.inputs)
            if (input.name == name)
                slot = input.slot;
        if (slot == kNoExprNode)
            throw std::runtime_error("Requested gradient input slot not found for input: " + name);
        const auto inNode = lowestInNodeOfSlot.find(slot);
        if (inNode == lowestInNodeOfSlot.end())
            throw std::runtime_error("No INPUT node found for requested gradient input: " + name);
        std::optional<DataType> dtype = preferredGradValueDType(forward.nodes[inNode->second]);
        const std::string outputName = name + "_grad";

        std::optional<uint32_t> g;
        // The search can start at the lowest IN node since none of this slot comes earlier. If
        // nodes 2 and 5 both have gradients, the result is ADD(g2, g5); if neither has one, g
        // stays empty and the branches below choose a substitute.
        for (uint32_t i = inNode->second; i < forward.nodes.size(); ++i) {
            if (forward.nodes[i].op != ExprOp::IN || forward.nodes[i].input_slot != slot)
                continue;
            if (const std::optional<uint32_t> contribution = builder.gradientOf(i))
                g = g.has_value() ? builder.binary(ExprOp::ADD, *g, *contribution) : *contribution;
        }

        NamedOutput output;
        output.name = outputName;
        // An accumulating gradient is read back through an input that has the same name as the
        // output, and the new gradient is added to it. With no new gradient the existing value is
        // passed through unchanged, not reset to zero.
        if (policy.accumulates(name)) {
            const uint32_t existing = builder.input(outputName, dtype);
            output.node = g.has_value() ? builder.binary(ExprOp::ADD, existing, *g) : existing;
        } else if (g.has_value()) {
            output.node = *g;
            if (const std::optional<DataType> biasDType = attentionBackwardBiasOnlyDType(builder, *g))
                dtype = biasDType;
            // Two wrt inputs can end up with the same gradient node. If a_grad and b_grad both
            // resolve to node 7, the insert succeeds for a and fails for b, so b is marked as
            // needing storage of its own.
            output.materialization.require_distinct_storage = !emittedNonAccumulating.insert(*g).second;
        } else if (frame.forwardDimsKnown()) {
            output.node = builder.fill(0.0, frame.dimsOf(inNode->second), dtype);
        } else {
            output.node = zerosShapedLike(builder, builder.forwardValue(inNode->second), dtype);
        }
        output.materialization.storage_dtype = dtype;
        outputs.push_back(std::move(output));
    }

    PhysicalOutputs result;
    // The expression is taken only after the loop, because the loop still adds inputs, sums and
    // zero fills to the builder.
    result.expression = std::make_shared<PhysicalExpression>(builder.takeExpression());
    result.outputs = std::move(outputs);
    return result;
}

}  // namespace VexaImplementation
