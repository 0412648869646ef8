// Backward construction of a conditional forward tree: a conditional tree of the same shape whose
// predicate is the forward predicate's saved value and whose branches expose the same gradients.
#include "Utilities/Expression/Autodiff/ConditionalBackwardPass.h"

#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include <set>
#include <stdexcept>

namespace VexaImplementation {

// Adds one token per nesting level, so different paths give different names: {} gives an empty
// string and {1, 0} gives "else_then_".
std::string conditionalSavedForwardInputQualifier(const std::vector<uint8_t> &branchPath) {
    std::string qualifier;
    for (const uint8_t selector : branchPath) {
        if (selector > 1)
            throw std::runtime_error("Conditional saved-forward branch path contains an invalid child selector.");
        qualifier += selector == 0 ? "then_" : "else_";
    }
    return qualifier;
}

namespace {

// The naming contract between leaf and assembly: backwardLeaf emits these names and
// assembleConditionalBackwardOutputs checks them. An accumulated gradient is also read from an
// input of this name.
std::string gradientOutputName(const std::string &wrt) { return wrt + "_grad"; }

// Returns the new node's index, so an operand has to be appended before the node that refers to
// it.
uint32_t appendNode(PhysicalExpression &expression, const ExprNode &node) {
    expression.nodes.push_back(node);
    return static_cast<uint32_t>(expression.nodes.size() - 1);
}

/// A single boolean input exposed as the output "predicate", carrying the forward predicate's input
/// slots so the backward tree asks for the same inputs as the forward one.
PhysicalOutputs backwardPredicate(const PhysicalOutputs &forwardPredicate, const std::string &savedName) {
    auto expression = std::make_shared<PhysicalExpression>();
    const uint32_t node = appendBackwardTensorInput(*expression, savedName, DataType::BOOLEAN);
    for (const NamedInput &input : forwardPredicate.expression->inputs) {
        // Slots are matched by name, so a name already present is not requested a second time.
        bool present = false;
        for (const NamedInput &existing : expression->inputs)
            present = present || existing.name == input.name;
        if (!present)
            expression->getOrCreateInputSlot(input.name, input.kind);
    }
    expression->output_node = node;
    PhysicalOutputs predicate;
    predicate.expression = std::move(expression);
    predicate.outputs.push_back(NamedOutput{"predicate", node, {}});
    return predicate;
}

// Builds the backward outputs of one flat branch. The flat pass handles the wrt inputs this branch
// has; the loop afterwards supplies the others, so the result holds one output per wrt name in the
// requested order.
PhysicalOutputs backwardLeaf(const PhysicalOutputs &forward, const std::vector<std::string> &wrt,
                             const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                             const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                             const std::optional<InputDimsMap> &inputDims, const GradientAccumulationPolicy &policy,
                             bool allowUnresolvedForwardInfo, const ConditionalGradientDTypes &gradientDTypes,
                             const std::vector<uint8_t> &branchPath, std::vector<ForwardValueRequirement> *requirements) {
    std::set<std::string> tensorInputs;
    for (const NamedInput &input : forward.expression->inputs)
        if (input.kind == NamedInput::Kind::TENSOR)
            tensorInputs.insert(input.name);
    std::vector<std::string> localWrt;
    // A wrt name may belong to another branch only, so names that are not tensor inputs here are
    // withheld from the flat pass.
    for (const std::string &name : wrt)
        if (tensorInputs.count(name) != 0)
            localWrt.push_back(name);

    PhysicalOutputs flat;
    if (localWrt.empty()) {
        // With nothing to differentiate here, the flat pass is skipped and an empty expression
        // receives the substitute nodes below.
        flat.expression = std::make_shared<PhysicalExpression>();
    } else {
        // Collected separately so that the branch path is stamped on this leaf's requirements
        // alone, not on those already gathered from other branches. Node indices are local to a
        // branch's expression, so a requirement needs the path to identify its node.
        std::vector<ForwardValueRequirement> local;
        flat = buildFlatBackwardOutputsImpl(forward, localWrt, upstreamInputNames, upstreamInputDTypes, std::nullopt,
                                            inputDims, policy, allowUnresolvedForwardInfo, nullptr,
                                            requirements != nullptr ? &local : nullptr,
                                            conditionalSavedForwardInputQualifier(branchPath));
        if (requirements != nullptr)
            for (ForwardValueRequirement &requirement : local) {
                requirement.branchPath = branchPath;
                requirements->push_back(std::move(requirement));
            }
    }

    // Every requested gradient exists in every branch: a branch that does not read an input
    // passes an accumulated gradient through, or gives zeros shaped like the input.
    PhysicalExpression &expression = *flat.expression;
    // Rebuilt in wrt order because assembly pairs the two branches' outputs by position.
    std::vector<NamedOutput> outputs;
    for (const std::string &name : wrt) {
        const std::string outputName = gradientOutputName(name);
        bool found = false;
        for (const NamedOutput &output : flat.outputs)
            if (output.name == outputName) {
                outputs.push_back(output);
                found = true;
                break;
            }
        if (found)
            continue;
        const auto entry = gradientDTypes.find(name);
        // A missing entry and an entry without a type are treated alike: the type is left unset.
        const std::optional<DataType> dtype = entry != gradientDTypes.end() ? entry->second : std::nullopt;
        NamedOutput output;
        output.name = outputName;
        if (policy.accumulates(name)) {
            // This branch contributes nothing, so the existing gradient buffer is read and exposed
            // again under its own name.
            output.node = appendBackwardTensorInput(expression, outputName, dtype);
        } else {
            // Reading the input gives the product its shape, so inputDims is not needed here.
            const uint32_t input = appendBackwardTensorInput(expression, name, dtype);
            ExprNode zero;
            zero.op = ExprOp::F32;
            zero.scalar_fp = 0.0;
            zero.output_dtype = DataType::FP32;
            ExprNode product;
            product.op = ExprOp::MUL;
            product.lhs = input;
            product.rhs = appendNode(expression, zero);
            product.output_dtype = dtype;
            product.backward_output_dtype = dtype;
            output.node = appendNode(expression, product);
        }
        // Assembly refuses branches whose storage types differ, so the substitute output states
        // its type explicitly.
        output.materialization.storage_dtype = dtype;
        outputs.push_back(std::move(output));
    }
    flat.outputs = std::move(outputs);
    return flat;
}

// Adds a child's inputs to the root's slots, matching by name. A name shared by several children
// gets one slot, and its kind must agree in all of them, since one binding serves the whole tree.
void mergeInputSlots(PhysicalExpression &root, const PhysicalOutputs &child) {
    if (child.expression == nullptr)
        throw std::runtime_error("Conditional backward child is missing expression metadata.");
    for (const NamedInput &input : child.expression->inputs) {
        // Looked up afresh for each child input, because adding a slot may change root.inputs.
        const NamedInput *existing = nullptr;
        for (const NamedInput &candidate : root.inputs)
            if (candidate.name == input.name)
                existing = &candidate;
        if (existing == nullptr)
            root.getOrCreateInputSlot(input.name, input.kind);
        else if (existing->kind != input.kind)
            throw std::runtime_error("Conditional backward input kind mismatch for input: " + input.name);
    }
}

}  // namespace

// Joins two branches into one conditional result. The branches are taken by value because their
// storage flags are adjusted before they are moved into it. A branch may itself be conditional, as
// its outputs follow the same contract.
PhysicalOutputs assembleConditionalBackwardOutputs(const PhysicalOutputs &predicate, PhysicalOutputs thenBranch,
                                                   PhysicalOutputs elseBranch, const std::vector<std::string> &wrt) {
    bool sameContract = thenBranch.outputs.size() == elseBranch.outputs.size();
    for (size_t j = 0; sameContract && j < thenBranch.outputs.size(); ++j)
        sameContract = thenBranch.outputs[j].name == elseBranch.outputs[j].name;
    if (!sameContract)
        throw std::runtime_error("Conditional backward branches produced different gradient output contracts.");
    // The branches are already known to agree in names and order, so checking the then side
    // against wrt covers both.
    bool wrtOrder = thenBranch.outputs.size() == wrt.size();
    for (size_t j = 0; wrtOrder && j < wrt.size(); ++j)
        wrtOrder = thenBranch.outputs[j].name == gradientOutputName(wrt[j]);
    if (!wrtOrder)
        throw std::runtime_error("Conditional backward branch gradient outputs do not match the requested wrt order.");

    auto root = std::make_shared<PhysicalExpression>();
    // Merges in the order predicate, then, else, while the branches are still intact; they are
    // moved away further down.
    for (const PhysicalOutputs *child : {&predicate, static_cast<const PhysicalOutputs *>(&thenBranch), static_cast<const PhysicalOutputs *>(&elseBranch)})
        mergeInputSlots(*root, *child);

    PhysicalOutputs result;
    for (size_t j = 0; j < thenBranch.outputs.size(); ++j) {
        NamedOutput &whenTrue = thenBranch.outputs[j];
        NamedOutput &whenFalse = elseBranch.outputs[j];
        // One root output stands for whichever branch runs, so it can have only one storage type.
        if (whenTrue.materialization.storage_dtype != whenFalse.materialization.storage_dtype)
            throw std::runtime_error("Conditional backward branches produced different gradient output storage dtype contracts.");
        // If either branch requires distinct storage, both get the flag, and so does the root
        // output, whose materialization is copied afterwards.
        const bool distinct =
            whenTrue.materialization.require_distinct_storage || whenFalse.materialization.require_distinct_storage;
        whenTrue.materialization.require_distinct_storage = distinct;
        whenFalse.materialization.require_distinct_storage = distinct;
        NamedOutput output;
        output.name = whenTrue.name;
        // The root expression receives input slots but no nodes here, so this index is the
        // output's position in each branch rather than a node of the root.
        output.node = static_cast<uint32_t>(j);
        output.materialization = whenTrue.materialization;
        result.outputs.push_back(std::move(output));
    }
    auto conditional = std::make_shared<PhysicalConditionalOutputs>();
    conditional->predicate = predicate;
    conditional->then_branch = std::move(thenBranch);
    conditional->else_branch = std::move(elseBranch);
    result.expression = std::move(root);
    result.conditional = std::move(conditional);
    return result;
}

// Walks the forward tree recursively. A flat node goes to backwardLeaf; a conditional node saves
// its predicate, builds both children with the full wrt list and assembles them. Requirements are
// appended with a conditional's predicate first, then those of its then and else subtrees.
PhysicalOutputs buildConditionalTreeBackwardOutputsImpl(const PhysicalOutputs &forward, const std::vector<std::string> &wrt,
                                                        const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                                        const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                                        const std::optional<InputDimsMap> &inputDims,
                                                        const GradientAccumulationPolicy &policy,
                                                        bool allowUnresolvedForwardInfo,
                                                        const ConditionalGradientDTypes &gradientDTypes,
                                                        const std::vector<uint8_t> &branchPath,
                                                        std::vector<ForwardValueRequirement> *requirements) {
    if (forward.expression == nullptr)
        throw std::runtime_error("Conditional autodiff requires non-null expression metadata.");
    if (forward.conditional == nullptr)
        return backwardLeaf(forward, wrt, upstreamInputNames, upstreamInputDTypes, inputDims, policy,
                            allowUnresolvedForwardInfo, gradientDTypes, branchPath, requirements);

    const PhysicalConditionalOutputs &children = *forward.conditional;
    // One saved boolean selects the backward branch, so the forward predicate must expose exactly
    // one output.
    if (children.predicate.outputs.size() != 1 || children.predicate.expression == nullptr)
        throw std::runtime_error("Conditional autodiff requires exactly one predicate output.");
    const std::string qualifier = conditionalSavedForwardInputQualifier(branchPath);
    // The root predicate has an empty qualifier and is named "root" instead; a conditional nested
    // in the root's else branch gets the suffix "else_". The literal equals
    // kSavedForwardConditionalPredicatePrefix, so the two must change together.
    const std::string savedName =
        std::string("__vexa_saved_forward_conditional_predicate_") + (qualifier.empty() ? "root" : qualifier);
    const PhysicalOutputs predicate = backwardPredicate(children.predicate, savedName);
    if (requirements != nullptr) {
        ForwardValueRequirement requirement;
        // The index refers to the predicate's own expression. The recorded path is that of the
        // conditional node itself, with no selector added for the predicate.
        requirement.forwardNode = children.predicate.outputs[0].node;
        requirement.backwardInputName = savedName;
        requirement.kind = ForwardValueRequirement::Kind::CONDITIONAL_PREDICATE;
        requirement.branchPath = branchPath;
        requirements->push_back(std::move(requirement));
    }
    const auto branch = [&](const PhysicalOutputs &child, uint8_t selector) {
        // The path is copied before the selector is added, so the then branch's selector does not
        // leak into the else branch's path.
        std::vector<uint8_t> path = branchPath;
        path.push_back(selector);
        // The dims are narrowed to the child's own inputs at each level, while wrt is passed on
        // whole so that both children return the same gradients.
        return buildConditionalTreeBackwardOutputsImpl(child, wrt, upstreamInputNames, upstreamInputDTypes,
                                                       filterForwardInputDimsForOutputs(child, inputDims), policy,
                                                       allowUnresolvedForwardInfo, gradientDTypes, path, requirements);
    };
    PhysicalOutputs thenBranch = branch(children.then_branch, 0);
    PhysicalOutputs elseBranch = branch(children.else_branch, 1);
    return assembleConditionalBackwardOutputs(predicate, std::move(thenBranch), std::move(elseBranch), wrt);
}

}  // namespace VexaImplementation
