// The custom layer's forward and backward passes: arrival bookkeeping per application, the plans
// they run, the cross-stream order and the parameter updates at the end of a training step.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <limits>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

// Arms one application for its next forward pass. Expected ids come from the inputs connected
// right now, and a tensor wired to two ports counts once because ids live in a set. The pass
// variant and example count are lost as well, so a training pass must not be cleared before its
// backward has used them.
void CustomLayer::clearForwardArrivalBookkeeping(uint32_t application) {
    VEXA_CHECK(application < applications.size());
    ApplicationState &state = applications[application];
    state.expectedForwardInputIds.clear();
    state.pendingForwardInputIds.clear();
    state.forwardFired = false;
    state.passForwardVariant.reset();
    state.currentValidExampleCount = 0;
    state.hasCurrentValidExampleCount = false;
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (flat < featureInputs.size() && featureInputs[flat].has_value())
            state.expectedForwardInputIds.insert(featureInputs[flat]->getTensorId());
    }
    // Pending equal to expected means nothing has arrived yet. dropPartialForwardInputs relies on
    // that comparison to spot a half-delivered application.
    state.pendingForwardInputIds = state.expectedForwardInputIds;
}

void CustomLayer::clearForwardArrivalBookkeeping() {
    for (uint32_t a = 0; a < applications.size(); ++a)
        clearForwardArrivalBookkeeping(a);
}

// Arms one application for its error inputs. A compiled backward pattern supplies its own list of
// ids; otherwise the ids come from the error inputs connected at this moment, and unconnected
// outputs are not waited for.
void CustomLayer::clearBackwardArrivalBookkeeping(uint32_t application) {
    VEXA_CHECK(application < applications.size());
    ApplicationState &state = applications[application];
    state.expectedBackwardErrorInputIds.clear();
    state.pendingBackwardErrorInputIds.clear();
    state.backwardFired = false;
    if (state.usesCompiledBackwardPattern) {
        state.expectedBackwardErrorInputIds = state.compiledBackwardErrorInputIds;
    } else {
        for (uint32_t q = 0; q < outputNames.size(); ++q) {
            const uint32_t flat = outputFlatIndex(application, q);
            if (flat < errorInputs.size() && errorInputs[flat].has_value())
                state.expectedBackwardErrorInputIds.insert(errorInputs[flat]->getTensorId());
        }
    }
    state.pendingBackwardErrorInputIds = state.expectedBackwardErrorInputIds;
}

// Besides arming the applications, this resets the totals for the whole pass. The overload for one
// application leaves those alone, since other applications may already have contributed to them.
void CustomLayer::clearBackwardArrivalBookkeeping() {
    for (uint32_t a = 0; a < applications.size(); ++a)
        clearBackwardArrivalBookkeeping(a);
    backwardContributionCount = 0;
    effectiveParameterBatchSizes.clear();
}

// Finds the applications that read the arriving tensor. One tensor can feed several ports and
// several applications, so the general path scans the flat slots. The fast path covers a layer
// with one application and one input, and lets the caller skip the pending-id sets.
std::vector<uint32_t> CustomLayer::forwardCandidates(const Tensor &arriving, bool &fastPath) const {
    fastPath = applications.size() == 1 && inputNames.size() == 1 && featureInputs.size() == 1 &&
               featureInputs[0].has_value() && featureInputs[0].value() == arriving;
    if (fastPath)
        return {0};
    std::vector<uint32_t> candidates;
    for (uint32_t flat = 0; flat < featureInputs.size(); ++flat) {
        if (!featureInputs[flat].has_value() || !(featureInputs[flat].value() == arriving))
            continue;
        // Slots are grouped by application. With two inputs per application, slots 0 and 1 belong
        // to application 0 and slots 2 and 3 to application 1, so a match in slots 1, 2 and 3
        // yields {0, 1}.
        const uint32_t application = flat / static_cast<uint32_t>(inputNames.size());
        // Slots are visited in rising order, so repeats of an application are adjacent and
        // comparing with the last entry is enough to remove them.
        if (candidates.empty() || candidates.back() != application)
            candidates.push_back(application);
    }
    VEXA_CHECK(!candidates.empty());
    return candidates;
}

// Mirrors forwardCandidates for error tensors, dividing by the number of outputs. The fast path
// also demands exactly one compiled error id, because it skips the pending set and would otherwise
// fire before the remaining errors arrive.
std::vector<uint32_t> CustomLayer::backwardCandidates(const Tensor &arriving, bool &fastPath) const {
    fastPath = applications.size() == 1 && inputNames.size() == 1 && outputNames.size() == 1 &&
               errorInputs.size() == 1 && errorInputs[0].has_value() && errorInputs[0].value() == arriving &&
               applications[0].compiledBackwardErrorInputIds.size() == 1;
    if (fastPath)
        return {0};
    std::vector<uint32_t> candidates;
    for (uint32_t flat = 0; flat < errorInputs.size(); ++flat) {
        if (!errorInputs[flat].has_value() || !(errorInputs[flat].value() == arriving))
            continue;
        const uint32_t application = flat / static_cast<uint32_t>(outputNames.size());
        if (candidates.empty() || candidates.back() != application)
            candidates.push_back(application);
    }
    VEXA_CHECK(!candidates.empty());
    return candidates;
}

// Turns a raw example count, where 0 means unspecified, into the count to use. Capacity is the
// fixed batch capacity if set, otherwise the arriving tensor's first dimension. For a tensor of
// shape {32, 128}, a count of 0 becomes 32, 20 stays 20, and 40 fails the check. When no capacity
// can be found, 0 becomes 1 and other counts are accepted unchecked.
uint32_t CustomLayer::resolveValidExampleCount(uint32_t application, const Tensor &arriving,
                                               uint32_t validExampleCount) const {
    std::optional<uint64_t> physicalBatchCapacity;
    if (fixedBatchCapacity.has_value()) {
        physicalBatchCapacity = *fixedBatchCapacity;
    } else {
        for (uint32_t p = 0; p < inputNames.size() && !physicalBatchCapacity.has_value(); ++p) {
            const uint32_t flat = inputFlatIndex(application, p);
            // Ports flagged in batchIncludedInputs do not supply a capacity here, so their leading
            // dimension is not read as the batch size.
            if (batchIncludedInputs[p] || !featureInputs[flat].has_value() || !(featureInputs[flat].value() == arriving))
                continue;
            const std::vector<uint64_t> inputDimensions = arriving.getDimensions();
            VEXA_CHECK(!inputDimensions.empty());
            VEXA_CHECK(inputDimensions.front() >= 1);
            // Keeps the narrowing cast to uint32_t below from cutting off high bits.
            VEXA_CHECK(inputDimensions.front() <= std::numeric_limits<uint32_t>::max());
            physicalBatchCapacity = inputDimensions.front();
        }
    }
    if (!physicalBatchCapacity.has_value())
        return validExampleCount == 0 ? 1 : validExampleCount;
    const uint32_t resolvedValidExampleCount =
        validExampleCount == 0 ? static_cast<uint32_t>(*physicalBatchCapacity) : validExampleCount;
    VEXA_CHECK(resolvedValidExampleCount <= physicalBatchCapacity.value());
    return resolvedValidExampleCount;
}

void CustomLayer::rebuildStaleBackward() {
    bool stale = false;
    // One stale application is enough to compile the whole layer again.
    for (const ApplicationState &state : applications)
        stale = stale || state.backwardStale;
    if (!stale)
        return;
    // An error input was replaced or withdrawn after compile: the plans still read the old tensor,
    // and the arrival sets still wait for it. Compiling again rebuilds both from the connections.
    compileImpl();
}

// Takes one arriving tensor and runs each application whose inputs are now complete. The order
// matters: recompilation comes first, then the once-per-batch setup that waits for the last update
// and rearms the arrival sets, then the delivery to the candidate applications.
void CustomLayer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    bool recompile = false;
    // The loop does not stop at the first hit, so every raised flag is lowered and several changed
    // parameters cost one compile.
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        if (parameter->needsExpressionRecompile()) {
            parameter->setNeedExpressionRecompile(false);
            recompile = true;
        }
    // Checked at the first arrival of a batch, before candidates are looked up and arrival sets
    // are rebuilt, so both work on the refreshed connections.
    if (batchStartPending)
        rebuildStaleBackward();
    if (recompile)
        compileImpl();
    bool fastPath = false;
    const std::vector<uint32_t> candidates = forwardCandidates(featureInput.value(), fastPath);
    if (batchStartPending) {
        if (parameterUpdatePending) {
            // Several ports (and applications) often share one stream: each distinct stream waits once.
            VEXA_CHECK(gradientUpdateStream.has_value());
            std::set<uint64_t> waited;
            // A stream with the update stream's id needs no event, as its work is already in
            // order. Id 0 is the exception: equal ids of 0 are not taken as proof of a shared
            // stream, so the wait is still issued.
            for (Stream &processing : getProcessingStreams())
                if ((processing.getId() != gradientUpdateStream->getId() || processing.getId() == 0) &&
                    waited.insert(processing.getId()).second)
                    processing.waitEvent(gradientUpdateCompleteEvent);
        }
        // Makes the first backward call of this batch reset the backward bookkeeping.
        forwardPassStarted = true;
        parameterUpdatePending = false;
        batchStartPending = false;
        firstBackwardContributionOfPass = false;
        // Must come before the loop below, which erases arrivals from the sets filled here.
        clearForwardArrivalBookkeeping();
    }
    for (uint32_t a : candidates) {
        ApplicationState &state = applications[a];
        // An application that has fired ignores further arrivals until its bookkeeping is cleared.
        if (state.forwardFired)
            continue;
        const uint32_t resolvedValidExampleCount = resolveValidExampleCount(a, featureInput.value(), validExampleCount);
        // All inputs of one application must agree on the count: after a first input resolved to
        // 20, a second that resolves to 24 fails the check.
        if (state.hasCurrentValidExampleCount) {
            VEXA_CHECK(state.currentValidExampleCount == resolvedValidExampleCount);
        } else {
            state.currentValidExampleCount = resolvedValidExampleCount;
            state.hasCurrentValidExampleCount = true;
        }
        if (!fastPath) {
            // Nothing to erase means the tensor was already delivered in this pass or is not
            // expected, so a repeat cannot trigger a run.
            if (state.pendingForwardInputIds.erase(featureInput->getTensorId()) == 0)
                continue;
            if (!state.pendingForwardInputIds.empty())
                continue;
            // Raised before the run, because runApplicationForward may end by clearing the
            // bookkeeping. Raising it afterwards would undo that reset and block the next batch.
            state.forwardFired = true;
            synchronizeComputeStreamForForwardInputs(a);
        } else {
            // With a single port there is no second producer to join, so the stream
            // synchronization is skipped.
            state.forwardFired = true;
        }
        runApplicationForward(a, validationPass);
    }
}

// True when the valid count equals the mask's leading dimension: for a mask of 32 entries, 32 is
// full and 20 is not. Layers without batch validity report false and so stay on the ordinary
// variants.
bool CustomLayer::batchIsFull(uint32_t a) const {
    const ApplicationState &state = applications[a];
    return usesBatchValidity && state.hasCurrentValidExampleCount && state.batchValidityMask.isInitialized() &&
           state.currentValidExampleCount == state.batchValidityMask.getDimensions().front();
}

// Runs one complete application: mask, forward plan, output preparation, then the downstream
// layers. The mask has to be written first because the plan may read it.
void CustomLayer::runApplicationForward(uint32_t a, bool validationPass) {
    ApplicationState &state = applications[a];
    if (usesBatchValidity) {
        VEXA_CHECK(state.batchValidityMask.isInitialized());
        // Only this write changes the mask, and every reader of a later batch runs after it.
        if (state.batchValidityMaskCount != state.currentValidExampleCount) {
            // Reached when the count differs from the last one written, so after a batch of 32,
            // batches of 32 and 20 cause a write for the 20 alone.
            writeBatchValidityMask(state.batchValidityMask, state.currentValidExampleCount, streams[primaryInputFlatIndex(a)]);
            state.batchValidityMaskCount = state.currentValidExampleCount;
        }
    }
    VEXA_CHECK(!inputNames.empty());
    computeFeatureOutForPass(inputFlatIndex(a, 0), validationPass);
    prepareApplicationOutputsForDownstream(a);
    bool keepsBookkeeping = false;
    for (uint32_t q = 0; q < outputNames.size(); ++q) {
        const uint32_t flat = outputFlatIndex(a, q);
        // A connected error input on one output is enough to expect a backward pass, which still
        // needs the recorded variant and example count.
        keepsBookkeeping = keepsBookkeeping || errorInputs[flat].has_value();
    }
    keepsBookkeeping = keepsBookkeeping && !validationPass;
    for (uint32_t q = 0; q < outputNames.size(); ++q) {
        const uint32_t flat = outputFlatIndex(a, q);
        // Downstream layers receive the resolved count, not the raw argument. This has to happen
        // before the clear below, which sets the count to 0.
        if (nextLayers[flat].has_value())
            nextLayers[flat].value()->forward(featureOutputs[flat], validationPass, state.currentValidExampleCount);
    }
    // With no backward pass to follow, finishTrainingStep will not start a new batch, so the
    // application is rearmed here. The variant is copied out first because the clear resets it.
    if (!keepsBookkeeping) {
        applications[a].lastCompletedForwardVariant = applications[a].passForwardVariant;
        clearForwardArrivalBookkeeping(a);
    }
}

// Picks the execution variant, records it for the backward pass and runs its plan. The argument is
// a flat slot index; dividing by the number of inputs gives the application.
void CustomLayer::computeFeatureOutForPass(uint32_t connectionType, bool validationPass) {
    // Rejects values with the top bit set, such as -1 converted to uint32_t.
    if (static_cast<int32_t>(connectionType) < 0)
        throw std::runtime_error("CustomLayer input connection type out of range.");
    const uint32_t a = connectionType / static_cast<uint32_t>(inputNames.size());
    if (a >= applications.size())
        throw std::runtime_error("CustomLayer::computeFeatureOut requires a stamped forward plan.");
    ApplicationState &state = applications[a];
    uint32_t v = activeTrainingExecutionVariant;
    if ((validationPass || isInferenceOnly()) && state.evaluationExecutionVariant.has_value())
        v = *state.evaluationExecutionVariant;
    // The full-batch replacement is looked up by the variant chosen above, so it must follow the
    // training or evaluation choice. Without an entry the chosen variant stays.
    if (batchIsFull(a)) {
        const auto full = state.prepared->fullBatchVariants.find(v);
        if (full != state.prepared->fullBatchVariants.end())
            v = full->second;
    }
    StampedExecutionVariant &record = stampedVariant(a, v);
    if (record.forwardPlan == nullptr)
        throw std::runtime_error("CustomLayer::computeFeatureOut requires a stamped forward plan for execution variant " +
                                 std::to_string(v) + ".");
    // Fused optimizer scalars and the end of the training step look up their records through this
    // value.
    state.passForwardVariant = v;
    // The hook is given the compute stream and has to run before the plan.
    if (record.preForwardHook)
        record.preForwardHook(computeStream(a));
    record.forwardPlan->run();
}

// Makes the compute stream wait for the streams that produce the other inputs, once per distinct
// stream. Work on the consumer's own stream is already ordered and needs no event.
void CustomLayer::synchronizeComputeStreamForForwardInputs(uint32_t a) {
    Stream &consumer = computeStream(a);
    const uint32_t primary = primaryInputFlatIndex(a);
    ApplicationState &state = applications[a];
    VEXA_CHECK(state.forwardInputReadyEvents.size() >= inputNames.size());
    VEXA_CHECK(consumer.isInitialized());
    for (uint32_t j = 0; j < inputNames.size(); ++j) {
        const uint32_t flat = inputFlatIndex(a, j);
        if (flat == primary || !featureInputs[flat].has_value())
            continue;
        Stream &producer = streams[flat];
        VEXA_CHECK(producer.isInitialized());
        if (producer.getId() == consumer.getId())
            continue;
        // Looks for an earlier port on the same producer. If the consumer has id 5 and the ports
        // after the primary use ids 7, 7 and 8, the first 7 is joined, the second is skipped and 8
        // is joined.
        bool joined = false;
        for (uint32_t k = 0; k < j && !joined; ++k) {
            const uint32_t earlier = inputFlatIndex(a, k);
            if (earlier == primary || !featureInputs[earlier].has_value())
                continue;
            const Stream &earlierProducer = streams[earlier];
            VEXA_CHECK(earlierProducer.isInitialized());
            joined = earlierProducer.getId() == producer.getId();
        }
        if (!joined)
            consumer.waitFor(producer, state.forwardInputReadyEvents[j]);
    }
}

// Runs the separate backward plan and marks its end with the application's completion event. An
// empty result means that no plan ran, so the caller has no event to wait for.
std::optional<ProducerCompletion> CustomLayer::computeErrorOut(uint32_t connectionType) {
    if (static_cast<int32_t>(connectionType) < 0)
        throw std::runtime_error("CustomLayer input connection type out of range.");
    const uint32_t a = connectionType / static_cast<uint32_t>(inputNames.size());
    if (a >= applications.size())
        return std::nullopt;
    StampedExecutionVariant &record = backwardVariantForApplication(a);
    if (record.backwardPlan == nullptr)
        return std::nullopt;
    record.backwardPlan->run();
    Stream &stream = computeStream(a);
    stream.putEvent(applications[a].applicationCompletionEvent, false, false);
    return ProducerCompletion{stream.getId(), applications[a].applicationCompletionEvent};
}

// Counterpart of forward for error tensors: an application runs once its pending error ids are
// used up, and the step ends when the expected number of contributions is reached. An absent error
// input is ignored.
void CustomLayer::backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    bool fastPath = false;
    const std::vector<uint32_t> candidates = backwardCandidates(errorInput.value(), fastPath);
    // First error after a forward pass. The flag set here selects the clear plan for the first
    // application, so gradients of the previous step are not added to.
    if (forwardPassStarted) {
        clearBackwardArrivalBookkeeping();
        forwardPassStarted = false;
        firstBackwardContributionOfPass = true;
        hasPreviousGenericSharedApplication = false;
    }
    for (uint32_t a : candidates) {
        ApplicationState &state = applications[a];
        if (state.backwardFired)
            continue;
        if (!fastPath) {
            if (state.pendingBackwardErrorInputIds.erase(errorInput->getTensorId()) == 0)
                continue;
            if (!state.pendingBackwardErrorInputIds.empty())
                continue;
        }
        // The count forward resolved for this application (0 there means the whole batch); a raw 0
        // here would drop the step's update.
        (void)validExampleCount;
        runApplicationBackward(a, state.hasCurrentValidExampleCount ? state.currentValidExampleCount : validExampleCount);
    }
    // Finishing comes after the loop, so upstream layers have already been called when this layer
    // updates its parameters. With two contributions expected, the first leaves the count at 1 and
    // the second triggers the step. An expected count of 0 disables this path.
    if (expectedBackwardContributions != 0 && expectedBackwardContributions == backwardContributionCount)
        finishTrainingStep();
}

// Runs one application's backward through one of three routes: the native shared plan, the generic
// shared clear or accumulate plan, or the separate plan in computeErrorOut. It then orders the
// upstream streams behind the result, records the examples and calls the previous layers. Two
// routes owning the same work is an error, as the gradient would be computed twice.
void CustomLayer::runApplicationBackward(uint32_t a, uint32_t validExampleCount) {
    ApplicationState &state = applications[a];
    StampedExecutionVariant &record = backwardVariantForApplication(a);
    Stream &stream = computeStream(a);
    std::optional<ProducerCompletion> completion;
    if (executesNativeSharedBackwardPlan()) {
        if (record.nativeSharedBackwardPlan == nullptr)
            throw std::runtime_error(
                "Native shared backward execution requested without a stamped shared backward plan.");
        if (record.genericSharedBackwardClear != nullptr)
            throw std::runtime_error(
                "CustomLayer cannot execute native and generic shared backward ownership simultaneously.");
        // finishTrainingStep collects fused parameters from applications with this flag set, and
        // backward uses it to ignore repeated arrivals.
        state.backwardFired = true;
        record.nativeSharedBackwardPlan->runOn(stream);
        stream.putEvent(state.applicationCompletionEvent, false, false);
        completion = ProducerCompletion{stream.getId(), state.applicationCompletionEvent};
    } else if (record.genericSharedBackwardClear != nullptr) {
        if (record.backwardPlan != nullptr)
            throw std::runtime_error("CustomLayer generic shared backward found a duplicate split dInput runtime owner.");
        state.backwardFired = true;
        // Copied because the member is lowered further down, once this contribution has been
        // issued.
        const bool first = firstBackwardContributionOfPass;
        const std::shared_ptr<StampedExecutionPlan> &plan =
            first ? record.genericSharedBackwardClear : record.genericSharedBackwardAccumulate;
        if (plan != nullptr) {
            if ((first || !record.accumulatedParameterNames.empty()) && hasPreviousGenericSharedApplication) {
                const Stream &previousStream = computeStream(previousGenericSharedApplication);
                if (previousStream.getId() != stream.getId())
                    stream.waitEvent(applications[previousGenericSharedApplication].applicationCompletionEvent);
            }
            // A fused update consumes the gradient inside the clear plan, so a later contribution
            // would arrive after the weights had already changed.
            if (!first && !record.fusedParameterNames.empty())
                throw std::runtime_error(
                    "CustomLayer expression-fused optimizer update cannot execute on an accumulate contribution.");
            // The scalars depend on this step's example count and are refreshed just before the
            // run. passForwardVariant is dereferenced, so the forward bookkeeping must still be
            // intact.
            if (first && !record.fusedParameterNames.empty())
                plan->runOn(stream, updateFusedOptimizerRuntimeScalars(a, *state.passForwardVariant, validExampleCount));
            else
                plan->runOn(stream);
            stream.putEvent(state.applicationCompletionEvent, false, false);
            completion = ProducerCompletion{stream.getId(), state.applicationCompletionEvent};
            if (first) {
                previousGenericSharedApplication = a;
                hasPreviousGenericSharedApplication = true;
            }
        }
    } else {
        state.backwardFired = true;
        if (record.backwardPlan != nullptr)
            completion = computeErrorOut(inputFlatIndex(a, 0));
    }
    if (completion.has_value()) {
        // Kept until the end of the step, where the update stream waits for these events.
        backwardCompletions.push_back(completion.value());
        VEXA_CHECK(stream.isInitialized());
        VEXA_CHECK(stream.getId() == completion->producerStreamId);
        VEXA_CHECK(completion->completionEvent.isInitialized());
        // Upstream streams must be made to wait before the previous layers are called below, or
        // they could read an error tensor still being written. Ports sharing a stream add a single
        // wait.
        std::set<uint64_t> waited;
        for (uint32_t j = 0; j < inputNames.size(); ++j) {
            const uint32_t flat = inputFlatIndex(a, j);
            if (!previousLayers[flat].has_value() || !errorOutputs[flat].has_value())
                continue;
            Stream &target = streams[flat];
            VEXA_CHECK(target.isInitialized());
            if (target.getId() != stream.getId() && waited.insert(target.getId()).second)
                target.waitEvent(completion->completionEvent);
        }
    }
    recordEffectiveParameterBatchSizeForApplication(a, validExampleCount);
    // From here on, further applications in this pass take the accumulate plan.
    firstBackwardContributionOfPass = false;
    for (uint32_t j = 0; j < inputNames.size(); ++j) {
        const uint32_t flat = inputFlatIndex(a, j);
        if (previousLayers[flat].has_value() && errorOutputs[flat].has_value())
            previousLayers[flat].value()->backward(errorOutputs[flat], validExampleCount);
    }
    // Counted even when no plan ran, because the step completes by number of contributions, not by
    // work done.
    backwardContributionCount += 1;
}

// Closes the training step: waits for the backward work, updates the parameters that were not
// fused, signals the update event and arms the next batch. Without an update stream, the consumers
// are notified and the state is reset, but no parameter is touched.
void CustomLayer::finishTrainingStep() {
    backwardContributionCount = 0;
    parameterUpdatePending = false;
    if (!gradientUpdateStream.has_value())
        notifyFusedLossGradientConsumers();
    if (gradientUpdateStream.has_value()) {
        // Has to precede applyGradient, so that updates read finished gradients.
        waitForLatestCompletionPerProducerStream(gradientUpdateStream.value(), backwardCompletions);
        notifyFusedLossGradientConsumers();
        std::set<std::string> fusedUpdated;
        for (uint32_t a = 0; a < applications.size(); ++a) {
            const ApplicationState &state = applications[a];
            if (!state.backwardFired || !state.passForwardVariant.has_value())
                continue;
            // Fused parameters were updated by the plan of the variant that ran, so they are
            // gathered per application from that variant's record.
            const StampedExecutionVariant &record = state.stampedVariants.at(*state.passForwardVariant);
            fusedUpdated.insert(record.fusedParameterNames.begin(), record.fusedParameterNames.end());
        }
        // Fused updates count as updates too: the next forward must wait for them even if no
        // parameter is updated separately.
        bool updated = !fusedUpdated.empty();
        for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
            if (!parameter->isTrainingEnabled())
                continue;
            const std::string name = parameter->getName();
            if (fusedUpdated.count(name) == 0) {
                const auto count = effectiveParameterBatchSizes.find(name);
                // No recorded examples means no gradient arrived in this step, so the parameter
                // keeps its value.
                if (count == effectiveParameterBatchSizes.end() || count->second == 0)
                    continue;
                // The sum is wider than the argument of applyGradient, so it is checked before
                // narrowing.
                if (count->second > std::numeric_limits<uint32_t>::max())
                    throw std::runtime_error(
                        "CustomLayer effective parameter batch size exceeds uint32_t range for parameter " + name + ".");
                // applyGradient stands on the left so that it still runs once updated is true;
                // with the operands swapped, short-circuiting would skip the remaining parameters.
                updated = parameter->applyGradient(static_cast<uint32_t>(count->second)) || updated;
            } else if (parameter->hasConstraints() && !parameter->supportsDenseExpressionConstraintFusion()) {
                // Covers fused parameters whose constraint constrainedUpdateOutputs left out of
                // the expression.
                parameter->applyConstraintsAfterExternalUpdate();
            }
        }
        effectiveParameterBatchSizes.clear();
        if (updated) {
            // The next batch waits for this event, and parameterUpdatePending tells it that there
            // is one to wait for.
            gradientUpdateStream->putEvent(gradientUpdateCompleteEvent, false, false);
            parameterUpdatePending = true;
        }
    }
    effectiveParameterBatchSizes.clear();
    // Dropped so that the next step does not wait for events of this one.
    backwardCompletions.clear();
    hasPreviousGenericSharedApplication = false;
    batchStartPending = true;
}

// Resets applications that received some but not all of their inputs, so a later batch is not
// completed with leftovers. With expected ids {7, 9}, pending {9} is reset and pending {7, 9} is
// left alone. An application that fired is kept, since its backward may still need the recorded
// state.
void CustomLayer::dropPartialForwardInputs() {
    for (uint32_t a = 0; a < applications.size(); ++a) {
        const ApplicationState &state = applications[a];
        if (!state.forwardFired && state.pendingForwardInputIds != state.expectedForwardInputIds)
            clearForwardArrivalBookkeeping(a);
    }
}

}  // namespace VexaImplementation
