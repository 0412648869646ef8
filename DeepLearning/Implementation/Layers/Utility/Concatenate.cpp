// The dense concatenate layer: port wiring, output shape diagnostics, the device-resident span
// geometry, the arrival join of the forward and the split of the backward.
#include "DeepLearning/Implementation/Layers/Utility/Concatenate.h"

#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "Utilities/Common/ScopedGpu.h"

#include <limits>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Joins the tensors of several input ports into one tensor along a fixed axis on the GPU, and
// splits the returning error into one piece per port. Wiring comes first: each producer connects
// on its own port, then connectToNextLayer derives the output shape from all of them. compileImpl
// turns the shapes into byte spans and uploads them with the tensor pointers, and initialize arms
// the set of awaited inputs. In a pass, forward only records arrivals until the last one, which
// launches the copy on stream 0 and calls the next layer; backward launches the split there and
// calls every connected producer.
constexpr uint64_t maxExampleCount = std::numeric_limits<uint32_t>::max();

/// "[32,10,4]": the compact form of the input-shape listing.
std::string compactDimensionsText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    // The separator goes before each element but the first, so an empty list gives "[]".
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(dimensions[i]);
    return text + "]";
}

/// a * b, throwing std::invalid_argument `message` on overflow.
uint64_t checkedProduct(uint64_t a, uint64_t b, const char *message) {
    // Dividing the maximum by a tests for overflow without causing it. The test for zero guards
    // the division, and a product with zero is simply 0.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::invalid_argument(message);
    return a * b;
}

}  // namespace

// Sizes the per-port vectors up front, so producers may connect in any order and an unconnected
// port shows as an empty entry.
Concatenate::Concatenate(uint32_t declaredInputCount, uint32_t axis) : declaredInputCount(declaredInputCount), axis(axis) {
    if (declaredInputCount < 2)
        throw std::invalid_argument("Concatenate requires at least two declared inputs.");
    featureInputs.resize(declaredInputCount);
    previousLayers.resize(declaredInputCount);
    streams.resize(declaredInputCount);
    errorOutputs.resize(declaredInputCount);
    producerJoinEvents.resize(declaredInputCount);
}

// Used in error texts, so it has to cope with ports that are not connected yet: for example
// "{input[0]=[32,10,4], input[1]=<missing>}".
std::string Concatenate::inputShapesToString() const {
    std::string text = "{";
    for (size_t i = 0; i < featureInputs.size(); ++i) {
        text += (i == 0 ? "input[" : ", input[") + std::to_string(i) + "]=";
        text += featureInputs[i].has_value() ? compactDimensionsText(featureInputs[i]->getDimensions()) : "<missing>";
    }
    return text + "}";
}

// Starts with a space so that messages can append it directly, and leaves the name out when it is
// empty.
std::string Concatenate::layerContext() const {
    std::string text = " for Concatenate layer id=" + std::to_string(getId());
    if (!name.empty())
        text += " name='" + name + "'";
    return text;
}

// The connection type is the port number, which fixes the place of this input in the output
// whatever the order of the calls. The result is the tensor into which this layer will write the
// producer's gradient, or nothing if the producer gets none.
std::optional<Tensor> Concatenate::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                          Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(!running);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(previousLayer != nullptr);
    // The sign is tested before the cast, since a negative number would turn into a huge unsigned
    // one. With two declared inputs, 0 and 1 pass and 2 throws.
    if (connectionType < 0 || static_cast<uint32_t>(connectionType) >= declaredInputCount)
        throw std::logic_error("Concatenate input connection type " + std::to_string(connectionType) +
                               " is outside the declared input range [0," + std::to_string(declaredInputCount - 1) +
                               "].");
    const size_t port = static_cast<size_t>(connectionType);
    if (featureInputs[port].has_value() || previousLayers[port].has_value())
        throw std::logic_error("Concatenate input[" + std::to_string(port) +
                               "] was connected more than once. Every Concatenate connection must carry its declared "
                               "input port.");
    // One copy on one device reads all inputs, so each new tensor must share the placement of
    // those already connected. This runs before anything is stored, so a refused connection leaves
    // the port empty.
    for (const std::optional<Tensor> &connected : featureInputs) {
        if (connected.has_value())
            VEXA_CHECK(connected->getPlacement() == featureInput->getPlacement());
    }

    streams[port] = stream;
    previousLayers[port] = previousLayer;
    featureInputs[port] = featureInput;
    // The gradient of an input has the shape of that input, so a clone provides the matching
    // tensor. Inference-only layers get none.
    if (backPropagateError && !isInferenceOnly())
        errorOutputs[port] = featureInput->clone();
    else
        errorOutputs[port].reset();

    VEXA_CHECK(featureInputs[port].has_value());
    if (errorOutputs[port].has_value()) {
        VEXA_CHECK(errorOutputs[port]->getDescriptor() == featureInput->getDescriptor());
        VEXA_CHECK(errorOutputs[port]->getPlacement() == featureInput->getPlacement());
    }
    ensureNoDeviceCrossing(std::nullopt);
    return errorOutputs[port];
}

// Needs every port to be connected already, as the output shape is the sum of all inputs along the
// axis. The next layer receives the output together with stream 0, where the copy runs, and
// returns the tensor it will fill with the error, if there is one.
void Concatenate::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    VEXA_CHECK(!running);
    nextLayers.push_back(nextLayer);
    featureOutputs.push_back(createFeatureOutputTensor());
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    errorInputs.push_back(nextLayer->connectToPreviousLayer(this, featureOutputs.back(), streams[0], backPropagateError,
                                                            nextLayerConnectionType));
    VEXA_CHECK(featureOutputs.back().has_value());

    const std::optional<Tensor> &newErrorInput = errorInputs.back();
    if (newErrorInput.has_value()) {
        // The error must match the output exactly, because the split cuts it with the byte spans
        // computed for the output.
        VEXA_CHECK(newErrorInput->getDescriptor() == errorInputs[0]->getDescriptor());
        VEXA_CHECK(newErrorInput->getPlacement() == errorInputs[0]->getPlacement());
        VEXA_CHECK(newErrorInput->getDescriptor() == featureOutputs.back()->getDescriptor());
        VEXA_CHECK(newErrorInput->getPlacement() == featureOutputs.back()->getPlacement());
    } else {
        // No gradient will reach this layer, so none leaves it: every producer stops waiting for one.
        for (size_t port = 0; port < previousLayers.size(); ++port) {
            VEXA_CHECK(previousLayers[port].has_value());
            if (!errorOutputs[port].has_value())
                continue;
            // The producer is told before the reset, since it identifies the connection by the
            // tensor being withdrawn.
            previousLayers[port].value()->replaceErrorInput(errorOutputs[port], std::nullopt);
            errorOutputs[port].reset();
        }
    }
    ensureNoDeviceCrossing(std::nullopt);
}

// Note [Concatenate gradient withdrawal]: every port's error output is a slice of the one error
// input, so when the next layer withdraws that error input no port will receive a gradient. The
// lane-matching replacement of the multi-connection base would withdraw only one port; the others
// would keep error outputs that are never written, leaving a summing fan-out above waiting forever
// and a trainable producer without updates. A withdrawal therefore withdraws every port's error
// output; a replacement by another tensor changes only the error input.
void Concatenate::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    if (newErrorInput.has_value()) {
        // Another error tensor for the same output leaves the error outputs of the ports valid, so
        // the base handling is enough.
        MultiConnectionLayer::replaceErrorInput(oldErrorInput, newErrorInput);
        return;
    }
    VEXA_CHECK(!errorInputs.empty());
    VEXA_CHECK(errorInputs[0].has_value());
    VEXA_CHECK(errorInputs[0].value() == oldErrorInput.value());
    for (size_t port = 0; port < errorOutputs.size(); ++port) {
        if (!errorOutputs[port].has_value())
            continue;
        if (previousLayers[port].has_value())
            previousLayers[port].value()->replaceErrorInput(errorOutputs[port], std::nullopt);
        errorOutputs[port].reset();
    }
    // Taken out of the set as well, or initialize would go on listing a tensor that no longer
    // arrives.
    allErrorInputTensorIds.erase(oldErrorInput->getTensorId());
    errorInputs[0].reset();
}

// Input 0 sets the type, the rank and the expected dimensions, and the other ports are compared
// with it. Inputs [32,10,4] and [32,6,4] on axis 1 give [32,16,4]; on axis 2 they are refused,
// because 10 and 6 differ in dimension 1.
std::optional<Tensor> Concatenate::createFeatureOutputTensor() {
    const std::string context = layerContext();
    if (featureInputs.size() < 2)
        VEXA_LOGIC_ERROR("Concatenate requires at least two feature inputs, but received " +
                         std::to_string(featureInputs.size()) + context + ".");
    if (!featureInputs[0].has_value())
        VEXA_LOGIC_ERROR("Concatenate input[0] is missing" + context +
                         ". Every Concatenate input connection must provide a tensor.");
    const Tensor &first = featureInputs[0].value();
    const std::vector<uint64_t> firstDimensions = first.getDimensions();
    const DataType firstType = first.getDataType();
    const size_t rank = firstDimensions.size();
    // Tested before the loop, which uses the axis as an index into the dimensions.
    if (axis >= rank)
        VEXA_LOGIC_ERROR("Concatenate physical axis " + std::to_string(axis) + " is out of range for input rank " +
                         std::to_string(rank) + context + ". input_shapes=" + inputShapesToString() +
                         ". Implementation-layer axes include the batch dimension; an API concatenation axis is "
                         "stamped as axis + 1.");

    std::vector<uint64_t> outputDimensions = firstDimensions;
    for (size_t j = 1; j < featureInputs.size(); ++j) {
        const std::string port = std::to_string(j);
        if (!featureInputs[j].has_value())
            VEXA_LOGIC_ERROR("Concatenate input[" + port + "] is missing" + context +
                             ". Every Concatenate input connection must provide a tensor. input_shapes=" +
                             inputShapesToString() + ".");
        const Tensor &input = featureInputs[j].value();
        if (input.getDataType() != firstType)
            VEXA_LOGIC_ERROR("Concatenate data type mismatch between input[0] and input[" + port + "]" + context +
                             ". expected_data_type=" + TensorDescriptor::getElementTypeName(firstType) +
                             ", actual_data_type=" + TensorDescriptor::getElementTypeName(input.getDataType()) +
                             ", input_shapes=" + inputShapesToString() +
                             ". Convert inputs to the same storage data type before concatenating them.");
        const std::vector<uint64_t> dimensions = input.getDimensions();
        if (dimensions.size() != rank)
            VEXA_LOGIC_ERROR("Concatenate rank mismatch at input[" + port + "]" + context +
                             ". physical_concatenation_axis=" + std::to_string(axis) +
                             ", expected_rank_from_input_0=" + std::to_string(rank) +
                             ", actual_rank=" + std::to_string(dimensions.size()) +
                             ", input_shapes=" + inputShapesToString() +
                             ". All Concatenate inputs must have the same rank. After rank validation, every "
                             "non-concatenation dimension must match.");
        for (size_t k = 0; k < rank; ++k) {
            if (k == axis || dimensions[k] == firstDimensions[k])
                continue;
            VEXA_LOGIC_ERROR("Concatenate input shape mismatch at input[" + port + "], mismatched physical dimension " +
                             std::to_string(k) + context + ". physical_concatenation_axis=" + std::to_string(axis) +
                             ", expected_dimension=" + std::to_string(firstDimensions[k]) +
                             ", actual_dimension=" + std::to_string(dimensions[k]) +
                             ", input_shapes=" + inputShapesToString() +
                             ". All inputs must have identical dimensions except on physical axis " +
                             std::to_string(axis) +
                             ". Check sequence/window lengths, preserved prefix dimensions, and the selected API "
                             "concatenation axis (the implementation axis includes the batch dimension).");
        }
        outputDimensions[axis] += dimensions[axis];
    }
    return Tensor(first.getPlacement(), TensorDescriptor(firstType, outputDimensions));
}

// Prepares all that forward and backward reuse unchanged: pointer arrays, span geometry and slice
// sizes. The pointers are read from the tensors here and not refreshed by a pass, so exchanging a
// tensor calls for a new compile.
void Concatenate::compileImpl() {
    MultiConnectionLayer::compileImpl();
    VEXA_CHECK(featureOutputs.size() == 1);
    VEXA_CHECK(featureOutputs[0].has_value());
    VEXA_CHECK(nextLayers.size() == 1);
    VEXA_CHECK(featureInputs[0].has_value());
    VEXA_CHECK(featureInputs[0]->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(!streams.empty());

    const ScopedGpu scopedGpu(featureInputs[0]->getPlacement().getDeviceNum());
    const uint32_t numSplitTensors = declaredInputCount;

    deviceArrays.uploadInputPointers(featureInputs, numSplitTensors, streams[0]);
    // Without an error input there is nothing to split, and backward asks for these pointers only
    // when it is handed an error.
    if (!errorInputs.empty() && errorInputs[0].has_value())
        deviceArrays.uploadErrorOutputPointers(errorOutputs, featureInputs, numSplitTensors, streams[0]);

    const std::vector<uint64_t> outputDimensions = featureOutputs[0]->getDimensions();
    VEXA_CHECK(axis < outputDimensions.size());
    // Elements that lie together for one step along the axis: for output [32,16,4] on axis 1 that
    // is 4, and for the last axis the empty product 1.
    uint64_t innerElementCount = 1;
    for (size_t k = axis + 1; k < outputDimensions.size(); ++k)
        innerElementCount = checkedProduct(innerElementCount, outputDimensions[k], "Concatenate inner geometry overflow.");
    std::vector<unsigned long> axisLengths;
    for (uint32_t i = 0; i < numSplitTensors; ++i)
        axisLengths.push_back(featureInputs[i]->getDimensions()[axis]);
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(featureOutputs[0]->getDataType(), "Concatenate");
    const std::vector<ConcatenateSpanGeometry> spanGeometry =
        buildConcatenateSpanGeometry(elementBytes, innerElementCount, axisLengths);
    VEXA_CHECK(spanGeometry.size() == numSplitTensors);
    deviceArrays.uploadSpanGeometry(spanGeometry, streams[0]);

    // The end of the last span is the size of one output slice: an offset of 160 plus a span of 96
    // bytes gives 256. A size of zero is rejected, as there would be nothing to copy.
    packedSliceBytes = spanGeometry.back().packedOffset + spanGeometry.back().spanBytes;
    VEXA_CHECK(packedSliceBytes > 0);
    outerSlicesPerExample = 1;
    // Starts at 1 because dimension 0 is the example count, which varies from batch to batch and
    // is multiplied in by activeOuterSlicesFor. Output [32,8,5,7] on axis 3 gives 8 * 5 = 40
    // slices per example; axes 0 and 1 leave it at 1.
    for (size_t k = 1; k < axis; ++k)
        outerSlicesPerExample =
            checkedProduct(outerSlicesPerExample, outputDimensions[k], "Concatenate outer geometry overflow.");

    // Compiling ends with the arrays on the device.
    streams[0].synchronize();
    // Collects the ids that forward ticks off, one arrival at a time.
    for (const std::optional<Tensor> &input : featureInputs)
        allFeatureInputTensorIds.insert(input->getTensorId());
}

// Fills both waiting sets from the lists gathered during wiring and compiling, so it has to run
// after them; forward rejects a tensor that is not in its set.
void Concatenate::initialize() {
    Layer::initialize();
    stillWaitingForErrorInputTensors = allErrorInputTensorIds;
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
}

const ConcatenateSpanGeometry *Concatenate::spanGeometry() const {
    return deviceArrays.spanGeometryRecords<ConcatenateSpanGeometry>();
}

// Limits the copy to the valid part of a batch: 40 slices per example and 20 valid examples make
// 800 slices, although the tensor may hold 32 examples. On axis 0 the whole output is a single
// slice and the count plays no part.
uint64_t Concatenate::activeOuterSlicesFor(uint64_t exampleCount) const {
    if (axis == 0)
        return 1;
    return checkedProduct(outerSlicesPerExample, exampleCount, "Concatenate active outer-slice count overflow.");
}

void Concatenate::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> inputDimensions = featureInput->getDimensions();
    VEXA_CHECK(!inputDimensions.empty());
    const uint64_t physicalBatchCapacity = inputDimensions[0];
    // The upper bound makes the cast to 32 bits below lossless, and the lower one keeps 0 free to
    // mean "the whole batch".
    VEXA_CHECK(physicalBatchCapacity >= 1 && physicalBatchCapacity <= maxExampleCount);
    if (validExampleCount != 0)
        VEXA_CHECK(validExampleCount <= physicalBatchCapacity);
    const uint32_t resolvedValidExampleCount =
        validExampleCount == 0 ? static_cast<uint32_t>(physicalBatchCapacity) : validExampleCount;
    // A repeated arrival leaves the join as it was.
    VEXA_CHECK(stillWaitingForFeatureInputTensors.count(featureInput->getTensorId()) == 1);
    // On any other axis the inputs share their examples, so each arrival must report the same
    // count. The first one stores it: after 20, an arrival with 32 fails, and so does a 0 that
    // stands for a full batch of 32.
    if (axis != 0) {
        if (currentValidExampleCount.has_value())
            VEXA_CHECK(currentValidExampleCount.value() == resolvedValidExampleCount);
        currentValidExampleCount = resolvedValidExampleCount;
    } else if (validExampleCount != 0) {
        // Partial batches cannot be concatenated along the batch axis.
        VEXA_CHECK(validExampleCount == physicalBatchCapacity);
    }
    stillWaitingForFeatureInputTensors.erase(featureInput->getTensorId());
    if (!stillWaitingForFeatureInputTensors.empty())
        return;

    // Rearmed before anything is launched, so the next batch again waits for every input.
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    // The inputs are written on the streams of their ports while the copy runs on stream 0, so
    // stream 0 has to be put behind those streams before the launch.
    detail::waitForDistinctProducerStreams(streams[0], streams, producerJoinEvents, 1);
    // The count is empty on axis 0, and the 0 passed in its place is ignored there.
    const uint64_t activeOuterSlices = activeOuterSlicesFor(currentValidExampleCount.value_or(0));
    launchConcatenate(featureOutputs[0]->getMemPtr<void>(), deviceArrays.inputPointers(), activeOuterSlices,
                      declaredInputCount, packedSliceBytes, spanGeometry(), streams[0]);

    uint32_t downstreamCount;
    if (axis != 0) {
        // On axis 0 the output holds the examples of all inputs, so the next layer gets the summed
        // dimension: batches of 32 and 16 give 48. Otherwise the common count passes through.
        downstreamCount = currentValidExampleCount.value();
    } else {
        const std::vector<uint64_t> outputDimensions = featureOutputs[0]->getDimensions();
        VEXA_CHECK(!outputDimensions.empty());
        VEXA_CHECK(outputDimensions[0] >= 1 && outputDimensions[0] <= maxExampleCount);
        downstreamCount = static_cast<uint32_t>(outputDimensions[0]);
    }
    // Cleared before the call downstream, so that the next batch may bring a different count.
    currentValidExampleCount.reset();
    nextLayers[0].value()->forward(featureOutputs[0], validationPass, downstreamCount);
}

// Unlike forward there is nothing to join, as one error input serves all ports. An empty error
// skips the split, yet the producers are still called, because they may be counting their backward
// calls.
void Concatenate::backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (errorInput.has_value()) {
        uint64_t activeOuterSlices = 1;
        if (axis != 0) {
            const std::vector<uint64_t> dimensions = errorInput->getDimensions();
            VEXA_CHECK(!dimensions.empty());
            VEXA_CHECK(dimensions[0] >= 1 && dimensions[0] <= maxExampleCount);
            if (validExampleCount != 0)
                VEXA_CHECK(validExampleCount <= dimensions[0]);
            // A count of 0 again stands for the whole batch, here the first dimension of the
            // error.
            activeOuterSlices = activeOuterSlicesFor(validExampleCount == 0 ? dimensions[0] : validExampleCount);
        }
        VEXA_CHECK(deviceArrays.errorOutputPointers() != nullptr);
        // Every port has a span in the geometry, scratch standing in for pruned ones.
        launchSplit(deviceArrays.errorOutputPointers(), errorInput->getMemPtr<void>(), activeOuterSlices,
                    declaredInputCount, packedSliceBytes, spanGeometry(), streams[0]);
    }
    // Producers go on with their slices on their own streams, which must first wait for the split
    // on stream 0. This has to precede the calls below, since those enqueue the work that reads
    // the slices.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(streams[0], streams, splitCompletionEvent);
    for (size_t port = 0; port < previousLayers.size(); ++port) {
        // A port without an error output passes an empty tensor on.
        if (previousLayers[port].has_value())
            previousLayers[port].value()->backward(errorOutputs[port], validExampleCount);
    }
}

// Needs the first input still connected, because its placement names the device that has to be
// current while the arrays are freed. The events are replaced by empty ones under the same device.
void Concatenate::cleanup() {
    VEXA_CHECK(featureInputs[0].has_value());
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    {
        const ScopedGpu scopedGpu(placement.getDeviceNum());
        deviceArrays.free();
        packedSliceBytes = 0;
        outerSlicesPerExample = 1;
        for (Event &event : producerJoinEvents)
            event = Event();
        splitCompletionEvent = Event();
    }
    // Without its device arrays the layer can neither run nor skip a new compile.
    Layer::cleanup();
}

// Abandons a join in which some inputs have arrived and others will not. Otherwise the next batch
// would fail in forward, either on an input already ticked off or on a count that differs from the
// stored one.
void Concatenate::dropPartialForwardInputs() {
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    currentValidExampleCount.reset();
}

}  // namespace VexaImplementation
