// Compiling a connected custom layer: every application's expression is prepared against its real
// tensors and stamped into forward and (for training applications) backward plans.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using NodeListsByKey = std::map<std::vector<uint8_t>, std::vector<uint32_t>>;

// Supplies an empty map for callers that retain nothing. It has static storage because the result
// is returned by reference and must outlive the call. Passing it for both retention arguments
// makes stampForwardExecutionVariant choose the plain stamp.
const NodeListsByKey &noRetainedNodes() {
    static const NodeListsByKey empty;
    return empty;
}

// Error texts for one derivation path, so that collectRetainedNodes can serve both the generic and
// the native path while its exceptions still say which one failed.
struct RetentionMessages {
    const char *incomplete;
    const char *unknownKind;
};

constexpr RetentionMessages kGenericRetention{
    "CustomLayer BR2/BR4 preflight produced an incomplete saved-forward requirement.",
    "CustomLayer BR4 preflight produced an unknown saved-forward requirement kind."};
constexpr RetentionMessages kNativeRetention{
    "Native shared backward produced an incomplete saved-forward requirement.",
    "Native shared backward produced an unknown saved-forward requirement kind."};

// Sorts the forward nodes that a backward derivation reads into two maps keyed by branch path. It
// appends and never clears, so several derivations can be merged by calling it repeatedly with the
// same maps. Duplicates are possible afterwards, which is why callers run sortUnique before
// stamping.
void collectRetainedNodes(const BackwardBuildResult &build, NodeListsByKey &values, NodeListsByKey &auxiliaries,
                          const RetentionMessages &messages = kGenericRetention) {
    using Kind = ForwardValueRequirement::Kind;
    for (const ForwardValueRequirement &requirement : build.forwardValueRequirements) {
        // This test comes before the switch, so a conditional predicate also needs both a forward
        // node and a backward input name.
        if (requirement.forwardNode == kNoExprNode || requirement.backwardInputName.empty())
            throw std::runtime_error(messages.incomplete);
        switch (requirement.kind) {
            case Kind::NODE_OUTPUT:
                values[requirement.branchPath].push_back(requirement.forwardNode);
                break;
            case Kind::MATMUL_EPILOGUE_AUX:
                auxiliaries[requirement.branchPath].push_back(requirement.forwardNode);
                break;
            // A predicate adds nothing to either map. A derivation whose only requirements are
            // predicates therefore leaves both maps empty, and the forward is stamped without
            // retention.
            case Kind::CONDITIONAL_PREDICATE:
                break;
            default:
                throw std::runtime_error(messages.unknownKind);
        }
    }
}

// Sorting must come first because std::unique only drops equal neighbours: 7, 3, 3 becomes 3, 3, 7
// and then 3, 7. A list that holds something never becomes empty here, so testing the map for
// emptiness still tells whether anything is retained.
void sortUnique(NodeListsByKey &lists) {
    for (auto &[key, nodes] : lists) {
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    }
}

}  // namespace

void CustomLayer::compileImpl() {
    // A layer nobody connected is the user's fault: refuse it before the base's internal checks
    // (which assume a feature input) can.
    if (applications.empty())
        throw std::runtime_error("CustomLayer must have at least one connected input interface.");
    TrainableLayer::compileImpl();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    for (uint32_t a = 0; a < applications.size(); ++a)
        clearForwardArrivalBookkeeping(a);
    clearBackwardArrivalBookkeeping();
    // Zeroed on each compile because compileApplicationBackward only ever increments it, once per
    // application that has backward inputs. Three such applications leave it at 3, and without the
    // reset a second compile would continue from the old count.
    expectedBackwardContributions = 0;
    // Passed by reference through the loop. Parameters belong to the layer and not to an
    // application, so the first application compiled sets the flag and later ones skip the
    // optimizer step.
    bool standaloneOptimizersDone = false;
    for (uint32_t a = 0; a < applications.size(); ++a)
        compileApplication(a, standaloneOptimizersDone);
    clearBackwardArrivalBookkeeping();
}

void CustomLayer::compileOptimizersForApplication(uint32_t application, bool willFuse) {
    // A fused update still needs its optimizer bound to the weights and the gradient-update stream
    // (its dense update expression reads the optimizer's state); only the standalone plan and its
    // gradient buffer are left out. Any other trainable parameter keeps the standalone update.
    std::set<std::string> fused;
    // When nothing will fuse, the set stays empty and each trainable parameter gets its standalone
    // update.
    if (willFuse)
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
            if (parameter->isTrainingEnabled() && parameter->hasOptimizer() &&
                parameter->getOptimizer()->supportsDenseUpdateFusion())
                fused.insert(parameter->getName());
    (void)application;
    // The last argument is true for a parameter outside the fused set, which requests the
    // standalone plan. A fused parameter passes false but still goes through compileOptimizer for
    // the binding.
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        if (parameter->isTrainable())
            parameter->compileOptimizer(gradientUpdateStream, isInferenceOnly(), fused.count(parameter->getName()) == 0);
}

// Compiles one application in a fixed order: check the ports, prepare the expression on the real
// tensors, check each variant's outputs, compile optimizers and initializers, reset the
// per-variant records, then stamp. It ends either in the forward-only branch or in
// compileApplicationBackward, and both rely on the records and the prepared expression made here.
void CustomLayer::compileApplication(uint32_t a, bool &standaloneOptimizersDone) {
    const auto inputPorts = static_cast<uint32_t>(inputNames.size());
    const auto outputPorts = static_cast<uint32_t>(outputNames.size());
    for (uint32_t p = 0; p < inputPorts; ++p) {
        // Ports of all applications share one flat list, application by application. With 2 input
        // ports, port 1 of application 3 sits at 3 * 2 + 1 = 7.
        const uint32_t flat = a * inputPorts + p;
        if (flat >= featureInputs.size() || !featureInputs[flat].has_value())
            throw std::runtime_error(getLayerType() + " missing connected input port '" + inputNames[p] +
                                     "' for application " + std::to_string(a) + ".");
    }
    for (uint32_t o = 0; o < outputPorts; ++o) {
        const uint32_t flat = a * outputPorts + o;
        // Output slots may not exist yet, so allocation is attempted once and the size tested
        // again. A slot that exists but holds no tensor is a separate error below.
        if (flat >= featureOutputs.size())
            ensureApplicationStorageAllocated(a);
        if (flat >= featureOutputs.size())
            throw std::runtime_error("CustomLayer internal error while allocating output port '" + outputNames[o] +
                                     "' for application " + std::to_string(a) + ".");
        if (!featureOutputs[flat].has_value())
            throw std::runtime_error("CustomLayer missing connected output port '" + outputNames[o] +
                                     "' for application " + std::to_string(a) + ".");
    }

    ApplicationState &state = applications[a];
    state.forwardInputs = buildForwardInputs(a);
    state.forwardOutputs = buildForwardOutputs(a);
    // The prepared expression is kept in the application state because forward stamping and the
    // backward derivations later read their equations, inputs and stream from it.
    state.prepared = std::make_shared<PreparedDynamicExpression>(
        expression.prepare(state.forwardInputs, state.forwardOutputs, computeStream(a)));
    validatePreparedExpressionInputs(*state.prepared);
    const PreparedDynamicExpression &prepared = *state.prepared;
    const std::vector<uint32_t> variantIds = prepared.executionVariantIds();

    // All variants of an application are stamped onto the same output tensors, so each one must
    // infer exactly the data type and dimensions of those tensors. Checking here reports a
    // mismatch before any plan is stamped.
    for (uint32_t v : variantIds) {
        const FusedEquation &equation = prepared.variantEquation(v);
        const auto &scalars = prepared.variantTensorScalarInputs(v);
        const auto stampInputs = prepared.variantStampInputs(v);
        const auto shapes = equation.getOutputShapes(stampInputs, scalars);
        const auto types = equation.getOutputDataTypes(stampInputs, scalars);
        for (const std::string &name : outputNames) {
            const auto actual = state.forwardOutputs.find(name);
            const auto shape = shapes.find(name);
            const auto type = types.find(name);
            if (actual == state.forwardOutputs.end() || shape == shapes.end() || type == types.end())
                throw std::runtime_error("CustomLayer execution variant " + std::to_string(v) +
                                         " failed to validate the declared physical output for port '" + name + "'.");
            const TensorDescriptor inferred(type->second, shape->second);
            const TensorDescriptor runtime = actual->second.getDescriptor();
            // For example, a variant that inferred [1, 64] from a retained batch-1 tensor fails
            // against a runtime output of [32, 64], even though the data types agree.
            if (inferred.getDataType() != runtime.getDataType() || inferred.getDimensions() != runtime.getDimensions())
                throw std::runtime_error(
                    "CustomLayer execution variant " + std::to_string(v) +
                    " output descriptor does not match the API-declared output for port '" + name + "' in application " +
                    std::to_string(a) + ". Variant inferred " + inferred.toString() + ", but the runtime output tensor is " +
                    runtime.toString() +
                    ". Python CustomLayer build(context) implementations must derive batch-dependent shapes from the "
                    "placement-time context rather than retaining the batch-1 tensor used for API shape inference.");
        }
    }

    // This is the exact opposite of the forward-only condition further down, so willFuse can be
    // true only for an application that goes on to compile a backward.
    const bool trains = !isInferenceOnly() && !isBackPropStub() && applicationHasAnyDownstreamBackprop(a);
    const bool willFuse = trains && !executesNativeSharedBackwardPlan() && canFuseOptimizerUpdatesForApplication(a);
    // Optimizers have to be compiled before the backward, because compileApplicationBackward asks
    // them for the gradient buffers that its plans write into.
    if (!standaloneOptimizersDone) {
        compileOptimizersForApplication(a, willFuse);
        standaloneOptimizersDone = true;
    }

    // Initializers are compiled once, from the shapes of application 0, since the parameters are
    // shared by all applications.
    if (a == 0) {
        std::unordered_set<std::string> parameterNames;
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
            parameterNames.insert(parameter->getName());
        const auto fans = prepared.equation->getParameterFanOverrides(prepared.stampInputs, parameterNames,
                                                                      prepared.tensorScalarInputs, prepared.requestedOutputShapes);
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
            const auto fan = fans.find(parameter->getName());
            if (fan != fans.end()) {
                // A fan reported by the expression takes precedence. A parameter without one is
                // compiled with a fan of 1 and 1 if it has an initializer, and is otherwise left
                // alone.
                parameter->compileInitializer(fan->second.fanIn, fan->second.fanOut);
            } else if (parameter->hasInitializer()) {
                VEXA_CHECK(parameter->getStorage().has_value());
                parameter->compileInitializer(1, 1);
            }
        }
    }

    // Old records must go before new ones are added: emplace would keep an existing entry, and
    // stampForwardExecutionVariant throws on a record that already has a forward plan.
    state.stampedVariants.clear();
    state.evaluationExecutionVariant = prepared.evaluationVariant;
    state.passForwardVariant.reset();
    state.lastCompletedForwardVariant.reset();
    for (uint32_t v : variantIds) {
        StampedExecutionVariant record;
        // The primary variant is not looked up through executionVariant. Its hook sits directly on
        // the prepared expression, and it is taken to support backward without asking.
        if (v == kPrimaryDynamicExpressionVariant) {
            record.supportsBackward = true;
            record.preForwardHook = prepared.preForwardHook;
        } else {
            record.supportsBackward = prepared.executionVariant(v).supportsBackward;
            record.preForwardHook = prepared.executionVariant(v).preForwardHook;
        }
        state.stampedVariants.emplace(v, std::move(record));
    }
    // This lookup depends on the loop above having filled the records. An inference-only layer may
    // have an active variant without backward support, because no backward will be compiled for
    // it.
    const StampedExecutionVariant &active = stampedVariant(a, activeTrainingExecutionVariant);
    if (!active.supportsBackward && !isInferenceOnly())
        throw std::runtime_error("CustomLayer active training execution variant " +
                                 std::to_string(activeTrainingExecutionVariant) + " does not support backward execution.");
    // These containers are filled by insertion or by key in compileApplicationBackward, so entries
    // from an earlier compile would otherwise survive beside the new ones. The reset comes before
    // the branch so that the forward-only exit starts from empty state too.
    state.backwardAdditionalInputs.clear();
    state.backwardInputGradOutputs.clear();
    state.compiledBackwardErrorInputIds.clear();
    state.incomingGradientInputNames.clear();
    state.outputsWithIncomingGradient.clear();
    state.usesCompiledBackwardPattern = false;
    state.backwardStale = false;
    state.fusedLossGradients.clear();

    // Forward-only exit. The fused loss gradients are declined, and each variant gets a plain
    // forward plan that keeps nothing for a backward.
    if (isInferenceOnly() || isBackPropStub() || !applicationHasAnyDownstreamBackprop(a)) {
        takeFusedLossGradientsForApplication(a, false);
        for (uint32_t v : variantIds)
            stampForwardExecutionVariant(a, v, noRetainedNodes(), noRetainedNodes());
        // Here the layer can train, but no gradient reaches this application from downstream. It
        // therefore has none to send upstream either, and its upstream error outputs are pruned.
        if (!isInferenceOnly() && !isBackPropStub()) {
            pruneUpstreamErrorOutputsForApplication(a);
            state.backwardAdditionalInputs.clear();
            state.backwardInputGradOutputs.clear();
        }
        // Set although no backward plan exists, so that both ways out of this method leave the
        // flag true.
        state.usesCompiledBackwardPattern = true;
        return;
    }

    // Narrower than willFuse: a layer that wants a native shared plan, or an application with a
    // conditional backward variant, gets an empty set, and then no update is fused into its
    // backward.
    std::set<std::string> fusedSet;
    if (willFuse && !wantsNativeSharedBackwardPlan() && !applicationHasConditionalBackwardVariant(a))
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
            if (parameter->isTrainingEnabled() && parameter->hasOptimizer() &&
                parameter->getOptimizer()->supportsDenseUpdateFusion())
                fusedSet.insert(parameter->getName());
    compileApplicationBackward(a, fusedSet);
    state.usesCompiledBackwardPattern = true;
}

// Works in two passes over the variants that support backward. The first finds which parameters
// each variant reaches and derives the clear backward. The second derives whatever else is needed,
// stamps the forward, and only then stamps the backward plans. The forward has to wait for the
// derivations because they decide which of its values must be retained.
void CustomLayer::compileApplicationBackward(uint32_t a, const std::set<std::string> &fusedSet) {
    ApplicationState &state = applications[a];
    const auto outputPorts = static_cast<uint32_t>(outputNames.size());
    const auto inputPorts = static_cast<uint32_t>(inputNames.size());
    for (uint32_t o = 0; o < outputPorts; ++o) {
        const uint32_t flat = a * outputPorts + o;
        // An output without an error tensor simply provides no gradient. It stays out of the three
        // records below, and so out of the reachability search that starts from them.
        if (flat >= errorInputs.size() || !errorInputs[flat].has_value())
            continue;
        state.compiledBackwardErrorInputIds.insert(errorInputs[flat]->getTensorId());
        state.incomingGradientInputNames[outputNames[o]] = errorInputNameForOutput(o);
        state.outputsWithIncomingGradient.insert(outputNames[o]);
    }
    // A native backward is the subclass's own derivation: it takes no fused loss gradient, so those
    // losses are told to build their own.
    const bool native = executesNativeSharedBackwardPlan();
    takeFusedLossGradientsForApplication(a, !native);
    state.usesCompiledBackwardPattern = true;
    state.backwardAdditionalInputs = buildBackwardAdditionalInputs(a);
    // Counts applications, not ports or variants: an application with two incoming gradients and
    // three variants still adds 1.
    if (!state.backwardAdditionalInputs.empty())
        ++expectedBackwardContributions;

    // Only ports with an upstream error tensor are listed, so no gradient is derived for an input
    // that nobody upstream wants differentiated.
    std::vector<std::string> inputGradientPorts;
    for (uint32_t p = 0; p < inputPorts; ++p) {
        const uint32_t flat = a * inputPorts + p;
        if (flat < errorOutputs.size() && errorOutputs[flat].has_value())
            inputGradientPorts.push_back(inputNames[p]);
    }
    state.backwardInputGradOutputs = buildBackwardInputGradOutputs(a);
    std::vector<std::string> trainedParameters;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        if (parameter->isTrainingEnabled())
            trainedParameters.push_back(parameter->getName());

    if (native) {
        if (applications.size() != 1)
            throw std::runtime_error(
                "Native shared-backward execution currently requires exactly one physical application; Attention's "
                "public layer contract provides one application.");
        if (!wantsNativeSharedBackwardPlan())
            throw std::runtime_error("Native shared-backward execution requires native shared-backward stamping.");
    }
    // In generic mode one plan produces the input gradients and the parameter gradients together.
    // It needs at least one backward input and one trained parameter. Without a trained parameter,
    // the input-only derivation in the second pass takes over.
    const bool generic = !wantsNativeSharedBackwardPlan() && !state.backwardAdditionalInputs.empty() &&
                         !trainedParameters.empty();
    const std::unordered_set<std::string> withGradient(state.outputsWithIncomingGradient.begin(),
                                                       state.outputsWithIncomingGradient.end());
    // Appends the names that are not there yet and keeps the order: x, y joined with w, x gives x,
    // y, w. The first list is taken by value, so the caller's list stays unchanged and can be
    // reused for each variant.
    const auto withNames = [](std::vector<std::string> names, const std::vector<std::string> &more) {
        for (const std::string &name : more)
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        return names;
    };

    // Per variant: the parameters it reaches, then its derivations.
    std::map<uint32_t, std::vector<std::string>> variantParameters;
    for (auto &[v, record] : state.stampedVariants) {
        if (!record.supportsBackward)
            continue;
        const FusedEquation &equation = state.prepared->variantEquation(v);
        std::vector<std::string> reached = equation.filterTensorInputNamesReachableFromOutputs(trainedParameters, withGradient);
        // If the search finds no parameter although there are trained ones and incoming gradients,
        // all trained parameters count as reached. Their gradient buffers then become mandatory in
        // the second pass.
        if (reached.empty() && !trainedParameters.empty() && !withGradient.empty())
            reached = trainedParameters;
        variantParameters[v] = reached;
        record.parameterGradientNames = std::set<std::string>(reached.begin(), reached.end());
        // Fusion is decided per variant. If w and b may fuse but this variant reaches only w, its
        // plan updates w and leaves b alone.
        for (const std::string &name : fusedSet)
            if (record.parameterGradientNames.count(name) != 0)
                record.fusedParameterNames.insert(name);
        if (generic) {
            // The empty set says that no parameter is accumulated in this derivation, which is
            // what separates it from the accumulate one built in the second pass.
            record.genericSharedClearBuild =
                buildBackwardOutputsForApplication(a, v, withNames(inputGradientPorts, trainedParameters), {});
            onGenericSharedBackwardBuildCreated(a, v, *record.genericSharedClearBuild, {});
        }
    }

    for (auto &[v, record] : state.stampedVariants) {
        if (!record.supportsBackward)
            continue;
        if (native) {
            // The native path stamps its own forward and backward, so the generic steps below must
            // not run for this variant.
            compileNativeSharedBackward(a, v, withNames(inputGradientPorts, variantParameters[v]));
            continue;
        }
        std::optional<BackwardBuildResult> ordinary;
        // Accumulation needs an earlier contribution to add to, so a single application gets only
        // the clear plan. With two or more, the accumulate plan is derived in addition to the
        // clear one, provided there is anything to differentiate.
        if (generic && applications.size() >= 2) {
            std::vector<std::string> accumulated;
            // Fused parameters are left out because they have no gradient buffer to add into. If
            // the variant reaches w and b and w is fused, only b is accumulated.
            for (const std::string &name : variantParameters[v])
                if (record.fusedParameterNames.count(name) == 0)
                    accumulated.push_back(name);
            const std::vector<std::string> names = withNames(inputGradientPorts, accumulated);
            if (!names.empty()) {
                record.accumulatedParameterNames = std::set<std::string>(accumulated.begin(), accumulated.end());
                // The input gradients are requested here too, but the set of accumulated names
                // holds parameters only.
                record.genericSharedAccumulateBuild =
                    buildBackwardOutputsForApplication(a, v, names, record.accumulatedParameterNames);
                onGenericSharedBackwardBuildCreated(a, v, *record.genericSharedAccumulateBuild,
                                                    record.accumulatedParameterNames);
            }
        }
        // Input gradients only, for a variant without a clear derivation. This and the shared
        // derivations exclude each other, and a check further down enforces it.
        if (!record.genericSharedClearBuild.has_value() && !state.backwardAdditionalInputs.empty() &&
            !inputGradientPorts.empty())
            ordinary = buildBackwardOutputsForApplication(a, v, inputGradientPorts, {});

        // One forward plan serves all backward plans of the variant, so it must retain the union
        // of what they read. If clear needs nodes 4 and 9 and accumulate needs 9 and 12 on the
        // same branch, the forward keeps 4, 9 and 12.
        NodeListsByKey retainedValues, retainedAuxiliaries;
        if (ordinary.has_value())
            collectRetainedNodes(*ordinary, retainedValues, retainedAuxiliaries);
        if (record.genericSharedClearBuild.has_value())
            collectRetainedNodes(*record.genericSharedClearBuild, retainedValues, retainedAuxiliaries);
        if (record.genericSharedAccumulateBuild.has_value())
            collectRetainedNodes(*record.genericSharedAccumulateBuild, retainedValues, retainedAuxiliaries);
        sortUnique(retainedValues);
        sortUnique(retainedAuxiliaries);
        // What a forward retains is fixed when it is stamped. An existing plan is acceptable only
        // if the derivations ask for nothing to be retained.
        if (record.forwardPlan == nullptr)
            stampForwardExecutionVariant(a, v, retainedValues, retainedAuxiliaries);
        else if (!retainedValues.empty() || !retainedAuxiliaries.empty())
            throw std::runtime_error(
                "CustomLayer cannot add generic saved-forward retention after a native-shared forward plan was stamped.");

        // Gradient destinations of the parameters whose update is not fused.
        std::unordered_map<std::string, Tensor> destinations = state.backwardInputGradOutputs;
        // Adds each gradient buffer under the parameter name plus "_grad", the name by which
        // derivation outputs are matched. Fused parameters are skipped because the plan updates
        // them instead of delivering a gradient.
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
            if (!parameter->isTrainingEnabled() || !parameter->hasOptimizer() ||
                record.fusedParameterNames.count(parameter->getName()) != 0)
                continue;
            const std::optional<Tensor> &gradient = parameter->getOptimizer()->getWeightsGradient();
            // A missing buffer is tolerated only if this variant does not reach the parameter, as
            // happens when another variant's plan updates it.
            if (gradient.has_value())
                destinations[parameter->getName() + "_grad"] = gradient.value();
            else if (record.parameterGradientNames.count(parameter->getName()) != 0)
                throw std::runtime_error("CustomLayer active non-fused parameter '" + parameter->getName() +
                                         "' has no optimizer-owned materialized gradient buffer.");
        }
        Stream &stream = computeStream(a);
        if (record.genericSharedClearBuild.has_value() || record.genericSharedAccumulateBuild.has_value()) {
            if (ordinary.has_value())
                throw std::runtime_error("CustomLayer generic shared backward cannot coexist with a split dInput backward owner.");
            // Checks that each derived output has somewhere to go. Dropping the five characters of
            // "_grad" turns "w_grad" into "w", and a fused w needs no destination in clear mode.
            // Accumulate gets no such exemption because fused parameters were never requested
            // there. For a name shorter than five characters the unsigned subtraction wraps, and
            // substr returns the whole name.
            const auto checkDestinations = [&](const BackwardBuildResult &build, const char *mode) {
                for (const NamedOutput &output : build.outputs.outputs)
                    if (destinations.count(output.name) == 0 &&
                        !(record.fusedParameterNames.count(output.name.substr(0, output.name.size() - 5)) != 0 &&
                          std::string(mode) == "clear"))
                        throw std::runtime_error(std::string("CustomLayer ") + mode +
                                                 " shared backward has no preallocated destination for output '" +
                                                 output.name + "'.");
            };
            if (record.genericSharedClearBuild.has_value()) {
                checkDestinations(*record.genericSharedClearBuild, "clear");
                // The fused plan also updates weights, so it is given the parameters' storage in
                // addition to the gradient destinations. Without fused parameters the ordinary
                // stamping below is enough.
                if (!record.fusedParameterNames.empty()) {
                    std::unordered_map<std::string, Tensor> storage;
                    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
                        if (parameter->getStorage().has_value())
                            storage.emplace(parameter->getName(), parameter->getStorage().value());
                    const std::vector<std::string> fused(record.fusedParameterNames.begin(), record.fusedParameterNames.end());
                    record.genericSharedBackwardClear = buildGenericSharedBackwardWithFusedOptimizerPlan(
                        a, v, *record.genericSharedClearBuild, fused, destinations, storage, stream);
                } else {
                    record.genericSharedBackwardClear =
                        stampBackwardForApplication(a, v, *record.genericSharedClearBuild, false, destinations, stream);
                }
                if (record.genericSharedBackwardClear == nullptr)
                    throw std::runtime_error("CustomLayer failed to stamp the generic shared clear backward plan.");
                onGenericSharedBackwardExecutionVariantStamped(a, v, record.genericSharedBackwardClear,
                                                               record.accumulatedParameterNames);
            }
            if (record.genericSharedAccumulateBuild.has_value()) {
                checkDestinations(*record.genericSharedAccumulateBuild, "accumulate");
                // The true flag is what makes this the accumulating plan. The clear and input-only
                // plans pass false.
                record.genericSharedBackwardAccumulate =
                    stampBackwardForApplication(a, v, *record.genericSharedAccumulateBuild, true, destinations, stream);
                if (record.genericSharedBackwardAccumulate == nullptr)
                    throw std::runtime_error("CustomLayer failed to stamp the generic shared accumulate backward plan.");
                onGenericSharedBackwardExecutionVariantStamped(a, v, record.genericSharedBackwardAccumulate,
                                                               record.accumulatedParameterNames);
            }
        } else if (ordinary.has_value()) {
            // An input-only plan goes into its own slot, apart from the shared ones. If there was
            // no derivation at all, the variant ends up with a forward plan and no backward plan.
            record.backwardPlan = stampBackwardForApplication(a, v, *ordinary, false, destinations, stream);
        }
    }
}

// Note [Native shared backward]
// A layer built on this one may differentiate its forward with its own single backward plan (the
// attention layer's, whose backward stage must read the very state its forward stage kept). That
// plan writes the input gradients and every parameter gradient of the application's one
// contribution; the parameters are updated by their standalone optimizers after it, so no update is
// fused and no accumulate plan exists. Its forward is stamped just before it, retaining exactly what
// the derivation reads.
void CustomLayer::compileNativeSharedBackward(uint32_t a, uint32_t v, const std::vector<std::string> &gradientNames) {
    ApplicationState &state = applications[a];
    std::optional<BackwardBuildResult> derivation;
    // Derived before the forward is stamped, because the result decides what the forward retains.
    // Without backward inputs, or with a fused loss gradient present, there is no derivation.
    if (!state.backwardAdditionalInputs.empty() && state.fusedLossGradients.empty())
        derivation = buildBackwardOutputsForApplication(a, v, gradientNames, {});
    NodeListsByKey retainedValues, retainedAuxiliaries;
    if (derivation.has_value())
        collectRetainedNodes(*derivation, retainedValues, retainedAuxiliaries, kNativeRetention);
    sortUnique(retainedValues);
    sortUnique(retainedAuxiliaries);
    // Stamped even without a derivation. Both maps are then empty, so this is a plain forward, and
    // the method returns straight after it.
    stampForwardExecutionVariant(a, v, retainedValues, retainedAuxiliaries);
    StampedExecutionVariant &record = stampedVariant(a, v);
    if (!derivation.has_value())
        return;
    if (record.forwardPlan == nullptr)
        throw std::runtime_error("Native shared backward requires the real forward execution plan.");

    std::unordered_map<std::string, Tensor> destinations = state.backwardInputGradOutputs;
    // Stricter than the generic path: each parameter enabled for training must have an optimizer
    // with a gradient buffer, whether or not this variant reaches it, since no update is fused
    // here.
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        if (!parameter->isTrainingEnabled())
            continue;
        if (!parameter->hasOptimizer() || !parameter->getOptimizer()->getWeightsGradient().has_value())
            throw std::runtime_error(
                "Native shared backward requires an optimizer-owned materialized gradient buffer for parameter '" +
                parameter->getName() + "'.");
        destinations[parameter->getName() + "_grad"] = parameter->getOptimizer()->getWeightsGradient().value();
    }
    // Runs before stamping, so a missing buffer is reported by output name. Destinations that no
    // output uses are allowed.
    for (const NamedOutput &output : derivation->outputs.outputs)
        if (destinations.count(output.name) == 0)
            throw std::runtime_error("Native shared backward has no preallocated physical destination for output '" +
                                     output.name + "'.");
    // The false flag means that nothing is accumulated, which fits a layer limited to one
    // application and so to one contribution per backward.
    record.nativeSharedBackwardPlan =
        stampBackwardForApplication(a, v, *derivation, false, destinations, computeStream(a));
    if (record.nativeSharedBackwardPlan == nullptr)
        throw std::runtime_error("Native shared backward execution requires a stamped shared backward plan.");
    onNativeSharedBackwardExecutionVariantStamped(a, v, record.nativeSharedBackwardPlan);
}

// Stamps the single forward plan of one variant onto the application's output tensors. The
// prepared expression and the variant's record must already exist, and the record must not have a
// plan yet. Whether either retention map has entries decides which stamping route is taken.
void CustomLayer::stampForwardExecutionVariant(uint32_t a, uint32_t v, const NodeListsByKey &retainedForwardNodes,
                                               const NodeListsByKey &retainedEpilogueAuxNodes) {
    ApplicationState &state = applications[a];
    StampedExecutionVariant &record = stampedVariant(a, v);
    if (record.forwardPlan != nullptr)
        throw std::runtime_error("CustomLayer attempted to stamp one forward execution variant more than once.");
    const PreparedDynamicExpression &prepared = *state.prepared;
    PreparedDynamicExpression::validateTensorMap(state.forwardOutputs, prepared.stream, false,
                                                 "execution variant " + std::to_string(v) + " preallocated output override");
    // Starts from copies of what the expression asked for, then lets the layer's own output
    // tensors replace entries of the same name. Tensor and shape are replaced together so that the
    // two maps cannot disagree about an output.
    std::unordered_map<std::string, Tensor> outputs = prepared.preallocatedOutputs;
    std::unordered_map<std::string, std::vector<uint64_t>> shapes = prepared.requestedOutputShapes;
    for (const auto &[name, tensor] : state.forwardOutputs) {
        outputs[name] = tensor;
        shapes[name] = tensor.getDimensions();
    }
    const FusedEquation &equation = prepared.variantEquation(v);
    const auto &scalars = prepared.variantTensorScalarInputs(v);
    const auto stampInputs = prepared.variantStampInputs(v);
    const bool retains = !retainedForwardNodes.empty() || !retainedEpilogueAuxNodes.empty();
    const char *role = retains ? "forward execution variant with retained backward values" : "forward execution variant";
    // The equation's plain stamp refuses a standalone backward that needs its forward's state.
    record.forwardPlan = std::make_shared<StampedExecutionPlan>(
        retains ? equation.stampRetainingForwardValuesImpl(retainedForwardNodes, retainedEpilogueAuxNodes,
                                                           stampInputs, prepared.stream, scalars, outputs, shapes,
                                                           false)
                : equation.stamp(stampInputs, prepared.stream, scalars, outputs, shapes));
    // The names are checked before the hook runs, so a subclass is never notified of a plan whose
    // outputs were rejected. By then the plan is already stored in the record.
    validateStampedOutputNames(*record.forwardPlan, outputNames, role);
    onForwardExecutionVariantStamped(a, v, record.forwardPlan, record.supportsBackward);
}

}  // namespace VexaImplementation
