// The node-building primitives of the backward builder (Note [Backward builder simplification]).
#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"

#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"
#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Puts axis lists into one canonical form, so {2, 0, 2} becomes {0, 2} and repeated axes don't
// reach a node.
std::vector<uint64_t> sortedUnique(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

// The two markers ask for a dimension to be copied or inferred and are not sizes, so they must not
// enter element counts or target shapes.
bool isUnresolvedExtent(uint64_t extent) { return extent == kCopyDimensionMarker || extent == kInferDimensionMarker; }

}  // namespace

// Sets up two index spaces that must not be mixed: forward_ and gradients_ are indexed by forward
// node, expression_.nodes by backward node. Each forward node starts with an empty gradient entry.
// When the caller passes no requirement list, the builder's own list takes its place, so the
// binding methods can push without a null check. The retained-name map is kept as a pointer and
// must outlive the builder's use of it.
BackwardGraphBuilder::BackwardGraphBuilder(const PhysicalExpression &forward, const RetainedValueNameMap *retainedValueNames,
                                           std::string savedValueScope,
                                           std::vector<ForwardValueRequirement> *forwardValueRequirements)
    : forward_(forward),
      retainedValueNames_(retainedValueNames),
      savedValueScope_(std::move(savedValueScope)),
      forwardValueRequirements_(forwardValueRequirements != nullptr ? forwardValueRequirements : &ownRequirements_),
      gradients_(forward.nodes.size()) {
    // Forward input slots stay valid in the backward graph: the backward expression starts with them.
    expression_.inputs = forward.inputs;
    // No output is chosen yet; the expression has no valid output node until one is set.
    expression_.output_node = kNoExprNode;
}

// The returned reference points into the node vector, so it must not be held across a call that
// appends.
const ExprNode &BackwardGraphBuilder::node(uint32_t index) const {
    if (index >= expression_.nodes.size())
        throw std::runtime_error("BackwardGraphBuilder node query index out of range.");
    return expression_.nodes[index];
}

// The index returned is the node's position and stays valid as the graph grows, unlike references
// to nodes, which a reallocation can invalidate. That is why the builders here pass indices around
// and fetch a reference only after appending.
uint32_t BackwardGraphBuilder::append(const ExprNode &node) {
    const auto index = static_cast<uint32_t>(expression_.nodes.size());
    expression_.nodes.push_back(node);
    return index;
}

uint32_t BackwardGraphBuilder::appendOp(ExprOp op, uint32_t lhs, uint32_t rhs, uint32_t aux) {
    ExprNode node;
    node.op = op;
    node.lhs = lhs;
    node.rhs = rhs;
    node.aux = aux;
    return append(node);
}

uint32_t BackwardGraphBuilder::scalar(double value) {
    ExprNode node;
    node.op = ExprOp::F32;
    node.scalar_fp = value;
    return append(node);
}

// Empty dims mean a scalar, and in that case the requested dtype is not recorded.
uint32_t BackwardGraphBuilder::fill(double value, const std::vector<uint64_t> &dims, std::optional<DataType> dtype) {
    if (dims.empty())
        return scalar(value);
    ExprNode node;
    node.op = ExprOp::FILL;
    node.scalar_fp = value;
    node.fill_dims = dims;
    node.output_dtype = dtype;
    return append(node);
}

// Every call appends a new IN node, even for a name used before; callers that want one node per
// value must cache the index, as forwardValue does.
uint32_t BackwardGraphBuilder::input(const std::string &name, std::optional<DataType> dtype) {
    ExprNode node;
    node.op = ExprOp::IN;
    node.input_slot = expression_.getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
    node.input_tensor_dtype = dtype;
    node.output_dtype = dtype;
    return append(node);
}

// Skips the cast only when the node's declared output dtype already matches. A node with no
// declared dtype gets a CAST, because its type can't be confirmed here.
uint32_t BackwardGraphBuilder::cast(uint32_t x, DataType dtype) {
    const ExprNode &source = expression_.nodes.at(x);
    if (source.output_dtype.has_value() && *source.output_dtype == dtype)
        return x;
    const uint32_t result = appendOp(ExprOp::CAST, x);
    expression_.nodes[result].output_dtype = dtype;
    return result;
}

// Stricter than cast: it checks the dtype in which the data is really stored, not the one the last
// node declares. An IN stored in another dtype, seen through a RESHAPE that declares the wanted
// one, still gets a CAST here, while cast would return it unchanged.
uint32_t BackwardGraphBuilder::materializeMatmulOperandCast(uint32_t x, DataType dtype) {
    uint32_t current = x;
    while (true) {
        if (current >= expression_.nodes.size())
            throw std::runtime_error("BackwardGraphBuilder materialized-dtype query index out of range.");
        const ExprNode &node = expression_.nodes[current];
        // These ops only change the shape, so the search goes on to the operand that holds the
        // data.
        if (node.op == ExprOp::RESHAPE || node.op == ExprOp::VIEW || node.op == ExprOp::UNSQ || node.op == ExprOp::SQZ) {
            current = node.lhs;
            continue;
        }
        // For an input the stored type is input_tensor_dtype; its output_dtype may differ from it.
        // On a match x is returned, not the node reached, so the shape changes in between are
        // kept.
        const std::optional<DataType> stored = node.op == ExprOp::IN ? node.input_tensor_dtype : node.output_dtype;
        if (stored.has_value() && *stored == dtype)
            return x;
        break;
    }
    const uint32_t result = appendOp(ExprOp::CAST, x);
    expression_.nodes[result].output_dtype = dtype;
    return result;
}

uint32_t BackwardGraphBuilder::where(uint32_t condition, uint32_t whenTrue, uint32_t whenFalse) {
    return appendOp(ExprOp::WHERE, condition, whenTrue, whenFalse);
}

// The target must be fully resolved, since copy and infer markers are rejected before any node is
// added. Whether x can be broadcast to dims is not checked here.
uint32_t BackwardGraphBuilder::broadcastTo(uint32_t x, const std::vector<uint64_t> &dims) {
    if (dims.empty())
        throw std::runtime_error("AutoDiff BROADCAST_TO requires non-empty target dimensions.");
    for (const uint64_t dim : dims)
        if (isUnresolvedExtent(dim))
            throw std::runtime_error("AutoDiff BROADCAST_TO requires concrete non-zero target dimensions.");
    const uint32_t result = appendOp(ExprOp::BROADCAST_TO, x);
    expression_.nodes[result].broadcast_dims = dims;
    return result;
}

uint32_t BackwardGraphBuilder::reshape(uint32_t x, const std::vector<uint64_t> &dims) {
    if (dims.empty())
        throw std::runtime_error("AutoDiff reshape requires non-empty dimensions.");
    const ExprNode &source = expression_.nodes.at(x);
    // A reshape of a reshape reads from the inner operand, so chains don't build up. The inner
    // node stays in the graph for any other users.
    const uint32_t base = source.op == ExprOp::RESHAPE ? source.lhs : x;
    const uint32_t result = appendOp(ExprOp::RESHAPE, base);
    expression_.nodes[result].reshape_dims = dims;
    return result;
}

uint32_t BackwardGraphBuilder::unsqueeze(uint32_t x, std::vector<uint64_t> axes) {
    axes = sortedUnique(std::move(axes));
    if (axes.empty())
        return x;
    const ExprNode &source = expression_.nodes.at(x);
    // Undoing a squeeze over the same axes gives back its operand: [4,1,8] squeezed on axis 1 and
    // unsqueezed on axis 1 is the original node, so nothing is appended.
    if (source.op == ExprOp::SQZ && axesEqualNormalized(source.squeeze_axes, axes))
        return source.lhs;
    const uint32_t result = appendOp(ExprOp::UNSQ, x);
    expression_.nodes[result].unsqueeze_axes = axes;
    return result;
}

// Mirrors unsqueeze in cancelling an inverse pair, and can also fold the squeeze into a reduction.
uint32_t BackwardGraphBuilder::squeeze(uint32_t x, std::vector<uint64_t> axes) {
    axes = sortedUnique(std::move(axes));
    if (axes.empty())
        return x;
    const ExprNode &source = expression_.nodes.at(x);
    if (source.op == ExprOp::UNSQ && axesEqualNormalized(source.unsqueeze_axes, axes))
        return source.lhs;
    // A reduced axis is left with extent 1, so a reduction can drop it itself. The reduction must
    // not squeeze already, because the requested axes would then count positions in the smaller
    // shape. A reduction over {0,2} squeezed on {2} becomes one node with squeeze axes {2};
    // squeezing axis 1 needs a separate SQZ.
    if (exprOpIsValueReduction(source.op) && source.squeeze_axes.empty() && !source.reduction_axes.empty()) {
        const bool allReduced = std::all_of(axes.begin(), axes.end(), [&](uint64_t axis) {
            return std::find(source.reduction_axes.begin(), source.reduction_axes.end(), axis) != source.reduction_axes.end();
        });
        if (allReduced) {
            // A modified copy is appended so that other users of the original reduction keep its
            // unsqueezed shape.
            ExprNode copy = source;
            copy.squeeze_axes = axes;
            return append(copy);
        }
    }
    const uint32_t result = appendOp(ExprOp::SQZ, x);
    expression_.nodes[result].squeeze_axes = axes;
    return result;
}

// Only NEG is simplified: a constant is negated in place of adding an op, and a double negation
// returns the inner operand. Other ops are appended as they are.
uint32_t BackwardGraphBuilder::unary(ExprOp op, uint32_t x) {
    if (op != ExprOp::NEG)
        return appendOp(op, x);
    double value = 0.0;
    std::vector<uint64_t> dims;
    if (tryGetConstantLike(x, value, dims))
        return dims.empty() ? scalar(-value) : fill(-value, dims);
    if (x < expression_.nodes.size() && expression_.nodes[x].op == ExprOp::NEG)
        return expression_.nodes[x].lhs;
    return appendOp(ExprOp::NEG, x);
}

// Folds constants and drops neutral operands before appending, so the result may be an existing
// node or a new constant instead of a node with this op. Callers must use the returned index and
// not assume its op.
uint32_t BackwardGraphBuilder::binary(ExprOp op, uint32_t a, uint32_t b) {
    double va = 0.0, vb = 0.0;
    std::vector<uint64_t> da, db;
    const bool aConstant = tryGetConstantLike(a, va, da);
    const bool bConstant = tryGetConstantLike(b, vb, db);
    const bool arithmetic = op == ExprOp::ADD || op == ExprOp::SUB || op == ExprOp::MUL || op == ExprOp::DIV;
    if (aConstant && bConstant) {
        if (arithmetic) {
            const double v = op == ExprOp::ADD ? va + vb : op == ExprOp::SUB ? va - vb : op == ExprOp::MUL ? va * vb : va / vb;
            // A scalar takes the shape of the other constant, so 2 times a fill of 3 with dims
            // [4,5] becomes a fill of 6 with dims [4,5].
            std::vector<uint64_t> dims;
            if (da.empty())
                dims = db;
            else if (db.empty())
                dims = da;
            else
                resolveBroadcastedDims({da, db}, dims);
            return dims.empty() ? scalar(v) : fill(v, dims);
        }
    } else if (aConstant && da.empty()) {
        // Only a constant without dims may be dropped. A shaped zero or one can still broadcast
        // the other operand: adding zeros of [4,5] to a [1,5] value must give [4,5], which
        // returning b would lose.
        if ((op == ExprOp::ADD && va == 0.0) || (op == ExprOp::MUL && va == 1.0))
            return b;
    } else if (bConstant && db.empty()) {
        // SUB and DIV are included only on this side, because x - 0 and x / 1 equal x while 0 - x
        // and 1 / x do not.
        if (((op == ExprOp::ADD || op == ExprOp::SUB) && vb == 0.0) || ((op == ExprOp::MUL || op == ExprOp::DIV) && vb == 1.0))
            return a;
    }
    return appendOp(op, a, b);
}

// Axes are stored as given, without sorting or checking. Leaving squeezeAxes empty keeps the
// reduced axes with extent 1 and lets a later squeeze be folded in.
uint32_t BackwardGraphBuilder::reduction(ExprOp op, uint32_t x, const std::vector<uint64_t> &reductionAxes,
                                         const std::vector<uint64_t> &squeezeAxes, std::optional<DataType> computeDType,
                                         std::optional<DataType> outputDType) {
    const uint32_t result = appendOp(op, x);
    ExprNode &node = expression_.nodes[result];
    node.reduction_axes = reductionAxes;
    node.squeeze_axes = squeezeAxes;
    node.compute_dtype = computeDType;
    node.output_dtype = outputDType;
    return result;
}

// Transposes are stored as flags on the node; duplicateMatmulWithBackwardEpilogue later turns them
// into explicit nodes if it fuses an epilogue. A packed-row binding is added separately through
// setPackedRowMatmul.
uint32_t BackwardGraphBuilder::matmul(uint32_t a, uint32_t b, bool transposeA, bool transposeB,
                                      std::optional<DataType> outputDType, std::optional<DataType> computeDType) {
    const uint32_t result = appendOp(ExprOp::MATMUL, a, b);
    ExprNode &node = expression_.nodes[result];
    node.transpose_lhs = transposeA;
    node.transpose_rhs = transposeB;
    node.output_dtype = outputDType;
    node.compute_dtype = computeDType;
    return result;
}

// Builds the gradient of a strided view after proving that the view's elements are distinct and
// lie inside the source. For source [3,4], view [3,2], strides [4,1] and offset 1, the span grows
// from 1 to 2 and then to 10. The source holds 12 elements, 11 of them from the offset on, so the
// view is accepted.
uint32_t BackwardGraphBuilder::stridedViewBackward(uint32_t g, const std::vector<uint64_t> &sourceDims,
                                                   const std::vector<uint64_t> &viewDims,
                                                   const std::vector<uint64_t> &viewStrides, uint64_t elementOffset,
                                                   std::optional<DataType> outputDType,
                                                   std::optional<DataType> computeDType) {
    if (sourceDims.empty())
        throw std::runtime_error("AutoDiff strided-view backward requires non-empty source dimensions.");
    if (viewDims.empty() || viewDims.size() != viewStrides.size())
        throw std::runtime_error("AutoDiff strided-view backward requires view dimensions and strides with the same non-zero rank.");
    std::vector<size_t> order(viewDims.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // View axes may come in any order, for example after a transpose. Visiting them by increasing
    // stride lets a single running span detect overlap.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (viewStrides[a] != viewStrides[b])
            return viewStrides[a] < viewStrides[b];
        if ((viewDims[a] == 1) != (viewDims[b] == 1))
            return viewDims[a] == 1;
        return a < b;
    });
    uint64_t sourceCount = 1;
    for (const uint64_t dim : sourceDims) {
        if (isUnresolvedExtent(dim))
            throw std::runtime_error("AutoDiff strided-view backward requires concrete non-zero source dimensions.");
        if (__builtin_mul_overflow(sourceCount, dim, &sourceCount))
            throw std::runtime_error("AutoDiff strided-view backward source element count overflows uint64_t.");
    }
    // The span is the number of storage elements from the first to the last one reached by the
    // axes visited so far. It starts at 1 for a single element.
    uint64_t span = 1;
    for (const size_t axis : order) {
        // An axis must step over everything the smaller strides cover. View [3,2] with strides
        // [1,1] reaches span 3 on the first axis and fails on the second, since 1 is less than 3.
        // An axis of extent 1 never moves, so only a zero stride rules it out.
        const uint64_t extent = viewDims[axis], stride = viewStrides[axis];
        if (isUnresolvedExtent(extent) || stride == 0 || (extent != 1 && stride < span))
            throw std::runtime_error("AutoDiff strided-view backward requires a non-overlapping positive-stride view.");
        uint64_t step = 0;
        if (__builtin_mul_overflow(stride, extent - 1, &step) || __builtin_add_overflow(span, step, &span))
            throw std::runtime_error("AutoDiff strided-view backward view storage span overflows uint64_t.");
    }
    // The offset is checked first so that the subtraction can't wrap, and subtracting avoids the
    // overflow that offset plus span could cause.
    if (elementOffset >= sourceCount || sourceCount - elementOffset < span)
        throw std::runtime_error("AutoDiff strided-view backward view exceeds its source storage.");
    const uint32_t result = appendOp(ExprOp::VIEW_BWD, g);
    ExprNode &node = expression_.nodes[result];
    // The result has the shape of the source, not of the view, so the source dims go into
    // fill_dims and the view's layout is kept beside them.
    node.fill_dims = sourceDims;
    node.view_dims = viewDims;
    node.view_strides = viewStrides;
    node.view_element_offset = elementOffset;
    node.output_dtype = outputDType;
    node.compute_dtype = computeDType;
    return result;
}

// Records the extents as given, zeros included, unlike segmentedReduce, which refuses them. The
// per-row maximum is set to 0 explicitly.
uint32_t BackwardGraphBuilder::raggedValuewiseExtent(uint32_t values, uint32_t offsets, uint64_t batchSize,
                                                     uint64_t maxActiveValues, uint64_t elementsPerValue,
                                                     std::optional<DataType> dtype, RaggedRuntimeExtentSource source) {
    const uint32_t result = appendOp(ExprOp::RAGGED_VALUEWISE_EXTENT, values, offsets);
    ExprNode &node = expression_.nodes[result];
    node.ragged_runtime_batch_size = batchSize;
    node.ragged_runtime_max_active_values = maxActiveValues;
    node.ragged_runtime_max_values_per_row = 0;
    node.ragged_runtime_elements_per_value = elementsPerValue;
    node.ragged_runtime_extent_source = source;
    node.output_dtype = dtype;
    return result;
}

// The caller chooses the reduction through op, which is not checked here. All three extents must
// be non-zero, and normalization by segment length is switched off explicitly.
uint32_t BackwardGraphBuilder::segmentedReduce(uint32_t values, uint32_t offsets, ExprOp op, uint64_t batchSize,
                                               uint64_t maxActiveValues, uint64_t elementsPerValue,
                                               std::optional<DataType> dtype) {
    if (batchSize == 0 || maxActiveValues == 0 || elementsPerValue == 0)
        throw std::runtime_error("AutoDiff segmentedReduce requires non-zero ragged extent metadata.");
    const uint32_t result = appendOp(op, values, offsets);
    ExprNode &node = expression_.nodes[result];
    node.ragged_runtime_batch_size = batchSize;
    node.ragged_runtime_max_active_values = maxActiveValues;
    node.ragged_runtime_max_values_per_row = 0;
    node.ragged_runtime_elements_per_value = elementsPerValue;
    node.segmented_broadcast_normalize_by_length = false;
    node.output_dtype = dtype;
    return result;
}

// Builds an attention gradient node from the forward node f. Query, key and value take the three
// ordinary operand fields, while the upstream gradient and the companion are carried in alpha_node
// and beta_node, so code walking this node's operands must visit those two as well.
uint32_t BackwardGraphBuilder::attentionBackward(ExprOp op, uint32_t q, uint32_t k, uint32_t v, uint32_t upstream,
                                                 uint32_t companion, const ExprNode &f, std::optional<DataType> outputDType,
                                                 std::optional<DataType> computeDType) {
    if (f.attention_use_ragged_offsets && f.attention_use_bias && !experimentalCudnnRaggedBiasBackwardProbeEnabled())
        throw std::runtime_error(
            "cuDNN primary SDPA backward does not support ragged offsets with additive bias; ragged additive bias is "
            "forward-only until a supported dBias/backward path is implemented. Set "
            "VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD=1 to bypass this guard for cuDNN support-surface probing only.");
    ExprNode node;
    node.op = op;
    node.lhs = q;
    node.rhs = k;
    node.aux = v;
    node.alpha_node = upstream;
    node.beta_node = companion;
    // Layouts, masks, scale and dropout settings repeat the forward ones, because a gradient
    // computed with different settings would belong to a different function. A new forward
    // attention option that affects the result must be copied here as well.
    node.attention_q_layout = f.attention_q_layout;
    node.attention_k_layout = f.attention_k_layout;
    node.attention_v_layout = f.attention_v_layout;
    node.attention_o_layout = f.attention_o_layout;
    node.attention_mask_kind = f.attention_mask_kind;
    node.attention_diagonal_left_bound = f.attention_diagonal_left_bound;
    node.attention_diagonal_right_bound = f.attention_diagonal_right_bound;
    node.attention_has_scale = f.attention_has_scale;
    node.attention_scale = f.attention_scale;
    node.attention_use_alibi_mask = f.attention_use_alibi_mask;
    node.attention_use_bias = f.attention_use_bias;
    node.attention_use_padding_mask = f.attention_use_padding_mask;
    node.attention_use_ragged_offsets = f.attention_use_ragged_offsets;
    node.attention_ragged_query_max_sequence_length = f.attention_ragged_query_max_sequence_length;
    node.attention_ragged_kv_max_sequence_length = f.attention_ragged_kv_max_sequence_length;
    node.attention_use_paged_kv_cache = f.attention_use_paged_kv_cache;
    node.attention_paged_kv_max_sequence_length = f.attention_paged_kv_max_sequence_length;
    node.attention_dropout_probability = f.attention_dropout_probability;
    // These indices are copied untranslated and will be read as backward nodes, so f must already
    // carry backward indices in them.
    node.attention_seq_len_q_node = f.attention_seq_len_q_node;
    node.attention_seq_len_kv_node = f.attention_seq_len_kv_node;
    node.attention_ragged_offset_q_node = f.attention_ragged_offset_q_node;
    node.attention_ragged_offset_kv_node = f.attention_ragged_offset_kv_node;
    node.attention_page_table_k_node = f.attention_page_table_k_node;
    node.attention_page_table_v_node = f.attention_page_table_v_node;
    node.attention_dropout_seed_node = f.attention_dropout_seed_node;
    node.attention_dropout_offset_node = f.attention_dropout_offset_node;
    // Set to false whatever f says, so forward FP8 scaling is not carried over to the backward
    // node.
    node.attention_use_fp8_forward_scaling = false;
    node.output_dtype = outputDType;
    // An explicit compute dtype wins; otherwise the backward computes in the forward node's dtype.
    node.compute_dtype = computeDType.has_value() ? computeDType : f.compute_dtype;
    return append(node);
}

// Follows attentionBackward in taking its settings from the forward node, but the upstream
// gradient goes into aux. The feature count and epsilon must equal the forward ones for the
// gradient to match. A forward node with a fused activation is refused before anything is
// appended.
uint32_t BackwardGraphBuilder::rmsNormBackward(ExprOp op, uint32_t x, uint32_t scale, uint32_t upstream,
                                               const ExprNode &f, std::optional<DataType> outputDType,
                                               std::optional<DataType> computeDType) {
    if (f.rms_norm_fused_activation != CudnnRmsNormFusedActivation::None)
        throw std::runtime_error("cuDNN RMSNorm backward does not support fused activation in training.");
    ExprNode node;
    node.op = op;
    node.lhs = x;
    node.rhs = scale;
    node.aux = upstream;
    node.rms_norm_normalized_feature_count = f.rms_norm_normalized_feature_count;
    node.rms_norm_epsilon = f.rms_norm_epsilon;
    node.rms_norm_packed_row_capacity = f.rms_norm_packed_row_capacity;
    node.rms_norm_fused_activation = CudnnRmsNormFusedActivation::None;
    node.output_dtype = outputDType;
    node.compute_dtype = computeDType.has_value() ? computeDType : f.compute_dtype;
    return append(node);
}

// Adds one consumer's share to the gradient of a forward node; forwardNode is a forward index and
// g a backward one. The first share is stored directly and later ones are chained, so three give
// ADD(ADD(g1, g2), g3).
void BackwardGraphBuilder::addContribution(uint32_t forwardNode, uint32_t g) {
    if (forwardNode >= gradients_.size())
        throw std::runtime_error("Autodiff addContribution node index out of range.");
    double value = 0.0;
    // A constant zero is dropped, so a node that receives nothing else keeps an empty entry and
    // gradientOf reports no gradient instead of a tensor of zeros.
    if (tryGetConstantLikeValue(g, value) && value == 0.0)
        return;
    // Holding this reference across binary is sound, because binary appends to the expression's
    // nodes and leaves gradients_ alone.
    std::optional<uint32_t> &entry = gradients_[forwardNode];
    entry = entry.has_value() ? binary(ExprOp::ADD, *entry, g) : g;
}

// Returns the sum gathered so far, so it should be read only after every consumer of the node has
// contributed. An out-of-range index gives no gradient and does not throw, unlike addContribution.
std::optional<uint32_t> BackwardGraphBuilder::gradientOf(uint32_t forwardNode) const {
    return forwardNode < gradients_.size() ? gradients_[forwardNode] : std::nullopt;
}

// Changes the node in place, so all users of x see the binding. GEMM nodes are refused. Annotate
// after any epilogue fusion, because duplicateMatmulWithBackwardEpilogue declines a matmul whose
// binding is already set.
void BackwardGraphBuilder::setPackedRowMatmul(uint32_t x, MatmulPackedRowBinding binding, uint64_t capacity) {
    if (x >= expression_.nodes.size())
        throw std::runtime_error("Autodiff packed-row matmul annotation node index out of range.");
    ExprNode &node = expression_.nodes[x];
    if (node.op != ExprOp::MATMUL)
        throw std::runtime_error("Autodiff packed-row annotation requires a MATMUL node.");
    node.matmul_packed_row_binding = binding;
    node.matmul_packed_row_capacity = capacity;
}

}  // namespace VexaImplementation
