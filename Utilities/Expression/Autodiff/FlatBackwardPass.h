// Reverse-mode differentiation of one flat forward expression, and the frame its gradient rules
// are written against.
#pragma once

#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"
#include "Utilities/Expression/Autodiff/BackwardOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The backward outputs of a flat forward expression: one gradient per wrt input, named "<wrt>_grad",
/// in wrt order. Retained forward values become inputs and are reported in
/// `forwardValueRequirements` when it is given.
PhysicalOutputs buildFlatBackwardOutputsImpl(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                             const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                             const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                             const std::optional<UpstreamNodeMap> &upstreamNodes,
                                             const std::optional<InputDimsMap> &inputDims,
                                             const GradientAccumulationPolicy &policy, bool allowUnresolvedForwardInfo,
                                             const RetainedValueNameMap *retainedValueNames,
                                             std::vector<ForwardValueRequirement> *forwardValueRequirements,
                                             const std::string &savedValueScope);

/// What a gradient rule sees of the pass: the builder, the forward graph with its dims and
/// relevance flags, and the three ways gradients move between nodes.
class FlatBackwardFrame {
   public:
    FlatBackwardFrame(BackwardGraphBuilder &builder, const PhysicalExpression &forward,
                      std::vector<std::vector<uint64_t>> forwardDims, std::vector<bool> nodeReachesWrt,
                      bool allowUnresolvedForwardInfo);

    BackwardGraphBuilder &builder() { return builder_; }
    const ExprNode &forwardNode(uint32_t index) const { return forward_.nodes[index]; }
    bool forwardDimsKnown() const { return !forwardDims_.empty(); }
    /// The node's forward dims; empty when dims are unknown.
    const std::vector<uint64_t> &dimsOf(uint32_t node) const;
    bool reachesWrt(uint32_t node) const { return node < nodeReachesWrt_.size() && nodeReachesWrt_[node]; }
    bool allowUnresolvedForwardInfo() const { return allowUnresolvedForwardInfo_; }
    /// The type of the gradient flowing into a forward node: backward_output_dtype, else output_dtype.
    /// An input read as another type is a conversion: its gradient flows in the type its consumers
    /// read and is converted to the input's gradient type once, where it is stored (a matmul, say,
    /// cannot write a narrower type than its operands).
    std::optional<DataType> gradDTypeOf(uint32_t node) const {
        const ExprNode &forward = forward_.nodes[node];
        if (forward.op == ExprOp::IN && forward.output_dtype.has_value() && forward.input_tensor_dtype.has_value() &&
            *forward.output_dtype != *forward.input_tensor_dtype)
            return forward.output_dtype;
        return preferredGradValueDType(forward);
    }

    /// Sends g to `operand`, first summed from `consumerDims` down to the operand's dims when dims are
    /// known; a constant 0 is dropped.
    void contributeToOperand(uint32_t operand, uint32_t g, const std::vector<uint64_t> &consumerDims,
                             std::optional<DataType> dtypeOverride = std::nullopt);
    /// g carrying the node's own dims (a constant refilled, a known-shaped gradient reshaped).
    uint32_t conformGradientToNodeDims(uint32_t g, uint32_t node, const std::vector<uint64_t> &nodeDims);
    /// g brought to larger dims: a constant refilled, anything else broadcast.
    uint32_t expandGradientToDims(uint32_t g, const std::vector<uint64_t> &dims, std::optional<DataType> dtype);

   private:
    BackwardGraphBuilder &builder_;
    const PhysicalExpression &forward_;
    std::vector<std::vector<uint64_t>> forwardDims_;
    std::vector<bool> nodeReachesWrt_;
    bool allowUnresolvedForwardInfo_ = false;
};

/// The gradient rules by family. Each returns false for an operation outside its family; for its
/// own operations it sends one contribution per relevant operand, or throws.
bool applyElementwiseGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyShapeGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyRotaryAndSoftmaxGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyMatmulAndConvolutionGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyReductionScanAndNormGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyAttentionAndRaggedGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);
bool applyCudaKernelGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g);

}  // namespace VexaImplementation
