// Rewriting matrix products whose neighbours a cuBLASLt GEMM can absorb: a matmul plus a scaled
// addend or a bias becomes one GEMM node, and ReLU or exact GELU of a matmul becomes the matmul
// with an activation epilogue (optionally also producing the GELU pre-activation value).
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {

enum class GemmOptimizationPurpose : uint8_t {
    /// No auxiliary outputs; every pattern is rewritten unless it would bypass a retained node.
    ForwardInference = 0,
    /// Activation epilogues are fused only when they can also produce the auxiliary output.
    TrainingBackwardPreview = 1,
    /// Forward compilation in which some activation nodes must deliver a GELU auxiliary value.
    ForwardWithRetainedAux = 2,
};

/// A matmul node and the activation epilogue (1 ReLU, 2 GELU) an activation node absorbs.
struct MatmulActivationEpiloguePattern {
    uint32_t matmulNode = kNoExprNode;
    uint8_t epilogueKind = 0;
};

/// Rewrites `expression` in place; never adds or removes nodes. `dtypeView` (the expression itself
/// when null) has the same topology with resolved dtypes. Null or (retained) empty sets mean none.
/// An exception leaves the expression partly rewritten: callers work on copies.
void optimizeExpressionGemmPatternsInPlace(PhysicalExpression &expression, const RootValues &values,
                                           const PhysicalExpression *dtypeView,
                                           const std::unordered_set<uint32_t> *retainedNodes,
                                           GemmOptimizationPurpose purpose,
                                           const std::unordered_set<uint32_t> *requestedAuxNodes,
                                           const std::unordered_set<uint32_t> *outputNodes);
/// The rewrite over each leaf of a conditional-output tree (purpose ForwardInference).
void optimizePhysicalOutputsTreeGemmPatternsInPlace(PhysicalOutputs &target, const PhysicalOutputs &dtypeView,
                                                    const RuntimeValuesByName &valuesByName);
/// The training-backward preview walk (purpose TrainingBackwardPreview at the leaves).
void optimizePhysicalOutputsTreeForTrainingBackwardInPlace(PhysicalOutputs &target, const PhysicalOutputs &dtypeView,
                                                           const RuntimeValuesByName &valuesByName);

/// Replaces the activation node by a copy of the matmul with the pattern's epilogue; the activation
/// node's own optional dtypes override the copy's.
void rewriteAsMatmulActivationEpilogue(PhysicalExpression &expression, uint32_t activationNode,
                                       const MatmulActivationEpiloguePattern &pattern);
/// Whether `node` is an input bound to a dense row-major rank-2 tensor (copied into `out`).
bool denseRowMajorTensorForGeluAuxProbe(const PhysicalExpression &expression, uint32_t node, const RootValues &values,
                                        Tensor &out);
/// Adds `node` and everything it depends on (matmul scale and auxiliary nodes included) to `out`.
void collectGemmRewriteReachableNodes(const PhysicalExpression &expression, uint32_t node,
                                      std::unordered_set<uint32_t> &out);
/// Whether rewriting `node` would hide a retained node among the nodes it depends on.
bool gemmRewriteWouldBypassRetainedDescendant(const PhysicalExpression &expression, uint32_t node,
                                              const std::unordered_set<uint32_t> *retainedNodes);

namespace detail {
/// The rewrite of `outputs` for `tensors`, on a clone whose dtype view is a second, resolved clone.
PhysicalOutputs optimizeGemmPatternsForTests(const PhysicalOutputs &outputs,
                                             const std::unordered_map<std::string, Tensor> &tensors);
}  // namespace detail

}  // namespace VexaImplementation
