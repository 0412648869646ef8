// Root input binding of fused equations and its name/slot helpers.
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Name prefixes that mark an input as a value kept from the forward run. They only affect which
// error is raised when such a tensor is missing, not how it is bound.
const char *const kSavedForwardPrefixes[] = {"__vexa_saved_forward_value_", "__vexa_saved_forward_matmul_epilogue_aux_",
                                             "__vexa_saved_forward_conditional_predicate_"};

// A missing backward config counts as not accumulating, so callers can pass a forward equation's
// empty optional directly.
bool accumulates(const std::optional<BackwardEquationConfig> &config) {
    return config.has_value() && config->accumulates;
}

/// Binds one ordinary (non-gradient-buffer) slot from the three maps, recording consumed names.
void bindOrdinarySlot(const NamedInput &input, const FusedEquation::TensorMap &tensors,
                      const FusedEquation::ScalarMap &scalars, const FusedEquation::TensorScalarMap &tensorScalars,
                      bool hasBackwardConfig, std::unordered_set<std::string> &consumedTensors,
                      std::unordered_set<std::string> &consumedScalars,
                      std::unordered_set<std::string> &consumedTensorScalars, RootValues &values) {
    switch (input.kind) {
        case NamedInput::Kind::TENSOR: {
            const auto found = tensors.find(input.name);
            // A missing tensor is always an error. In a backward equation, a name with a
            // saved-forward prefix gets the message that explains how to supply retained state,
            // since the user never passes that tensor by hand.
            if (found == tensors.end()) {
                if (hasBackwardConfig && isSavedForwardBackwardInputName(input.name))
                    throwMissingBackwardSavedForwardInput(input.name);
                throw std::runtime_error("Missing required fused equation input: " + input.name);
            }
            consumedTensors.insert(input.name);
            // The value is stored under the input's slot, not its name. As emplace keeps the first
            // entry, a second input with the same slot would not replace it.
            values.emplace(input.slot, found->second);
            return;
        }
        case NamedInput::Kind::RUNTIME_SCALAR: {
            const auto found = scalars.find(input.name);
            // Unlike the other two kinds, a runtime scalar may be left out and then binds as 0. A
            // misspelled scalar name is still caught: it isn't recorded as consumed, so
            // refuseUnexpectedInputs throws on it.
            float value = 0.0f;
            if (found != scalars.end()) {
                consumedScalars.insert(input.name);
                value = found->second;
            }
            values.emplace(input.slot, value);
            return;
        }
        case NamedInput::Kind::TENSOR_RUNTIME_SCALAR: {
            const auto found = tensorScalars.find(input.name);
            if (found == tensorScalars.end())
                throw std::runtime_error("Missing required fused equation tensor runtime scalar input: " + input.name);
            consumedTensorScalars.insert(input.name);
            values.emplace(input.slot, found->second);
            return;
        }
    }
    // Each case above returns or throws, so control arrives here only with a kind value outside
    // the three enumerators.
    throw std::runtime_error("Unknown input kind for fused equation input: " + input.name);
}

// Throws on the first map entry whose name no root input used. The map is unordered in the
// filters' signatures, so with several extra names, don't rely on which one is reported.
template <typename Map>
void refuseUnconsumed(const Map &map, const std::unordered_set<std::string> &consumed, const char *message) {
    for (const auto &[name, value] : map)
        if (!consumed.contains(name))
            throw std::runtime_error(message + name);
}

// Must run after all ordinary slots are bound, because the consumed sets are complete only then.
// Tensors are checked first, then scalars, then tensor scalars, and the first extra name ends the
// check.
void refuseUnexpectedInputs(const FusedEquation::TensorMap &tensors, const FusedEquation::ScalarMap &scalars,
                            const FusedEquation::TensorScalarMap &tensorScalars,
                            const std::unordered_set<std::string> &consumedTensors,
                            const std::unordered_set<std::string> &consumedScalars,
                            const std::unordered_set<std::string> &consumedTensorScalars) {
    refuseUnconsumed(tensors, consumedTensors, "Unexpected input sent to fused equation: ");
    refuseUnconsumed(scalars, consumedScalars, "Unexpected runtime scalar input sent to fused equation: ");
    refuseUnconsumed(tensorScalars, consumedTensorScalars, "Unexpected tensor runtime scalar input sent to fused equation: ");
}

}  // namespace

// Matches by prefix only, so whatever follows the prefix doesn't matter.
bool isSavedForwardBackwardInputName(const std::string &name) {
    for (const char *prefix : kSavedForwardPrefixes)
        if (name.starts_with(prefix))
            return true;
    return false;
}

void throwMissingBackwardSavedForwardInput(const std::string &name) {
    throw std::runtime_error("Backward execution is missing retained state from the real forward execution for input '" +
                             name +
                             "'. Backward never reconstructs computed forward values. Use stampForwardBackwardPair() "
                             "(Python: stamp_forward_backward_pair()) or a training path that binds retained-forward "
                             "state.");
}

void throwStandaloneBackwardRequiresForwardExecution() {
    throw std::runtime_error(
        "This FusedEquation backward requires retained values and/or backend state from its matching real forward "
        "execution and cannot be stamped, compiled for execution, or run standalone. Backward never reconstructs "
        "computed forward state. Use stampForwardBackwardPair() (Python: stamp_forward_backward_pair()) or a "
        "training path that binds retained-forward state.");
}

// Gradient buffers are named after the input they belong to: wrtNames {x, y} gives {x_grad,
// y_grad}. Because the result is a set, a name listed twice counts once, which
// externalRootInputCount relies on. Without a config the set is empty.
std::unordered_set<std::string> backwardGradOutputNames(const std::optional<BackwardEquationConfig> &config) {
    std::unordered_set<std::string> names;
    if (config.has_value())
        for (const std::string &name : config->wrtNames)
            names.insert(name + "_grad");
    return names;
}

// Counts the inputs a caller must think about. When accumulating, the gradient buffers are root
// inputs too but are not the caller's ordinary inputs, so five root inputs with two gradient names
// give three.
size_t externalRootInputCount(const std::vector<NamedInput> &rootInputs,
                              const std::optional<BackwardEquationConfig> &config) {
    if (!accumulates(config))
        return rootInputs.size();
    const size_t gradCount = backwardGradOutputNames(config).size();
    // The subtraction below is unsigned, so one root input with two gradient names would wrap to a
    // huge count without this check.
    if (rootInputs.size() < gradCount)
        throw std::runtime_error("Invalid backward accumulation input accounting.");
    return rootInputs.size() - gradCount;
}

// Returns pointers into rootInputs in their original order. They stay valid only while that vector
// lives and isn't changed.
std::vector<const NamedInput *> externalRootTensorInputs(const std::vector<NamedInput> &rootInputs,
                                                         const std::optional<BackwardEquationConfig> &config) {
    // When the equation doesn't accumulate, the set stays empty, so a tensor input that merely
    // happens to end in _grad is kept.
    const std::unordered_set<std::string> gradNames =
        accumulates(config) ? backwardGradOutputNames(config) : std::unordered_set<std::string>{};
    std::vector<const NamedInput *> inputs;
    for (const NamedInput &input : rootInputs)
        if (input.kind == NamedInput::Kind::TENSOR && !gradNames.contains(input.name))
            inputs.push_back(&input);
    return inputs;
}

// Turns slot-keyed values into name-keyed ones. Slots are numbered per expression, so names are
// the common key when values move on to a conditional's child through
// runtimeInputValuesForOutputs. Every root input needs a value, otherwise this throws.
RuntimeValuesByName runtimeInputValuesByName(const std::vector<NamedInput> &rootInputs, const RootValues &rootValues) {
    RuntimeValuesByName byName;
    for (const NamedInput &input : rootInputs) {
        const auto found = rootValues.find(input.slot);
        if (found == rootValues.end())
            throw std::runtime_error("Missing runtime value for input while specializing conditional backward: " +
                                     input.name);
        byName.emplace(input.name, found->second);
    }
    return byName;
}

// The reverse step: looks up each input of the child by name and stores the value under the
// child's own slot. If x has slot 0 in the parent and slot 2 in the child, its value moves from 0
// to 2. Names the child doesn't use are ignored.
RootValues runtimeInputValuesForOutputs(const PhysicalOutputs &outputs, const RuntimeValuesByName &valuesByName) {
    RootValues values;
    // Outputs without an expression have no inputs to bind, so an empty map is returned rather
    // than an error.
    if (outputs.expression == nullptr)
        return values;
    for (const NamedInput &input : outputs.expression->inputs) {
        const auto found = valuesByName.find(input.name);
        if (found == valuesByName.end())
            throw std::runtime_error("Missing runtime value for conditional child input: " + input.name);
        values.emplace(input.slot, found->second);
    }
    return values;
}

namespace {

// Keeps the entries that these outputs declare with the given kind. This matters because binding
// refuses names it doesn't consume, so a full parent map would fail for a child that uses only
// part of it. A declared input missing from the map is skipped silently here, and the error is
// left to the binding.
template <typename Value>
std::unordered_map<std::string, Value> filterByInputKind(const PhysicalOutputs &outputs,
                                                         const std::unordered_map<std::string, Value> &values,
                                                         NamedInput::Kind kind) {
    std::unordered_map<std::string, Value> kept;
    if (outputs.expression == nullptr)
        return kept;
    for (const NamedInput &input : outputs.expression->inputs)
        if (input.kind == kind)
            if (const auto found = values.find(input.name); found != values.end())
                kept.emplace(found->first, found->second);
    return kept;
}

}  // namespace

std::unordered_map<std::string, Tensor> filterTensorInputsForOutputs(
    const PhysicalOutputs &outputs, const std::unordered_map<std::string, Tensor> &tensors) {
    return filterByInputKind(outputs, tensors, NamedInput::Kind::TENSOR);
}

std::unordered_map<std::string, TensorScalarBinding> filterTensorScalarInputsForOutputs(
    const PhysicalOutputs &outputs, const std::unordered_map<std::string, TensorScalarBinding> &tensorScalars) {
    return filterByInputKind(outputs, tensorScalars, NamedInput::Kind::TENSOR_RUNTIME_SCALAR);
}

// Checks the name against the top-level forward inputs before searching. The tree search returns
// nothing both for an unknown name and for an input without a dtype preference, so this check is
// what tells the two apart.
std::optional<DataType> preferredBackwardGradBufferDType(const BackwardEquationConfig &config, const std::string &name) {
    const PhysicalExpression *forward = config.forwardOutputs.expression.get();
    if (forward == nullptr)
        throw std::runtime_error("Backward grad-buffer dtype lookup requires non-null forward expr.");
    bool known = false;
    for (const NamedInput &input : forward->inputs)
        known = known || input.name == name;
    if (!known)
        throw std::runtime_error("Unknown backward grad-buffer input name: " + name);
    return preferredBackwardGradBufferDTypeInTree(config.forwardOutputs, name);
}

// Finds the dtype recorded for an input, descending into conditionals. A child that doesn't have
// the input is normal here and yields an empty result, not an error.
std::optional<DataType> preferredBackwardGradBufferDTypeInTree(const PhysicalOutputs &outputs, const std::string &name) {
    if (outputs.expression == nullptr)
        throw std::runtime_error("Backward grad-buffer dtype lookup requires non-null forward expr.");
    // For a conditional, only the three children are searched and the nodes of its own expression
    // are not consulted.
    if (outputs.conditional != nullptr) {
        std::optional<DataType> agreed;
        for (const PhysicalOutputs *child : {&outputs.conditional->predicate, &outputs.conditional->then_branch,
                                             &outputs.conditional->else_branch}) {
            const std::optional<DataType> found = preferredBackwardGradBufferDTypeInTree(*child, name);
            // A child without a preference has no vote. If the predicate has none and both
            // branches give FP32, the answer is FP32.
            if (!found.has_value())
                continue;
            // One gradient buffer serves whichever branch runs, so two different dtypes can't both
            // be met. The predicate takes part in this comparison as well.
            if (agreed.has_value() && *agreed != *found)
                throw std::runtime_error("Conditional branches disagree on the preferred backward dtype for input: " +
                                         name);
            agreed = found;
        }
        return agreed;
    }
    const PhysicalExpression &expr = *outputs.expression;
    // kNoExprNode marks that the name wasn't found among this expression's inputs.
    uint32_t slot = kNoExprNode;
    for (const NamedInput &input : expr.inputs)
        if (input.name == name) {
            slot = input.slot;
            break;
        }
    if (slot == kNoExprNode)
        return std::nullopt;
    for (const ExprNode &node : expr.nodes) {
        // All three input ops are accepted, but the slot must match too, since other inputs have
        // nodes of the same ops.
        const bool inputNode = node.op == ExprOp::IN || node.op == ExprOp::RIN || node.op == ExprOp::TRIN;
        if (!inputNode || node.input_slot != slot)
            continue;
        // The first node reading the slot decides. Its explicit backward dtype wins over its
        // forward output dtype, and later nodes for the same slot aren't looked at.
        if (node.backward_output_dtype.has_value())
            return node.backward_output_dtype;
        return node.output_dtype;
    }
    // The input is declared but no node reads it. bindRootInputsForCompilation then falls back to
    // the dtype of the forward tensor.
    return std::nullopt;
}

// Binds real tensors for a run. Gradient buffers are taken from gradOutputs only if the equation
// accumulates and the pointer is set. With a null pointer they are treated like ordinary inputs
// and must be in the tensors map.
RootValues FusedEquation::bindRootInputs(const TensorMap &tensors, const ScalarMap &scalars,
                                         const TensorScalarMap &tensorScalars, const TensorMap *gradOutputs) const {
    RootValues values;
    values.reserve(rootInputs.size());
    std::unordered_set<std::string> consumedTensors, consumedScalars, consumedTensorScalars;
    const std::unordered_set<std::string> gradNames =
        accumulates(backwardConfig) ? backwardGradOutputNames(backwardConfig) : std::unordered_set<std::string>{};
    for (const NamedInput &input : rootInputs) {
        if (gradOutputs != nullptr && gradNames.contains(input.name)) {
            const auto found = gradOutputs->find(input.name);
            if (found == gradOutputs->end())
                throw std::runtime_error("Missing required gradient output tensor for accumulation: " + input.name);
            values.emplace(input.slot, found->second);
            // The gradient name is not recorded as consumed. A caller who also passes x_grad in
            // the tensors map is therefore refused below, and the buffer can come from one place
            // only.
            continue;
        }
        bindOrdinarySlot(input, tensors, scalars, tensorScalars, backwardConfig.has_value(), consumedTensors,
                         consumedScalars, consumedTensorScalars, values);
    }
    // Covers the three ordinary maps; extra entries in gradOutputs are not reported.
    refuseUnexpectedInputs(tensors, scalars, tensorScalars, consumedTensors, consumedScalars, consumedTensorScalars);
    return values;
}

RootValues FusedEquation::bindRootInputsForCompilation(const TensorMap &tensors, const ScalarMap &scalars,
                                                       const TensorScalarMap &tensorScalars,
                                                       const ShapeMap &requestedGradShapes) const {
    // Without accumulation no root input is a gradient buffer that needs inferring, so the
    // ordinary binding is enough and requestedGradShapes is not used.
    if (!accumulates(backwardConfig))
        return bindRootInputs(tensors, scalars, tensorScalars, nullptr);
    std::unordered_map<std::string, uint32_t> slotByName;
    for (const NamedInput &input : rootInputs)
        slotByName.emplace(input.name, input.slot);
    const std::unordered_set<std::string> gradNames = backwardGradOutputNames(backwardConfig);
    RootValues values;
    values.reserve(rootInputs.size());
    std::unordered_set<std::string> consumedTensors, consumedScalars, consumedTensorScalars;
    // Gradient inputs are skipped in this pass. Their names derive from wrtNames, so the loop over
    // wrtNames further down fills every slot left open here.
    for (const NamedInput &input : rootInputs)
        if (!gradNames.contains(input.name))
            bindOrdinarySlot(input, tensors, scalars, tensorScalars, true, consumedTensors, consumedScalars,
                             consumedTensorScalars, values);
    refuseUnexpectedInputs(tensors, scalars, tensorScalars, consumedTensors, consumedScalars, consumedTensorScalars);

    for (const std::string &name : backwardConfig->wrtNames) {
        const std::string gradName = name + "_grad";
        const auto slot = slotByName.find(gradName);
        if (slot == slotByName.end())
            throw std::runtime_error("Missing backward accumulation root input for output: " + gradName);
        // The buffer for x_grad is modelled on the tensor x, so x itself has to be among the bound
        // tensors.
        const auto forward = tensors.find(name);
        if (forward == tensors.end())
            throw std::runtime_error("Missing forward input required to infer backward accumulation output: " + name);
        // The gradient has the forward input's dims unless a non-empty shape was requested for it.
        // With x of {2, 3} and a request of {1, 2, 3} for x_grad, the buffer gets {1, 2, 3}. The
        // request is taken as given, with no check against x.
        std::vector<uint64_t> shape = forward->second.getDimensions();
        if (const auto requested = requestedGradShapes.find(gradName);
            requested != requestedGradShapes.end() && !requested->second.empty())
            shape = requested->second;
        const DataType dtype =
            preferredBackwardGradBufferDType(*backwardConfig, name).value_or(forward->second.getDataType());
        // Tested before constructing, so a name repeated in wrtNames doesn't make a second tensor
        // that emplace would only throw away.
        if (!values.contains(slot->second))
            values.emplace(slot->second, Tensor(forward->second.getPlacement(), TensorDescriptor(dtype, shape)));
    }
    return values;
}

std::shared_ptr<CompiledOutputs> FusedEquation::compileForInputs(const TensorMap &tensors, const ScalarMap &scalars,
                                                                 const TensorScalarMap &tensorScalars) const {
    // Refused before binding, so the caller gets the explanation about the linked forward run
    // rather than a missing-input error for one retained value.
    if (backwardConfig.has_value() && backwardConfig->needsLinkedForward)
        throwStandaloneBackwardRequiresForwardExecution();
    // The empty shape map means that gradient buffers take the dims of their forward inputs.
    const RootValues values = bindRootInputsForCompilation(tensors, scalars, tensorScalars, {});
    // With no bound value, there would be no runtime input for compileForRootValues to work from.
    if (values.empty())
        throw std::runtime_error("FusedEquation::compileForInputs requires at least one bound root input.");
    return compileForRootValues(values);
}

}  // namespace VexaImplementation
