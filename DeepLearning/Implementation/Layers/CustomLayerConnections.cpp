// The custom layer's connections: input and output slots, output and error tensors, compute streams
// and the withdrawal of gradients.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

// Wires the layer's flat input and output slots to its neighbours before compilation and withdraws
// gradients that are no longer produced. connectToPreviousLayer fills one input slot and hands
// back the tensor into which this layer will write that input's error. connectToNextLayer runs the
// same handshake from the other side: it infers the output tensor if the slot is empty, offers it
// to the next layer and keeps the error tensor it gets back. Inputs of an application must
// therefore be connected before its outputs. Later, replaceErrorInput swaps or removes a stored
// error tensor and may pass the removal on to earlier layers.
std::string CustomLayer::errorInputNameForOutput(uint32_t outputPortIndex) const {
    VEXA_CHECK(outputPortIndex < outputNames.size());
    return "__grad_" + outputNames[outputPortIndex];
}

// Input "x" gives "x_grad". buildBackwardOutputsWithFusedLossGradients builds the same suffix by
// hand to recognise gradients of layer inputs, so the two must change together.
std::string CustomLayer::errorOutputNameForInput(uint32_t inputPortIndex) const {
    VEXA_CHECK(inputPortIndex < inputNames.size());
    return inputNames[inputPortIndex] + "_grad";
}

// The connection type itself is the flat slot index; decoding it only yields the application whose
// storage must exist before the slots are indexed. A slot accepts one connection, and the checks
// run before the first write, so a refused connection leaves the slot as it was.
std::optional<Tensor> CustomLayer::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                          Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(!compiled);
    const uint32_t application = decodeInputConnectionType(connectionType).first;
    ensureApplicationStorageAllocated(application);
    const auto flat = static_cast<uint32_t>(connectionType);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(!previousLayers[flat].has_value());
    VEXA_CHECK(!featureInputs[flat].has_value());
    VEXA_CHECK(!errorOutputs[flat].has_value());
    previousLayers[flat] = previousLayer;
    featureInputs[flat] = featureInput;
    streams[flat] = stream;
    // Must follow the store into featureInputs, because the error tensor is cloned from that slot.
    // The previous layer receives the same tensor and keeps it as its error input, or receives
    // none when no gradient flows back.
    errorOutputs[flat] = createErrorOutputTensor(backPropagateError, flat);
    ensureNoDeviceCrossing(placement);
    return errorOutputs[flat];
}

std::optional<Tensor> CustomLayer::createErrorOutputTensor(bool backPropagateError, uint32_t connectionType) {
    if (!backPropagateError || isInferenceOnly())
        return std::nullopt;
    // The index arrives unsigned, so a negative connection type shows up as a huge number: -1
    // becomes 4294967295 and turns back into -1 in this cast.
    if (static_cast<int32_t>(connectionType) < 0)
        throw std::runtime_error("CustomLayer input connection type out of range.");
    VEXA_CHECK(connectionType < featureInputs.size());
    VEXA_CHECK(featureInputs[connectionType].has_value());
    return featureInputs[connectionType]->clone();
}

// The driver connection type picks the slot on this layer, while the loader connection type is
// passed through untouched and picks the slot on the next one.
void CustomLayer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) {
    VEXA_CHECK(!compiled);
    if (driverConnectionType < 0)
        throw std::runtime_error("CustomLayer output connection type out of range.");
    const auto [application, port] = decodeOutputConnectionType(driverConnectionType);
    ensureApplicationStorageAllocated(application);
    const auto flat = static_cast<uint32_t>(driverConnectionType);
    // An output tensor already in the slot is kept; inference runs only for an empty one, and it
    // throws unless the whole input interface of the application is connected.
    if (!featureOutputs[flat].has_value()) {
        std::optional<Tensor> outputTensor = inferFeatureOutputTensor(application, port);
        VEXA_CHECK(outputTensor.has_value());
        featureOutputs[flat] = outputTensor;
    }
    nextLayers[flat] = nextLayer;
    const bool backPropagate = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    // The next layer's return value is the tensor its gradient will arrive in. Both layers now
    // hold it, which is how replaceErrorInput can later find the slot by comparing tensors.
    errorInputs[flat] = nextLayer->connectToPreviousLayer(this, featureOutputs[flat], computeStream(application),
                                                          backPropagate, loaderConnectionType);
    ensureNoDeviceCrossing(placement);
}

// Finds shape and type in one of three ways: from the declared outputs, from the output of a fully
// stamped plan, or from the equation's own inference. The result is returned, not stored in
// featureOutputs.
std::optional<Tensor> CustomLayer::inferFeatureOutputTensor(uint32_t application, uint32_t outputPort) {
    if (outputPort >= outputNames.size())
        throw std::runtime_error("CustomLayer output port index out of range.");
    if (application >= applications.size())
        throw std::runtime_error("CustomLayer application index out of range.");
    // The batch loop below dereferences the feature inputs without testing them, so an incomplete
    // interface has to be rejected here.
    requireApplicationInputInterfaceConnected(application);
    const std::string &portName = outputNames[outputPort];
    if (!declaredOutputs.empty()) {
        const DeclaredOutputDescriptor &declared = declaredOutputs[outputPort];
        if (declared.dimensionsIncludeBatch)
            return Tensor(placement, TensorDescriptor(declared.dataType, declared.dimensions));
        // A fixed capacity, when set, is the reference each counted input must match; otherwise
        // the first counted input sets it. With capacity 32, an input of [32, 10] passes and one
        // of [16, 10] throws.
        std::optional<uint64_t> batch;
        if (fixedBatchCapacity.has_value())
            batch = *fixedBatchCapacity;
        for (uint32_t j = 0; j < inputNames.size(); ++j) {
            // Flagged inputs neither supply a batch size nor take part in the comparison.
            if (batchIncludedInputs[j])
                continue;
            const std::vector<uint64_t> dimensions = featureInputs[inputFlatIndex(application, j)]->getDimensions();
            if (dimensions.empty())
                throw std::runtime_error("CustomLayer feature input port '" + inputNames[j] +
                                         "' has no physical batch dimension.");
            if (!batch.has_value())
                batch = dimensions.front();
            else if (*batch != dimensions.front())
                throw std::runtime_error("CustomLayer feature inputs disagree on physical batch size for application " +
                                         std::to_string(application) + ". Expected batch " + std::to_string(*batch) +
                                         ", while port '" + inputNames[j] + "' has batch " +
                                         std::to_string(dimensions.front()) + ".");
        }
        // No batch size is known here when there is no fixed capacity and the loop counted no
        // input. Such a layer has to declare dimensions that include the batch.
        if (!batch.has_value() || *batch == 0)
            throw std::runtime_error("CustomLayer requires a non-zero physical batch size to construct output tensors.");
        // Batch 32 with declared dimensions [5, 4] gives [32, 5, 4].
        std::vector<uint64_t> dimensions{*batch};
        dimensions.insert(dimensions.end(), declared.dimensions.begin(), declared.dimensions.end());
        return Tensor(placement, TensorDescriptor(declared.dataType, dimensions));
    }
    // Not a read-only step: building the inputs compiles parameter storage that is not yet
    // initialized and, for layers using batch validity, replaces the application's mask tensor.
    const std::unordered_map<std::string, Tensor> inputs = buildForwardInputs(application);
    const PreparedDynamicExpression prepared = expression.prepare(inputs, {}, computeStream(application));
    validatePreparedExpressionInputs(prepared);
    // When the expression brings scalar inputs, preallocated outputs or requested shapes, the
    // output is taken from a stamped plan instead of being inferred from the equation.
    if (!prepared.tensorScalarInputs.empty() || !prepared.preallocatedOutputs.empty() ||
        !prepared.requestedOutputShapes.empty()) {
        const StampedExecutionPlan plan = prepared.stamp();
        const auto found = plan.getOutputs().find(portName);
        if (found == plan.getOutputs().end())
            throw std::runtime_error("No such output in stamped execution plan: " + portName);
        return found->second;
    }
    const auto shapes = prepared.equation->getOutputShapes(prepared.stampInputs, prepared.tensorScalarInputs);
    const auto types = prepared.equation->getOutputDataTypes(prepared.stampInputs, prepared.tensorScalarInputs);
    const auto shape = shapes.find(portName);
    if (shape == shapes.end())
        throw std::runtime_error("CustomLayer expression did not infer output shape for port '" + portName + "'.");
    const auto type = types.find(portName);
    if (type == types.end())
        throw std::runtime_error("CustomLayer expression did not infer output dtype for port '" + portName + "'.");
    return Tensor(placement, TensorDescriptor(type->second, shape->second));
}

// Covers application 0, port 0 only. A layer without outputs passes the size test and fails inside
// the inference with a port range error.
std::optional<Tensor> CustomLayer::createFeatureOutputTensor() {
    if (outputNames.size() > 1)
        throw std::runtime_error(
            "CustomLayer::createFeatureOutputTensor() without a connection type is only valid for single-output layers.");
    std::optional<Tensor> featureOutput = inferFeatureOutputTensor(0, 0);
    VEXA_CHECK(featureOutput.has_value());
    return featureOutput;
}

void CustomLayer::requireApplicationInputInterfaceConnected(uint32_t application) const {
    if (inputNames.empty() || applicationHasAllInputPortsConnected(application))
        return;
    std::string missing;
    // An application beyond the allocated ones has no slots to inspect, so the message names the
    // interface as a whole instead of single ports.
    if (application >= applications.size()) {
        missing = "<entire interface>";
    } else {
        for (uint32_t p = 0; p < inputNames.size(); ++p) {
            const uint32_t flat = inputFlatIndex(application, p);
            if (flat < featureInputs.size() && featureInputs[flat].has_value())
                continue;
            missing += (missing.empty() ? "" : ", ") + inputNames[p];
        }
    }
    throw std::runtime_error("CustomLayer cannot construct an output tensor for application " +
                             std::to_string(application) +
                             " until every input port in that interface is connected. Missing input port(s): " +
                             missing + ".");
}

// An application computes on the stream that came with its primary input, so that input must be
// connected before the stream means anything.
const Stream &CustomLayer::computeStream(uint32_t application) const {
    const uint32_t flat = primaryInputFlatIndex(application);
    VEXA_CHECK(flat < streams.size());
    return streams[flat];
}

Stream &CustomLayer::computeStream(uint32_t application) {
    return const_cast<Stream &>(static_cast<const CustomLayer *>(this)->computeStream(application));
}

Stream &CustomLayer::computeStream() {
    if (applications.empty())
        throw std::runtime_error("CustomLayer application index out of range.");
    return computeStream(0);
}

void CustomLayer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    const auto ports = static_cast<uint32_t>(outputNames.size());
    std::set<uint32_t> touched;
    bool replacementHappened = false;
    for (uint32_t flat = 0; flat < errorInputs.size(); ++flat) {
        if (!errorInputs[flat].has_value() || !(errorInputs[flat].value() == oldErrorInput.value()))
            continue;
        errorInputs[flat] = newErrorInput;
        // Slots are laid out application by application: with 2 output ports, flat index 5 belongs
        // to application 2. The set keeps an application with several matching slots from being
        // handled twice.
        touched.insert(flat / ports);
        replacementHappened = true;
    }
    VEXA_CHECK(replacementHappened);
    // Runs after all matching slots are replaced, so the test below sees the final state of each
    // application.
    for (uint32_t application : touched) {
        // A compiled application's backward inputs and plans still name the old tensor: they are
        // rebuilt before its next pass (a withdrawn one would otherwise wait for it forever).
        if (compiled)
            applications[application].backwardStale = true;
        bool stillReceives = false;
        for (uint32_t q = 0; q < ports; ++q)
            stillReceives = stillReceives || errorInputs[outputFlatIndex(application, q)].has_value();
        // One remaining error input is enough to keep the backward pass and the error outputs
        // towards earlier layers. A replacement that carries a tensor therefore stops here too.
        if (stillReceives)
            continue;
        pruneUpstreamErrorOutputsForApplication(application);
        clearBackwardArrivalBookkeeping(application);
    }
}

void CustomLayer::pruneUpstreamErrorOutputsForApplication(uint32_t application) {
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (flat >= errorOutputs.size() || !errorOutputs[flat].has_value())
            continue;
        // The old tensor is the key by which the previous layer finds its slot, so the reset has
        // to come after this call. If that layer is a custom layer left without error inputs, it
        // prunes its own inputs in turn, and the withdrawal travels upstream.
        if (previousLayers[flat].has_value())
            previousLayers[flat].value()->replaceErrorInput(errorOutputs[flat], std::nullopt);
        errorOutputs[flat].reset();
    }
}

// Keeps the rank and the leading dimension and sets the rest to 1, so a primary input of [32, 10,
// 4] gives a mask of [32, 1, 1], one value per batch entry that broadcasts over the others.
std::vector<uint64_t> CustomLayer::batchValidityMaskDimensionsForPrimaryInput(const Tensor &primaryInput) const {
    std::vector<uint64_t> dimensions = primaryInput.getDimensions();
    VEXA_CHECK(!dimensions.empty());
    for (size_t i = 1; i < dimensions.size(); ++i)
        dimensions[i] = 1;
    return dimensions;
}

}  // namespace VexaImplementation
