// Structural queries of the backward builder: constant-like values, statically known dims and the
// ragged runtime extent a gradient carries.
#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"

#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Shifts the argument up to at least 8, where a short series in 1/v is accurate, and collects in
// `m` the corrections that each shift costs. NaN passes through, positive infinity returns itself,
// and negative infinity gives NaN because the function has no limit there.
double digammaOf(double v) {
    if (std::isnan(v))
        return v;
    if (std::isinf(v))
        return v > 0 ? v : std::nan("");
    const double pi = 3.141592653589793;
    double m = 0.0;
    if (v <= 0.0) {
        // Zero and the negative whole numbers are poles. They must be caught before the
        // reflection, since `tan(pi * v)` in floating point is only close to zero there and would
        // yield a huge finite number instead of NaN.
        if (v == std::floor(v))
            return std::nan("");
        // Reflection turns a non-positive argument into one of at least 1. For v = -0.25 the
        // tangent is -1, so `m` becomes about pi and v becomes 1.25. `m` must be computed first,
        // because it needs the old v.
        m = -pi / std::tan(pi * v);
        v = 1.0 - v;
    }
    // Uses digamma(v) = digamma(v + 1) - 1/v until v reaches 8. For v = 6.5 it subtracts 1/6.5 and
    // 1/7.5 and stops at 8.5. v is positive here, so the division never meets zero.
    while (v < 8.0) {
        m -= 1.0 / v;
        v += 1.0;
    }
    // Asymptotic series in even powers of 1/v, cut off after the tenth power. The cut is tolerable
    // only because the loop above has made h at most 1/8.
    const double h = 1.0 / v;
    const double h2 = h * h;
    return std::log(v) - h / 2.0 + m - h2 * 0.08333333333333333 + h2 * h2 * 0.008333333333333333 -
           h2 * h2 * h2 * 0.003968253968253968 + h2 * h2 * h2 * h2 * 0.004166666666666667 -
           h2 * h2 * h2 * h2 * h2 * 0.007575757575757576;
}

// Evaluates one unary op in double precision. The return value tells only whether the op is in the
// table, not whether the argument lies in its domain: ASIN of 2 still returns true, with NaN in
// `out`. Ops outside the table, CAST among them, leave `out` untouched and so end constant
// folding. ROUND takes halves away from zero, so 2.5 gives 3.
bool constantUnary(ExprOp op, double v, double &out) {
    switch (op) {
        case ExprOp::NEG: out = -v; return true;
        case ExprOp::ABS: out = std::fabs(v); return true;
        case ExprOp::CEIL: out = std::ceil(v); return true;
        case ExprOp::FLOOR: out = std::floor(v); return true;
        case ExprOp::ROUND: out = std::round(v); return true;
        case ExprOp::TRUNC: out = std::trunc(v); return true;
        case ExprOp::SIN: out = std::sin(v); return true;
        case ExprOp::COS: out = std::cos(v); return true;
        case ExprOp::TAN: out = std::tan(v); return true;
        case ExprOp::ASIN: out = std::asin(v); return true;
        case ExprOp::ACOS: out = std::acos(v); return true;
        case ExprOp::ATAN: out = std::atan(v); return true;
        case ExprOp::SINH: out = std::sinh(v); return true;
        case ExprOp::COSH: out = std::cosh(v); return true;
        case ExprOp::ASINH: out = std::asinh(v); return true;
        case ExprOp::ACOSH: out = std::acosh(v); return true;
        case ExprOp::ATANH: out = std::atanh(v); return true;
        case ExprOp::ERF: out = std::erf(v); return true;
        case ExprOp::ERFC: out = std::erfc(v); return true;
        case ExprOp::TGAMMA: out = std::tgamma(v); return true;
        case ExprOp::LGAMMA: out = std::lgamma(v); return true;
        case ExprOp::ERFCX: out = std::exp(v * v) * std::erfc(v); return true;
        case ExprOp::DIGAMMA: out = digammaOf(v); return true;
        default: return false;
    }
}

// Merges `dims` with ones placed at `axes`, which are positions in the result and must be
// ascending and distinct. Dims {3, 4} with axes {0, 2} give {1, 3, 1, 4}. An axis that can't be
// reached, such as 5 for dims {3}, exhausts the dims early and sets `ok` to false.
std::vector<uint64_t> unsqueezedDims(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &axes, bool &ok) {
    std::vector<uint64_t> out;
    size_t nextAxis = 0, nextDim = 0;
    const size_t rank = dims.size() + axes.size();
    for (size_t position = 0; position < rank; ++position) {
        if (nextAxis < axes.size() && axes[nextAxis] == position) {
            out.push_back(1);
            ++nextAxis;
        } else if (nextDim < dims.size()) {
            out.push_back(dims[nextDim++]);
        } else {
            ok = false;
            return {};
        }
    }
    ok = nextAxis == axes.size() && nextDim == dims.size();
    return out;
}

}  // namespace

// Decides recursively whether a node is one number repeated over a shape, and folds that number on
// the way back up. Empty `dims` mean a scalar. On false, `value` and `dims` may already have been
// overwritten by an operand's result, so callers must ignore them. An index past the node list
// throws instead of returning false.
bool BackwardGraphBuilder::tryGetConstantLike(uint32_t x, double &value, std::vector<uint64_t> &dims) const {
    if (x >= expression_.nodes.size())
        throw std::runtime_error("BackwardGraphBuilder constant-like query node index out of range.");
    const ExprNode &node = expression_.nodes[x];
    switch (node.op) {
        case ExprOp::F32:
            value = node.scalar_fp;
            dims.clear();
            return true;
        case ExprOp::FILL:
            value = node.scalar_fp;
            dims = node.fill_dims;
            return true;
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL:
        case ExprOp::DIV: {
            double a = 0.0, b = 0.0;
            std::vector<uint64_t> da, db;
            // Both operands must be constant-like; there is no shortcut for a zero factor, so 0
            // times an unknown tensor is not reported as constant.
            if (!tryGetConstantLike(node.lhs, a, da) || !tryGetConstantLike(node.rhs, b, db))
                return false;
            value = node.op == ExprOp::ADD ? a + b : node.op == ExprOp::SUB ? a - b : node.op == ExprOp::MUL ? a * b : a / b;
            // A scalar operand adds no dims, so the other side's shape is taken as it is: 2.0 plus
            // a FILL of 3.0 over {4, 5} is 5.0 over {4, 5}. Only two shaped operands need
            // broadcasting.
            if (da.empty())
                dims = db;
            else if (db.empty())
                dims = da;
            else
                resolveBroadcastedDims({da, db}, dims);
            return true;
        }
        case ExprOp::RESHAPE:
        // Rearranging or re-reading equal elements can't change the number, so only the dims have
        // to be worked out, from the operand's dims and the node's own list.
        case ExprOp::VIEW: {
            std::vector<uint64_t> operandDims;
            if (!tryGetConstantLike(node.lhs, value, operandDims))
                return false;
            dims = node.op == ExprOp::RESHAPE
                       ? resolveBackwardAliasDims(operandDims, node.reshape_dims, true, "AutoDiff constant reshape")
                       : resolveBackwardAliasDims(operandDims, node.view_dims, false, "AutoDiff constant strided_view");
            return true;
        }
        case ExprOp::VIEW_BWD: {
            std::vector<uint64_t> operandDims;
            // The scatter leaves zeros wherever the view doesn't reach, so a nonzero constant
            // generally becomes a mix: 3.0 over two elements of a four-element source is two
            // threes and two zeros. Only a zero operand is accepted, even when the view would
            // cover its whole source.
            if (!tryGetConstantLike(node.lhs, value, operandDims) || value != 0.0)
                return false;
            // Negative zero also passes the test above, so this makes the result a plain positive
            // zero.
            value = 0.0;
            dims = node.fill_dims;
            return true;
        }
        case ExprOp::UNSQ: {
            std::vector<uint64_t> operandDims;
            if (!tryGetConstantLike(node.lhs, value, operandDims))
                return false;
            std::vector<uint64_t> axes;
            // Axes that don't fit the operand mean "not known to be constant" here. The query
            // answers false instead of letting the runtime_error escape.
            try {
                axes = normalizeUnsqueezeAxesForInputDims(operandDims, node.unsqueeze_axes);
            } catch (const std::runtime_error &) {
                return false;
            }
            bool ok = true;
            dims = unsqueezedDims(operandDims, axes, ok);
            return ok;
        }
        case ExprOp::SQZ: {
            std::vector<uint64_t> operandDims;
            if (!tryGetConstantLike(node.lhs, value, operandDims))
                return false;
            try {
                dims = applySqueezeDims(operandDims, normalizeSqueezeAxesForInputDims(operandDims, node.squeeze_axes));
            } catch (const std::runtime_error &) {
                return false;
            }
            return true;
        }
        case ExprOp::TRANSPOSE: {
            std::vector<uint64_t> operandDims;
            if (!tryGetConstantLike(node.lhs, value, operandDims))
                return false;
            dims = inferAutodiffTransposeOutputDims(operandDims);
            return true;
        }
        default: {
            double operand = 0.0;
            double result = 0.0;
            std::vector<uint64_t> operandDims;
            // Calling the table with 0.0 only asks whether the op is listed; `result` is thrown
            // away. This must come before the recursion, because a node such as IN need not have a
            // valid `lhs`, and following it would throw instead of returning false.
            if (!constantUnary(node.op, 0.0, result) || !tryGetConstantLike(node.lhs, operand, operandDims))
                return false;
            // Now folds the real operand: NEG of a FILL of 2.0 over {3} gives -2.0 over {3}.
            constantUnary(node.op, operand, value);
            dims = operandDims;
            return true;
        }
    }
}

bool BackwardGraphBuilder::tryGetConstantLikeValue(uint32_t x, double &value) const {
    // The shape is dropped, so a scalar and a filled tensor of the same number can't be told apart
    // by the caller.
    std::vector<uint64_t> dims;
    return tryGetConstantLike(x, value, dims);
}

// Reads the dims of a node from its own metadata and, for a few ops, from its operands. No value
// means the shape is unknown, whereas an empty vector means a known scalar; callers must keep the
// two apart. Ops not listed, MUL and MATMUL among them, are reported as unknown.
std::optional<std::vector<uint64_t>> BackwardGraphBuilder::tryInferKnownGradientDims(uint32_t x) const {
    if (x >= expression_.nodes.size())
        throw std::runtime_error("BackwardGraphBuilder gradient-dim inference node index out of range.");
    const ExprNode &node = expression_.nodes[x];
    // Read for every node but used only by the ragged and segmented cases below, which treat zero
    // as "not recorded" and answer unknown.
    const uint64_t b = node.ragged_runtime_batch_size, a = node.ragged_runtime_max_active_values;
    const uint64_t e = node.ragged_runtime_elements_per_value;
    switch (node.op) {
        case ExprOp::F32:
            return std::vector<uint64_t>{};
        case ExprOp::ADD:
        case ExprOp::SUB: {
            // The bounds test makes an absent operand count as unknown; without it, the recursive
            // call would throw on the index.
            const auto left = node.lhs < expression_.nodes.size() ? tryInferKnownGradientDims(node.lhs) : std::nullopt;
            const auto right = node.rhs < expression_.nodes.size() ? tryInferKnownGradientDims(node.rhs) : std::nullopt;
            if (!left.has_value() || !right.has_value())
                return std::nullopt;
            // A scalar side contributes no dims, so the other side decides. Broadcasting is needed
            // only for two different non-scalar shapes, and a failed broadcast is reported as
            // unknown.
            if (left->empty())
                return right;
            if (right->empty() || *left == *right)
                return left;
            std::vector<uint64_t> out;
            try {
                resolveBroadcastedDims({*left, *right}, out);
            } catch (const std::runtime_error &) {
                return std::nullopt;
            }
            return out;
        }
        case ExprOp::CAST:
        case ExprOp::NEG:
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            // These ops are taken to keep the shape of `lhs`, so the question passes straight to
            // it.
            return node.lhs < expression_.nodes.size() ? tryInferKnownGradientDims(node.lhs) : std::nullopt;
        case ExprOp::FILL:
        case ExprOp::VIEW_BWD:
            return node.fill_dims;
        case ExprOp::RESHAPE:
            // A marker stands for a size that depends on the operand, so a list containing one
            // isn't a finished shape. The constant query resolves such lists instead, since it has
            // the operand's dims at hand.
            for (const uint64_t dim : node.reshape_dims)
                if (dim == kCopyDimensionMarker || dim == kInferDimensionMarker)
                    return std::nullopt;
            return node.reshape_dims;
        case ExprOp::VIEW:
            for (const uint64_t dim : node.view_dims)
                if (dim == 0)
                    return std::nullopt;
            return node.view_dims;
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
            if (b == 0 || e == 0)
                return std::nullopt;
            // One row per batch entry, with the element axis left out when it is 1: a batch of 8
            // gives {8} for one element per value and {8, 16} for sixteen.
            return e == 1 ? std::vector<uint64_t>{b} : std::vector<uint64_t>{b, e};
        case ExprOp::SEGMENTED_BROADCAST:
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            if (a == 0 || e == 0)
                return std::nullopt;
            // The leading dim is the maximum number of active values, a static bound and not the
            // count at run time. A bound of 1000 gives {1000} for one element per value and {1000,
            // 4} for four.
            return e == 1 ? std::vector<uint64_t>{a} : std::vector<uint64_t>{a, e};
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
            if (a == 0 || node.ragged_conv1d_input_channels == 0)
                return std::nullopt;
            return std::vector<uint64_t>{a, node.ragged_conv1d_input_channels};
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
            // The zero test on the groups also protects the division below. With 128 output
            // channels, 64 input channels, 4 groups and width 3, the filter gradient has dims
            // {128, 16, 3}.
            if (node.ragged_conv1d_output_channels == 0 || node.ragged_conv1d_input_channels == 0 ||
                node.ragged_conv1d_groups == 0 || node.ragged_conv1d_kernel_width == 0)
                return std::nullopt;
            return std::vector<uint64_t>{node.ragged_conv1d_output_channels,
                                         node.ragged_conv1d_input_channels / node.ragged_conv1d_groups,
                                         node.ragged_conv1d_kernel_width};
        case ExprOp::BROADCAST_TO:
            return node.broadcast_dims;
        default:
            return std::nullopt;
    }
}

// Walks depth-first from x towards its operands and collects the nearest ragged extent on each
// path. All those found must agree, and the first one is returned; no value means none was
// reached.
std::optional<FrontierRaggedExtent> BackwardGraphBuilder::tryGetFrontierRaggedExtent(uint32_t x) const {
    const size_t count = expression_.nodes.size();
    if (x >= count)
        throw std::runtime_error("BackwardGraphBuilder ragged-extent query index out of range.");
    std::optional<FrontierRaggedExtent> found;
    std::unordered_set<uint32_t> visited;
    std::vector<uint32_t> stack{x};
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        // Unused operand fields hold an index past the end and are dropped here. The visited set
        // keeps subgraphs shared by several users from being walked again.
        if (current >= count || !visited.insert(current).second)
            continue;
        const ExprNode &node = expression_.nodes[current];
        if (node.op == ExprOp::RAGGED_VALUEWISE_EXTENT) {
            if (node.rhs >= count)
                throw std::runtime_error("BackwardGraphBuilder ragged extent is missing its offsets input.");
            const ExprNode &offsets = expression_.nodes[node.rhs];
            if (offsets.op != ExprOp::IN)
                throw std::runtime_error("BackwardGraphBuilder ragged extent requires a direct offsets INPUT node.");
            if (node.ragged_runtime_batch_size == 0 || node.ragged_runtime_max_active_values == 0 ||
                node.ragged_runtime_elements_per_value == 0)
                throw std::runtime_error("BackwardGraphBuilder encountered incomplete ragged runtime-extent metadata.");
            // The values are matched to the struct's fields by position. The last three have the
            // same type, so swapping them would compile without complaint.
            FrontierRaggedExtent extent{node.rhs,
                                        offsets.input_slot,
                                        node.ragged_runtime_extent_source,
                                        node.ragged_runtime_batch_size,
                                        node.ragged_runtime_max_active_values,
                                        node.ragged_runtime_elements_per_value};
            if (!found.has_value()) {
                found = extent;
            } else if (found->offsetsInputSlot != extent.offsetsInputSlot || found->extentSource != extent.extentSource ||
                       found->batchSize != extent.batchSize || found->maxActiveValues != extent.maxActiveValues ||
                       found->elementsPerValue != extent.elementsPerValue) {
                throw std::runtime_error(
                    "BackwardGraphBuilder gradient combines incompatible ragged runtime extents before a shape transform.");
            }
            // The walk doesn't go below an extent node, so an extent nested under another is
            // ignored on this path and can't cause a conflict.
            continue;
        }
        // Pushed in reverse so the walk visits operands in the order they are listed.
        std::vector<uint32_t> next{node.lhs,
                                   node.rhs,
                                   node.aux,
                                   node.alpha_node,
                                   node.beta_node,
                                   node.matmul_epilogue_aux,
                                   node.rope_effective_sequence_length_node,
                                   node.rope_position_ids_node,
                                   node.attention_seq_len_q_node,
                                   node.attention_seq_len_kv_node,
                                   node.attention_ragged_offset_q_node,
                                   node.attention_ragged_offset_kv_node,
                                   node.attention_page_table_k_node,
                                   node.attention_page_table_v_node,
                                   node.attention_dropout_seed_node,
                                   node.attention_dropout_offset_node};
        // A kernel node keeps its operands in a list of its own, so the fixed fields above would
        // miss them.
        if (node.op == ExprOp::CUDA_KERNEL)
            next.insert(next.end(), node.cuda_kernel_input_nodes.begin(), node.cuda_kernel_input_nodes.end());
        for (size_t i = next.size(); i-- > 0;)
            stack.push_back(next[i]);
    }
    return found;
}

}  // namespace VexaImplementation
