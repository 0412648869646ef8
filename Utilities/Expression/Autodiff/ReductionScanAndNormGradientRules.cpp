// Gradient rules of the reductions, the scans (plain and segmented), RMS and layer normalisation,
// and the refusals for operations whose backward is not available (arg-reductions, second
// derivatives of RMS norm).
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The count of elements one output of an average reduction is taken over.
double averageCount(const std::vector<uint64_t> &inDims, const std::vector<uint64_t> &axes) {
    if (inDims.empty())
        throw std::runtime_error("Phase-1 autodiff reduce_mean backward requires tensor-valued input shapes.");
    uint64_t count = 1;
    if (axes.empty()) {
        for (const uint64_t dim : inDims)
            count *= dim;
    } else {
        for (const uint64_t axis : axes) {
            if (axis >= inDims.size())
                throw std::runtime_error("Phase-1 autodiff reduce_mean backward saw reduction axis out of range.");
            count *= inDims[axis];
        }
    }
    return static_cast<double>(count);
}

void reductionBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &b = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    const std::vector<uint64_t> &inDims = frame.dimsOf(f.lhs);
    // The reduced axes come back as extent 1 so the gradient broadcasts over them; the forward
    // output is given the same shape where the rule reads it.
    std::vector<uint64_t> restored;
    if (frame.forwardDimsKnown() && !f.squeeze_axes.empty()) {
        restored = normalizedReductionUnsqueezeAxes(inDims, f.reduction_axes, f.squeeze_axes);
        g = b.unsqueeze(g, restored);
    }
    const auto y = [&]() {
        const uint32_t value = b.forwardValue(index);
        return restored.empty() ? value : b.unsqueeze(value, restored);
    };
    const uint32_t gE = frame.expandGradientToDims(g, inDims, frame.gradDTypeOf(f.lhs));
    uint32_t result = gE;
    switch (f.op) {
        case ExprOp::RSUM:
            break;
        case ExprOp::RPROD:
            result = b.binary(ExprOp::DIV, b.binary(ExprOp::MUL, gE, y()), b.forwardValue(f.lhs));
            break;
        case ExprOp::RAVG:
            if (frame.forwardDimsKnown())
                result = b.binary(ExprOp::DIV, gE, b.scalar(averageCount(inDims, f.reduction_axes)));
            break;
        case ExprOp::RNORM1: {
            const uint32_t x = b.forwardValue(f.lhs);
            const uint32_t n = b.unary(ExprOp::NEG, x);
            result = b.binary(ExprOp::MUL, gE, b.binary(ExprOp::SUB, b.binary(ExprOp::MAX_GL, x, n), b.binary(ExprOp::MAX_GR, x, n)));
            break;
        }
        case ExprOp::RNORM2:
            result = b.binary(ExprOp::DIV, b.binary(ExprOp::MUL, gE, b.forwardValue(f.lhs)), y());
            break;
        case ExprOp::RSUMSQ:
            result = b.binary(ExprOp::MUL, b.scalar(2.0), b.binary(ExprOp::MUL, gE, b.forwardValue(f.lhs)));
            break;
        default:
            throw std::logic_error("reductionBackward called for a non-reduction.");
    }
    frame.contributeToOperand(f.lhs, result, inDims);
}

/// RMIN_BW / RMAX_BW: the stage recomputes the winning positions from x, so only x is retained.
void minMaxReductionBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &b = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    ExprNode node;
    node.op = f.op == ExprOp::RMIN ? ExprOp::RMIN_BW : ExprOp::RMAX_BW;
    node.lhs = b.forwardValue(f.lhs);
    node.rhs = g;
    node.reduction_axes = f.reduction_axes;
    node.squeeze_axes = f.squeeze_axes;
    node.output_dtype = frame.gradDTypeOf(f.lhs);
    node.compute_dtype = f.compute_dtype;
    frame.contributeToOperand(f.lhs, b.append(node), frame.dimsOf(f.lhs));
}

void requireBothOrNeither(const ExprNode &f, const char *message) {
    if ((f.ragged_runtime_batch_size == 0) != (f.ragged_runtime_max_active_values == 0))
        throw std::runtime_error(message);
}

void copyRaggedRuntimeFields(const ExprNode &from, ExprNode &to) {
    to.ragged_runtime_batch_size = from.ragged_runtime_batch_size;
    to.ragged_runtime_max_active_values = from.ragged_runtime_max_active_values;
    to.ragged_runtime_elements_per_value = from.ragged_runtime_elements_per_value;
}

void scanBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &b = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    const bool segmented = f.op == ExprOp::SEGMENTED_SCAN;
    const uint32_t offsets = segmented ? b.forwardValue(f.rhs) : kNoExprNode;
    ExprNode node;
    if (f.scan_op == ScanOp::Sum) {
        // The gradient of a sum scan is the sum scan of the gradient run the other way.
        if (segmented)
            requireBothOrNeither(
                f, "AutoDiff segmented scan ragged metadata requires both batch size and max active values, or neither.");
        node.op = f.op;
        node.lhs = g;
        node.rhs = offsets;
        node.scan_op = ScanOp::Sum;
        node.scan_mode = f.scan_mode;
        node.scan_reverse = !f.scan_reverse;
        if (segmented)
            copyRaggedRuntimeFields(f, node);
        else
            node.scan_axis = f.scan_axis;
        node.output_dtype = frame.gradDTypeOf(f.lhs);
    } else if (f.scan_op == ScanOp::Min || f.scan_op == ScanOp::Max) {
        // The stage recomputes the running winners from x and adds each gradient onto its winner.
        if (segmented)
            requireBothOrNeither(f,
                                 "AutoDiff segmented scan min/max backward ragged metadata requires both batch size and "
                                 "max active values, or neither.");
        const bool min = f.scan_op == ScanOp::Min;
        node.op = segmented ? (min ? ExprOp::SEG_SCAN_MIN_BW : ExprOp::SEG_SCAN_MAX_BW)
                            : (min ? ExprOp::SCAN_MIN_BW : ExprOp::SCAN_MAX_BW);
        node.lhs = b.forwardValue(f.lhs);
        node.rhs = b.cast(g, DataType::FP32);
        node.aux = offsets;
        node.scan_op = f.scan_op;
        node.scan_mode = f.scan_mode;
        node.scan_axis = f.scan_axis;
        node.scan_reverse = f.scan_reverse;
        if (segmented)
            copyRaggedRuntimeFields(f, node);
        node.output_dtype = DataType::FP32;
    } else {
        throw std::runtime_error("Vexa expressions autodiff currently supports backward only for sum/min/max scan.");
    }
    uint32_t result = b.append(node);
    if (segmented && f.ragged_runtime_batch_size != 0) {
        if (f.ragged_runtime_max_active_values == 0 || f.ragged_runtime_elements_per_value == 0)
            throw std::runtime_error("Segmented scan autodiff encountered incomplete ragged runtime-extent metadata.");
        result = b.raggedValuewiseExtent(result, offsets, f.ragged_runtime_batch_size, f.ragged_runtime_max_active_values,
                                         f.ragged_runtime_elements_per_value, frame.gradDTypeOf(f.lhs),
                                         RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    }
    frame.contributeToOperand(f.lhs, result, frame.dimsOf(f.lhs));
}

void rmsNormBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &b = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const char *fusedActivation =
        "Training autodiff cannot use a fused RMSNorm activation; keep the activation as a separate expression.";
    if (!frame.forwardDimsKnown()) {
        if (f.rms_norm_fused_activation != CudnnRmsNormFusedActivation::None)
            throw std::runtime_error(fusedActivation);
        if (!frame.allowUnresolvedForwardInfo())
            throw std::runtime_error("Autodiff RMSNorm backward requires forward shape information.");
        // A deferred-shape template: built again with dims before it runs.
        if (frame.reachesWrt(f.lhs))
            b.addContribution(f.lhs, g);
        if (frame.reachesWrt(f.rhs))
            b.addContribution(f.rhs, g);
        return;
    }
    if (f.rms_norm_fused_activation != CudnnRmsNormFusedActivation::None)
        throw std::runtime_error(fusedActivation);
    const bool packed = f.rms_norm_packed_row_capacity != 0;
    const std::vector<uint64_t> &xDims = frame.dimsOf(f.lhs);
    const std::vector<uint64_t> &scaleDims = frame.dimsOf(f.rhs);
    if (xDims.size() != 2 || scaleDims.size() != 1 || f.rms_norm_normalized_feature_count != xDims[1] ||
        f.rms_norm_normalized_feature_count != scaleDims[0])
        throw std::runtime_error(packed ? "Autodiff packed RMSNorm backward expects [outer, hidden] input and [hidden] scale tensors."
                                        : "Autodiff RMSNorm backward expects [outer, hidden] input and [hidden] scale tensors.");
    uint32_t xStorage = f.lhs;
    if (packed) {
        const ExprNode &extent = frame.forwardNode(f.lhs);
        if (extent.op != ExprOp::RAGGED_VALUEWISE_EXTENT ||
            extent.ragged_runtime_max_active_values != f.rms_norm_packed_row_capacity)
            throw std::runtime_error(
                "Autodiff packed RMSNorm backward requires a direct ragged runtime extent matching packed capacity.");
        xStorage = extent.lhs;
    }
    const uint32_t dY = f.output_dtype.has_value() ? b.cast(g, *f.output_dtype) : g;
    const uint32_t x = b.forwardValue(f.lhs);
    const uint32_t scale = b.forwardValue(f.rhs);
    const std::optional<DataType> xDType = frame.forwardNode(xStorage).output_dtype;
    const std::optional<DataType> scaleDType = frame.forwardNode(f.rhs).output_dtype;
    if (!xDType.has_value() || !scaleDType.has_value())
        throw std::runtime_error(packed ? "Autodiff packed RMSNorm backward requires resolved x/scale storage dtypes."
                                        : "Autodiff RMSNorm backward requires resolved x/scale storage dtypes.");
    const auto gradientOf = [&](ExprOp op, uint32_t operand, uint32_t storage, DataType storageDType) {
        uint32_t d = b.rmsNormBackward(op, x, scale, dY, f, storageDType, f.compute_dtype);
        const std::optional<DataType> gradDType = frame.gradDTypeOf(storage);
        if (gradDType.has_value() && *gradDType != storageDType)
            d = b.cast(d, *gradDType);
        frame.contributeToOperand(operand, d, frame.dimsOf(operand), gradDType);
    };
    if (frame.reachesWrt(f.lhs))
        gradientOf(ExprOp::RMSNORM_BW_X, f.lhs, xStorage, *xDType);
    if (frame.reachesWrt(f.rhs))
        gradientOf(ExprOp::RMSNORM_BW_SCALE, f.rhs, f.rhs, *scaleDType);
}


// Note [Layer norm backward]
// The gradient is composed of ordinary nodes over the retained input, in fp32: the row statistics
// (mean, 1/sqrt(variance + epsilon)) are recomputed from x rather than saved by the forward stage,
//   xhat = (x - mean) rstd,  dxhat = dy w,
//   dx = rstd (dxhat - mean(dxhat) - xhat mean(dxhat xhat)),  dw = sum_rows dy xhat,  db = sum_rows dy.
// Packed ragged rows hold anything past the active count, and a value carrying the run-time
// extent may only reach products among the reductions. So both kinds of reduction are products
// whose packed rows are bound to the forward's row partition, which zeroes the inactive tail
// before it is read: the mean over a row is the row times a column of 1/hidden, the sum over rows
// the transposed rows times a column of ones. dx goes back through the extent marker, whose rule
// bounds it again.
void layerNormBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &b = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const bool xNeeded = frame.reachesWrt(f.lhs), weightsNeeded = frame.reachesWrt(f.rhs), biasesNeeded = frame.reachesWrt(f.aux);
    if (!xNeeded && !weightsNeeded && !biasesNeeded)
        return;
    if (!frame.forwardDimsKnown()) {
        if (!frame.allowUnresolvedForwardInfo())
            throw std::runtime_error("Autodiff LayerNorm backward requires forward shape information.");
        // A deferred-shape template: built again with dims before it runs.
        for (const uint32_t operand : {f.lhs, f.rhs, f.aux})
            if (frame.reachesWrt(operand))
                b.addContribution(operand, g);
        return;
    }
    // The forward shape inference has already held x to [outer, hidden] and w, b to [hidden].
    const uint64_t hidden = f.layer_norm_normalized_feature_count, capacity = f.layer_norm_packed_row_capacity;
    const bool packed = capacity != 0;
    const ExprNode extent = frame.forwardNode(f.lhs);
    if (packed && (extent.op != ExprOp::RAGGED_VALUEWISE_EXTENT || extent.ragged_runtime_max_active_values != capacity ||
                   extent.ragged_runtime_batch_size == 0 || extent.ragged_runtime_elements_per_value != hidden))
        throw std::runtime_error("Autodiff packed LayerNorm backward requires a direct ragged runtime extent matching packed capacity.");
    constexpr DataType fp32 = DataType::FP32;
    const auto packedProduct = [&](uint32_t rows, bool transposeRows, uint32_t column, MatmulPackedRowBinding binding) {
        const uint32_t bounded = b.raggedValuewiseExtent(rows, b.forwardValue(extent.rhs), extent.ragged_runtime_batch_size,
                                                         capacity, hidden, fp32, extent.ragged_runtime_extent_source);
        const uint32_t product = b.matmul(bounded, column, transposeRows, false, fp32, fp32);
        b.setPackedRowMatmul(product, binding, capacity);
        return product;
    };
    const auto rowMean = [&](uint32_t v) {
        if (!packed)
            return b.reduction(ExprOp::RAVG, v, {1}, {}, fp32, fp32);
        return packedProduct(v, false, b.fill(1.0 / static_cast<double>(hidden), {hidden, 1}, fp32), MatmulPackedRowBinding::RowsOfA);
    };
    const auto sumOverRows = [&](uint32_t v) {
        if (!packed)
            return b.reduction(ExprOp::RSUM, v, {0}, {0}, fp32, fp32);
        // The product's inner extent is the packed rows: both operands' rows follow the live count.
        return b.reshape(packedProduct(v, true, b.fill(1.0, {capacity, 1}, fp32), MatmulPackedRowBinding::Both), {hidden});
    };
    const uint32_t dy = b.cast(g, fp32);
    const uint32_t x = b.cast(b.forwardValue(f.lhs), fp32);
    const uint32_t centred = b.binary(ExprOp::SUB, x, rowMean(x));
    const uint32_t variance = rowMean(b.binary(ExprOp::MUL, centred, centred));
    const uint32_t rstd =
        b.binary(ExprOp::DIV, b.scalar(1.0), b.unary(ExprOp::SQRT, b.binary(ExprOp::ADD, variance, b.scalar(f.layer_norm_epsilon))));
    const uint32_t xhat = b.binary(ExprOp::MUL, centred, rstd);
    const auto contribute = [&](uint32_t operand, uint32_t gradient) {
        const std::optional<DataType> gradDType = frame.gradDTypeOf(operand);
        if (gradDType.has_value() && *gradDType != fp32)
            gradient = b.cast(gradient, *gradDType);
        frame.contributeToOperand(operand, gradient, frame.dimsOf(operand), gradDType);
    };
    if (xNeeded) {
        const uint32_t dxhat = b.binary(ExprOp::MUL, dy, b.cast(b.forwardValue(f.rhs), fp32));
        const uint32_t correction =
            b.binary(ExprOp::ADD, rowMean(dxhat), b.binary(ExprOp::MUL, xhat, rowMean(b.binary(ExprOp::MUL, dxhat, xhat))));
        contribute(f.lhs, b.binary(ExprOp::MUL, rstd, b.binary(ExprOp::SUB, dxhat, correction)));
    }
    if (weightsNeeded)
        contribute(f.rhs, sumOverRows(b.binary(ExprOp::MUL, dy, xhat)));
    if (biasesNeeded)
        contribute(f.aux, sumOverRows(dy));
}

}  // namespace

bool applyReductionScanAndNormGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g) {
    const ExprOp op = frame.forwardNode(node).op;
    switch (op) {
        case ExprOp::RSUM:
        case ExprOp::RPROD:
        case ExprOp::RAVG:
        case ExprOp::RNORM1:
        case ExprOp::RNORM2:
        case ExprOp::RSUMSQ:
            reductionBackward(frame, node, g);
            return true;
        case ExprOp::RMIN:
        case ExprOp::RMAX:
            minMaxReductionBackward(frame, node, g);
            return true;
        case ExprOp::RARGMIN:
        case ExprOp::RARGMAX:
            throw std::runtime_error("Vexa expressions autodiff does not support backward for op " + opName(op) + ".");
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN:
            scanBackward(frame, node, g);
            return true;
        case ExprOp::RMSNORM:
            rmsNormBackward(frame, node, g);
            return true;
        case ExprOp::LAYERNORM:
            layerNormBackward(frame, node, g);
            return true;
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE:
            throw std::runtime_error("Vexa expressions autodiff does not support second derivatives for RMSNorm backward yet.");
        default:
            return false;
    }
}

}  // namespace VexaImplementation
