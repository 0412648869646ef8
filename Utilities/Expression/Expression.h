// The immutable handle in which layers, losses, metrics, optimizers and user code write their math.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <cudnn_ops.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

class Outputs;

/// A cheap handle (one shared pointer) on a node of an immutable logical graph. Every builder returns
/// a new handle whose node points at its operands' nodes, so graphs share structure and are never
/// changed in place; expressions can be built and read from several threads at once. A default
/// handle is empty, and every operation that needs a graph refuses it.
class Expression {
   public:
    Expression() = default;
    /// A scalar constant (the same as constantScalar).
    Expression(double value);  // NOLINT(google-explicit-constructor): constants mix into arithmetic.
    /// The handle on an existing logical node (builders of other modules use this).
    explicit Expression(std::shared_ptr<const LogicalExpressionNode> root);

    // Leaves.
    static Expression constantScalar(double value);
    /// A tensor of concrete, non-zero dimensions filled with `value`; std::invalid_argument for empty
    /// or unresolved dimensions.
    static Expression fill(double value, const std::vector<uint64_t> &dims, std::optional<DataType> dtype = std::nullopt);
    /// A named tensor input. Leaves with the same name are one input after lowering. Names beginning
    /// with "__arg" are reserved.
    static Expression input(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                            std::optional<DataType> outputDType = std::nullopt);
    /// A named scalar whose fp32 value the host supplies at each run.
    static Expression runtimeScalar(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                                    std::optional<DataType> outputDType = std::nullopt);
    /// A named scalar read from a one-element device tensor at each run.
    static Expression tensorRuntimeScalar(const std::string &name, std::optional<DataType> computeDType = std::nullopt,
                                          std::optional<DataType> outputDType = std::nullopt);

    // Inspection.
    /// Every input name the graph refers to, sorted and unique; empty for an empty expression.
    std::set<std::string> getInputNames() const;
    /// A new expression in which every leaf bound to `name` is `replacement`. Only nodes on paths to
    /// a replaced leaf are rebuilt, each once; untouched sub-graphs stay shared.
    Expression substituteInput(const std::string &name, const Expression &replacement) const;

    static bool isLeafOp(ExprOp op) { return exprOpIsLeaf(op); }
    static bool isUnaryOp(ExprOp op) { return exprOpIsUnary(op); }
    static bool isBinaryOp(ExprOp op) { return exprOpIsBinary(op); }
    static bool isTernaryOp(ExprOp op) { return exprOpIsTernary(op); }

    // Lowering.
    /// The flat single-root form, its root named "expression_root" during lowering.
    PhysicalExpression expression() const;

    // Several named outputs compiled together.
    static Outputs outputs(std::vector<std::pair<std::string, Expression>> namedExpressions);
    static Outputs outputs(std::initializer_list<std::pair<std::string, Expression>> namedExpressions);

    // General builders: one new node over the operands, in argument order. The ExprOp forms use a
    // default node; the ExprNode forms take the node's own operation and parameters.
    static Expression unaryOp(const Expression &x, ExprOp op);
    static Expression unaryOp(const Expression &x, ExprNode node);
    static Expression binaryOp(const Expression &a, const Expression &b, ExprOp op);
    static Expression binaryOp(const Expression &a, const Expression &b, ExprNode node);
    static Expression ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprOp op);
    static Expression ternaryOp(const Expression &a, const Expression &b, const Expression &c, ExprNode node);

    Expression operator+(const Expression &other) const;
    Expression operator-(const Expression &other) const;
    Expression operator*(const Expression &other) const;
    Expression operator/(const Expression &other) const;

    /// The logistic function in its overflow-free form exp(min(x, 0)) / (1 + exp(-|x|)).
    Expression sigmoid() const;

    // Note [Builder conventions]
    // An empty receiver or operand is refused with std::runtime_error, a bad argument with
    // std::invalid_argument whose text begins with the builder's name, an overflowing size with
    // std::overflow_error. Checks run before any node is made: a failing builder adds nothing.

    // Element-wise builders (Builders/ElementwiseBuilders.cpp).
    static Expression quaternaryOp(const Expression &a, const Expression &b, const Expression &c, const Expression &d,
                                   ExprOp op);
    static Expression quaternaryOp(const Expression &a, const Expression &b, const Expression &c, const Expression &d,
                                   ExprNode node);

    Expression pow(const Expression &exponent) const;
    Expression operator==(const Expression &other) const;
    Expression operator!=(const Expression &other) const;
    Expression operator<(const Expression &other) const;
    Expression operator<=(const Expression &other) const;
    Expression operator>(const Expression &other) const;
    Expression operator>=(const Expression &other) const;
    Expression equal(const Expression &other) const;
    static Expression equal(const Expression &a, const Expression &b);
    Expression notEqual(const Expression &other) const;
    static Expression notEqual(const Expression &a, const Expression &b);
    Expression lessThan(const Expression &other) const;
    static Expression lessThan(const Expression &a, const Expression &b);
    Expression lessEqual(const Expression &other) const;
    static Expression lessEqual(const Expression &a, const Expression &b);
    Expression greaterThan(const Expression &other) const;
    static Expression greaterThan(const Expression &a, const Expression &b);
    Expression greaterEqual(const Expression &other) const;
    static Expression greaterEqual(const Expression &a, const Expression &b);
    Expression logicalAnd(const Expression &other) const;
    static Expression logicalAnd(const Expression &a, const Expression &b);
    Expression logicalOr(const Expression &other) const;
    static Expression logicalOr(const Expression &a, const Expression &b);
    Expression max(const Expression &other) const;
    Expression min(const Expression &other) const;
    /// min(max(x, lo), hi); the expression bounds are not checked.
    Expression clamp(const Expression &lo, const Expression &hi) const;
    static Expression clamp(const Expression &x, const Expression &lo, const Expression &hi);
    /// std::invalid_argument when lower_bound > upper_bound (a NaN bound is not refused).
    Expression clamp(double lowerBound, double upperBound) const;
    static Expression clamp(const Expression &x, double lowerBound, double upperBound);
    /// where(this, a, b): this expression is the condition.
    Expression select(const Expression &a, const Expression &b) const;
    static Expression select(const Expression &condition, const Expression &a, const Expression &b);
    static Expression where(const Expression &condition, const Expression &a, const Expression &b);
    Expression operator-() const;
    Expression operator!() const;
    Expression logicalNot() const;
    static Expression logicalNot(const Expression &x);

    Expression abs() const;
    Expression ceil() const;
    Expression floor() const;
    Expression round() const;
    Expression trunc() const;
    Expression sin() const;
    Expression cos() const;
    Expression tan() const;
    Expression asin() const;
    Expression acos() const;
    Expression atan() const;
    Expression sinh() const;
    Expression cosh() const;
    Expression asinh() const;
    Expression acosh() const;
    Expression atanh() const;
    Expression erf() const;
    Expression erfc() const;
    Expression erfcx() const;
    Expression erfinv() const;
    Expression erfcinv() const;
    Expression tgamma() const;
    Expression lgamma() const;
    Expression digamma() const;
    Expression exp() const;
    Expression expm1() const;
    Expression exp2() const;
    Expression exp10() const;
    /// The natural logarithm.
    Expression ln() const;
    Expression log1p() const;
    Expression log2() const;
    Expression log10() const;
    Expression tanh() const;
    Expression normcdf() const;
    Expression sqrt() const;
    static Expression sqrt(const Expression &x);
    /// Swaps the last two axes; a transpose of a transpose cancels and adds no node.
    Expression transpose() const;

    Expression csc() const;
    Expression sec() const;
    Expression cot() const;
    Expression csch() const;
    Expression sech() const;
    Expression coth() const;
    Expression acsc() const;
    Expression asec() const;
    Expression acot() const;
    Expression acsch() const;
    Expression asech() const;
    Expression acoth() const;

    Expression relu() const;
    Expression relu6() const;
    /// std::invalid_argument when minValue > maxValue.
    Expression hardTanh(double minValue, double maxValue) const;
    Expression hardSwish() const;
    /// where(x > threshold, x, value).
    Expression threshold(double threshold, double value) const;
    /// ln(x) / ln(base); std::runtime_error unless base > 0 and base != 1.
    Expression log(double base) const;
    Expression swish() const;
    Expression mish() const;

    // Data types (Builders/DTypeBuilders.cpp; the rules are in Typing/ExpressionDTypes.h).
    /// A copy of the root with the given overrides set; an absent one keeps the root's value.
    Expression withDTypes(std::optional<DataType> computeDType, std::optional<DataType> outputDType) const;
    Expression withComputeDType(DataType computeDType) const;
    Expression withOutputDType(DataType outputDType) const;
    /// A CAST node whose output, compute and both backward dtypes are `dtype`.
    Expression cast(DataType dtype) const;

    // Shape and view builders (Builders/ShapeBuilders.cpp). The all-ones dimension is the
    // infer-dimension marker, accepted by reshape only (at most once).
    Expression reshape(const std::vector<uint64_t> &dims) const;
    Expression broadcastTo(const std::vector<uint64_t> &dims) const;
    Expression stridedView(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides,
                           uint64_t elementOffset) const;
    /// Called on the gradient of a strided view: scatters it back into a value of the source dims.
    /// The view must be a non-overlapping positive-stride view inside its source storage.
    Expression stridedViewBackward(const std::vector<uint64_t> &sourceDims, const std::vector<uint64_t> &viewDims,
                                   const std::vector<uint64_t> &viewStrides, uint64_t elementOffset) const;
    /// The axes are stored sorted and unique.
    Expression unsqueeze(const std::vector<uint64_t> &axes) const;
    Expression squeeze(const std::vector<uint64_t> &axes) const;
    /// axis is -1 (the last axis) or a non-negative axis.
    static Expression takeAlongAxis(const Expression &values, const Expression &indices, int64_t axis);
    Expression takeAlongAxis(const Expression &indices, int64_t axis) const;
    /// matmul(unsqueeze(a, {1}), unsqueeze(b, {0})): n and m elements give an n by m result.
    static Expression outerProduct(const Expression &a, const Expression &b,
                                   std::optional<DataType> computeDType = std::nullopt,
                                   std::optional<DataType> outputDType = std::nullopt);
    Expression outerProduct(const Expression &b, std::optional<DataType> computeDType = std::nullopt,
                            std::optional<DataType> outputDType = std::nullopt) const;
    /// reduce_sum(a * b) over every axis, every singleton squeezed.
    static Expression dotProduct(const Expression &a, const Expression &b,
                                 std::optional<DataType> computeDType = std::nullopt);
    Expression dotProduct(const Expression &b, std::optional<DataType> computeDType = std::nullopt) const;

    // Reductions and scans (Builders/ReductionBuilders.cpp). Axis lists are stored as given.
    /// The compute dtype is always set: the requested one (fp32 when none) under the reduce_sum rule.
    Expression reduction(ExprOp op, const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes,
                         std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_sum(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                          std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_prod(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                           std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_min(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                          std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_max(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                          std::optional<DataType> computeDType = std::nullopt) const;
    /// Output dtype uint32.
    Expression argmin(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                      std::optional<DataType> computeDType = std::nullopt) const;
    Expression argmax(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                      std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_mean(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                           std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_norm1(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                            std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_norm2(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                            std::optional<DataType> computeDType = std::nullopt) const;
    Expression reduce_sum_squares(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes = {},
                                  std::optional<DataType> computeDType = std::nullopt) const;

    /// A segmented reduction of `values` over the rows that `rowOffsets` delimits. A batch size and a
    /// maximum active value count, both non-zero, attach run-time extent metadata; both 0 attach none.
    static Expression segmentedReduceWithRaggedMetadata(const Expression &values, const Expression &rowOffsets, ExprOp op,
                                                        uint64_t batchSize, uint64_t maxActiveValues,
                                                        uint64_t elementsPerValue);
    Expression segmentedReduceSum(const Expression &rowOffsets) const;
    static Expression segmentedReduceSum(const Expression &values, const Expression &rowOffsets);
    Expression segmentedReduceMin(const Expression &rowOffsets) const;
    static Expression segmentedReduceMin(const Expression &values, const Expression &rowOffsets);
    Expression segmentedReduceMax(const Expression &rowOffsets) const;
    static Expression segmentedReduceMax(const Expression &values, const Expression &rowOffsets);
    Expression segmentedReduceMean(const Expression &rowOffsets) const;
    static Expression segmentedReduceMean(const Expression &values, const Expression &rowOffsets);

    /// Marks this ragged value with where its run-time extent is read; the carrier must be a
    /// direct input expression.
    Expression withRaggedRuntimeExtent(const Expression &carrier, uint64_t batchSize, uint64_t maxActiveValues,
                                       uint64_t elementsPerValue, RaggedRuntimeExtentSource source) const;

    /// axis is -1 (the last axis) or a non-negative axis; inclusive selects ScanMode::Inclusive.
    static Expression scan(const Expression &x, ScanOp op, int64_t axis, bool inclusive);
    Expression scan(ScanOp op, int64_t axis, bool inclusive) const;
    /// A sum scan of this value cast to uint32.
    Expression prefixCount(bool inclusive, int64_t axis = -1) const;
    static Expression segmentedScan(const Expression &values, const Expression &rowOffsets, ScanOp op, bool inclusive,
                                    bool reverse = false);
    Expression segmentedScan(const Expression &rowOffsets, ScanOp op, bool inclusive, bool reverse = false) const;
    static Expression segmentedScanWithRaggedMetadata(const Expression &values, const Expression &rowOffsets, ScanOp op,
                                                      bool inclusive, bool reverse, uint64_t batchSize,
                                                      uint64_t maxActiveValues);
    /// (value scan, index scan) for ScanOp::Min or ScanOp::Max.
    std::pair<Expression, Expression> scanWithIndices(ScanOp op, int64_t axis, bool inclusive) const;
    std::pair<Expression, Expression> segmentedScanWithIndices(const Expression &rowOffsets, ScanOp op,
                                                               bool inclusive) const;

    // Matrix products (Builders/MatmulBuilders.cpp).
    /// a (lhs) times b (rhs). A packed-row capacity, when given, is non-zero and needs no transpose.
    static Expression matmul(const Expression &a, const Expression &b, bool transposeA = false, bool transposeB = false,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt,
                             std::optional<uint64_t> packedRowCapacity = std::nullopt);
    /// alpha * (a b) + beta * c. Constant factors of alpha and beta fold into the node's alpha_fp and
    /// beta_fp; at most one input or run-time scalar factor stays a scale node.
    static Expression gemm(const Expression &a, const Expression &b, const Expression &c, const Expression &alpha,
                           const Expression &beta, bool transposeA = false, bool transposeB = false,
                           bool transposeC = false, std::optional<DataType> computeDType = std::nullopt,
                           std::optional<DataType> outputDType = std::nullopt);
    static Expression gemm(const Expression &a, const Expression &b, const Expression &c, double alpha, double beta,
                           bool transposeA = false, bool transposeB = false, bool transposeC = false,
                           std::optional<DataType> computeDType = std::nullopt,
                           std::optional<DataType> outputDType = std::nullopt);

    // Normalisation, embedding, convolution and softmax (Builders/NormalizationBuilders.cpp,
    // Builders/ConvolutionBuilders.cpp). Shapes are resolved when the expression is compiled.
    /// The compute dtype defaults to fp32.
    static Expression rmsNorm(const Expression &x, const Expression &scale, uint64_t normalizedFeatureCount,
                              double epsilon, std::optional<DataType> computeDType = std::nullopt,
                              std::optional<DataType> outputDType = std::nullopt,
                              std::optional<unsigned long> packedRowCapacity = std::nullopt);
    static Expression layerNorm(const Expression &x, const Expression &a, const Expression &b,
                                uint64_t normalizedFeatureCount, double epsilon,
                                std::optional<DataType> computeDType = std::nullopt,
                                std::optional<DataType> outputDType = std::nullopt,
                                std::optional<unsigned long> packedRowCapacity = std::nullopt);
    static Expression embeddingLookup(const Expression &a, const Expression &b,
                                      std::optional<unsigned long> paddingIndex = std::nullopt,
                                      std::optional<DataType> outputDType = std::nullopt);
    static Expression conv2d(const Expression &x, const Expression &w, const ConvolutionSpatial2d &spatial,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1);
    static Expression conv3d(const Expression &x, const Expression &w, const ConvolutionSpatial3d &spatial,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1);
    /// Dilation 1 on every axis; each padding is both the pre- and the post-padding of its axis.
    static Expression conv3d(const Expression &x, const Expression &w, int strideD, int strideH, int strideW,
                             int paddingD, int paddingH, int paddingW,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1);
    /// A conv2d over height-1 planes between reshapes; the graph has no 1-D convolution node.
    static Expression conv1d(const Expression &x, const Expression &w, const ConvolutionSpatial1d &spatial,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1);
    /// Algorithm fast or accurate; the mode decides the axis as cuDNN defines it.
    Expression softmax(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode) const;
    Expression logSoftmax(cudnnSoftmaxMode_t mode) const;

    // Rotary position embedding (Builders/RopeBuilders.cpp). Position ids and effective lengths are
    // cast to fp32 and attached as the node's named dependencies.
    Expression rotaryPositionEmbedding(const RotaryPositionEmbeddingOptions &options) const;
    Expression rotaryPositionEmbeddingWithEffectiveSequenceLength(const Expression &effectiveSequenceLength,
                                                                  const RotaryPositionEmbeddingOptions &options) const;
    Expression rotaryPositionEmbeddingWithPositionIds(const Expression &positionIds,
                                                      const RotaryPositionEmbeddingOptions &options) const;
    Expression rotaryPositionEmbeddingWithPositionIdsAndEffectiveSequenceLength(
        const Expression &positionIds, const Expression &effectiveSequenceLength,
        const RotaryPositionEmbeddingOptions &options) const;

    // Attention (Builders/AttentionBuilders.cpp). One ATTENTION node; null metadata pointers are
    // "not given". Every refusal is std::runtime_error.
    static Expression attentionWithOptionalMetadata(
        const Expression &q, const Expression &k, const Expression &v, const Expression *bias,
        const Expression *qSeqLen, const Expression *kvSeqLen, const Expression *qRaggedOffsets,
        const Expression *kvRaggedOffsets, const Expression *pageTableK, const Expression *pageTableV,
        const Expression *dropoutSeed, const Expression *dropoutOffset, AttentionOptions options,
        const Expression *descaleQ, const Expression *descaleK, const Expression *descaleV, const Expression *descaleS,
        const Expression *scaleS, const Expression *scaleO, const Expression *amaxS, const Expression *amaxO);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                AttentionOptions options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, AttentionOptions options);
    /// Sets use_padding_mask.
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &qSeqLen, const Expression &kvSeqLen,
                                                AttentionOptions options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, const Expression &qSeqLen,
                                                const Expression &kvSeqLen, AttentionOptions options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &qSeqLen, const Expression &kvSeqLen,
                                                const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                AttentionOptions options);
    static Expression scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                const Expression &bias, const Expression &qSeqLen,
                                                const Expression &kvSeqLen, const Expression &dropoutSeed,
                                                const Expression &dropoutOffset, AttentionOptions options);
    static Expression scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k,
                                                           const Expression &v, const Expression &dropoutSeed,
                                                           const Expression &dropoutOffset, AttentionOptions options);
    static Expression scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k,
                                                           const Expression &v, const Expression &bias,
                                                           const Expression &dropoutSeed,
                                                           const Expression &dropoutOffset, AttentionOptions options);
    /// Sets use_fp8_forward_scaling.
    static Expression scaledDotProductAttentionFp8Forward(
        const Expression &q, const Expression &k, const Expression &v, const Expression &descaleQ,
        const Expression &descaleK, const Expression &descaleV, const Expression &descaleS, const Expression &scaleS,
        const Expression &scaleO, const Expression &amaxS, const Expression &amaxO, AttentionOptions options);
    /// Sets use_padding_mask and use_fp8_forward_scaling.
    static Expression scaledDotProductAttentionFp8Forward(
        const Expression &q, const Expression &k, const Expression &v, const Expression &qSeqLen,
        const Expression &kvSeqLen, const Expression &descaleQ, const Expression &descaleK, const Expression &descaleV,
        const Expression &descaleS, const Expression &scaleS, const Expression &scaleO, const Expression &amaxS,
        const Expression &amaxO, AttentionOptions options);
    /// Sets use_padding_mask and use_paged_kv_cache.
    static Expression scaledDotProductAttentionPagedKv(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &qSeqLen, const Expression &kvSeqLen,
                                                       const Expression &pageTableK, const Expression &pageTableV,
                                                       AttentionOptions options);
    /// Clears use_padding_mask.
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets, AttentionOptions options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &bias, const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets, AttentionOptions options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets,
                                                      const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                      AttentionOptions options);
    static Expression scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                      const Expression &bias, const Expression &qRaggedOffsets,
                                                      const Expression &kvRaggedOffsets,
                                                      const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                      AttentionOptions options);

   private:
    friend class Outputs;
    friend class ExpressionInternalAccess;

    std::shared_ptr<const LogicalExpressionNode> root_;
};

}  // namespace VexaImplementation
