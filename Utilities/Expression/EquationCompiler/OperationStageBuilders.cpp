// Stage builders of softmax, the normalisations, convolution and the embedding lookup.
#include "Utilities/Expression/EquationCompiler/OperationStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;

// The element types of one builder's local inputs, from the operand's stored ("actual") type and the
// operand node; `keep` marks a row-offsets input, which keeps its own type throughout.
using LeafRule = LocalInputDTypes (*)(ExprOp op, const ExprNode &parent, DataType actual, bool keep);

// Ignores the parent node: all five types follow from the stored type, and the backward pair
// repeats the forward one. A row-offsets input returns first, so the softmax type conversion is
// never applied to it.
LocalInputDTypes softmaxLeaf(ExprOp op, const ExprNode &, DataType actual, bool keep) {
    if (keep)
        return uniformLocalInputDTypes(actual);
    const DataType d = toSupportedInputDType(op, actual);
    const DataType compute = defaultComputeDType(d);
    return {d, d, compute, d, compute};
}

// The stored type and the parent's output type are kept apart because an IN leaf may be stored in
// one type and read as another. An unset compute type is derived from both, and each unset
// backward type falls back to its forward counterpart. Reading output_dtype unchecked relies on
// bind having tested it.
LocalInputDTypes normLeaf(ExprOp, const ExprNode &parent, DataType actual, bool keep) {
    if (keep)
        return uniformLocalInputDTypes(actual);
    const DataType output = *parent.output_dtype;
    const DataType compute = parent.compute_dtype.value_or(defaultComputeDType(actual, output));
    return {actual, output, compute, parent.backward_output_dtype.value_or(output),
            parent.backward_compute_dtype.value_or(compute)};
}

// Unlike normLeaf, the local input's output type is the stored type, not the parent's output type.
// The other three are handed on as they are, so a type unset on the parent stays unset here
// instead of getting a default.
LocalInputDTypes normBackwardLeaf(ExprOp, const ExprNode &parent, DataType actual, bool keep) {
    if (keep)
        return uniformLocalInputDTypes(actual);
    return {actual, actual, parent.compute_dtype, parent.backward_output_dtype, parent.backward_compute_dtype};
}

// Unset types fall back in a chain: backward compute takes the forward compute type, and that
// takes the output type. The keep flag is ignored because the lookup builder binds no row offsets.
LocalInputDTypes lookupLeaf(ExprOp, const ExprNode &parent, DataType actual, bool) {
    const DataType output = *parent.output_dtype;
    return {actual, output, parent.compute_dtype.value_or(output), parent.backward_output_dtype.value_or(output),
            parent.backward_compute_dtype.value_or(parent.compute_dtype.value_or(output))};
}

// The keep flag has no effect here, as the convolution builder binds only its two operands and no
// row offsets.
LocalInputDTypes copyLeaf(ExprOp, const ExprNode &parent, DataType actual, bool) {
    return copiedLocalInputDTypes(parent, actual);
}

// One builder's add-input step: its sentences, the order it looks for a value id in and its leaf rule.
struct InputBinder {
    // Thrown for an operand past the node vector; null when the operand check already covered it.
    const char *outOfRange;
    // Thrown for an operand without an entry in valueIds that is not an IN leaf either.
    const char *missingValue;
    // Thrown when the operand's output type is unset.
    const char *missingOutputDType;
    // Thrown when the stored type is unset.
    const char *missingActualDType;
    // The input slot of an IN leaf comes before the planner's value id.
    bool inputSlotFirst;
    // Runs last in bind, after both type checks, so a rule may dereference the parent's
    // output_dtype.
    LeafRule leaf;

    // Appends one local input and returns its index within the stage, which the builders store in
    // the copied node's lhs, rhs or aux. Inputs are numbered in call order, so the order of bind
    // calls in a builder decides the slot of each operand.
    uint32_t bind(PhysicalExecutionStage &stage, const PhysicalExpression &expr, ExprOp op, uint32_t global,
                  const StageValueIds &valueIds, bool keep = false) const {
        // For the backward RMSNorm's scale and dY and for the convolution operands this is the
        // range check, since their builders do not test the upper bound themselves.
        if (global >= expr.nodes.size())
            throw std::runtime_error(outOfRange);
        const ExprNode &parent = expr.nodes[global];
        const auto mapped = valueIds.find(global);
        // Decides which of two identities an IN leaf gets. A leaf with input slot 3 that the
        // planner also mapped to value 7 binds 7 when inputSlotFirst is false and 3 when it is
        // true. An unmapped leaf binds its slot either way.
        const bool direct = parent.op == ExprOp::IN && (inputSlotFirst || mapped == valueIds.end());
        if (!direct && mapped == valueIds.end())
            throw std::runtime_error(missingValue);
        const uint32_t valueId = direct ? parent.input_slot : mapped->second;
        // The type has to come from the same source as the id: a slot holds the tensor's stored
        // type, a planned value its node's output type.
        const std::optional<DataType> actual = direct ? parent.input_tensor_dtype : parent.output_dtype;
        // Needed even for a leaf bound by slot, whose stored type comes from elsewhere, because
        // leaf rules dereference output_dtype. For a mapped value both optionals are the same, so
        // the next check can only fire for a slot.
        if (!parent.output_dtype.has_value())
            throw std::runtime_error(missingOutputDType);
        if (!actual.has_value())
            throw std::runtime_error(missingActualDType);
        return appendStageInput(stage, valueId, leaf(op, parent, *actual, keep));
    }
};

// Softmax operands pass validOperand before binding, so the range sentence can only be reached
// through the values or offsets node of a ragged extent.
const InputBinder kSoftmaxBinder{"Softmax stage input node is missing or out of range.",
                                 "Missing value id for softmax stage input.",
                                 "Softmax stage input parent is missing resolved dtype metadata.",
                                 "Softmax stage input parent is missing resolved dtype metadata.", false, softmaxLeaf};
const InputBinder kRmsNormBinder{"RMSNorm node missing input or scale.", "Missing value id for RMSNorm input.",
                                 "RMSNorm input parent is missing resolved dtype metadata.",
                                 "RMSNorm input parent is missing resolved dtype metadata.", false, normLeaf};
const InputBinder kLayerNormBinder{"LayerNorm node is missing input, scale, or bias.",
                                   "Missing value id for LayerNorm input.",
                                   "LayerNorm input parent is missing resolved dtype metadata.",
                                   "LayerNorm input parent is missing resolved dtype metadata.", false, normLeaf};
// The one binder that prefers the input slot: an IN operand binds its slot and stored type even
// when valueIds also has an entry for it.
const InputBinder kRmsNormBackwardBinder{"RMSNorm backward node has invalid parent.",
                                         "Missing value id for RMSNorm backward input.",
                                         "RMSNorm backward parent is missing resolved dtype.",
                                         "RMSNorm backward parent is missing resolved dtype.", true, normBackwardLeaf};
const InputBinder kLookupBinder{"EmbeddingLookup node missing indices or weights input.",
                                "Missing value id for EmbeddingLookup input.",
                                "EmbeddingLookup parent is missing resolved dtype metadata.",
                                "EmbeddingLookup parent is missing resolved dtype metadata.", false, lookupLeaf};
// The builder refuses only kNoExprNode, so any other index past the node vector ends in this
// binder's range sentence.
const InputBinder kConvolutionBinder{"Convolution input node index out of range.",
                                     "Missing value id for convolution input.",
                                     "Convolution parent node missing resolved output_dtype.",
                                     "Convolution parent node missing resolved actual input dtype.", false, copyLeaf};

// Lets a builder refuse an absent or out-of-range operand before the extent lookup or the node
// vector is used.
bool validOperand(const PhysicalExpression &expr, uint32_t operand) {
    return operand != kNoExprNode && operand < expr.nodes.size();
}

// Requires all three sizes to be present in the extent, since they are dereferenced without a
// test. The offset slot is not set here because it depends on how many inputs the caller has
// already bound.
void copyExtentSizes(ExprNode &root, const DirectRaggedRuntimeExtent &extent) {
    root.ragged_runtime_batch_size = *extent.raggedRuntimeBatchSize;
    root.ragged_runtime_max_active_values = *extent.maxActiveValues;
    root.ragged_runtime_elements_per_value = *extent.elementsPerValue;
}

// A norm's first operand: the extent's values when it is a direct ragged extent, else itself.
uint32_t bindNormInput(PhysicalExecutionStage &stage, const InputBinder &binder, const PhysicalExpression &expr,
                       ExprOp op, uint32_t operand, const std::optional<DirectRaggedRuntimeExtent> &extent,
                       const StageValueIds &valueIds) {
    // Only the values are bound here; the caller binds the extent's offsets after the remaining
    // operands.
    return binder.bind(stage, expr, op, extent.has_value() ? extent->valuesNode : operand, valueIds);
}

}  // namespace

// A forward stage takes the values and, for a ragged extent, the offsets; a backward stage takes
// Y, dY and offsets in that order. Any other op is refused.
PhysicalExecutionStage buildSoftmaxStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                         const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    PhysicalExecutionStage stage;
    // The copy keeps the node's attributes, but its operands still index the planned expression.
    // Each of lhs, rhs and aux must therefore be replaced by a local index or by kNoExprNode
    // before the stage is finished.
    ExprNode root = source;
    if (source.op == ExprOp::SOFTMAX) {
        if (!validOperand(expr, source.lhs))
            throw std::runtime_error("Softmax node missing lhs input.");
        const std::optional<DirectRaggedRuntimeExtent> extent = directRaggedRuntimeExtent(expr, source.lhs);
        root.lhs = kSoftmaxBinder.bind(stage, expr, source.op, extent ? extent->valuesNode : source.lhs, valueIds);
        if (extent) {
            // The slot has to be read before the offsets are bound, while it is still the next
            // free one. With the values in slot 0 this gives 1.
            root.ragged_runtime_offset_slot = nextStageSlot(stage);
            // The returned index is dropped on purpose: the node reaches the offsets through
            // ragged_runtime_offset_slot, not through an operand.
            kSoftmaxBinder.bind(stage, expr, source.op, extent->offsetsNode, valueIds, true);
            copyExtentSizes(root, *extent);
        }
        root.rhs = kNoExprNode;
        root.aux = kNoExprNode;
    } else if (source.op == ExprOp::RAGGED_SOFTMAX_BWD) {
        if (!validOperand(expr, source.lhs) || !validOperand(expr, source.rhs) || !validOperand(expr, source.aux))
            throw std::runtime_error("Ragged Softmax backward node is missing Y, dY, or offsets.");
        // No extent is looked up in this branch. The sizes must already be on the node, where the
        // copy in root picks them up, and the offsets must be a plain input leaf.
        if (expr.nodes[source.aux].op != ExprOp::IN || source.ragged_runtime_batch_size == 0 ||
            source.ragged_runtime_max_active_values == 0 || source.ragged_runtime_elements_per_value == 0)
            throw std::runtime_error("Ragged Softmax backward requires canonical row-partition metadata.");
        root.lhs = kSoftmaxBinder.bind(stage, expr, source.op, source.lhs, valueIds);
        root.rhs = kSoftmaxBinder.bind(stage, expr, source.op, source.rhs, valueIds);
        // Here the offsets are a real operand as well as a runtime slot, and keep leaves their
        // type unconverted.
        root.aux = kSoftmaxBinder.bind(stage, expr, source.op, source.aux, valueIds, true);
        // Y takes slot 0 and dY slot 1, so the offsets are in slot 2. The constant holds only as
        // long as the three bind calls keep this order.
        root.ragged_runtime_offset_slot = 2;
    } else {
        throw std::runtime_error("buildSoftmaxStage called on non-softmax node.");
    }
    // Must come after all binds, because the copied node is placed behind the local inputs it
    // reads.
    finishSingleOutputStage(stage, root, name, valueId, Kind::Softmax);
    return stage;
}

// Input and scale take slots 0 and 1 for dense and ragged input alike; a ragged input adds its
// offsets in slot 2.
PhysicalExecutionStage buildRmsNormStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                         const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    if (source.op != ExprOp::RMSNORM)
        throw std::runtime_error("buildRmsNormStage called on non-RMSNorm node.");
    if (!validOperand(expr, source.lhs) || !validOperand(expr, source.rhs))
        throw std::runtime_error("RMSNorm node missing input or scale.");
    // Only the input may be a ragged extent; the scale is bound as it stands.
    const std::optional<DirectRaggedRuntimeExtent> extent = directRaggedRuntimeExtent(expr, source.lhs);
    PhysicalExecutionStage stage;
    ExprNode root = source;
    root.lhs = bindNormInput(stage, kRmsNormBinder, expr, source.op, source.lhs, extent, valueIds);
    root.rhs = kRmsNormBinder.bind(stage, expr, source.op, source.rhs, valueIds);
    root.aux = kNoExprNode;
    // Binding the offsets last keeps the slots of the operands before them the same as in the
    // dense case.
    if (extent) {
        root.ragged_runtime_offset_slot = nextStageSlot(stage);
        kRmsNormBinder.bind(stage, expr, source.op, extent->offsetsNode, valueIds, true);
        copyExtentSizes(root, *extent);
    }
    finishSingleOutputStage(stage, root, name, valueId, Kind::RmsNorm);
    return stage;
}

// Works like buildRmsNormStage, but the bias occupies aux and slot 2, which moves the offsets of a
// ragged input to slot 3.
PhysicalExecutionStage buildLayerNormStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    if (source.op != ExprOp::LAYERNORM)
        throw std::runtime_error("buildLayerNormStage called on non-LayerNorm node.");
    if (!validOperand(expr, source.lhs) || !validOperand(expr, source.rhs) || !validOperand(expr, source.aux))
        throw std::runtime_error("LayerNorm node is missing input, scale, or bias.");
    const std::optional<DirectRaggedRuntimeExtent> extent = directRaggedRuntimeExtent(expr, source.lhs);
    PhysicalExecutionStage stage;
    ExprNode root = source;
    root.lhs = bindNormInput(stage, kLayerNormBinder, expr, source.op, source.lhs, extent, valueIds);
    root.rhs = kLayerNormBinder.bind(stage, expr, source.op, source.rhs, valueIds);
    root.aux = kLayerNormBinder.bind(stage, expr, source.op, source.aux, valueIds);
    if (extent) {
        root.ragged_runtime_offset_slot = nextStageSlot(stage);
        kLayerNormBinder.bind(stage, expr, source.op, extent->offsetsNode, valueIds, true);
        copyExtentSizes(root, *extent);
    }
    finishSingleOutputStage(stage, root, name, valueId, Kind::LayerNorm);
    return stage;
}

// Serves both gradients: the op in the copied node tells them apart, while the inputs x, scale and
// dY are bound alike. The offsets of a ragged x come fourth, in slot 3.
PhysicalExecutionStage buildRmsNormBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                 const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    if (source.op != ExprOp::RMSNORM_BW_X && source.op != ExprOp::RMSNORM_BW_SCALE)
        throw std::runtime_error("buildRmsNormBackwardStage called on non-RMSNorm-backward node.");
    const std::optional<DirectRaggedRuntimeExtent> extent = directRaggedRuntimeExtent(expr, source.lhs);
    // Compares two booleans, so either one without the other is refused. A capacity of 64 with a
    // dense x fails, and so does a ragged x with capacity 0.
    if ((source.rms_norm_packed_row_capacity != 0) != extent.has_value())
        throw std::runtime_error("RMSNorm backward packed-row metadata and direct ragged extent disagree.");
    PhysicalExecutionStage stage;
    ExprNode root = source;
    root.lhs = bindNormInput(stage, kRmsNormBackwardBinder, expr, source.op, source.lhs, extent, valueIds);
    root.rhs = kRmsNormBackwardBinder.bind(stage, expr, source.op, source.rhs, valueIds);
    root.aux = kRmsNormBackwardBinder.bind(stage, expr, source.op, source.aux, valueIds);
    if (extent) {
        root.ragged_runtime_offset_slot = nextStageSlot(stage);
        kRmsNormBackwardBinder.bind(stage, expr, source.op, extent->offsetsNode, valueIds, true);
        copyExtentSizes(root, *extent);
    } else {
        // The copied node may carry ragged fields from the planned one. For a dense x they are
        // reset, so that the stage does not name an offsets slot it never bound.
        root.ragged_runtime_offset_slot = kNoExprNode;
        root.ragged_runtime_batch_size = 0;
        root.ragged_runtime_max_active_values = 0;
        root.ragged_runtime_elements_per_value = 0;
    }
    finishSingleOutputStage(stage, root, name, valueId, Kind::RmsNormBackward);
    return stage;
}

// Forward and backward forms share this path: both have exactly two operands, bound as slots 0 and
// 1, and the copied op tells them apart.
PhysicalExecutionStage buildConvolutionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                             const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    // Relies on the order of ExprOp: every op from CONV2D to CONV3D_BWD_FILTER counts as a
    // convolution, so an unrelated op inserted between them would be accepted here.
    if (source.op < ExprOp::CONV2D || source.op > ExprOp::CONV3D_BWD_FILTER)
        throw std::runtime_error("buildConvolutionStage called on non-convolution node.");
    if (source.lhs == kNoExprNode || source.rhs == kNoExprNode)
        throw std::runtime_error("Convolution node missing required inputs.");
    PhysicalExecutionStage stage;
    ExprNode root = source;
    root.lhs = kConvolutionBinder.bind(stage, expr, source.op, source.lhs, valueIds);
    root.rhs = kConvolutionBinder.bind(stage, expr, source.op, source.rhs, valueIds);
    root.aux = kNoExprNode;
    finishSingleOutputStage(stage, root, name, valueId, Kind::Convolution);
    return stage;
}

// Binds the indices first and the weights second, which makes them nodes 0 and 1 and the lookup
// itself node 2.
PhysicalExecutionStage buildEmbeddingLookupStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                 const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    if (source.op != ExprOp::EMBEDDING_LOOKUP)
        throw std::runtime_error("buildEmbeddingLookupStage called on non-EmbeddingLookup node.");
    if (!validOperand(expr, source.lhs) || !validOperand(expr, source.rhs))
        throw std::runtime_error("EmbeddingLookup node missing indices or weights input.");
    PhysicalExecutionStage stage;
    ExprNode root = source;
    root.lhs = kLookupBinder.bind(stage, expr, source.op, source.lhs, valueIds);
    root.rhs = kLookupBinder.bind(stage, expr, source.op, source.rhs, valueIds);
    // The lookup has no third operand, so an index left over from the planned expression must not
    // survive in the stage.
    root.aux = kNoExprNode;
    finishSingleOutputStage(stage, root, name, valueId, Kind::EmbeddingLookup);
    return stage;
}

}  // namespace VexaImplementation
