// GEMM pattern rewriting: addend and bias folding into GEMM nodes, then activation epilogues.
#include "Utilities/Expression/FusedEquation/GemmPatternRewriting.h"

#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/GeluAuxEpilogueProbe.h"
#include "Utilities/Expression/FusedEquation/NodeDimsInference.h"
#include "Utilities/Expression/FusedEquation/ShapeSpecializedCompilation.h"
#include "Utilities/Expression/Shapes/GemmLoweringPattern.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using NodeDims = std::vector<std::vector<uint64_t>>;

bool hasRank2Dims(const NodeDims &nodeDims, uint32_t node) {
    return node < nodeDims.size() && nodeDims[node].size() == 2;
}

// Matches a literal F32 zero, including negative zero, which compares equal; a zero reaching the
// node through another op is not recognized.
bool isZeroConstant(const ExprNode &node) { return node.op == ExprOp::F32 && node.scalar_fp == 0.0; }

/// The activation epilogue `node` stands for, when it is ReLU or exact GELU of a fusable matmul.
std::optional<MatmulActivationEpiloguePattern> matchActivationEpilogue(const PhysicalExpression &expr, uint32_t node,
                                                                      const NodeDims &nodeDims) {
    const ExprNode &n = expr.nodes[node];
    const auto inRange = [&](uint32_t i) { return i != kNoExprNode && i < expr.nodes.size(); };
    // ReLU is max(x, 0) with the zero on either side. x still has to be a matmul that
    // canFuseMatmulActivationEpilogue accepts; kind 1 marks ReLU.
    if (n.op == ExprOp::MAX && inRange(n.lhs) && inRange(n.rhs)) {
        uint32_t x = kNoExprNode;
        if (isZeroConstant(expr.nodes[n.lhs]))
            x = n.rhs;
        else if (isZeroConstant(expr.nodes[n.rhs]))
            x = n.lhs;
        if (x != kNoExprNode && canFuseMatmulActivationEpilogue(expr, x, nodeDims))
            return MatmulActivationEpiloguePattern{x, 1};
        return std::nullopt;
    }
    if (n.op == ExprOp::MUL && inRange(n.lhs) && inRange(n.rhs)) {
        // Exact GELU is x times the normal CDF of x, and the product may have its factors in
        // either order. The CDF's operand must be the same node index as the other factor; an
        // equal copy of x elsewhere in the graph does not match. Kind 2 marks GELU.
        for (const auto &[cdf, x] : {std::pair{n.rhs, n.lhs}, std::pair{n.lhs, n.rhs}}) {
            const ExprNode &candidate = expr.nodes[cdf];
            if (candidate.op == ExprOp::NORMCDF && candidate.lhs == x && canFuseMatmulActivationEpilogue(expr, x, nodeDims))
                return MatmulActivationEpiloguePattern{x, 2};
        }
    }
    return std::nullopt;
}

// The probe takes int32 dims, so larger ones are rejected before the cast could truncate them.
bool fitsInt32(uint64_t value) { return value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()); }

/// Whether cuBLASLt can give the matmul `x` a GELU epilogue that also writes its pre-activation.
bool geluAuxProbe(const PhysicalExpression &expr, const PhysicalExpression &dtypeView, uint32_t x,
                  const NodeDims &nodeDims, const RootValues &values, int32_t gpuNum) {
    if (x >= expr.nodes.size() || !hasRank2Dims(nodeDims, x))
        return false;
    const ExprNode &matmul = expr.nodes[x];
    if ((matmul.op != ExprOp::MATMUL && matmul.op != ExprOp::GEMM) ||
        matmul.matmul_backward_epilogue != MatmulBackwardEpilogue::Default || matmul.matmul_epilogue_aux != kNoExprNode)
        return false;
    Tensor a, b;
    if (!denseRowMajorTensorForGeluAuxProbe(expr, matmul.lhs, values, a) ||
        !denseRowMajorTensorForGeluAuxProbe(expr, matmul.rhs, values, b))
        return false;
    const std::vector<uint64_t> aDims = a.getDimensions(), bDims = b.getDimensions();
    const uint64_t m = aDims[0], k = aDims[1], n = bDims[1];
    // No transpose is described to the probe, so the bound dims must multiply as they stand. A
    // {64, 32} times B {32, 256} needs the node to be {64, 256}; with A bound as {32, 64}, k would
    // be 64 against B's 32 and the answer is false.
    if (bDims[0] != k || nodeDims[x] != std::vector<uint64_t>{m, n})
        return false;
    bool withBias = false;
    if (matmul.op == ExprOp::GEMM) {
        // The one addend accepted is an input tensor of dims {n}, which the probe models as a
        // bias. A full {m, n} addend ends with false.
        const uint32_t addend = matmul.aux;
        if (addend >= expr.nodes.size() || expr.nodes[addend].op != ExprOp::IN)
            return false;
        const auto bound = values.find(expr.nodes[addend].input_slot);
        if (bound == values.end() || !std::holds_alternative<Tensor>(bound->second))
            return false;
        if (std::get<Tensor>(bound->second).getDimensions() != std::vector<uint64_t>{n})
            return false;
        withBias = true;
    }
    // Dtypes are read from the view, whose nodes have the same indices as expr but may carry
    // resolved dtypes that expr lacks.
    const auto dtypeOf = [&](uint32_t node) {
        const std::optional<DataType> dtype = dtypeView.nodes[node].output_dtype;
        if (!dtype.has_value())
            throw std::runtime_error("GEMM GELU auxiliary probe found a node without a resolved dtype.");
        return *dtype;
    };
    const DataType aType = dtypeOf(matmul.lhs), bType = dtypeOf(matmul.rhs), outType = dtypeOf(x);
    if (!fitsInt32(m) || !fitsInt32(n) || !fitsInt32(k))
        return false;
    // The stamped GEMM keeps its auxiliary output with the output's row length as leading dimension,
    // which must be a multiple of 8: a product the stamping would refuse is not fused.
    if (n % 8 != 0)
        return false;
    return geluAuxEpilogueSupported(gpuNum, static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k),
                                    aType, bType, outType, withBias);
}

/// The GPU the bound tensors live on (0 when none is a GPU tensor): the probe asks its cuBLASLt.
int32_t probeGpu(const RootValues &values) {
    for (const auto &[slot, value] : values)
        if (const Tensor *tensor = std::get_if<Tensor>(&value))
            if (!tensor->uninitialized() && tensor->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU)
                return tensor->getPlacement().getDeviceNum();
    return 0;
}

// Turns the ADD or SUB node into a GEMM in place, so its index, and with it the consumers' links
// to it, stay valid. The absorbed matmul node is left in the list.
void rewriteSumAsGemm(ExprNode &node, const GemmLoweringPattern &pattern) {
    node.op = ExprOp::GEMM;
    node.lhs = pattern.a_node;
    node.rhs = pattern.b_node;
    node.aux = pattern.addend_node;
    node.alpha_fp = pattern.alpha;
    node.beta_fp = pattern.beta;
    node.alpha_node = pattern.alpha_scale_node;
    node.beta_node = pattern.beta_scale_node;
    node.transpose_lhs = pattern.transpose_a;
    node.transpose_rhs = pattern.transpose_b;
    node.transpose_aux = false;
    // With a bias addend, the node takes the product's output dtype where one is known, replacing
    // the sum's.
    if (pattern.bias && pattern.matmul_output_dtype.has_value())
        node.output_dtype = pattern.matmul_output_dtype;
    node.reduction_axes.clear();
    node.reshape_dims.clear();
    node.squeeze_axes.clear();
    node.unsqueeze_axes.clear();
}

// Rewrites one unconditional expression. The training preview also passes the set of output nodes,
// which limits the auxiliary request to GELUs that are outputs; inference passes none. Retained
// nodes are null in both cases, so no rewrite is held back on their account.
void rewriteLeaf(PhysicalOutputs &target, const PhysicalOutputs &dtypeView, const RuntimeValuesByName &valuesByName,
                 GemmOptimizationPurpose purpose, const char *nullMessage) {
    if (target.expression == nullptr || dtypeView.expression == nullptr)
        throw std::runtime_error(nullMessage);
    const RootValues values = runtimeInputValuesForOutputs(target, valuesByName);
    if (purpose == GemmOptimizationPurpose::TrainingBackwardPreview) {
        std::unordered_set<uint32_t> outputNodes;
        outputNodes.reserve(std::max<size_t>(target.outputs.size(), 1));
        for (const NamedOutput &output : target.outputs)
            outputNodes.insert(output.node);
        optimizeExpressionGemmPatternsInPlace(*target.expression, values, dtypeView.expression.get(), nullptr, purpose,
                                              nullptr, &outputNodes);
        return;
    }
    optimizeExpressionGemmPatternsInPlace(*target.expression, values, dtypeView.expression.get(), nullptr, purpose,
                                          nullptr, nullptr);
}

PhysicalConditionalOutputs &ownChildren(PhysicalOutputs &outputs) {
    // Callers hand in clones (clonePhysicalOutputsTree), whose conditional records are their own.
    return const_cast<PhysicalConditionalOutputs &>(*outputs.conditional);
}

}  // namespace

// Works in two passes over the nodes, changing them in place and keeping their indices. First,
// sums over a matmul become GEMMs; then ReLU and GELU nodes absorb the product below them as an
// epilogue. The order matters: GELU(A B + bias) can become a single node just after its sum has
// turned into a GEMM.
void optimizeExpressionGemmPatternsInPlace(PhysicalExpression &expr, const RootValues &values,
                                           const PhysicalExpression *dtypeViewOrNull,
                                           const std::unordered_set<uint32_t> *retainedNodes,
                                           GemmOptimizationPurpose purpose,
                                           const std::unordered_set<uint32_t> *requestedAuxNodes,
                                           const std::unordered_set<uint32_t> *outputNodes) {
    bool hasMatmul = false, hasSum = false, hasActivation = false;
    for (const ExprNode &node : expr.nodes) {
        hasMatmul = hasMatmul || node.op == ExprOp::MATMUL;
        hasSum = hasSum || node.op == ExprOp::ADD || node.op == ExprOp::SUB || node.op == ExprOp::GEMM;
        hasActivation = hasActivation || node.op == ExprOp::MUL || node.op == ExprOp::MAX || node.op == ExprOp::NORMCDF;
    }
    if (!hasMatmul || !(hasSum || hasActivation))
        return;
    const PhysicalExpression &dtypeView = dtypeViewOrNull != nullptr ? *dtypeViewOrNull : expr;
    // The view is indexed with expr's node numbers, so both must have the same node count.
    if (dtypeView.nodes.size() != expr.nodes.size())
        throw std::runtime_error("GEMM lowering dtype view does not match the expression node topology.");
    NodeDims nodeDims = inferExpressionNodeDimsForOptimization(expr, values);

    for (uint32_t index = 0; index < expr.nodes.size() && index < nodeDims.size(); ++index) {
        const ExprNode &node = expr.nodes[index];
        if (node.op != ExprOp::ADD && node.op != ExprOp::SUB)
            continue;
        const double sign = node.op == ExprOp::ADD ? 1.0 : -1.0;
        GemmLoweringPattern pattern;
        // The product may be either operand, and the scale travels with its operand. For c - A B
        // with c an input, the first try takes c as the product and fails; the second takes A B
        // with scale -1 and c with scale 1.
        const bool matched =
            tryBuildGemmLoweringPattern(expr, dtypeView, index, nodeDims, node.lhs, node.rhs, 1.0, sign, pattern) ||
            tryBuildGemmLoweringPattern(expr, dtypeView, index, nodeDims, node.rhs, node.lhs, sign, 1.0, pattern);
        // A rewrite is dropped if a node the caller wants kept lies below it, since the GEMM would
        // compute past that node.
        if (matched && !gemmRewriteWouldBypassRetainedDescendant(expr, index, retainedNodes))
            rewriteSumAsGemm(expr.nodes[index], pattern);
    }

    const int32_t gpuNum = probeGpu(values);
    for (uint32_t index = 0; index < expr.nodes.size() && index < nodeDims.size(); ++index) {
        const std::optional<MatmulActivationEpiloguePattern> pattern = matchActivationEpilogue(expr, index, nodeDims);
        if (!pattern.has_value())
            continue;
        const bool bypass = gemmRewriteWouldBypassRetainedDescendant(expr, index, retainedNodes);
        const bool gelu = pattern->epilogueKind == 2;
        const bool requested = requestedAuxNodes != nullptr && requestedAuxNodes->contains(index);
        // An auxiliary pre-activation is wanted for GELU alone: in the training preview if the
        // node is an output (or no output set was given), in ForwardWithRetainedAux if its index
        // was requested.
        const bool auxWanted =
            gelu && ((purpose == GemmOptimizationPurpose::TrainingBackwardPreview &&
                      (outputNodes == nullptr || outputNodes->contains(index))) ||
                     (purpose == GemmOptimizationPurpose::ForwardWithRetainedAux && requested));
        bool rewrite = false, withAux = false;
        if (auxWanted) {
            // Here the probe alone decides and retained descendants are not consulted. If it
            // declines, the GELU node stays as it is: a fused GELU without its auxiliary output is
            // not used as a substitute.
            if (geluAuxProbe(expr, dtypeView, pattern->matmulNode, nodeDims, values, gpuNum)) {
                rewrite = true;
                withAux = true;
            } else {
                const bool required = purpose == GemmOptimizationPurpose::TrainingBackwardPreview || requested;
                rewrite = !required && !bypass;
            }
        } else {
            // ReLU and GELUs without an auxiliary request are fused outside the training preview
            // alone. The preview leaves them, and a requested node is not fused without its
            // auxiliary output.
            rewrite = purpose != GemmOptimizationPurpose::TrainingBackwardPreview && !requested && !bypass;
        }
        if (!rewrite)
            continue;
        rewriteAsMatmulActivationEpilogue(expr, index, *pattern);
        // Set after the rewrite, which replaces the whole node with a copy of the matmul and would
        // overwrite the flag.
        expr.nodes[index].matmul_forward_epilogue_aux = withAux;
        // Refreshed so that later nodes in this pass see the dims of the product now stored here.
        nodeDims[index] = nodeDims[pattern->matmulNode];
    }
}

// Walks a conditional tree and applies the inference rewrite to each leaf. Target and view must
// have the same tree shape and are descended in step; the target's branches need to be its own
// clones, as they are changed in place.
void optimizePhysicalOutputsTreeGemmPatternsInPlace(PhysicalOutputs &target, const PhysicalOutputs &dtypeView,
                                                    const RuntimeValuesByName &valuesByName) {
    if ((target.conditional != nullptr) != (dtypeView.conditional != nullptr))
        throw std::runtime_error("Conditional GEMM specialization topology mismatch.");
    if (target.conditional != nullptr) {
        PhysicalConditionalOutputs &children = ownChildren(target);
        optimizePhysicalOutputsTreeGemmPatternsInPlace(children.predicate, dtypeView.conditional->predicate, valuesByName);
        optimizePhysicalOutputsTreeGemmPatternsInPlace(children.then_branch, dtypeView.conditional->then_branch,
                                                       valuesByName);
        optimizePhysicalOutputsTreeGemmPatternsInPlace(children.else_branch, dtypeView.conditional->else_branch,
                                                       valuesByName);
        return;
    }
    rewriteLeaf(target, dtypeView, valuesByName, GemmOptimizationPurpose::ForwardInference,
                "Conditional GEMM specialization requires non-null branch expressions.");
}

// Training counterpart of the tree walk above. The predicate still gets the inference rewrite and
// just the two branches get the training preview, so predicates nested in branches are handled as
// inference too.
void optimizePhysicalOutputsTreeForTrainingBackwardInPlace(PhysicalOutputs &target, const PhysicalOutputs &dtypeView,
                                                           const RuntimeValuesByName &valuesByName) {
    if ((target.conditional != nullptr) != (dtypeView.conditional != nullptr))
        throw std::runtime_error("Conditional training-preview topology mismatch.");
    if (target.conditional != nullptr) {
        PhysicalConditionalOutputs &children = ownChildren(target);
        optimizePhysicalOutputsTreeGemmPatternsInPlace(children.predicate, dtypeView.conditional->predicate, valuesByName);
        optimizePhysicalOutputsTreeForTrainingBackwardInPlace(children.then_branch, dtypeView.conditional->then_branch,
                                                              valuesByName);
        optimizePhysicalOutputsTreeForTrainingBackwardInPlace(children.else_branch, dtypeView.conditional->else_branch,
                                                              valuesByName);
        return;
    }
    rewriteLeaf(target, dtypeView, valuesByName, GemmOptimizationPurpose::TrainingBackwardPreview,
                "Conditional training preview requires non-null branch expressions.");
}

// The activation's slot receives a copy of the matmul with the epilogue set, so consumers of the
// activation need no relinking and the matmul node itself remains for its other users.
void rewriteAsMatmulActivationEpilogue(PhysicalExpression &expr, uint32_t activationNode,
                                       const MatmulActivationEpiloguePattern &pattern) {
    if (activationNode >= expr.nodes.size() || pattern.matmulNode >= expr.nodes.size())
        throw std::runtime_error("Matmul activation epilogue rewrite received an out-of-range node index.");
    const ExprNode activation = expr.nodes[activationNode];
    ExprNode rewritten = expr.nodes[pattern.matmulNode];
    rewritten.matmul_epilogue = static_cast<MatmulEpilogue>(pattern.epilogueKind);
    // A dtype set on the activation wins, as consumers read that node's result; unset ones keep
    // the matmul's.
    for (auto field : {&ExprNode::output_dtype, &ExprNode::input_tensor_dtype, &ExprNode::compute_dtype,
                       &ExprNode::backward_output_dtype})
        if ((activation.*field).has_value())
            rewritten.*field = activation.*field;
    expr.nodes[activationNode] = std::move(rewritten);
}

bool denseRowMajorTensorForGeluAuxProbe(const PhysicalExpression &expr, uint32_t node, const RootValues &values,
                                        Tensor &out) {
    if (node >= expr.nodes.size())
        return false;
    const ExprNode &input = expr.nodes[node];
    if (input.op != ExprOp::IN || input.input_slot == kNoExprNode)
        return false;
    const auto bound = values.find(input.input_slot);
    if (bound == values.end() || !std::holds_alternative<Tensor>(bound->second))
        return false;
    const Tensor &tensor = std::get<Tensor>(bound->second);
    const std::vector<uint64_t> dims = tensor.getDimensions();
    // Row-major without padding means strides {columns, 1}: dims {4, 8} need strides {8, 1}. A
    // transposed or padded view fails.
    if (dims.size() != 2 || tensor.getStridesElements() != std::vector<uint64_t>{dims[1], 1})
        return false;
    out = tensor;
    return true;
}

// Depth-first walk with an explicit stack, so deep graphs do not use up the call stack. `out`
// doubles as the visited set: nodes already in it are not expanded, so it should start empty. The
// start node itself is included.
void collectGemmRewriteReachableNodes(const PhysicalExpression &expr, uint32_t node,
                                      std::unordered_set<uint32_t> &out) {
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        const uint32_t current = pending.back();
        pending.pop_back();
        if (current == kNoExprNode)
            continue;
        if (current >= expr.nodes.size())
            throw std::runtime_error("GEMM rewrite reachability encountered an out-of-range node index.");
        if (!out.insert(current).second)
            continue;
        const ExprNode &n = expr.nodes[current];
        if (n.op == ExprOp::IN || n.op == ExprOp::RIN || n.op == ExprOp::TRIN || n.op == ExprOp::F32 ||
            n.op == ExprOp::FILL)
            continue;
        pending.push_back(n.lhs);
        if (exprOpIsBinary(n.op) || exprOpIsTernary(n.op))
            pending.push_back(n.rhs);
        if (exprOpIsTernary(n.op))
            pending.push_back(n.aux);
        if (n.op == ExprOp::MATMUL || n.op == ExprOp::GEMM) {
            pending.push_back(n.rhs);
            if (n.op == ExprOp::GEMM)
                pending.push_back(n.aux);
            pending.push_back(n.alpha_node);
            pending.push_back(n.beta_node);
            pending.push_back(n.matmul_epilogue_aux);
        }
    }
}

// Conservative test: true if a retained node is reachable at any depth below `node`, not just if
// it is the one a rewrite would absorb.
bool gemmRewriteWouldBypassRetainedDescendant(const PhysicalExpression &expr, uint32_t node,
                                              const std::unordered_set<uint32_t> *retainedNodes) {
    if (retainedNodes == nullptr || retainedNodes->empty())
        return false;
    std::unordered_set<uint32_t> reachable;
    collectGemmRewriteReachableNodes(expr, node, reachable);
    // The walk includes its start, and `node` being retained itself is no obstacle, as its slot
    // survives the rewrite.
    reachable.erase(node);
    for (const uint32_t retained : *retainedNodes)
        if (reachable.contains(retained))
            return true;
    return false;
}

namespace detail {

// Takes two clones of the input so that dtype resolution touches the view and the rewrite touches
// the target; both come from one tree, which gives them the matching node counts the rewrite
// demands.
PhysicalOutputs optimizeGemmPatternsForTests(const PhysicalOutputs &outputs,
                                             const std::unordered_map<std::string, Tensor> &tensors) {
    PhysicalOutputs target = clonePhysicalOutputsTree(outputs);
    PhysicalOutputs dtypeView = clonePhysicalOutputsTree(outputs);
    RuntimeValuesByName byName;
    for (const auto &[name, tensor] : tensors)
        byName.emplace(name, tensor);
    resolvePhysicalOutputsTreeDTypesInPlace(dtypeView, byName);
    optimizePhysicalOutputsTreeGemmPatternsInPlace(target, dtypeView, byName);
    return target;
}

}  // namespace detail

}  // namespace VexaImplementation
