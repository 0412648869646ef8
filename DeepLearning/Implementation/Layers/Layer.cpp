// The layer protocol: connection, life cycle and the forward/backward hand-off.
#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

// Implements the base behaviour of a network layer: wiring neighbours, moving through the compiled
// and running states, and passing batches along the chain. When two layers connect, the lower one
// adopts the upper one's stream and feature output and answers with its own error output, so both
// sides hold the same tensors. Connecting needs an uncompiled layer, initialize a compiled one,
// and forward and backward a running one. Forward calls nest towards the last layer, backward
// calls towards the first.
std::atomic<uint64_t> Layer::nextId{2};

Layer::Layer() : id(takeNextId()) {}

Layer::~Layer() = default;

void Layer::compile() {
    preCompile();
    // With the base hooks the compiled flag is set only in postCompile, so an exception here
    // leaves the layer uncompiled.
    compileImpl();
    postCompile();
}

void Layer::setName(std::string name) {
    // Emptiness stands for "not named yet", so setting an empty name does not use up the single
    // call.
    VEXA_CHECK(this->name.empty());
    this->name = std::move(name);
}

void Layer::initialize() {
    VEXA_CHECK(compiled);
    VEXA_CHECK(!running);
    running = true;
}

void Layer::cleanup() {
    running = false;
    compiled = false;
}

std::optional<Tensor> Layer::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    // An uninitialized input still yields a present, though uninitialized, output; an absent one
    // would mean the layer has no output at all.
    if (featureInput->uninitialized())
        return Tensor();
    return Tensor(featureInput->getPlacement(), featureInput->getDescriptor());
}

void Layer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    infer(featureInput, featureOutput, stream);
    prepareFeatureOutputForDownstream();
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, batchSize);
}

void Layer::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    // The feature input passed on is the member stored at connection, not the argument forward
    // received, so a caller feeding forward a different tensor does not change what backProp
    // reads.
    backProp(featureInput, errorInput, errorOutput, stream);
    if (previousLayer.has_value())
        previousLayer.value()->backward(errorOutput, batchSize);
}

void Layer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    VEXA_CHECK(!compiled);
    VEXA_CHECK(!this->nextLayer.has_value());
    this->nextLayer = nextLayer;

    // The output has to exist before the next layer is connected, because that call hands it over
    // as the next layer's feature input.
    if (nextLayer->hasFeatureInput())
        featureOutput = createFeatureOutputTensor();
    else
        featureOutput.reset();

    // The base isBackPropStub looks at this layer's error output, which exists only after its
    // previous layer has connected to it. Layers are therefore connected from the input end
    // downwards; otherwise no gradient would be requested here.
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    errorInput = nextLayer->connectToPreviousLayer(this, featureOutput, stream, backPropagateError,
                                                   nextLayerConnectionType);

    // See Note [Error-input withdrawal].
    if (!errorInput.has_value() && errorOutput.has_value() && previousLayer.has_value()) {
        // The previous layer compares the old tensor with its own error input, so the error output
        // is reset only after this call.
        previousLayer.value()->replaceErrorInput(errorOutput, std::nullopt);
        errorOutput.reset();
    }

    if (errorInput.has_value() && featureOutput.has_value()) {
        VEXA_CHECK(errorInput.value().getDescriptor() == featureOutput.value().getDescriptor());
        VEXA_CHECK(errorInput.value().getPlacement() == featureOutput.value().getPlacement());
    }
    ensureNoDeviceCrossing();
}

std::optional<Tensor> Layer::createErrorOutputTensor(bool backPropagateError) {
    if (backPropagateError && !isInferenceOnly())
        return featureInput.value().clone();
    return std::nullopt;
}

std::optional<Tensor> Layer::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                    Stream stream, bool backPropagateError, int connectionType) {
    (void)connectionType;
    VEXA_CHECK(!compiled);
    VEXA_CHECK(!this->previousLayer.has_value());
    VEXA_CHECK(!this->featureInput.has_value());
    VEXA_CHECK(!this->errorOutput.has_value());
    if (backPropagateError)
        VEXA_CHECK(featureInput.has_value());

    this->previousLayer = previousLayer;
    this->stream = stream;
    // Must precede createErrorOutputTensor, which clones this member.
    this->featureInput = featureInput;
    errorOutput = createErrorOutputTensor(backPropagateError);
    return errorOutput;
}

// An in-place layer, whose error input and output are both T, passes a replacement U upwards and
// ends with U in both. With a separate error output, only the error input becomes U and the layers
// above are untouched. An absent replacement clears both and travels up in either case.
void Layer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    if (errorInput.has_value())
        VEXA_CHECK(oldErrorInput.value() == errorInput.value());

    // See Note [Error-input withdrawal]. A layer holding an error output but no error input cannot
    // compare the two and fails with bad_optional_access on a present replacement.
    if (errorOutput.has_value() && (!newErrorInput.has_value() || errorOutput.value() == errorInput.value())) {
        if (previousLayer.has_value())
            previousLayer.value()->replaceErrorInput(errorOutput, newErrorInput);
        errorOutput = newErrorInput;
    }
    // Assigned last, because the comparison above needs the old error input.
    errorInput = newErrorInput;
}

void Layer::ensureNoDeviceCrossing() {
    // All six pairs are compared, so the check holds whichever of the four tensors are absent.
    if (featureInput.has_value() && featureOutput.has_value())
        VEXA_CHECK(featureInput.value().getPlacement() == featureOutput.value().getPlacement());
    if (featureInput.has_value() && errorInput.has_value())
        VEXA_CHECK(featureInput.value().getPlacement() == errorInput.value().getPlacement());
    if (featureInput.has_value() && errorOutput.has_value())
        VEXA_CHECK(featureInput.value().getPlacement() == errorOutput.value().getPlacement());
    if (featureOutput.has_value() && errorInput.has_value())
        VEXA_CHECK(featureOutput.value().getPlacement() == errorInput.value().getPlacement());
    if (featureOutput.has_value() && errorOutput.has_value())
        VEXA_CHECK(featureOutput.value().getPlacement() == errorOutput.value().getPlacement());
    if (errorInput.has_value() && errorOutput.has_value())
        VEXA_CHECK(errorInput.value().getPlacement() == errorOutput.value().getPlacement());
}

TensorPlacement Layer::getPlacement() {
    // Which tensor comes first matters only while placements differ, which ensureNoDeviceCrossing
    // rules out after connecting.
    for (const std::optional<Tensor> *tensor : {&errorInput, &errorOutput, &featureInput, &featureOutput}) {
        if (tensor->has_value())
            return tensor->value().getPlacement();
    }
    return TensorPlacement(TensorPlacement::MemDevices::CPU, 0);
}

void Layer::setConstructForInferenceOnly(bool inferenceOnly) {
    VEXA_CHECK(!compiled);
    // The base reads this flag when the previous layer connects; setting it later does not remove
    // an error output that already exists.
    this->inferenceOnly = inferenceOnly;
}

void Layer::setConnectToBackPropErrorIn(bool connectToBackPropErrorIn) {
    VEXA_CHECK(!compiled);
    // Read in connectToNextLayer, so it has to be set before that call to have an effect.
    this->connectToBackPropErrorIn = connectToBackPropErrorIn;
}

void Layer::setInitializer(Tensor tensor, std::shared_ptr<Initializer> initializer) {
    (void)tensor;
    (void)initializer;
    VEXA_UNREACHABLE();
}

bool Layer::hasInitializer(Tensor tensor) {
    (void)tensor;
    VEXA_UNREACHABLE();
}

void Layer::initializeTensor(Tensor tensor) {
    (void)tensor;
    VEXA_UNREACHABLE();
}

}  // namespace VexaImplementation
