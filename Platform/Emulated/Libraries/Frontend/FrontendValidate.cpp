// Validation of an emulated graph: the shapes, strides, types and identifiers left unset are inferred
// from the nodes' inputs, and every inconsistency is reported as a sentence.
#include "Libraries/Frontend/FrontendGraphState.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_set>

namespace VexaEmulation {

namespace {

using fe::DataType_t;
using fe::error_code_t;
using fe::error_t;
using fe::graph::TensorPointer;

// Builds the bracketed list used in error messages: {2, 3} becomes "[2, 3]", and an empty vector
// gives "[]".
std::string dimsText(const std::vector<int64_t> &dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

// Pairs a code with its sentence. Success is the default-constructed error_t, written as {}
// throughout, and callers tell the two apart with is_bad().
error_t fail(error_code_t code, std::string message) { return {code, std::move(message)}; }

/// Packed strides of `dims` laid out in the same axis order as `reference` (row-major without one).
std::vector<int64_t> packedStrides(const std::vector<int64_t> &dims, const TensorPointer &reference) {
    // `order` lists the axes from outermost to innermost. It starts as plain axis order, which
    // gives row-major strides if no sort follows.
    std::vector<size_t> order(dims.size());
    std::iota(order.begin(), order.end(), 0);
    // A reference of a different rank says nothing about these axes, so it is ignored and the
    // result stays row-major.
    if (reference && reference->stride.size() == dims.size()) {
        const auto &strides = reference->stride;
        // The largest stride marks the outermost axis. The sort is stable so that axes with equal
        // strides, common where an extent is 1, keep their axis order and the result stays
        // deterministic.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return strides[a] > strides[b]; });
    }
    std::vector<int64_t> result(dims.size());
    int64_t step = 1;
    // Walks from the innermost axis outward. For dims {2, 3, 4, 5} and reference strides {60, 1,
    // 15, 3}, the order is 0, 2, 3, 1, so axis 1 gets 1, axis 3 gets 3, axis 2 gets 15 and axis 0
    // gets 60.
    for (size_t i = order.size(); i-- > 0;) {
        result[order[i]] = step;
        // An extent below 1 counts as 1, so that a zero dim does not turn the strides of the axes
        // outside it into zero.
        step *= std::max<int64_t>(dims[order[i]], 1);
    }
    return result;
}

/// Sets an output's dims (or checks the ones the caller gave), its strides and its type.
error_t settleOutput(const TensorPointer &output, const std::vector<int64_t> &dims, const TensorPointer &reference,
                     DataType_t defaultType, const std::string &node) {
    // A null output is one the caller did not ask for. Accepting it here lets the node cases pass
    // optional outputs without testing them first.
    if (!output) return {};
    // Empty dims mean "infer them". Dims that are already set must match exactly; an extent of 1
    // is not taken as a broadcast.
    if (output->dim.empty()) {
        output->dim = dims;
    } else if (output->dim != dims) {
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, node + " output " + output->name + " has dims " +
                                                              dimsText(output->dim) + " but the node makes " + dimsText(dims) + ".");
    }
    // Strides set by the caller are kept as they are. Missing ones follow the axis order of the
    // reference, so an output normally takes over its input's memory layout.
    if (output->stride.empty()) output->stride = packedStrides(output->dim, reference);
    // The default only fills a gap: a type chosen by the caller stays, which is why the FP8 cases
    // test the type again after this call.
    if (output->data_type == DataType_t::NOT_SET) output->data_type = defaultType;
    return {};
}

// One value per entry of the first axis, with the rank kept: {8, 16, 32} gives {8, 1, 1}. Callers
// check the rank first, since x[0] must exist.
std::vector<int64_t> statisticsDims(const std::vector<int64_t> &x) {
    std::vector<int64_t> dims(x.size(), 1);
    dims[0] = x[0];
    return dims;
}

// The complement of statisticsDims: one value per position within an entry, shared along the first
// axis, so {8, 16, 32} gives {1, 16, 32}. It also needs a non-empty x.
std::vector<int64_t> parameterDims(const std::vector<int64_t> &x) {
    std::vector<int64_t> dims = x;
    dims[0] = 1;
    return dims;
}

/// A ragged tensor of an attention node: the padding mask on (it bounds each entry's tokens) and
/// int32 offsets, one per batch entry and one for the end.
error_t checkRaggedOffset(const FrontendNode &node, const TensorPointer &tensor, int64_t batch, const std::string &label) {
    // A missing tensor or one without offsets is dense as far as this check goes, so callers can
    // pass optional inputs and outputs alike.
    if (!tensor || !tensor->ragged_offset) return {};
    if (!node.attention.padding)
        return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": ragged offsets need the padding mask and its sequence lengths.");
    const auto &offsets = *tensor->ragged_offset;
    // A batch of 4 needs 5 offsets. Outputs are checked before settleOutput has run, so a ragged
    // output must already carry its four dims.
    if (offsets.data_type != DataType_t::INT32 || offsets.get_volume() != batch + 1 || tensor->dim.size() != 4)
        return fail(error_code_t::INVALID_VALUE, label + ": ragged offsets are int32, one per batch entry and one for the end.");
    return {};
}

/// A ragged tensor of a pointwise or reduction node: one in memory (its batch entries start where the
/// offsets say), with int32 element offsets, one per batch entry and one for the end.
error_t checkValueRaggedOffset(const TensorPointer &tensor, const std::string &label) {
    // Tensors that are absent or not ragged pass, which lets the pointwise case hand over its
    // optional second input.
    if (!tensor || !tensor->ragged_offset) return {};
    if (tensor->is_virtual)
        return fail(error_code_t::INVALID_VALUE, label + ": ragged offsets describe tensors in memory, not virtual tensor " +
                                                     tensor->name + ".");
    const auto &offsets = *tensor->ragged_offset;
    // The test for empty dims comes before dim[0] is read. It also means that a ragged output must
    // have its dims set by the caller, because settleOutput fills them in only later.
    if (offsets.data_type != DataType_t::INT32 || tensor->dim.empty() || offsets.get_volume() != tensor->dim[0] + 1)
        return fail(error_code_t::INVALID_VALUE, label + ": ragged offsets are int32, one per batch entry and one for the end.");
    return {};
}

/// Dropout of an attention node: a probability in [0, 1), and for a positive one a one-element
/// integer seed and offset.
error_t checkDropout(const FrontendNode &node, const TensorPointer &seed, const TensorPointer &offset, const std::string &label) {
    const float probability = node.attention.dropoutProbability;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(probability >= 0.0f && probability < 1.0f))
        return fail(error_code_t::INVALID_VALUE, label + ": the dropout probability must lie in [0, 1).");
    // Without dropout the seed and offset are not looked at, so they may be absent or of any
    // shape.
    if (probability == 0.0f) return {};
    // Both tensors are required once the probability is positive. The null test comes first
    // because the other conditions dereference the tensor.
    for (const TensorPointer &t : {seed, offset})
        if (!t || t->get_volume() != 1 || (t->data_type != DataType_t::INT64 && t->data_type != DataType_t::INT32))
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": dropout needs a one-element integer seed and offset.");
    return {};
}

/// The mask form of dropout: a mask over the whole score space (an element that is not zero keeps its
/// probability) and a one-element fp32 scale for the kept ones, never together with a probability.
error_t checkDropoutMask(const FrontendNode &node, const TensorPointer &mask, const TensorPointer &scale,
                         const std::vector<int64_t> &scores, const std::string &label) {
    // With neither tensor given, this form of dropout is not in use and there is nothing to check.
    if (!mask && !scale) return {};
    if (!mask || !scale)
        return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": mask-form dropout needs both the mask and the scale.");
    // Compared with exactly zero: any probability at all conflicts with the mask, since the node
    // would then have two sources of dropout.
    if (node.attention.dropoutProbability != 0.0f)
        return fail(error_code_t::INVALID_VALUE, label + ": dropout is given both as a probability and as a mask.");
    // The mask must match the scores on each axis. Unlike the attention bias, it may not use an
    // extent of 1 to broadcast.
    if (mask->dim != scores)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": the dropout mask must have the score dims " + dimsText(scores) +
                                                              ", not " + dimsText(mask->dim) + ".");
    if (scale->get_volume() != 1 || scale->data_type != DataType_t::FLOAT)
        return fail(error_code_t::INVALID_VALUE, label + ": the dropout scale is one fp32 value.");
    return {};
}

/// The descale, scale and amax tensors of the FP8 attention nodes: one fp32 value each.
error_t checkFp8Scalars(const std::vector<TensorPointer> &scalars, const std::string &label) {
    // Null entries are skipped, so this checks the form of the scalars that are present and does
    // not demand that any of them is given.
    for (const TensorPointer &t : scalars)
        if (t && (t->get_volume() != 1 || t->data_type != DataType_t::FLOAT))
            return fail(error_code_t::INVALID_VALUE, label + ": FP8 scale factor " + t->name + " must be one fp32 value.");
    return {};
}

bool isFp8(DataType_t type) { return type == DataType_t::FP8_E4M3 || type == DataType_t::FP8_E5M2; }

/// The shapes of one attention over Q, K, V (not paged): four dims each, shared batch, K/V heads
/// dividing the query heads.
error_t checkAttentionShapes(const std::vector<int64_t> &q, const std::vector<int64_t> &k, const std::vector<int64_t> &v,
                             const std::string &label) {
    // The rank test must come first, as the next condition indexes up to the fourth dim.
    if (q.size() != 4 || k.size() != 4 || v.size() != 4)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q, K and V need four dims [B, H, S, D].");
    // For example Q {2, 8, 10, 64}, K {2, 2, 12, 64} and V {2, 2, 12, 32} pass: the 8 query heads
    // split over 2 K/V heads, four to each. V's last dim is free and becomes the last dim of the
    // output.
    if (k[0] != q[0] || v[0] != q[0] || k[1] != v[1] || k[2] != v[2] || k[3] != q[3] || q[1] % k[1] != 0)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q " + dimsText(q) + ", K " + dimsText(k) + " and V " +
                                                              dimsText(v) + " do not make one attention.");
    return {};
}

/// The diagonal of a causal or banded mask: bounds only with an alignment, and of the right sign.
error_t checkDiagonal(const FrontendNode &node, const std::string &label) {
    // Both bounds are optional. An alignment without bounds is accepted, but a bound without an
    // alignment has no defined diagonal to count from.
    if ((node.attention.leftBound || node.attention.rightBound) && node.attention.alignment == fe::DiagonalAlignment_t::NOT_SET)
        return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": diagonal bounds need a diagonal alignment.");
    // The limits differ by one: the smallest left bound is 1, while the right bound may be 0. Each
    // is dereferenced only after its presence test.
    if ((node.attention.leftBound && *node.attention.leftBound < 1) || (node.attention.rightBound && *node.attention.rightBound < 0))
        return fail(error_code_t::INVALID_VALUE, label + ": the left bound must be positive and the right bound non-negative.");
    return {};
}

error_t requireDims(const TensorPointer &tensor, const std::vector<int64_t> &dims, const std::string &node,
                    const char *role) {
    // An absent tensor passes, which is how optional inputs such as a bias are handled. A present
    // one must match exactly, with the same rank.
    if (tensor && tensor->dim != dims)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, node + " " + role + " must have dims " + dimsText(dims) +
                                                              ", not " + dimsText(tensor->dim) + ".");
    return {};
}

error_t requireScalar(const TensorPointer &epsilon, const std::string &node) {
    // Only the number of elements counts, so a single value may have any rank. A null epsilon
    // passes.
    if (epsilon && epsilon->get_volume() != 1)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, node + " epsilon must be a single value.");
    return {};
}

// Decides how many inputs the pointwise case demands. A mode not listed here is taken to need two
// inputs, so a new one-input mode must be added to the switch or its nodes will be rejected.
bool unaryMode(fe::PointwiseMode_t mode) {
    using M = fe::PointwiseMode_t;
    switch (mode) {
    case M::IDENTITY: case M::NEG: case M::EXP: case M::LOG: case M::SQRT: case M::RSQRT: case M::RECIPROCAL:
    case M::RELU_FWD: case M::TANH_FWD: case M::SIGMOID_FWD: case M::SWISH_FWD: return true;
    default: return false;
    }
}

// Per-axis convolution settings with the defaults already applied. Index i refers to spatial axis
// i, which is dim i + 2 of the activation and filter tensors.
struct ConvolutionGeometry {
    std::vector<int64_t> pre, post, stride, dilation;
};

// Completes the node's own padding, stride and dilation in place, then copies them to `geometry`.
// Later readers of the node therefore see full vectors too.
error_t settleConvolution(FrontendNode &node, size_t spatial, const std::string &label, ConvolutionGeometry &geometry) {
    if (node.convolutionMode == fe::ConvolutionMode_t::CONVOLUTION)
        return fail(error_code_t::GRAPH_NOT_SUPPORTED, label + ": the emulation computes cross-correlation only.");
    // An empty vector gets the fallback on each spatial axis. A vector of the wrong length is an
    // error and is not stretched, so a single stride does not stand for two axes.
    auto fill = [&](std::vector<int64_t> &values, int64_t fallback, const char *what) -> error_t {
        if (values.empty()) values.assign(spatial, fallback);
        if (values.size() != spatial)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + " " + what + " needs " + std::to_string(spatial) + " values.");
        return {};
    };
    if (auto e = fill(node.prePadding, 0, "padding"); e.is_bad()) return e;
    if (auto e = fill(node.postPadding, 0, "padding"); e.is_bad()) return e;
    if (auto e = fill(node.stride, 1, "stride"); e.is_bad()) return e;
    if (auto e = fill(node.dilation, 1, "dilation"); e.is_bad()) return e;
    // Runs after all four vectors have been sized, so indexing them by spatial axis is valid. The
    // stride of at least 1 also keeps the division in convolutionOutput defined.
    for (size_t i = 0; i < spatial; ++i)
        if (node.prePadding[i] < 0 || node.postPadding[i] < 0 || node.stride[i] < 1 || node.dilation[i] < 1)
            return fail(error_code_t::INVALID_VALUE, label + " needs non-negative padding and positive stride and dilation.");
    geometry = {node.prePadding, node.postPadding, node.stride, node.dilation};
    return {};
}

/// Output extents of a convolution of input extents `x` by filter extents `w` (spatial axes only).
error_t convolutionOutput(const std::vector<int64_t> &x, const std::vector<int64_t> &w, const ConvolutionGeometry &g,
                          const std::string &label, std::vector<int64_t> &out) {
    out.clear();
    for (size_t i = 0; i < g.stride.size(); ++i) {
        // The distance the filter can travel inside the padded input. With x = 32, padding 1 and
        // 1, filter 3 and dilation 1, it is 32 + 1 + 1 - 2 - 1 = 31. The + 2 skips the first two
        // dims.
        const int64_t span = x[i + 2] + g.pre[i] + g.post[i] - g.dilation[i] * (w[i + 2] - 1) - 1;
        // Must precede the division: integer division truncates toward zero, so a span of -1 with
        // stride 2 would yield an extent of 1. A span of 0 is valid and gives one position.
        if (span < 0)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": the filter is larger than the padded input.");
        // One position at the start plus one for each full stride that fits: a span of 31 with
        // stride 2 gives 15 + 1 = 16.
        out.push_back(span / g.stride[i] + 1);
    }
    return {};
}

// The group count is not given but derived from the channel counts. 8 input channels and filters
// of 4 channels make 2 groups, so 6 filters are accepted and 5 are not.
error_t checkGroups(int64_t channels, int64_t filterChannels, int64_t filters, const std::string &label) {
    // The sign test guards the remainder beside it and the division below from a zero divisor.
    if (filterChannels <= 0 || channels % filterChannels != 0)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED,
                    label + ": input channels " + std::to_string(channels) + " are not a multiple of filter channels " +
                        std::to_string(filterChannels) + ".");
    const int64_t groups = channels / filterChannels;
    if (filters % groups != 0)
        return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": " + std::to_string(filters) +
                                                              " filters do not split into " + std::to_string(groups) + " groups.");
    return {};
}

// Checks one node and settles its outputs. It relies on validateFrontendGraph having given each
// present input positive dims, a stride per dim and a type where one could be derived. Inputs and
// outputs are found by position, which depends on the kind. The first error ends the work, and
// outputs settled before it keep their new values.
error_t settleNode(FrontendGraphState &state, FrontendNode &node) {
    using K = FrontendNodeKind;
    // Virtual outputs fall back to fp32 when the graph names no intermediate type.
    const DataType_t virtualType = state.intermediateType == DataType_t::NOT_SET ? DataType_t::FLOAT : state.intermediateType;
    const DataType_t statsType = DataType_t::FLOAT;
    // The default type of an output: virtual tensors take the intermediate type, others the
    // graph's io type, or the intermediate one if that is unset. A null tensor is harmless here,
    // as settleOutput then ignores the result.
    auto outputType = [&](const TensorPointer &t) {
        return t && t->is_virtual ? virtualType : (state.ioType == DataType_t::NOT_SET ? virtualType : state.ioType);
    };
    // Error messages start with this text, so an unnamed node still yields a readable sentence.
    const std::string label = node.name.empty() ? std::string("node") : node.name;
    const auto &in = node.inputs;
    auto &out = node.outputs;
    switch (node.kind) {
    case K::LayerNormForward:
    case K::RmsNormForward: {
        const bool layer = node.kind == K::LayerNormForward;
        const auto &x = in[0]->dim;
        if (x.size() < 2) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": X needs at least two dims.");
        if (node.phase == fe::NormFwdPhase_t::NOT_SET)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the forward phase is not set.");
        if (auto e = requireDims(in[1], parameterDims(x), label, "scale"); e.is_bad()) return e;
        // The two kinds order their inputs differently: the layer form has the bias at 2 and
        // epsilon at 3, the RMS form has epsilon at 2 and the bias at 3.
        if (auto e = requireDims(layer ? in[2] : in[3], parameterDims(x), label, "bias"); e.is_bad()) return e;
        if (auto e = requireScalar(layer ? in[3] : in[2], label); e.is_bad()) return e;
        // The normalized output has X's dims and follows its axis order.
        if (auto e = settleOutput(out[0], x, in[0], outputType(out[0]), label); e.is_bad()) return e;
        // The remaining outputs are statistics with one value per entry of the first axis. They
        // are row-major and default to fp32 whatever the graph's types are.
        for (size_t i = 1; i < out.size(); ++i)
            if (auto e = settleOutput(out[i], statisticsDims(x), nullptr, statsType, label); e.is_bad()) return e;
        return {};
    }
    case K::LayerNormBackward:
    case K::RmsNormBackward: {
        const bool layer = node.kind == K::LayerNormBackward;
        // In the backward kinds DY comes first, so X is input 1 and the scale input 2.
        const auto &x = in[1]->dim;
        if (x.size() < 2) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": X needs at least two dims.");
        if (auto e = requireDims(in[0], x, label, "DY"); e.is_bad()) return e;
        if (auto e = requireDims(in[2], parameterDims(x), label, "scale"); e.is_bad()) return e;
        // Saved statistics are compared by element count, so any shape holding x[0] values is
        // accepted. Absent ones are skipped.
        for (size_t i = 3; i < in.size(); ++i)
            if (in[i] && in[i]->get_volume() != x[0])
                return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": saved statistics need one value per row.");
        (void)layer;
        if (auto e = settleOutput(out[0], x, in[1], outputType(out[0]), label); e.is_bad()) return e;
        // The outputs after the first are gradients of the parameters and so take the parameter
        // shape, with the same default type rule as the first output.
        for (size_t i = 1; i < out.size(); ++i)
            if (auto e = settleOutput(out[i], parameterDims(x), nullptr, outputType(out[i]), label); e.is_bad()) return e;
        return {};
    }
    case K::InstanceNormForward:
    case K::InstanceNormBackward: {
        const bool forward = node.kind == K::InstanceNormForward;
        const auto &x = (forward ? in[0] : in[1])->dim;
        if (x.size() < 3) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": X needs a sample, a channel and a spatial dim.");
        // Statistics are kept per sample and channel, parameters per channel only. X {4, 16, 32,
        // 32} gives channels {1, 16, 1, 1} and stats {4, 16, 1, 1}.
        std::vector<int64_t> channels(x.size(), 1), stats(x.size(), 1);
        channels[1] = x[1];
        stats[0] = x[0];
        stats[1] = x[1];
        // The forward branch returns on its own; the code after it handles the backward kind,
        // whose inputs are shifted by one because DY comes first.
        if (forward) {
            if (node.phase == fe::NormFwdPhase_t::NOT_SET)
                return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the forward phase is not set.");
            if (auto e = requireDims(in[1], channels, label, "scale"); e.is_bad()) return e;
            if (auto e = requireDims(in[2], channels, label, "bias"); e.is_bad()) return e;
            if (auto e = requireScalar(in[3], label); e.is_bad()) return e;
            if (auto e = settleOutput(out[0], x, in[0], outputType(out[0]), label); e.is_bad()) return e;
            for (size_t i = 1; i < out.size(); ++i)
                if (auto e = settleOutput(out[i], stats, nullptr, statsType, label); e.is_bad()) return e;
            return {};
        }
        if (auto e = requireDims(in[0], x, label, "DY"); e.is_bad()) return e;
        if (auto e = requireDims(in[2], channels, label, "scale"); e.is_bad()) return e;
        // Again an element count and not a shape: X {4, 16, 32, 32} needs 64 values in each saved
        // tensor.
        for (size_t i = 3; i < in.size(); ++i)
            if (in[i]->get_volume() != x[0] * x[1])
                return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": saved statistics need one value per sample and channel.");
        if (auto e = settleOutput(out[0], x, in[1], outputType(out[0]), label); e.is_bad()) return e;
        for (size_t i = 1; i < out.size(); ++i)
            if (auto e = settleOutput(out[i], channels, nullptr, outputType(out[i]), label); e.is_bad()) return e;
        return {};
    }
    case K::AdaLayerNormForward:
    case K::AdaLayerNormBackward: {
        const bool forward = node.kind == K::AdaLayerNormForward;
        const auto &x = (forward ? in[0] : in[1])->dim;
        if (x.size() != 3) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": X needs the dims [batch, rows, features].");
        // Here the scale and bias differ per batch entry and are shared by its rows, while
        // statistics exist per row. X {2, 10, 64} gives perSample {2, 1, 64} and stats {2, 10, 1}.
        const std::vector<int64_t> perSample{x[0], 1, x[2]}, stats{x[0], x[1], 1};
        if (forward) {
            if (node.phase == fe::NormFwdPhase_t::NOT_SET)
                return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the forward phase is not set.");
            if (auto e = requireDims(in[1], perSample, label, "scale"); e.is_bad()) return e;
            if (auto e = requireDims(in[2], perSample, label, "bias"); e.is_bad()) return e;
            if (auto e = requireScalar(in[3], label); e.is_bad()) return e;
            if (auto e = settleOutput(out[0], x, in[0], outputType(out[0]), label); e.is_bad()) return e;
            for (size_t i = 1; i < out.size(); ++i)
                if (auto e = settleOutput(out[i], stats, nullptr, statsType, label); e.is_bad()) return e;
            return {};
        }
        if (auto e = requireDims(in[0], x, label, "DY"); e.is_bad()) return e;
        if (auto e = requireDims(in[2], perSample, label, "scale"); e.is_bad()) return e;
        // One value for each row of each batch entry, so X {2, 10, 64} needs 20.
        for (size_t i = 3; i < in.size(); ++i)
            if (in[i]->get_volume() != x[0] * x[1])
                return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": saved statistics need one value per row.");
        if (auto e = settleOutput(out[0], x, in[1], outputType(out[0]), label); e.is_bad()) return e;
        // The parameter gradients keep the batch axis, unlike in the other normalizations, because
        // each batch entry has its own scale and bias.
        for (size_t i = 1; i < out.size(); ++i)
            if (auto e = settleOutput(out[i], perSample, nullptr, outputType(out[i]), label); e.is_bad()) return e;
        return {};
    }
    case K::Pointwise: {
        for (const TensorPointer &t : {in[0], in[1], out[0]})
            if (auto e = checkValueRaggedOffset(t, label); e.is_bad()) return e;
        // Must come before unaryMode, which would treat an unset mode as one with two inputs and
        // lead to a misleading message.
        if (node.mode == fe::PointwiseMode_t::NOT_SET)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the pointwise mode is not set.");
        const bool unary = unaryMode(node.mode);
        // Rejects both mismatches at once: a second input given to a one-input mode, and a missing
        // one for a two-input mode.
        if (unary != (in[1] == nullptr))
            return fail(error_code_t::INVALID_VALUE, label + (unary ? ": this pointwise mode takes one input."
                                                                   : ": this pointwise mode takes two inputs."));
        std::vector<int64_t> dims = in[0]->dim;
        if (in[1]) {
            const auto &b = in[1]->dim;
            if (b.size() != dims.size())
                return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": pointwise inputs need the same rank.");
            // Broadcasting needs equal ranks and, on each axis, equal extents or an extent of 1.
            // {4, 1, 8} and {1, 3, 8} make {4, 3, 8}.
            for (size_t i = 0; i < dims.size(); ++i) {
                if (dims[i] != b[i] && dims[i] != 1 && b[i] != 1)
                    return fail(error_code_t::SHAPE_DEDUCTION_FAILED,
                                label + ": dims " + dimsText(in[0]->dim) + " and " + dimsText(b) + " do not broadcast.");
                // The larger extent is the right one because the check above leaves only equal
                // extents or a 1 on one side.
                dims[i] = std::max(dims[i], b[i]);
            }
        }
        // The layout comes from the first input if it already has the full shape, otherwise from
        // the second. With one input the dims are unchanged, so the null second input is never
        // picked.
        const TensorPointer &reference = in[0]->dim == dims ? in[0] : in[1];
        return settleOutput(out[0], dims, reference, outputType(out[0]), label);
    }
    case K::Reduction: {
        for (const TensorPointer &t : {in[0], out[0]})
            if (auto e = checkValueRaggedOffset(t, label); e.is_bad()) return e;
        if (node.reductionMode == fe::ReductionMode_t::NOT_SET)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the reduction mode is not set.");
        const auto &x = in[0]->dim, &y = out[0]->dim;
        // The output's dims say which axes are folded, so the node cannot infer them.
        if (y.empty()) return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": the dims of the reduction output must be set.");
        // The ranks are compared first and the loop stops at the first bad axis, so y is not
        // indexed past its end. For input {4, 8, 16}, the output {4, 1, 16} folds the middle axis.
        bool reducible = y.size() == x.size();
        for (size_t i = 0; reducible && i < x.size(); ++i) reducible = y[i] == x[i] || y[i] == 1;
        if (!reducible)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": output dims " + dimsText(y) + " do not reduce input dims " +
                                                                  dimsText(x) + " (each axis kept or of extent 1).");
        // The dims passed in are the output's own, so the comparison in settleOutput always holds
        // and the call only adds strides and a type.
        return settleOutput(out[0], y, in[0], outputType(out[0]), label);
    }
    case K::SdpaForward: {
        // Input positions in this case: 0 to 2 are Q, K and V, 3 the bias, 4 and 5 the sequence
        // lengths, 6 and 7 the page tables, 8 and 9 the dropout seed and offset, 10 and 11 the
        // dropout mask and scale.
        const auto &q = in[0]->dim, &k = in[1]->dim, &v = in[2]->dim;
        if (q.size() != 4 || k.size() != 4 || v.size() != 4)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q, K and V need four dims [B, H, S, D].");
        // Either table switches to the paged rules, so that giving just one is reported below as
        // incomplete. Paged K and V are excused from the batch and length comparisons, but not
        // from those on heads and features.
        const bool paged = in[6] || in[7];
        // Paged K and V are containers [blocks, H, block size, D] whose batch comes from the page tables.
        if ((!paged && (k[0] != q[0] || v[0] != q[0] || k[2] != v[2])) || k[1] != v[1] || k[3] != q[3] || q[1] % k[1] != 0)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q " + dimsText(q) + ", K " + dimsText(k) + " and V " +
                                                                  dimsText(v) + " do not make one attention.");
        if (paged) {
            // Also secures the dereferences of maxSeqLenKv further down, both for the table size
            // and for the score dims.
            if (!in[6] || !in[7] || !node.attention.maxSeqLenKv || *node.attention.maxSeqLenKv < 1 || !node.attention.padding)
                return fail(error_code_t::ATTRIBUTE_NOT_SET,
                            label + ": paged K/V needs both page tables, a positive maximum K/V length and the padding mask.");
            for (size_t i = 6; i < 8; ++i) {
                const auto &table = in[i]->dim;
                // The table for K uses K's block size and the one for V uses V's, as the two may
                // differ. With blocks of 16 and a maximum length of 100, 7 pages are enough (112)
                // and 6 are not (96).
                const int64_t blockSize = (i == 6 ? k : v)[2];
                if (in[i]->data_type != DataType_t::INT32 || table.size() != 4 || table[0] != q[0] || table[1] != 1 || table[3] != 1 ||
                    table[2] * blockSize < *node.attention.maxSeqLenKv)
                    return fail(error_code_t::INVALID_VALUE,
                                label + ": a page table is int32 [B, 1, pages, 1] with enough pages for the maximum K/V length.");
            }
        }
        if (auto e = checkDropout(node, in[8], in[9], label); e.is_bad()) return e;
        // With paging, K's third dim is only the block size, so the last score dim is the maximum
        // K/V length instead.
        if (auto e = checkDropoutMask(node, in[10], in[11], {q[0], q[1], q[2], paged ? *node.attention.maxSeqLenKv : k[2]}, label);
            e.is_bad())
            return e;
        // The output is included, so ragged offsets on it need the padding mask as well.
        for (const TensorPointer &t : {in[0], in[1], in[2], out[0]})
            if (auto e = checkRaggedOffset(node, t, q[0], label); e.is_bad()) return e;
        if (in[3]) {
            const auto &b = in[3]->dim;
            const std::vector<int64_t> full{q[0], q[1], q[2], k[2]};
            if (b.size() != 4) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": the bias needs four dims.");
            for (size_t i = 0; i < 4; ++i)
                if (b[i] != full[i] && b[i] != 1)
                    return fail(error_code_t::SHAPE_DEDUCTION_FAILED,
                                label + ": bias " + dimsText(b) + " does not broadcast to the scores " + dimsText(full) + ".");
        }
        // The flag and both length tensors must agree: all present or all absent. Lengths without
        // the flag are an error and are not silently ignored.
        if (node.attention.padding != (in[4] != nullptr) || node.attention.padding != (in[5] != nullptr))
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": a padding mask needs both sequence-length tensors, and they need it.");
        for (size_t i = 4; i < 6; ++i)
            if (in[i] && (in[i]->get_volume() != q[0] || in[i]->data_type != DataType_t::INT32))
                return fail(error_code_t::INVALID_VALUE, label + ": sequence lengths are int32 with one value per batch entry.");
        if ((node.attention.leftBound || node.attention.rightBound) && node.attention.alignment == fe::DiagonalAlignment_t::NOT_SET)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": diagonal bounds need a diagonal alignment.");
        if ((node.attention.leftBound && *node.attention.leftBound < 1) || (node.attention.rightBound && *node.attention.rightBound < 0))
            return fail(error_code_t::INVALID_VALUE, label + ": the left bound must be positive and the right bound non-negative.");
        // The output has Q's batch, heads and length but V's feature size. It follows Q's axis
        // order.
        if (auto e = settleOutput(out[0], {q[0], q[1], q[2], v[3]}, in[0], outputType(out[0]), label); e.is_bad()) return e;
        // The optional statistics hold one value per query row and are row-major. If out[1] is
        // null, this is a plain success.
        return settleOutput(out[1], {q[0], q[1], q[2], 1}, nullptr, statsType, label);
    }
    case K::SdpaBackward: {
        // Inputs here: 0 to 2 are Q, K and V, 3 and 4 are O and dO, 5 the statistics, 6 the bias,
        // 7 and 8 the sequence lengths, 9 and 10 the dropout seed and offset. This case has no
        // paged form, so the batch and length comparisons always apply.
        const auto &q = in[0]->dim, &k = in[1]->dim, &v = in[2]->dim;
        if (q.size() != 4 || k.size() != 4 || v.size() != 4)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q, K and V need four dims [B, H, S, D].");
        if (k[0] != q[0] || v[0] != q[0] || k[1] != v[1] || k[2] != v[2] || k[3] != q[3] || q[1] % k[1] != 0)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Q " + dimsText(q) + ", K " + dimsText(k) + " and V " +
                                                                  dimsText(v) + " do not make one attention.");
        const std::vector<int64_t> oDims{q[0], q[1], q[2], v[3]};
        if (auto e = requireDims(in[3], oDims, label, "O"); e.is_bad()) return e;
        if (auto e = requireDims(in[4], oDims, label, "dO"); e.is_bad()) return e;
        // The statistics of the forward pass are matched by element count, so the trailing dim of
        // 1 is not required.
        if (in[5]->get_volume() != q[0] * q[1] * q[2] || in[5]->data_type != DataType_t::FLOAT)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Stats needs one fp32 value per query row.");
        if (auto e = checkDropout(node, in[9], in[10], label); e.is_bad()) return e;
        for (const TensorPointer &t : {in[0], in[1], in[2], in[3], in[4], out[0], out[1], out[2]})
            if (auto e = checkRaggedOffset(node, t, q[0], label); e.is_bad()) return e;
        const std::vector<int64_t> scores{q[0], q[1], q[2], k[2]};
        if (in[6]) {
            const auto &b = in[6]->dim;
            if (b.size() != 4) return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": the bias needs four dims.");
            // Each bias axis either has the full score extent or 1. For scores {2, 8, 10, 12}, a
            // bias of {1, 1, 10, 12} broadcasts and {1, 4, 10, 12} does not.
            for (size_t i = 0; i < 4; ++i)
                if (b[i] != scores[i] && b[i] != 1)
                    return fail(error_code_t::SHAPE_DEDUCTION_FAILED,
                                label + ": bias " + dimsText(b) + " does not broadcast to the scores " + dimsText(scores) + ".");
        }
        // A requested dBias must arrive with the full score dims already set, even if the bias
        // itself broadcasts. The closing settleOutput call therefore only adds its strides and
        // type.
        if (out[3] && (!in[6] || out[3]->dim != scores))
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": dBias needs a bias and the full score shape " + dimsText(scores) + ".");
        if (node.attention.padding != (in[7] != nullptr) || node.attention.padding != (in[8] != nullptr))
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": a padding mask needs both sequence-length tensors, and they need it.");
        for (size_t i = 7; i < 9; ++i)
            if (in[i] && (in[i]->get_volume() != q[0] || in[i]->data_type != DataType_t::INT32))
                return fail(error_code_t::INVALID_VALUE, label + ": sequence lengths are int32 with one value per batch entry.");
        if ((node.attention.leftBound || node.attention.rightBound) && node.attention.alignment == fe::DiagonalAlignment_t::NOT_SET)
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": diagonal bounds need a diagonal alignment.");
        if ((node.attention.leftBound && *node.attention.leftBound < 1) || (node.attention.rightBound && *node.attention.rightBound < 0))
            return fail(error_code_t::INVALID_VALUE, label + ": the left bound must be positive and the right bound non-negative.");
        // Each gradient takes the dims and axis order of the tensor it belongs to.
        if (auto e = settleOutput(out[0], q, in[0], outputType(out[0]), label); e.is_bad()) return e;
        if (auto e = settleOutput(out[1], k, in[1], outputType(out[1]), label); e.is_bad()) return e;
        if (auto e = settleOutput(out[2], v, in[2], outputType(out[2]), label); e.is_bad()) return e;
        return settleOutput(out[3], scores, nullptr, outputType(out[3]), label);
    }
    case K::SdpaFp8Forward: {
        const auto &q = in[0]->dim, &k = in[1]->dim, &v = in[2]->dim;
        if (auto e = checkAttentionShapes(q, k, v, label); e.is_bad()) return e;
        for (size_t i = 0; i < 3; ++i)
            if (!isFp8(in[i]->data_type)) return fail(error_code_t::INVALID_VALUE, label + ": Q, K and V must be FP8 tensors.");
        // Inputs 3 and 4 are the sequence lengths; from 5 on there are only FP8 scale factors, so
        // they are checked as one range.
        if (auto e = checkFp8Scalars(std::vector<TensorPointer>(in.begin() + 5, in.end()), label); e.is_bad()) return e;
        if (node.attention.padding != (in[3] != nullptr) || node.attention.padding != (in[4] != nullptr))
            return fail(error_code_t::ATTRIBUTE_NOT_SET, label + ": a padding mask needs both sequence-length tensors, and they need it.");
        for (size_t i = 3; i < 5; ++i)
            if (in[i] && (in[i]->get_volume() != q[0] || in[i]->data_type != DataType_t::INT32))
                return fail(error_code_t::INVALID_VALUE, label + ": sequence lengths are int32 with one value per batch entry.");
        if (auto e = checkDiagonal(node, label); e.is_bad()) return e;
        if (auto e = settleOutput(out[0], {q[0], q[1], q[2], v[3]}, in[0], outputType(out[0]), label); e.is_bad()) return e;
        // Tested after settling because the type may only just have been filled in from the
        // graph's default. With a default that is not FP8, the caller has to set the output's
        // type.
        if (!isFp8(out[0]->data_type)) return fail(error_code_t::INVALID_VALUE, label + ": O must be an FP8 tensor.");
        if (auto e = settleOutput(out[1], {q[0], q[1], q[2], 1}, nullptr, statsType, label); e.is_bad()) return e;
        // Outputs 2 and 3 are single values. If the caller sets their dims, they must be exactly
        // {1, 1, 1, 1}, since settleOutput compares ranks too.
        for (size_t i = 2; i < 4; ++i)
            if (auto e = settleOutput(out[i], {1, 1, 1, 1}, nullptr, statsType, label); e.is_bad()) return e;
        // settleOutput keeps a type set by the caller, so this last check is what rejects a scalar
        // output that is not fp32.
        return checkFp8Scalars({out[2], out[3]}, label);
    }
    case K::SdpaFp8Backward: {
        const auto &q = in[0]->dim, &k = in[1]->dim, &v = in[2]->dim;
        if (auto e = checkAttentionShapes(q, k, v, label); e.is_bad()) return e;
        const std::vector<int64_t> oDims{q[0], q[1], q[2], v[3]};
        if (auto e = requireDims(in[3], oDims, label, "O"); e.is_bad()) return e;
        if (auto e = requireDims(in[4], oDims, label, "dO"); e.is_bad()) return e;
        for (size_t i = 0; i < 5; ++i)
            if (!isFp8(in[i]->data_type)) return fail(error_code_t::INVALID_VALUE, label + ": Q, K, V, O and dO must be FP8 tensors.");
        if (in[5]->get_volume() != q[0] * q[1] * q[2] || in[5]->data_type != DataType_t::FLOAT)
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": Stats needs one fp32 value per query row.");
        // Everything after the statistics at input 5 is a scale factor. This kind takes no
        // sequence lengths, bias or dropout inputs.
        if (auto e = checkFp8Scalars(std::vector<TensorPointer>(in.begin() + 6, in.end()), label); e.is_bad()) return e;
        if (auto e = checkDiagonal(node, label); e.is_bad()) return e;
        // Pairs output i with the dims of input i, so that one loop can settle dQ, dK and dV.
        const std::vector<int64_t> *dims[] = {&q, &k, &v};
        for (size_t i = 0; i < 3; ++i) {
            if (auto e = settleOutput(out[i], *dims[i], in[i], outputType(out[i]), label); e.is_bad()) return e;
            // As with O in the forward kind, the type can be judged only once settleOutput has
            // applied the default.
            if (!isFp8(out[i]->data_type)) return fail(error_code_t::INVALID_VALUE, label + ": dQ, dK and dV must be FP8 tensors.");
        }
        for (size_t i = 3; i < 7; ++i)
            if (auto e = settleOutput(out[i], {1, 1, 1, 1}, nullptr, statsType, label); e.is_bad()) return e;
        // Covers the outputs from index 3 on; those the caller left out are null and skipped.
        return checkFp8Scalars(std::vector<TensorPointer>(out.begin() + 3, out.end()), label);
    }
    case K::ConvFprop:
    case K::ConvDgrad:
    case K::ConvWgrad: {
        // The activation-shaped tensor, the filter and the gradient of the output, wherever each is.
        const bool fprop = node.kind == K::ConvFprop, dgrad = node.kind == K::ConvDgrad;
        // Reduces the three kinds to the same forward relation between x, w and y. Forward reads x
        // and w and makes y; the data gradient reads y and w and makes x; the filter gradient
        // reads y and x and makes w.
        TensorPointer x = fprop ? in[0] : dgrad ? out[0] : in[1];
        TensorPointer w = fprop || dgrad ? in[1] : out[0];
        TensorPointer y = fprop ? out[0] : in[0];
        // The gradient's dims cannot be inferred, because the division in convolutionOutput rounds
        // down. With filter 3, stride 2 and no padding, inputs of 7 and 8 both give an output of
        // 3.
        if (x->dim.empty() || w->dim.empty())
            return fail(error_code_t::ATTRIBUTE_NOT_SET,
                        label + (dgrad ? ": the dims of DX must be set." : ": the dims of DW must be set."));
        if (x->dim.size() < 3 || x->dim.size() > 5 || w->dim.size() != x->dim.size())
            return fail(error_code_t::SHAPE_DEDUCTION_FAILED, label + ": convolutions take 1, 2 or 3 spatial dims, the filter the same.");
        ConvolutionGeometry geometry;
        // Must precede convolutionOutput, which reads the geometry filled in here with one value
        // per spatial axis.
        if (auto e = settleConvolution(node, x->dim.size() - 2, label, geometry); e.is_bad()) return e;
        if (auto e = checkGroups(x->dim[1], w->dim[1], w->dim[0], label); e.is_bad()) return e;
        std::vector<int64_t> spatial;
        if (auto e = convolutionOutput(x->dim, w->dim, geometry, label, spatial); e.is_bad()) return e;
        // The output has x's batch size, one channel per filter, and the computed spatial extents.
        // x {2, 8, 32, 32} with w {16, 8, 3, 3}, padding 1 and stride 1 gives {2, 16, 32, 32}.
        std::vector<int64_t> yDims{x->dim[0], w->dim[0]};
        yDims.insert(yDims.end(), spatial.begin(), spatial.end());
        if (fprop) return settleOutput(out[0], yDims, in[0], outputType(out[0]), label);
        // For the gradients y is an input, so it is compared with what the forward convolution of
        // x and w would make. This also confirms the dims the caller gave for DX or DW.
        if (auto e = requireDims(y, yDims, label, "DY"); e.is_bad()) return e;
        // The dims are compared with themselves and so always match; only strides and a type are
        // added. The strides follow the axis order of DY.
        return settleOutput(out[0], out[0]->dim, in[0], outputType(out[0]), label);
    }
    }
    // Reached only by a kind without a case above, whose outputs then stay as the caller left
    // them.
    return {};
}

}  // namespace

// Zero means that the emulation does not compute with the type. validateFrontendGraph relies on
// this to reject such tensors, including those whose type is still unset.
int64_t frontendElementBytes(fe::DataType_t type) {
    switch (type) {
    case DataType_t::INT64: return 8;
    case DataType_t::FLOAT:
    case DataType_t::INT32: return 4;
    case DataType_t::HALF:
    case DataType_t::BFLOAT16: return 2;
    case DataType_t::FP8_E4M3:
    case DataType_t::FP8_E5M2:
    case DataType_t::BOOLEAN: return 1;
    default: return 0;
    }
}

// Lists each tensor once, identified by its address. The order is fixed: the graph's own tensors,
// then node by node the inputs and outputs, each followed by its ragged offsets.
// validateFrontendGraph hands out uids in this order, so changing it changes them.
std::vector<TensorPointer> frontendAllTensors(const FrontendGraphState &state) {
    std::vector<TensorPointer> all;
    std::unordered_set<const fe::graph::Tensor_attributes *> seen;
    auto add = [&](const TensorPointer &t) {
        // insert reports whether the address was new, so a tensor shared by several nodes is added
        // only at its first appearance.
        if (t && seen.insert(t.get()).second) all.push_back(t);
    };
    for (const auto &t : state.tensors) add(t);
    for (const auto &node : state.nodes) {
        for (const auto &t : node.inputs) add(t), add(t ? t->ragged_offset : nullptr);
        for (const auto &t : node.outputs) add(t), add(t ? t->ragged_offset : nullptr);
    }
    return all;
}

// Settles the nodes in order, so that each finds its inputs complete, and then deals with types
// and uids over the whole graph. Tensors are changed in place, also when a later check fails;
// `validated` is set only after full success.
error_t validateFrontendGraph(FrontendGraphState &state) {
    // An error recorded while the graph was being built takes precedence over anything found here.
    if (!state.constructionError.empty()) return fail(error_code_t::ATTRIBUTE_NOT_SET, state.constructionError);
    if (state.nodes.empty()) return fail(error_code_t::INVALID_VALUE, "The graph has no node.");
    // Every input is one of the graph's tensors or an earlier node's output.
    std::unordered_set<const fe::graph::Tensor_attributes *> available;
    for (const auto &t : state.tensors) {
        available.insert(t.get());
        // By-value tensors default to fp32 and others to the io type. If the io type is unset too,
        // the tensor stays without a type and the size check near the end rejects it.
        if (t->data_type == DataType_t::NOT_SET) t->data_type = t->is_pass_by_value ? DataType_t::FLOAT : state.ioType;
    }
    // Nodes must be listed so that producers come before consumers: a tensor counts as available
    // only after the node that makes it has been settled.
    for (auto &node : state.nodes) {
        for (const auto &t : node.inputs) {
            if (!t) continue;
            if (!available.count(t.get()))
                return fail(error_code_t::INVALID_VALUE, "Tensor " + t->name + " is not part of this graph.");
            // Positive dims are a precondition of settleNode, which uses some of them as divisors,
            // for instance the K/V head count.
            if (t->dim.empty() || std::any_of(t->dim.begin(), t->dim.end(), [](int64_t d) { return d <= 0; }))
                return fail(error_code_t::ATTRIBUTE_NOT_SET, "Tensor " + t->name + " needs positive dims.");
            if (t->data_type == DataType_t::NOT_SET) t->data_type = t->is_pass_by_value ? DataType_t::FLOAT : state.ioType;
            // An input without strides is taken as packed row-major. This has to happen before
            // settleNode, which derives output layouts from input strides.
            if (t->stride.empty()) t->stride = packedStrides(t->dim, nullptr);
            // Strides given by the caller are checked for their number only, not for their values.
            if (t->stride.size() != t->dim.size())
                return fail(error_code_t::ATTRIBUTE_NOT_SET, "Tensor " + t->name + " has " + std::to_string(t->dim.size()) +
                                                                 " dims but " + std::to_string(t->stride.size()) + " strides.");
        }
        if (auto e = settleNode(state, node); e.is_bad()) return e;
        // Added only after the node has succeeded, so a node cannot consume its own output unless
        // that tensor is already in the graph's list.
        for (const auto &t : node.outputs)
            if (t) available.insert(t.get());
    }
    // Collected after all nodes are settled, because only then have the outputs received their
    // types.
    auto all = frontendAllTensors(state);
    std::set<int64_t> uids;
    int64_t next = 1;
    for (const auto &t : all) {
        // By-value tensors are exempt from the type check.
        if (!t->is_pass_by_value && frontendElementBytes(t->data_type) == 0)
            return fail(error_code_t::GRAPH_NOT_SUPPORTED,
                        "Tensor " + t->name + " has a data type the emulated graphs do not compute with (fp32, fp16, bf16, fp8, int32, int64, bool).");
        if (!t->uid_assigned) continue;
        // Only uids that were assigned explicitly are compared, so several unassigned tensors do
        // not clash with each other.
        if (!uids.insert(t->uid).second)
            return fail(error_code_t::INVALID_VALUE, "Two tensors of the graph share uid " + std::to_string(t->uid) + ".");
        // Keeps `next` above the largest uid in use: with 3 and 7 assigned, new ones start at 8.
        // With none assigned, they start at 1.
        next = std::max(next, t->uid + 1);
    }
    // A separate pass, because a tensor late in the list may hold the largest uid. Numbering in
    // the first loop could hand out a value that is taken further on.
    for (const auto &t : all)
        if (!t->uid_assigned) t->set_uid(next++);
    state.validated = true;
    return {};
}

}  // namespace VexaEmulation
