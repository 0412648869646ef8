// The working object of one backward construction: the backward expression being grown, the
// primitives every gradient rule is written in, forward values made available to it, and the
// gradient accumulated per forward node.
#pragma once

#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The ragged runtime extent a gradient's value carries.
struct FrontierRaggedExtent {
    uint32_t offsetsNode = kNoExprNode;
    uint32_t offsetsInputSlot = kNoExprNode;
    RaggedRuntimeExtentSource extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    uint64_t batchSize = 0;
    uint64_t maxActiveValues = 0;
    uint64_t elementsPerValue = 0;
};

// Note [Backward builder simplification]
// Primitives simplify as they build: arithmetic on constant-like operands (one number repeated
// over a shape) folds into a scalar or FILL, additive zeros and multiplicative ones (scalars only:
// a shaped constant may widen the result) are dropped, NEG of NEG, squeeze of unsqueeze and the
// reverse cancel, reshape chains collapse, and a squeeze of a keep-dims reduction becomes a
// squeezing reduction. Nodes are only appended, never changed or removed (apart from the
// packed-row annotation of a matmul), and never deduplicated.
class BackwardGraphBuilder {
   public:
    BackwardGraphBuilder(const PhysicalExpression &forward, const RetainedValueNameMap *retainedValueNames,
                         std::string savedValueScope, std::vector<ForwardValueRequirement> *forwardValueRequirements);

    BackwardGraphBuilder(const BackwardGraphBuilder &) = delete;
    BackwardGraphBuilder &operator=(const BackwardGraphBuilder &) = delete;

    const PhysicalExpression &forward() const { return forward_; }
    PhysicalExpression &expression() { return expression_; }
    const PhysicalExpression &expression() const { return expression_; }
    /// Read access; std::runtime_error for an index past the end.
    const ExprNode &node(uint32_t index) const;
    /// Appends `node` as it is and returns its index.
    uint32_t append(const ExprNode &node);

    // Node-building primitives; each returns the node standing for its result.
    uint32_t scalar(double value);
    /// A scalar F32 for empty dims (the dtype is then ignored), else FILL over dims.
    uint32_t fill(double value, const std::vector<uint64_t> &dims, std::optional<DataType> dtype = std::nullopt);
    /// A tensor input of the backward expression (created when absent); every call appends an IN node.
    uint32_t input(const std::string &name, std::optional<DataType> dtype = std::nullopt);
    uint32_t cast(uint32_t x, DataType dtype);
    /// A CAST unless the elements stored behind x's layout aliases already have `dtype`.
    uint32_t materializeMatmulOperandCast(uint32_t x, DataType dtype);
    uint32_t where(uint32_t condition, uint32_t whenTrue, uint32_t whenFalse);
    uint32_t broadcastTo(uint32_t x, const std::vector<uint64_t> &dims);
    uint32_t reshape(uint32_t x, const std::vector<uint64_t> &dims);
    uint32_t unsqueeze(uint32_t x, std::vector<uint64_t> axes);
    uint32_t squeeze(uint32_t x, std::vector<uint64_t> axes);
    uint32_t unary(ExprOp op, uint32_t x);
    uint32_t binary(ExprOp op, uint32_t a, uint32_t b);
    uint32_t reduction(ExprOp op, uint32_t x, const std::vector<uint64_t> &reductionAxes,
                       const std::vector<uint64_t> &squeezeAxes, std::optional<DataType> computeDType,
                       std::optional<DataType> outputDType);
    uint32_t matmul(uint32_t a, uint32_t b, bool transposeA, bool transposeB, std::optional<DataType> outputDType,
                    std::optional<DataType> computeDType);
    /// VIEW_BWD scattering g into a zero buffer of the source dims, once the view is checked to be a
    /// non-overlapping positive-stride view inside its source.
    uint32_t stridedViewBackward(uint32_t g, const std::vector<uint64_t> &sourceDims, const std::vector<uint64_t> &viewDims,
                                 const std::vector<uint64_t> &viewStrides, uint64_t elementOffset,
                                 std::optional<DataType> outputDType, std::optional<DataType> computeDType);
    uint32_t raggedValuewiseExtent(uint32_t values, uint32_t offsets, uint64_t batchSize, uint64_t maxActiveValues,
                                   uint64_t elementsPerValue, std::optional<DataType> dtype,
                                   RaggedRuntimeExtentSource source);
    uint32_t segmentedReduce(uint32_t values, uint32_t offsets, ExprOp op, uint64_t batchSize, uint64_t maxActiveValues,
                             uint64_t elementsPerValue, std::optional<DataType> dtype);
    uint32_t attentionBackward(ExprOp op, uint32_t q, uint32_t k, uint32_t v, uint32_t upstream, uint32_t companion,
                               const ExprNode &forwardAttention, std::optional<DataType> outputDType,
                               std::optional<DataType> computeDType);
    uint32_t rmsNormBackward(ExprOp op, uint32_t x, uint32_t scale, uint32_t upstream, const ExprNode &forwardRmsNorm,
                             std::optional<DataType> outputDType, std::optional<DataType> computeDType);

    /// One application of a user kernel: a copy of `kernel` joins the backward expression's kernel
    /// list and each declared output gets a CUDA_KERNEL node. `inputNodes` binds every declared
    /// input by name to a backward node of its kind. Returns output name -> node.
    std::unordered_map<std::string, uint32_t> cudaKernel(const CudaKernelExpression &kernel,
                                                         const std::unordered_map<std::string, uint32_t> &inputNodes);

    /// Adds g to forward node n's gradient; an exact constant 0 changes nothing.
    void addContribution(uint32_t forwardNode, uint32_t g);
    std::optional<uint32_t> gradientOf(uint32_t forwardNode) const;
    size_t gradientSlotCount() const { return gradients_.size(); }

    void setPackedRowMatmul(uint32_t x, MatmulPackedRowBinding binding, uint64_t capacity);

    // Structural queries on the backward graph.
    bool tryGetConstantLike(uint32_t x, double &value, std::vector<uint64_t> &dims) const;
    bool tryGetConstantLikeValue(uint32_t x, double &value) const;
    std::optional<std::vector<uint64_t>> tryInferKnownGradientDims(uint32_t x) const;
    std::optional<FrontierRaggedExtent> tryGetFrontierRaggedExtent(uint32_t x) const;

    /// The forward node's value inside the backward graph: copied for leaves and layout aliases,
    /// bound to a retained input for every computed value (and reported as a requirement).
    uint32_t forwardValue(uint32_t forwardNode);
    uint32_t bindForwardValueInput(uint32_t forwardNode, const std::string &name);
    uint32_t bindForwardEpilogueAuxInput(const ExprNode &forwardMatmul);
    uint32_t applyForwardMatmulEpilogueBackward(const ExprNode &forwardMatmul, uint32_t upstream);
    uint32_t duplicateMatmulWithBackwardEpilogue(uint32_t x, uint32_t aux, MatmulBackwardEpilogue epilogue);
    uint32_t buildScaledByGemmFactor(uint32_t factorNode, double factor, uint32_t g);

    /// Hands the grown expression over; the builder is not used afterwards.
    PhysicalExpression takeExpression() { return std::move(expression_); }

   private:
    uint32_t appendOp(ExprOp op, uint32_t lhs = kNoExprNode, uint32_t rhs = kNoExprNode, uint32_t aux = kNoExprNode);
    std::string uniqueInputName(const std::string &base) const;

    const PhysicalExpression &forward_;
    const RetainedValueNameMap *retainedValueNames_;
    std::vector<ForwardValueRequirement> ownRequirements_;
    std::string savedValueScope_;
    std::vector<ForwardValueRequirement> *forwardValueRequirements_;
    PhysicalExpression expression_;
    std::unordered_map<uint32_t, uint32_t> forwardValueNodes_;
    std::unordered_map<uint32_t, uint32_t> epilogueAuxNodes_;
    std::vector<std::optional<uint32_t>> gradients_;
};

/// Reduces a gradient contribution of dims `contribution` to the dims `target` of the operand it
/// belongs to: sums broadcast axes, squeezes the axes the operand lacks.
uint32_t sumToShape(BackwardGraphBuilder &builder, uint32_t g, const std::vector<uint64_t> &contribution,
                    const std::vector<uint64_t> &target, std::optional<DataType> dtype);

/// The gradient's batch dims followed by the operand's matrix dims.
std::vector<uint64_t> rawBatchedMatmulOperandGradientDims(const std::vector<uint64_t> &gradientDims,
                                                          const std::vector<uint64_t> &operandDims);

/// Appends an IN node reading the tensor input `name` of `expression`, creating the slot when absent.
uint32_t appendBackwardTensorInput(PhysicalExpression &expression, const std::string &name,
                                   std::optional<DataType> dtype);

}  // namespace VexaImplementation
