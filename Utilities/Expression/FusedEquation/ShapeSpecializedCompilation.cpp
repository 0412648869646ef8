// Compiling a fused equation for concrete root values through its dtype and shape caches.
#include "Utilities/Expression/FusedEquation/ShapeSpecializedCompilation.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/GemmPatternRewriting.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Compiles a fused equation for the values bound to its root inputs and caches the result, by
// element types alone or by element types, dims and strides. A backward equation is first rebuilt
// from its configured forward outputs, whose GEMM patterns are rewritten for the actual shapes. A
// forward equation that needs shapes gets the same kind of rewrite directly. Expressions are held
// through shared pointers, so each path deep-copies before resolving dtypes or rewriting nodes;
// otherwise the equation's stored graph would be altered for later calls with other values.
void deepCopyExpression(PhysicalOutputs &outputs) {
    if (outputs.expression != nullptr)
        outputs.expression = std::make_shared<PhysicalExpression>(*outputs.expression);
}

bool hasOp(const PhysicalExpression &expr, std::initializer_list<ExprOp> ops) {
    for (const ExprNode &node : expr.nodes)
        for (const ExprOp op : ops)
            if (node.op == op)
                return true;
    return false;
}

}  // namespace

// Exposes the given nodes as extra outputs under generated names, after the existing outputs,
// whose positions stay unchanged. An empty list returns before any check, so conditional outputs
// are accepted when nothing is to be retained.
void appendRetainedForwardOutputs(PhysicalOutputs &outputs, const std::vector<uint32_t> &nodes) {
    if (nodes.empty())
        return;
    if (outputs.conditional != nullptr)
        throw std::runtime_error("Saved forward-value retention does not yet support conditional PhysicalOutputs.");
    if (outputs.expression == nullptr)
        throw std::runtime_error("Saved forward-value retention requires non-null PhysicalOutputs.expr.");
    std::unordered_set<uint32_t> named;
    std::unordered_set<std::string> names;
    for (const NamedOutput &output : outputs.outputs) {
        named.insert(output.node);
        names.insert(output.name);
    }
    for (const uint32_t node : nodes) {
        if (node >= outputs.expression->nodes.size())
            throw std::runtime_error("Saved forward-value retention node index is out of range: " +
                                     std::to_string(node) + ".");
        // Skips nodes that are already outputs as well as repeats in the list. With node 4 already
        // an output, the list {4, 7, 7} adds only __vexa_retained_forward_output_7.
        if (!named.insert(node).second)
            continue;
        const std::string name = "__vexa_retained_forward_output_" + std::to_string(node);
        if (!names.insert(name).second)
            throw std::runtime_error("Forward output name collides with Vexa's retained-forward namespace: " + name +
                                     ".");
        outputs.outputs.push_back(NamedOutput{name, node, {}});
    }
}

// Copying the struct alone would share both the expression and the conditional children with the
// source. This gives each level its own expression and rebuilds the children recursively, so the
// clone can be edited in place.
PhysicalOutputs clonePhysicalOutputsTree(const PhysicalOutputs &outputs) {
    PhysicalOutputs clone = outputs;
    deepCopyExpression(clone);
    if (outputs.conditional != nullptr) {
        auto children = std::make_shared<PhysicalConditionalOutputs>();
        children->predicate = clonePhysicalOutputsTree(outputs.conditional->predicate);
        children->then_branch = clonePhysicalOutputsTree(outputs.conditional->then_branch);
        children->else_branch = clonePhysicalOutputsTree(outputs.conditional->else_branch);
        clone.conditional = std::move(children);
    }
    return clone;
}

// Requires a tree from clonePhysicalOutputsTree, because it writes through the children. A
// conditional level only descends into its predicate and branches; dtypes are resolved at the
// leaves, where values are matched by input name and then placed at the slot the leaf itself uses.
void resolvePhysicalOutputsTreeDTypesInPlace(PhysicalOutputs &outputs, const RuntimeValuesByName &valuesByName) {
    if (outputs.expression == nullptr)
        throw std::runtime_error("Conditional dtype specialization requires non-null PhysicalOutputs.expr.");
    if (outputs.conditional != nullptr) {
        // The children are this clone's own (clonePhysicalOutputsTree), so resolving them is safe.
        auto &children = const_cast<PhysicalConditionalOutputs &>(*outputs.conditional);
        resolvePhysicalOutputsTreeDTypesInPlace(children.predicate, valuesByName);
        resolvePhysicalOutputsTreeDTypesInPlace(children.then_branch, valuesByName);
        resolvePhysicalOutputsTreeDTypesInPlace(children.else_branch, valuesByName);
        return;
    }
    const std::vector<NamedInput> &inputs = outputs.expression->inputs;
    std::vector<DataType> dtypes(inputs.size(), DataType::FP32);
    // Tracks which slots were filled, since the FP32 default is indistinguishable from a real FP32
    // input. Two inputs that both use slot 0 leave slot 1 unset, and the loop below throws.
    std::vector<bool> set(inputs.size(), false);
    for (const NamedInput &input : inputs) {
        const auto found = valuesByName.find(input.name);
        if (found == valuesByName.end())
            throw std::runtime_error("Missing runtime dtype for conditional child input: " + input.name);
        if (input.slot >= dtypes.size())
            throw std::runtime_error("Conditional child input slot out of range while resolving dtypes.");
        dtypes[input.slot] = runtimeInputDataType(found->second);
        set[input.slot] = true;
    }
    for (size_t slot = 0; slot < set.size(); ++slot)
        if (!set[slot])
            throw std::runtime_error("Missing runtime dtype for conditional child input slot " + std::to_string(slot) +
                                     ".");
    resolveOutputsDTypesInPlace(outputs, dtypes);
}

// Decides which of the two caches applies. It depends only on the equation, not on the bound
// values, so one equation stays with one cache as long as its configuration is unchanged.
bool FusedEquation::compilesPerShape() const {
    const PhysicalExpression &expr = *physicalOutputs.expression;
    // A MATMUL alone does not qualify; one of the listed companion operations must also occur
    // somewhere in the expression. Adjacency is not tested, so a true result means only that a
    // rewrite is possible.
    const bool gemmCandidate =
        hasOp(expr, {ExprOp::MATMUL}) &&
        hasOp(expr, {ExprOp::ADD, ExprOp::SUB, ExprOp::GEMM, ExprOp::MUL, ExprOp::NORMCDF, ExprOp::MAX});
    return gemmCandidate || !geluAuxMatmulNodes.empty() || backwardConfig.has_value();
}

// Looks up the matching cache and compiles on a miss. The result is stored only after compilation
// succeeds, so an exception leaves no entry behind and the next call tries again.
std::shared_ptr<CompiledOutputs> FusedEquation::compileForRootValues(const RootValues &values) const {
    if (physicalOutputs.conditional != nullptr)
        throw std::runtime_error(
            "Graph-level conditional Outputs are stamped through their branch plans and do not expose a flat "
            "CompiledOutputs plan.");
    if (values.empty())
        throw std::runtime_error("FusedEquation::compileForRootValues requires at least one bound root input.");
    // Building this key also verifies that each root input has a value, and both paths reuse its
    // dtypes to resolve the graph.
    const RuntimeDTypeKey dkey = makeRuntimeDTypeKey(rootInputs, values);

    if (!compilesPerShape()) {
        if (std::optional<std::shared_ptr<CompiledOutputs>> hit = compiledByDTypeCache->get(dkey))
            return *hit;
        PhysicalOutputs work = physicalOutputs;
        // The struct copy above still points at the stored expression; resolving dtypes without
        // this copy would fix the equation to the first caller's types.
        deepCopyExpression(work);
        // Retained nodes must become outputs before compilation, as they are part of what the
        // compiled plan has to produce.
        appendRetainedForwardOutputs(work, retainedForwardNodes);
        resolveOutputsDTypesInPlace(work, dkey.dtypes);
        std::shared_ptr<CompiledOutputs> compiled = EquationCompiler::compile(work, signature, true);
        compiledByDTypeCache->put(dkey, compiled);
        return compiled;
    }

    const RuntimeShapeKey skey = makeRuntimeShapeKey(rootInputs, values);
    if (std::optional<std::shared_ptr<CompiledOutputs>> hit = compiledByShapeCache->get(skey))
        return *hit;
    // A backward equation discards the stored graph and derives a new one for these values.
    // Retained outputs and the GEMM rewrite below apply only to the forward case, since the
    // rebuild does its own rewriting on the forward graph.
    PhysicalOutputs work = backwardConfig.has_value() ? buildShapeSpecializedOutputs(values) : physicalOutputs;
    deepCopyExpression(work);
    if (!backwardConfig.has_value()) {
        appendRetainedForwardOutputs(work, retainedForwardNodes);
        // The optimizer edits work while reading dtypes from a separate resolved copy, so the
        // reference needs its own expression and must be made before the rewrite.
        PhysicalOutputs reference = work;
        deepCopyExpression(reference);
        resolveOutputsDTypesInPlace(reference, dkey.dtypes);
        const std::unordered_set<uint32_t> retained(retainedForwardNodes.begin(), retainedForwardNodes.end());
        const std::unordered_set<uint32_t> requestedAux(geluAuxMatmulNodes.begin(), geluAuxMatmulNodes.end());
        std::unordered_set<uint32_t> outputNodes;
        // Taken from the stored outputs rather than from work, so nodes that were appended solely
        // for retention are not counted as outputs.
        for (const NamedOutput &output : physicalOutputs.outputs)
            outputNodes.insert(output.node);
        const bool withAux = !geluAuxMatmulNodes.empty();
        // Null stands for an absent set: without retained nodes or requested auxiliaries the
        // optimizer gets no such constraint. Asking for auxiliaries also switches the purpose from
        // plain inference to retaining them.
        optimizeExpressionGemmPatternsInPlace(
            *work.expression, values, reference.expression.get(), retained.empty() ? nullptr : &retained,
            withAux ? GemmOptimizationPurpose::ForwardWithRetainedAux : GemmOptimizationPurpose::ForwardInference,
            withAux ? &requestedAux : nullptr, withAux ? &outputNodes : nullptr);
        // The rewrite is not guaranteed to produce the auxiliaries, so each requested node is
        // checked afterwards: it must be a MATMUL or GEMM with a Gelu epilogue and its auxiliary
        // flag set. Failing here prevents caching a plan that lacks a value the backward pass
        // expects.
        for (const uint32_t node : geluAuxMatmulNodes) {
            if (node >= work.expression->nodes.size())
                throw std::runtime_error(
                    "Retained forward matmul epilogue auxiliary node index is out of range after optimization.");
            const ExprNode &matmul = work.expression->nodes[node];
            if ((matmul.op != ExprOp::MATMUL && matmul.op != ExprOp::GEMM) ||
                matmul.matmul_epilogue != MatmulEpilogue::Gelu || !matmul.matmul_forward_epilogue_aux)
                throw std::runtime_error(
                    "Requested forward GELU epilogue auxiliary value could not be provided by the optimized "
                    "real-forward matmul.");
        }
    }
    // Dtypes are resolved on work only now, after any rewriting, so that the nodes the optimizer
    // changed are covered too.
    resolveOutputsDTypesInPlace(work, dkey.dtypes);
    std::shared_ptr<CompiledOutputs> compiled = EquationCompiler::compile(work, signature, true);
    compiledByShapeCache->put(skey, compiled);
    return compiled;
}

// Rebuilds the backward graph from the configured forward graph: match forward inputs to root
// inputs by name, resolve dtypes, rewrite GEMM patterns, then differentiate. Names are the link
// because forward and backward equations number their slots independently. Without a backward
// configuration it returns the stored outputs, still sharing their expression.
PhysicalOutputs FusedEquation::buildShapeSpecializedOutputs(const RootValues &values) const {
    if (!backwardConfig.has_value())
        return physicalOutputs;
    const PhysicalOutputs &configured = backwardConfig->forwardOutputs;
    InputDimsMap forwardInputDims;
    PhysicalOutputs forward;
    RuntimeValuesByName byName;
    const bool conditional = configured.conditional != nullptr;
    if (conditional) {
        byName = runtimeInputValuesByName(rootInputs, values);
        forward = clonePhysicalOutputsTree(configured);
        // The reference tree is resolved before optimizing and the forward tree after it, so the
        // optimizer has dtypes to consult while the rewritten nodes still get theirs.
        PhysicalOutputs reference = clonePhysicalOutputsTree(configured);
        resolvePhysicalOutputsTreeDTypesInPlace(reference, byName);
        optimizePhysicalOutputsTreeGemmPatternsInPlace(forward, reference, byName);
        resolvePhysicalOutputsTreeDTypesInPlace(forward, byName);
        // The dims come from the inputs listed on the top-level expression, which the recursive
        // dtype resolution above has already required to be non-null.
        for (const NamedInput &input : configured.expression->inputs) {
            const auto found = byName.find(input.name);
            if (found == byName.end())
                throw std::runtime_error(
                    "Backward equation root inputs do not contain required conditional forward input: " + input.name);
            forwardInputDims[input.name] = runtimeInputDims(found->second);
        }
    } else {
        if (configured.expression == nullptr)
            throw std::runtime_error("Backward shape specialization requires non-null forward expr.");
        forward = configured;
        deepCopyExpression(forward);
        const std::vector<NamedInput> &forwardInputs = forward.expression->inputs;
        std::vector<DataType> dtypes(forwardInputs.size(), DataType::FP32);
        std::vector<bool> seen(forwardInputs.size(), false);
        for (const NamedInput &input : forwardInputs) {
            const NamedInput *root = nullptr;
            for (const NamedInput &candidate : rootInputs)
                if (candidate.name == input.name) {
                    root = &candidate;
                    break;
                }
            if (root == nullptr)
                throw std::runtime_error("Backward equation root inputs do not contain required forward input: " +
                                         input.name);
            // The value is found through the root input's slot, while its dtype is stored under
            // the forward input's slot. If x is root slot 2 but forward slot 0, values slot 2
            // supplies dtypes[0].
            const auto value = values.find(root->slot);
            if (value == values.end())
                throw std::runtime_error(
                    "Missing bound runtime input for backward forward-input shape specialization input: " + input.name);
            forwardInputDims[input.name] = runtimeInputDims(value->second);
            if (input.slot >= dtypes.size())
                throw std::runtime_error("Forward input slot out of range while resolving backward shape-specialized dtypes.");
            dtypes[input.slot] = runtimeInputDataType(value->second);
            seen[input.slot] = true;
        }
        // Rejects gaps in the forward slot numbering, which would otherwise pass silently as FP32.
        for (size_t slot = 0; slot < seen.size(); ++slot)
            if (!seen[slot])
                throw std::runtime_error("Missing runtime dtype for forward input slot " + std::to_string(slot) +
                                         " during backward shape specialization.");
        resolveOutputsDTypesInPlace(forward, dtypes);
        // The forward equation is its own dtype view once resolved. Its input nodes carry forward
        // slot numbers, so the values are re-keyed from the backward slots by name first.
        const RootValues forwardValues =
            runtimeInputValuesForOutputs(forward, runtimeInputValuesByName(rootInputs, values));
        optimizeExpressionGemmPatternsInPlace(*forward.expression, forwardValues, forward.expression.get(), nullptr,
                                              GemmOptimizationPurpose::ForwardInference, nullptr, nullptr);
    }

    // With configured upstream names, the gradients are inputs of this equation, so the builder
    // receives both their names and the dtypes actually bound to them. Otherwise the final call
    // passes nullopt in place of names and no dtype map.
    if (backwardConfig->upstreamGradientNames.has_value()) {
        UpstreamInputNameMap names;
        UpstreamInputDTypeMap dtypes;
        for (const auto &[key, upstream] : *backwardConfig->upstreamGradientNames) {
            names[key] = upstream;
            std::optional<DataType> dtype;
            // Both branches look the gradient up by name. The conditional case reuses the map
            // built earlier; the other scans the root inputs and can thus tell an unbound slot
            // from a name that is not a root input, with a separate error for each.
            if (conditional) {
                if (const auto found = byName.find(upstream); found != byName.end())
                    dtype = runtimeInputDataType(found->second);
            } else {
                for (const NamedInput &input : rootInputs) {
                    if (input.name != upstream)
                        continue;
                    const auto value = values.find(input.slot);
                    if (value == values.end())
                        throw std::runtime_error(
                            "Missing bound upstream gradient input while rebuilding backward expression: " + upstream);
                    dtype = runtimeInputDataType(value->second);
                    break;
                }
            }
            if (!dtype.has_value())
                throw std::runtime_error("Backward equation root inputs do not contain upstream gradient input: " +
                                         upstream);
            // Stored under the configuration's key, not the upstream name, so that names and
            // dtypes share the same keys.
            dtypes[key] = *dtype;
        }
        // Only the outputs of the result are returned. The forward graph passed in is already
        // optimized and typed, so differentiation sees the rewritten nodes rather than the
        // original pattern.
        return buildBackwardOutputsWithForwardValueRequirements(forward, backwardConfig->wrtNames, names, dtypes,
                                                                forwardInputDims, backwardConfig->accumulates, {})
            .outputs;
    }
    return buildBackwardOutputsWithForwardValueRequirements(forward, backwardConfig->wrtNames, std::nullopt,
                                                            forwardInputDims, backwardConfig->accumulates, {})
        .outputs;
}

}  // namespace VexaImplementation
