// Gradient rules of the matrix products (MATMUL, GEMM) and of the convolutions (CONV2D, CONV3D).
// Products undo the forward's fused epilogue and GEMM scaling, keep 16-bit operand types and carry
// packed ragged rows; convolutions emit dedicated data- and filter-gradient nodes.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The two operand-gradient products of op(A)·op(B), by transpose flags.
struct OperandProducts {
    BackwardGraphBuilder &builder;
    // Held by reference, so the node must outlive this object; both callers pass a local copy of
    // the forward node.
    const ExprNode &f;
    // Passed on as the compute type of each product, separately from the result type chosen per
    // call.
    std::optional<DataType> computeDType;

    // With gradient G, the product for a plain A is G·op(B)ᵀ; for a transposed A it is the
    // transpose of that, op(B)·Gᵀ, so the result matches A as stored. For A {3, 4}, B {4, 5} and G
    // {3, 5}, G·Bᵀ is {3, 4}. If A is stored as {4, 3}, B·Gᵀ is {4, 3}.
    uint32_t forLhs(uint32_t gm, uint32_t b, std::optional<DataType> dtype) {
        if (!f.transpose_lhs && !f.transpose_rhs)
            return builder.matmul(gm, b, false, true, dtype, computeDType);
        if (!f.transpose_lhs && f.transpose_rhs)
            return builder.matmul(gm, b, false, false, dtype, computeDType);
        if (f.transpose_lhs && !f.transpose_rhs)
            return builder.matmul(b, gm, false, true, dtype, computeDType);
        return builder.matmul(b, gm, true, true, dtype, computeDType);
    }
    // Mirrors forLhs: op(A)ᵀ·G for a plain B and Gᵀ·op(A) for a transposed one. With A {3, 4}, G
    // {3, 5} and B stored as {5, 4}, Gᵀ·A is {5, 4}. Swapping the factors without flipping the
    // flags would produce the wrong orientation.
    uint32_t forRhs(uint32_t a, uint32_t gm, std::optional<DataType> dtype) {
        if (!f.transpose_lhs && !f.transpose_rhs)
            return builder.matmul(a, gm, true, false, dtype, computeDType);
        if (!f.transpose_lhs && f.transpose_rhs)
            return builder.matmul(gm, a, true, false, dtype, computeDType);
        if (f.transpose_lhs && !f.transpose_rhs)
            return builder.matmul(a, gm, false, false, dtype, computeDType);
        return builder.matmul(gm, a, true, true, dtype, computeDType);
    }
};

/// The gradient the operand products use and the low-precision type of the operands, if any.
struct ProductGradient {
    // The gradient with the epilogue undone but without the operand cast; GEMM uses it for the
    // alpha, beta and addend gradients.
    uint32_t ge = kNoExprNode;
    // The version multiplied with A or B. It is the same node as ge when the operands have no
    // low-precision type.
    uint32_t gm = kNoExprNode;
    std::optional<DataType> lowPrecision;
};

// The steps build on each other: the gradient is first brought to the node's dims, then taken back
// through the epilogue, and only then cast for the products.
ProductGradient prepareProductGradient(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode &f = frame.forwardNode(index);
    ProductGradient result;
    g = frame.conformGradientToNodeDims(g, index, frame.dimsOf(index));
    result.ge = builder.applyForwardMatmulEpilogueBackward(f, g);
    result.lowPrecision = matmulLowPrecisionOperandDType(builder.forward(), f);
    result.gm = result.lowPrecision.has_value() ? builder.materializeMatmulOperandCast(result.ge, *result.lowPrecision) : result.ge;
    return result;
}

// Gives an operand the same low-precision cast that prepareProductGradient gives the gradient, so
// both factors of a product agree in type.
uint32_t operandValue(BackwardGraphBuilder &builder, uint32_t node, const std::optional<DataType> &lowPrecision) {
    const uint32_t value = builder.forwardValue(node);
    return lowPrecision.has_value() ? builder.cast(value, *lowPrecision) : value;
}

/// Elements per packed row of a packed-row product: the output's extents after the first.
uint64_t packedRowWidth(FlatBackwardFrame &frame, uint32_t index, const ExprNode &extent) {
    const ExprNode &f = frame.forwardNode(index);
    // A capacity of 0 means that none was recorded, so the check against the first output extent
    // below would have no meaning.
    if (f.matmul_packed_row_capacity == 0)
        throw std::runtime_error("Packed MATMUL autodiff is missing its packed row capacity.");
    const std::vector<uint64_t> &dims = frame.dimsOf(index);
    // Empty dims mean the output shape is unresolved. Only a frame that permits this falls back to
    // the element count stored on the ragged extent; otherwise the rule stops.
    if (dims.empty()) {
        if (frame.allowUnresolvedForwardInfo())
            return extent.ragged_runtime_elements_per_value;
        throw std::runtime_error("Packed MATMUL autodiff cannot resolve row width without output geometry.");
    }
    if (dims[0] != f.matmul_packed_row_capacity)
        throw std::runtime_error("Packed MATMUL autodiff output geometry does not match its packed row capacity.");
    // Output dims {128, 4, 16} with capacity 128 give a width of 64, and a rank-1 output gives 1.
    uint64_t width = 1;
    for (size_t a = 1; a < dims.size(); ++a) {
        // The zero test has to come first because the overflow test divides by the same extent.
        if (dims[a] == 0 || width > UINT64_MAX / dims[a])
            throw std::runtime_error("Packed MATMUL autodiff row width overflows uint64_t.");
        width *= dims[a];
    }
    return width;
}

// A batched product can carry batch axes that the operand was broadcast over, so its dims are
// derived from the output and the operand together. Without known forward dims, the operand's
// recorded dims are passed on.
std::vector<uint64_t> operandConsumerDims(FlatBackwardFrame &frame, uint32_t index, uint32_t operand) {
    if (!frame.forwardDimsKnown())
        return frame.dimsOf(operand);
    return rawBatchedMatmulOperandGradientDims(frame.dimsOf(index), frame.dimsOf(operand));
}

// Each operand gradient is built in the same order: product, packed-row binding, alpha scaling,
// contribution. A ragged left operand has its runtime extent re-created on the factor that carries
// its rows, so the backward products keep the row information.
void matmulBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const bool packed = f.matmul_packed_row_binding == MatmulPackedRowBinding::RowsOfA;
    const ExprNode &lhsNode = frame.forwardNode(f.lhs);
    const bool raggedLhs = lhsNode.op == ExprOp::RAGGED_VALUEWISE_EXTENT;
    // The extent fields are copied into new nodes below, so they are checked up front, even when
    // neither operand needs a gradient.
    if (raggedLhs && (lhsNode.rhs == kNoExprNode || lhsNode.ragged_runtime_batch_size == 0 ||
                      lhsNode.ragged_runtime_max_active_values == 0 || lhsNode.ragged_runtime_elements_per_value == 0))
        throw std::runtime_error("Autodiff found malformed ragged runtime extent on MATMUL operand.");
    const bool lhsNeeded = frame.reachesWrt(f.lhs);
    const bool rhsNeeded = frame.reachesWrt(f.rhs);
    // Returning before prepareProductGradient avoids adding epilogue and cast nodes that nothing
    // would use.
    if (!lhsNeeded && !rhsNeeded)
        return;
    const ProductGradient pg = prepareProductGradient(frame, index, g);
    OperandProducts products{builder, f, f.compute_dtype};

    if (lhsNeeded) {
        const uint32_t b = operandValue(builder, f.rhs, pg.lowPrecision);
        uint32_t gm = pg.gm;
        // The gradient has the rows of the left operand but the width of the output, so the extent
        // is reused with a new width. If A has 32 elements per row and the output 64, the active
        // row data stays the same and the width becomes 64.
        if (packed && raggedLhs) {
            const ExprNode extent = lhsNode;
            const uint64_t width = packedRowWidth(frame, index, extent);
            gm = builder.raggedValuewiseExtent(gm, builder.forwardValue(extent.rhs), extent.ragged_runtime_batch_size,
                                               extent.ragged_runtime_max_active_values, width, std::nullopt,
                                               extent.ragged_runtime_extent_source);
        }
        const uint32_t product = products.forLhs(gm, b, frame.gradDTypeOf(f.lhs));
        // The binding is attached to the product node itself, so it must be set before scaling,
        // which may return a different node.
        if (packed && f.matmul_packed_row_capacity != 0)
            builder.setPackedRowMatmul(product, MatmulPackedRowBinding::RowsOfA, f.matmul_packed_row_capacity);
        // The forward product is multiplied by alpha, and so is its gradient. Scaling afterwards
        // leaves the operand values unscaled.
        const uint32_t scaled = builder.buildScaledByGemmFactor(f.alpha_node, f.alpha_fp, product);
        frame.contributeToOperand(f.lhs, scaled, operandConsumerDims(frame, index, f.lhs), frame.gradDTypeOf(f.lhs));
    }
    if (rhsNeeded) {
        uint32_t a;
        // The cast goes on the value inside the extent and the extent is then rebuilt around it.
        // Calling operandValue on the extent node would leave a cast between the extent and the
        // product.
        if (raggedLhs) {
            const ExprNode extent = lhsNode;
            a = builder.raggedValuewiseExtent(operandValue(builder, extent.lhs, pg.lowPrecision), builder.forwardValue(extent.rhs),
                                              extent.ragged_runtime_batch_size, extent.ragged_runtime_max_active_values,
                                              extent.ragged_runtime_elements_per_value, std::nullopt,
                                              extent.ragged_runtime_extent_source);
        } else {
            a = operandValue(builder, f.lhs, pg.lowPrecision);
        }
        const uint32_t product = products.forRhs(a, pg.gm, frame.gradDTypeOf(f.rhs));
        // Without transposes this product is Aᵀ·G, where both factors hold the packed rows and the
        // row axis is summed away, hence the binding to both.
        if (packed && f.matmul_packed_row_capacity != 0)
            builder.setPackedRowMatmul(product, MatmulPackedRowBinding::Both, f.matmul_packed_row_capacity);
        const uint32_t scaled = builder.buildScaledByGemmFactor(f.alpha_node, f.alpha_fp, product);
        frame.contributeToOperand(f.rhs, scaled, operandConsumerDims(frame, index, f.rhs), frame.gradDTypeOf(f.rhs));
    }
}

// Differentiates alpha·op(A)·op(B) + beta·C for up to five inputs: A, B, alpha, beta and C. Each
// contribution is added only if that input leads to a requested variable, and the optional nodes
// are tested for presence first.
void gemmBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const ProductGradient pg = prepareProductGradient(frame, index, g);
    OperandProducts products{builder, f, f.compute_dtype};

    if (frame.reachesWrt(f.lhs)) {
        const uint32_t product = products.forLhs(pg.gm, operandValue(builder, f.rhs, pg.lowPrecision), frame.gradDTypeOf(f.lhs));
        // GEMM shapes are rank 2 with no batch axes, so the product already has the operand's dims
        // and these can be passed directly.
        frame.contributeToOperand(f.lhs, builder.buildScaledByGemmFactor(f.alpha_node, f.alpha_fp, product), frame.dimsOf(f.lhs));
    }
    if (frame.reachesWrt(f.rhs)) {
        const uint32_t product = products.forRhs(operandValue(builder, f.lhs, pg.lowPrecision), pg.gm, frame.gradDTypeOf(f.rhs));
        frame.contributeToOperand(f.rhs, builder.buildScaledByGemmFactor(f.alpha_node, f.alpha_fp, product), frame.dimsOf(f.rhs));
    }
    if (f.alpha_node != kNoExprNode && frame.reachesWrt(f.alpha_node)) {
        // Rebuilds the product from the uncast operands, matching ge, which is uncast too.
        const uint32_t ab = builder.matmul(builder.forwardValue(f.lhs), builder.forwardValue(f.rhs), f.transpose_lhs,
                                           f.transpose_rhs, std::nullopt, f.compute_dtype);
        // The effective factor is alpha_fp times the node, so the node's gradient carries alpha_fp.
        const uint32_t scaledAb = builder.buildScaledByGemmFactor(kNoExprNode, f.alpha_fp, ab);
        // The contribution is elementwise and holds one value per output element, so it is
        // declared with the output's dims instead of those of the alpha node.
        frame.contributeToOperand(f.alpha_node, builder.binary(ExprOp::MUL, pg.ge, scaledAb), frame.dimsOf(index));
    }
    if (f.beta_node != kNoExprNode && frame.reachesWrt(f.beta_node)) {
        // C would enter the elementwise product below as stored, in the wrong orientation when
        // transposed. The error is raised only if beta needs a gradient.
        if (f.transpose_aux)
            throw std::runtime_error(
                "Vexa expressions autodiff does not yet support backward for GEMM beta subexpression with "
                "transpose_aux/transposeC.");
        const uint32_t scaledC = builder.buildScaledByGemmFactor(kNoExprNode, f.beta_fp, builder.forwardValue(f.aux));
        frame.contributeToOperand(f.beta_node, builder.binary(ExprOp::MUL, pg.ge, scaledC), frame.dimsOf(index));
    }
    if (f.aux != kNoExprNode && frame.reachesWrt(f.aux)) {
        if (f.transpose_aux)
            throw std::runtime_error(
                "Vexa expressions autodiff does not yet support backward for GEMM with transpose_aux/transposeC.");
        // Without a gradient type for the addend, the type of this node's own gradient is used in
        // the reduction.
        std::optional<DataType> gC = frame.gradDTypeOf(f.aux);
        if (!gC.has_value())
            gC = frame.gradDTypeOf(index);
        uint32_t s = builder.buildScaledByGemmFactor(f.beta_node, f.beta_fp, pg.ge);
        const std::vector<uint64_t> &cDims = frame.dimsOf(f.aux);
        // An addend smaller than the output was broadcast, so its gradient is summed over the
        // repeated axes. For output {3, 5} and C {5}, the three rows are added into five values.
        // With unknown dims this reduction is skipped.
        if (frame.forwardDimsKnown() && !cDims.empty())
            s = sumToShape(builder, s, frame.dimsOf(index), cDims, gC);
        frame.contributeToOperand(f.aux, s, cDims);
    }
}

// Copies only the field set of the given dimensionality and leaves the other set on the target
// untouched. A geometry field added to the forward node must be added here too, or the gradient
// node would keep its default.
void copyConvolutionGeometry(const ExprNode &from, ExprNode &to, bool twoDimensional) {
    if (twoDimensional) {
        to.conv_stride_h = from.conv_stride_h;
        to.conv_stride_w = from.conv_stride_w;
        to.conv_dilation_h = from.conv_dilation_h;
        to.conv_dilation_w = from.conv_dilation_w;
        to.conv_pre_padding_h = from.conv_pre_padding_h;
        to.conv_post_padding_h = from.conv_post_padding_h;
        to.conv_pre_padding_w = from.conv_pre_padding_w;
        to.conv_post_padding_w = from.conv_post_padding_w;
    } else {
        to.conv3d_stride_d = from.conv3d_stride_d;
        to.conv3d_stride_h = from.conv3d_stride_h;
        to.conv3d_stride_w = from.conv3d_stride_w;
        to.conv3d_dilation_d = from.conv3d_dilation_d;
        to.conv3d_dilation_h = from.conv3d_dilation_h;
        to.conv3d_dilation_w = from.conv3d_dilation_w;
        to.conv3d_pre_padding_d = from.conv3d_pre_padding_d;
        to.conv3d_post_padding_d = from.conv3d_post_padding_d;
        to.conv3d_pre_padding_h = from.conv3d_pre_padding_h;
        to.conv3d_post_padding_h = from.conv3d_post_padding_h;
        to.conv3d_pre_padding_w = from.conv3d_pre_padding_w;
        to.conv3d_post_padding_w = from.conv3d_post_padding_w;
    }
    // The group count is one field shared by 2D and 3D, so it is copied outside the branches.
    to.conv_groups = from.conv_groups;
}

// Convolution is linear in the input and in the filter, so each gradient needs only the other
// operand's value and the output gradient. The gradient is conformed to the output dims before
// either node captures it.
void convolutionBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    g = frame.conformGradientToNodeDims(g, index, frame.dimsOf(index));
    const bool twoDimensional = f.op == ExprOp::CONV2D;
    // The first operand argument supplies the value to read, and the second names the operand
    // being differentiated, which sets the result's dims and type. Swapping them would give the
    // node the wrong shape.
    const auto gradientNode = [&](ExprOp op, uint32_t forwardOperand, uint32_t gradientOperand) {
        ExprNode node;
        node.op = op;
        node.lhs = builder.forwardValue(forwardOperand);
        node.rhs = g;
        copyConvolutionGeometry(f, node, twoDimensional);
        // The result shape is stored explicitly because strides make it ambiguous: with kernel 3,
        // stride 2 and no padding, inputs of 7 and 8 both produce 3 outputs.
        node.fill_dims = frame.dimsOf(gradientOperand);
        node.output_dtype = frame.gradDTypeOf(gradientOperand);
        node.compute_dtype = f.compute_dtype;
        return builder.append(node);
    };
    if (frame.reachesWrt(f.lhs))
        frame.contributeToOperand(
            f.lhs, gradientNode(twoDimensional ? ExprOp::CONV2D_BWD_DATA : ExprOp::CONV3D_BWD_DATA, f.rhs, f.lhs),
            frame.dimsOf(f.lhs));
    // Here the roles reverse: the filter gradient reads the forward input and takes the filter's
    // dims.
    if (frame.reachesWrt(f.rhs))
        frame.contributeToOperand(
            f.rhs, gradientNode(twoDimensional ? ExprOp::CONV2D_BWD_FILTER : ExprOp::CONV3D_BWD_FILTER, f.lhs, f.rhs),
            frame.dimsOf(f.rhs));
}

}  // namespace

// Returns false without adding anything when the op belongs to another rule. True means the op was
// handled, even if no operand needed a gradient; unsupported or malformed cases throw instead.
bool applyMatmulAndConvolutionGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g) {
    switch (frame.forwardNode(node).op) {
        case ExprOp::MATMUL:
            matmulBackward(frame, node, g);
            return true;
        case ExprOp::GEMM:
            gemmBackward(frame, node, g);
            return true;
        case ExprOp::CONV2D:
        case ExprOp::CONV3D:
            convolutionBackward(frame, node, g);
            return true;
        default:
            return false;
    }
}

}  // namespace VexaImplementation
