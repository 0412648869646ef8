/*
 * Drives prepared cuDNN plans for a normalization layer whose connections share one scale and,
 * where the kind has it, one bias. A subclass constructor sets the numeric rules through
 * initializeFrame; compileImpl then builds the statistics, scratch tensors, plans, workspaces and
 * events, stored at the index of the connection. A training forward leaves its statistics in those
 * per-connection tensors, and the fused backward reads them together with the same feature input,
 * so the forward of a connection must come before its backward. The backward writes the data
 * gradient and the parameter gradients in one call and hands back an event that marks the end of
 * that work.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/CudnnNormalizationLayer.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/NormalizationParameter.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/NormalizationLayerSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/TensorOperations/DeepLearning/BatchNormFrontendHelpers.h"

#include <stdexcept>

namespace VexaImplementation {
// Epsilon, parameter type and element count keep their in-class defaults here, and no parameter
// exists yet. A subclass therefore has to call initializeFrame before the layer is compiled; the
// default element count is 0.
template <typename Kind>
CudnnNormalizationLayer<Kind>::CudnnNormalizationLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t id,
                                                       std::string layerName, std::string workspaceCategory,
                                                       uint64_t forwardFlopFactor, uint64_t backwardFlopFactor)
    : TrainableLayer(placement, inferenceOnly, id),
      layerName(std::move(layerName)),
      workspaceCategory(std::move(workspaceCategory)),
      forwardFlopFactor(forwardFlopFactor),
      backwardFlopFactor(backwardFlopFactor) {}

template <typename Kind>
CudnnNormalizationLayer<Kind>::~CudnnNormalizationLayer() {
    // Non-virtual, so it can run in a destructor, after the subclass part is already gone.
    clearConnectionState();
}

// Settles the defaults and checks them before the first addParameter, so a rejected epsilon or
// type throws with no parameter registered. An empty list asks for fresh parameters; a non-empty
// one is taken over as shared pointers and its storage is compared with the layer's sizes in
// compileImpl.
template <typename Kind>
void CudnnNormalizationLayer<Kind>::initializeFrame(std::optional<double> givenEpsilon,
                                                    std::optional<DataType> givenParameterDataType,
                                                    uint64_t elementCount,
                                                    const std::vector<std::shared_ptr<PhysicalParameter>> &givenParameters) {
    epsilon = givenEpsilon.value_or(1e-5);
    parameterDataType = givenParameterDataType.value_or(DataType::FP32);
    requirePositiveEpsilon(epsilon);
    validateParameterDataType(parameterDataType);
    // compileImpl checks the storage of the scale and bias against this count, and the backward
    // uses it as the length of the gradient additions.
    parameterElementCount = elementCount;
    if (givenParameters.empty()) {
        // A scale of 1 and a bias of 0 leave the normalized value unchanged at the start: 0.7
        // becomes 0.7 * 1 + 0 = 0.7.
        addParameter(NormalizationParameter::makeDefault("weights", elementCount, parameterDataType, 1.0f));
        if constexpr (Kind::hasBias)
            addParameter(NormalizationParameter::makeDefault("biases", elementCount, parameterDataType, 0.0f));
        return;
    }
    for (const std::shared_ptr<PhysicalParameter> &parameter : givenParameters) {
        VEXA_CHECK(parameter != nullptr);
        addParameter(parameter);
    }
    // The returned parameters are dropped; the lookups are made for the names, which the rest of
    // the layer uses to find its scale and bias.
    getParameter("weights");
    if constexpr (Kind::hasBias)
        getParameter("biases");
}

template <typename Kind>
void CudnnNormalizationLayer<Kind>::requirePositiveEpsilon(double value) const {
    // Written as a negated comparison so that NaN is rejected too: every ordered comparison with
    // NaN is false, and a test for value <= 0 would let it pass.
    if (!(value > 0.0))
        throw std::runtime_error(layerName + " epsilon must be > 0.");
}

template <typename Kind>
void CudnnNormalizationLayer<Kind>::setEpsilon(double value) {
    // Checked before the assignment, so a rejected value leaves the present epsilon in place.
    requirePositiveEpsilon(value);
    epsilon = value;
}

template <typename Kind>
void CudnnNormalizationLayer<Kind>::validateParameterDataType(DataType type) const {
    // The backward adds gradients through float pointers, so a subclass that overrides this rule
    // to admit another type must also change that addition.
    if (type != DataType::FP32)
        throw std::runtime_error(layerName + " currently requires fp32 scale/bias parameters for cuDNN Frontend " +
                                 layerName + "; got " + TensorDescriptor::getElementTypeName(type) + ".");
}

// The descriptor comes in by value, so the caller's forward descriptor stays as it was. The
// backward output is the data gradient, hence the output type follows the error input and not the
// feature output.
template <typename Kind>
typename Kind::Descriptor CudnnNormalizationLayer<Kind>::backwardDescriptor(Descriptor descriptor,
                                                                           DataType errorType) const {
    descriptor.outputDataType = errorType;
    descriptor.training = true;
    return descriptor;
}

template <typename Kind>
std::optional<Tensor> CudnnNormalizationLayer<Kind>::createFeatureOutputTensor() {
    const std::optional<Tensor> maybeInput = firstPresent(featureInputs);
    VEXA_CHECK(maybeInput.has_value());
    return maybeInput->clone();
}

template <typename Kind>
std::optional<Tensor> CudnnNormalizationLayer<Kind>::createErrorOutputTensor(bool backPropagateError,
                                                                            uint32_t connectionNumber) {
    if (!backPropagateError || isInferenceOnly())
        return std::nullopt;
    // The gradient takes the form of this connection's own feature input, so that input has to be
    // connected before its error output is requested.
    VEXA_CHECK(connectionNumber < featureInputs.size());
    VEXA_CHECK(featureInputs[connectionNumber].has_value());
    return featureInputs[connectionNumber]->clone();
}

// Returns an empty optional for a plan that needs no workspace, and that optional is passed on to
// the primitive as it is. With one-byte elements the element count equals the requested byte
// count.
template <typename Kind>
std::optional<Tensor> CudnnNormalizationLayer<Kind>::allocateWorkspace(uint64_t bytes) const {
    if (bytes == 0)
        return std::nullopt;
    // Reported ahead of the allocation, so the request is on record even if the allocation throws.
    reportGpuWorkspaceAllocationRequest(workspaceCategory, placement.getDeviceNum(), bytes, "");
    // A named object, so it lives until the tensor in the return statement has been constructed.
    ScopedGpuAllocationContext allocationContext(workspaceCategory);
    return Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
}

// Drops what compileImpl builds per connection, but leaves the scale, the bias and the parameters
// alone. compileImpl fills these vectors by appending, so without this step a second compile would
// put new entries behind the old ones and index i would still find the old plan.
template <typename Kind>
void CudnnNormalizationLayer<Kind>::clearConnectionState() {
    savedMeans.clear();
    savedInvVariances.clear();
    scratchDScale.clear();
    scratchDBias.clear();
    scratchErrorOutput.reset();
    backwardCompletionEvents.clear();
    forwardPlans.clear();
    backwardPlans.clear();
    forwardWorkspaces.clear();
    backwardWorkspaces.clear();
}

template <typename Kind>
void CudnnNormalizationLayer<Kind>::cleanup() {
    clearConnectionState();
    TrainableLayer::cleanup();
}

// The order matters throughout: the first input fixes placement and sizes, the parameters get
// storage, and only then can the scratch tensors be cloned from the scale and bias.
template <typename Kind>
void CudnnNormalizationLayer<Kind>::compileImpl() {
    TrainableLayer::compileImpl();
    VEXA_CHECK(!featureInputs.empty());
    VEXA_CHECK(featureInputs.size() == featureOutputs.size());
    const std::optional<Tensor> maybeInput = firstPresent(featureInputs);
    VEXA_CHECK(maybeInput.has_value());
    // Replaces the placement given at construction by that of the real input; the workspaces,
    // statistics and events below are created from it.
    placement = maybeInput->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    ensureNoDeviceCrossing(placement);
    // Validation comes first because configureFromFirstInput derives the layer's sizes from this
    // tensor.
    validateConfiguredInput(maybeInput.value());
    configureFromFirstInput(maybeInput.value());
    // Must precede the loop below, which passes gradientUpdateStream to compileOptimizer.
    attachGradientUpdateStream();

    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        // Storage that already exists is kept with its values, as with parameters that were handed
        // in ready or a layer that is compiled again.
        if (!parameter->isStorageInitialized()) {
            parameter->compileStorage(maybeInput.value());
            parameter->compileInitializer(getFanIn(), getFanOut());
        }
        if (parameter->isTrainable())
            parameter->compileOptimizer(gradientUpdateStream, isInferenceOnly(), true);
    }
    // The checks that follow catch a handed-in parameter whose type, size or device does not fit
    // this layer, before a plan could run on it.
    weights = getParameterStorage("weights");
    VEXA_CHECK(weights.getDataType() == parameterDataType);
    VEXA_CHECK(weights.getTotalNumElements() == parameterElementCount);
    VEXA_CHECK(weights.getPlacement() == placement);
    if constexpr (Kind::hasBias) {
        biases = getParameterStorage("biases");
        VEXA_CHECK(biases.getDataType() == parameterDataType);
        VEXA_CHECK(biases.getTotalNumElements() == parameterElementCount);
        VEXA_CHECK(biases.getPlacement() == placement);
    }

    clearConnectionState();
    const uint32_t connectionCount = static_cast<uint32_t>(featureInputs.size());
    for (uint32_t i = 0; i < connectionCount; ++i)
        backwardCompletionEvents.emplace_back(placement.getDeviceNum(), false, false);
    const std::vector<uint64_t> statisticsDims = statisticsDimensions();
    // Each pass appends one entry to every vector it fills, also for an absent input, so that
    // position i stays the entry of connection i.
    for (uint32_t i = 0; i < connectionCount; ++i) {
        if (featureInputs[i].has_value()) {
            validateConfiguredInput(featureInputs[i].value());
            validateFurtherInput(featureInputs[i].value());
        }
        if constexpr (Kind::hasMean)
            savedMeans.emplace_back(placement, TensorDescriptor(DataType::FP32, statisticsDims));
        savedInvVariances.emplace_back(placement, TensorDescriptor(DataType::FP32, statisticsDims));
        // The fused backward writes a scale gradient on every run; this clone takes it when it
        // must not go directly into the optimizer's tensor.
        scratchDScale.push_back(weights.clone());
        if constexpr (Kind::hasBias)
            scratchDBias.push_back(biases.clone());
        // The backward needs a destination for the data gradient even if no previous layer wants
        // it. Connections in this position share one scratch tensor, whose contents are not read
        // back here.
        if (hasTensorAt(errorInputs, i) && !hasTensorAt(errorOutputs, i)) {
            VEXA_CHECK(featureInputs[i].has_value());
            if (!scratchErrorOutput.has_value())
                scratchErrorOutput = featureInputs[i]->clone();
        }

        std::optional<Plan> forwardPlan, backwardPlan;
        std::optional<Tensor> forwardWorkspace, backwardWorkspace;
        // Without both tensors there is nothing to describe, and the entries pushed below stay
        // empty; running such a connection then fails a check.
        if (featureInputs[i].has_value() && featureOutputs[i].has_value()) {
            const Descriptor descriptor = forwardDescriptor(featureInputs[i].value(), featureOutputs[i].value());
            forwardPlan.emplace(Kind::Primitive::instance().prepareForward(descriptor, streams[i]));
            // The size is known only from the prepared plan, so the plan has to come first.
            forwardWorkspace = allocateWorkspace(forwardPlan->executable.workspaceSize());
            // The backward plan reuses the forward descriptor, with the type of the incoming error
            // put in by backwardDescriptor.
            if (!isInferenceOnly() && hasTensorAt(errorInputs, i)) {
                backwardPlan.emplace(Kind::Primitive::instance().prepareBackward(
                    backwardDescriptor(descriptor, errorInputs[i]->getDataType()), streams[i]));
                backwardWorkspace = allocateWorkspace(backwardPlan->executable.workspaceSize());
            }
        }
        forwardPlans.push_back(std::move(forwardPlan));
        backwardPlans.push_back(std::move(backwardPlan));
        forwardWorkspaces.push_back(std::move(forwardWorkspace));
        backwardWorkspaces.push_back(std::move(backwardWorkspace));
    }
}

// Runs the plan prepared for this connection on the connection's own stream. The input is
// validated again, since the plan is bound to the form seen at compile time.
template <typename Kind>
void CudnnNormalizationLayer<Kind>::computeFeatureOut(uint32_t connectionNumber) {
    VEXA_CHECK(hasTensorAt(featureInputs, connectionNumber));
    VEXA_CHECK(hasTensorAt(featureOutputs, connectionNumber));
    const Tensor &input = featureInputs[connectionNumber].value();
    const Tensor &output = featureOutputs[connectionNumber].value();
    validateConfiguredInput(input);
    VEXA_CHECK(output.getDescriptor() == input.getDescriptor());
    VEXA_CHECK(output.getPlacement() == input.getPlacement());

    typename Kind::ForwardArgs args;
    args.x = input;
    args.scale = weights;
    args.y = output;
    if constexpr (Kind::hasBias)
        args.bias = biases;
    // In training the primitive gets tensors for its statistics, which the backward of the same
    // connection reads later. In inference-only mode these arguments stay unset.
    if (!isInferenceOnly()) {
        if constexpr (Kind::hasMean)
            args.mean = savedMeans[connectionNumber];
        args.invVariance = savedInvVariances[connectionNumber];
    }
    VEXA_CHECK(connectionNumber < forwardPlans.size());
    VEXA_CHECK(forwardPlans[connectionNumber].has_value());
    VEXA_CHECK(connectionNumber < forwardWorkspaces.size());
    Kind::Primitive::instance().forward(forwardPlans[connectionNumber].value(), args,
                                        forwardWorkspaces[connectionNumber], streams[connectionNumber]);
}

// Runs one backward for one connection and returns its completion, or nothing if no work was
// launched. With clearGradientFirst the training parameters' gradients are written directly;
// otherwise they go to scratch and are added. If two connections contribute 2 and 3, the first
// writes 2, the second puts 3 into scratch and adds it, giving 5.
template <typename Kind>
std::optional<ProducerCompletion> CudnnNormalizationLayer<Kind>::computeErrorOutAccumulateWeightsGradienFused(
    uint32_t connectionNumber, bool clearGradientFirst) {
    if (!hasTensorAt(errorInputs, connectionNumber) || isInferenceOnly())
        return std::nullopt;
    VEXA_CHECK(hasTensorAt(featureInputs, connectionNumber));
    VEXA_CHECK(connectionNumber < scratchDScale.size());
    if constexpr (Kind::hasBias)
        VEXA_CHECK(connectionNumber < scratchDBias.size());

    const std::shared_ptr<PhysicalParameter> weightsParameter = getParameter("weights");
    std::shared_ptr<PhysicalParameter> biasesParameter;
    if constexpr (Kind::hasBias)
        biasesParameter = getParameter("biases");
    const bool hasErrorOutput = hasTensorAt(errorOutputs, connectionNumber);
    const bool weightsTraining = weightsParameter->isTrainingEnabled();
    const bool biasesTraining = biasesParameter != nullptr && biasesParameter->isTrainingEnabled();
    // With no receiver for the data gradient and no training parameter, every result would be
    // thrown away.
    if (!hasErrorOutput && !weightsTraining && !biasesTraining)
        return std::nullopt;

    std::optional<Tensor> weightsGradient, biasesGradient;
    if (weightsTraining)
        weightsGradient = optimizerGradientOf(weightsParameter);
    if (biasesTraining)
        biasesGradient = optimizerGradientOf(biasesParameter);
    // A connection without an error output borrows the shared scratch tensor made at compile time.
    const std::optional<Tensor> errorOut = hasErrorOutput ? errorOutputs[connectionNumber] : scratchErrorOutput;
    VEXA_CHECK(errorOut.has_value());

    // The connection's stream serves only when no parameter trains; otherwise it is replaced
    // below, so that gradient writes of different connections cannot overlap.
    Stream executionStream = streams[connectionNumber];
    if (weightsTraining || biasesTraining) {
        VEXA_CHECK(gradientUpdateStream.has_value());
        executionStream = gradientUpdateStream.value();
    }

    typename Kind::BackwardArgs args;
    args.dy = errorInputs[connectionNumber].value();
    args.x = featureInputs[connectionNumber].value();
    args.scale = weights;
    args.invVariance = savedInvVariances[connectionNumber];
    args.dx = errorOut.value();
    // Scratch is also the target for a frozen parameter, since the call produces both gradients.
    // With a training scale and a frozen bias on the first contribution, dscale goes to the
    // optimizer and dbias to scratch, where it is ignored.
    args.dscale = weightsTraining && clearGradientFirst ? weightsGradient.value() : scratchDScale[connectionNumber];
    if constexpr (Kind::hasMean)
        args.mean = savedMeans[connectionNumber];
    if constexpr (Kind::hasBias)
        args.dbias = biasesTraining && clearGradientFirst ? biasesGradient.value() : scratchDBias[connectionNumber];

    VEXA_CHECK(connectionNumber < backwardPlans.size());
    VEXA_CHECK(backwardPlans[connectionNumber].has_value());
    VEXA_CHECK(connectionNumber < backwardWorkspaces.size());
    Kind::Primitive::instance().backward(backwardPlans[connectionNumber].value(), args,
                                         backwardWorkspaces[connectionNumber], executionStream);
    // The additions are launched on the stream that ran the backward, so they start after the
    // scratch values are complete.
    if (!clearGradientFirst) {
        if (weightsTraining)
            launchAccumulateBatchNormGradientFp32(weightsGradient->getMemPtr<float>(),
                                                  scratchDScale[connectionNumber].getMemPtr<float>(),
                                                  parameterElementCount, executionStream);
        if constexpr (Kind::hasBias)
            if (biasesTraining)
                launchAccumulateBatchNormGradientFp32(biasesGradient->getMemPtr<float>(),
                                                      scratchDBias[connectionNumber].getMemPtr<float>(),
                                                      parameterElementCount, executionStream);
    }
    VEXA_CHECK(connectionNumber < backwardCompletionEvents.size());
    // Recorded after the additions, so waiting for this event covers the data gradient as well as
    // the accumulated parameter gradients.
    backwardCompletionEvents[connectionNumber].record(executionStream);
    return ProducerCompletion{executionStream.getId(), backwardCompletionEvents[connectionNumber]};
}

// Scales the element count of the first present input by the factor from the constructor: a factor
// of 5 and 1000 elements give 5000. Without an input the result is 0.
template <typename Kind>
uint64_t CudnnNormalizationLayer<Kind>::flopCountForward() {
    const std::optional<Tensor> input = firstPresent(featureInputs);
    return input.has_value() ? forwardFlopFactor * input->getTotalNumElements() : 0;
}

template <typename Kind>
uint64_t CudnnNormalizationLayer<Kind>::flopCountBackward() {
    const std::optional<Tensor> input = firstPresent(featureInputs);
    return input.has_value() ? backwardFlopFactor * input->getTotalNumElements() : 0;
}

// Adds up what the forward runs read and write. The shared scale and bias count once per present
// input, because each run reads them: two connections with 400-byte inputs and outputs and 40-byte
// scale and bias give 2 * 880 = 1760.
template <typename Kind>
uint64_t CudnnNormalizationLayer<Kind>::logicalByteCountForward() {
    VEXA_CHECK(!weights.uninitialized());
    if constexpr (Kind::hasBias)
        VEXA_CHECK(!biases.uninitialized());
    const std::string label = layerName + " forward";
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < featureInputs.size(); ++i) {
        if (!featureInputs[i].has_value())
            continue;
        bytes = checkedLogicalByteAdd(bytes, featureInputs[i]->getArraySizeInBytes(), label);
        bytes = checkedLogicalByteAdd(bytes, weights.getArraySizeInBytes(), label);
        if constexpr (Kind::hasBias)
            bytes = checkedLogicalByteAdd(bytes, biases.getArraySizeInBytes(), label);
        if (hasTensorAt(featureOutputs, i))
            bytes = checkedLogicalByteAdd(bytes, featureOutputs[i]->getArraySizeInBytes(), label);
    }
    return bytes;
}

// The scale counts once as an operand and again, if it trains, as a gradient of equal size. The
// bias is not an input of the backward and counts only as a gradient. With 400-byte error input,
// feature input and error output and 40 bytes per parameter, full training gives 3 * 400 + 3 * 40
// = 1320.
template <typename Kind>
uint64_t CudnnNormalizationLayer<Kind>::logicalByteCountBackward() {
    VEXA_CHECK(!weights.uninitialized());
    if constexpr (Kind::hasBias)
        VEXA_CHECK(!biases.uninitialized());
    const std::string label = layerName + " backward";
    const bool weightsTraining = hasParameter("weights") && getParameter("weights")->isTrainingEnabled();
    // The presence test comes first because a kind without a bias registers no such parameter.
    const bool biasesTraining = hasParameter("biases") && getParameter("biases")->isTrainingEnabled();
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < errorInputs.size(); ++i) {
        if (!errorInputs[i].has_value())
            continue;
        bytes = checkedLogicalByteAdd(bytes, errorInputs[i]->getArraySizeInBytes(), label);
        if (hasTensorAt(featureInputs, i))
            bytes = checkedLogicalByteAdd(bytes, featureInputs[i]->getArraySizeInBytes(), label);
        bytes = checkedLogicalByteAdd(bytes, weights.getArraySizeInBytes(), label);
        if (hasTensorAt(errorOutputs, i))
            bytes = checkedLogicalByteAdd(bytes, errorOutputs[i]->getArraySizeInBytes(), label);
        if (weightsTraining)
            bytes = checkedLogicalByteAdd(bytes, weights.getArraySizeInBytes(), label);
        if constexpr (Kind::hasBias)
            if (biasesTraining)
                bytes = checkedLogicalByteAdd(bytes, biases.getArraySizeInBytes(), label);
    }
    return bytes;
}

// The member bodies live in this source file and the header declares these instantiations extern,
// so a new kind needs a line in both places or its users will not link.
template class CudnnNormalizationLayer<LayerNormPrimitive>;
template class CudnnNormalizationLayer<RmsNormPrimitive>;
template class CudnnNormalizationLayer<InstanceNormPrimitive>;

}  // namespace VexaImplementation
