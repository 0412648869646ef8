/*
 * Runs adaptive layer normalization through cuDNN on three separately connected inputs, with one
 * validated setup feeding both directions. Each producer connects to its own port first, then
 * connectToNextLayer() checks all three and creates the output, and compileImpl() turns the
 * connected tensors into plans, workspaces and saved statistics. After initialize(), forward()
 * collects arrivals by tensor id and executes when the last one is in, leaving the mean and
 * inverse variance that backward() reads. Gradient tensors exist per port, and a missing one means
 * that producer wants no gradient; when nothing downstream returns an error, those tensors are
 * withdrawn up the chain.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AdaptiveLayerNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"

#include <stdexcept>

namespace VexaImplementation {

// The feature count is computed from the member normalizedShape, not from the moved-from
// parameter, so normalizedShape must stay declared before normalizedFeatureCount in the class.
// Omitted options become an epsilon of 1e-5 and fp32 scale and bias.
AdaptiveLayerNorm::AdaptiveLayerNorm(const TensorPlacement &placement, bool inferenceOnly,
                                     std::vector<uint64_t> shape, std::optional<double> givenEpsilon,
                                     std::optional<DataType> givenScaleBiasDataType, int64_t id)
    : placement(placement),
      id(id),
      normalizedShape(std::move(shape)),
      normalizedFeatureCount(checkedNormalizedFeatureCount(normalizedShape)),
      epsilon(givenEpsilon.value_or(1e-5)),
      scaleBiasDataType(givenScaleBiasDataType.value_or(DataType::FP32)) {
    setConstructForInferenceOnly(inferenceOnly);
    // Written as a negated comparison so that NaN is rejected too; `epsilon <= 0.0` would let it
    // through.
    if (!(epsilon > 0.0))
        throw std::runtime_error("AdaptiveLayerNorm epsilon must be > 0.");
    if (scaleBiasDataType != DataType::FP32)
        throw std::runtime_error(
            "AdaptiveLayerNorm currently requires fp32 scale/bias tensors for cuDNN Frontend AdaptiveLayerNorm; got " +
            TensorDescriptor::getElementTypeName(scaleBiasDataType) + ".");
}

// The virtual call resolves to this class's own cleanup() here, since any derived part is already
// gone.
AdaptiveLayerNorm::~AdaptiveLayerNorm() { cleanup(); }

// Multiplies the trailing dimensions into the number of values normalized together, for example
// {4, 16} gives 64. An empty shape, a zero dimension or a product beyond 64 bits throws, so later
// code can rely on a non-zero count.
uint64_t AdaptiveLayerNorm::checkedNormalizedFeatureCount(const std::vector<uint64_t> &shape) {
    if (shape.empty())
        throw std::runtime_error("AdaptiveLayerNorm normalizedShape must contain at least one dimension.");
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        if (dimension == 0)
            throw std::runtime_error("AdaptiveLayerNorm normalizedShape dimensions must be non-zero.");
        if (__builtin_mul_overflow(count, dimension, &count))
            throw std::runtime_error("AdaptiveLayerNorm normalizedShape feature count overflows uint64_t.");
    }
    return count;
}

// The range check must come before the cast, because the result indexes the three-element port
// arrays directly.
AdaptiveLayerNorm::Port AdaptiveLayerNorm::decodeInputConnectionType(int connectionType) {
    if (connectionType < 0 || connectionType > 2)
        throw std::runtime_error("AdaptiveLayerNorm received invalid input connection type: " +
                                 std::to_string(connectionType));
    return static_cast<Port>(connectionType);
}

// The new value is only stored here. Plans take epsilon from the descriptor built in
// compileImpl(), so it reaches the computation at the next compile.
void AdaptiveLayerNorm::setEpsilon(double value) {
    if (!(value > 0.0))
        throw std::runtime_error("AdaptiveLayerNorm epsilon must be > 0.");
    epsilon = value;
}

// The data producer's stream doubles as the compute stream, so the data port must be connected
// before this is called.
Stream AdaptiveLayerNorm::computeStream() const {
    VEXA_CHECK(adaptiveStreams[DATA].has_value());
    return adaptiveStreams[DATA].value();
}

bool AdaptiveLayerNorm::anyErrorOutput() const {
    for (const std::optional<Tensor> &errorOutput : adaptiveErrorOutputs)
        if (errorOutput.has_value())
            return true;
    return false;
}

// Fills one port and returns the tensor into which this layer will write that port's gradient. The
// result is empty when the caller asks for no gradient or the layer is inference-only, which tells
// the producer that no error will come back. Ports may be connected in whatever order, but each
// just once and before compile.
std::optional<Tensor> AdaptiveLayerNorm::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                                Stream stream, bool backPropagateError,
                                                                int connectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(previousLayer != nullptr);
    const Port port = decodeInputConnectionType(connectionType);
    VEXA_CHECK(!adaptivePreviousLayers[port].has_value());
    VEXA_CHECK(!adaptiveFeatureInputs[port].has_value());
    VEXA_CHECK(!adaptiveErrorOutputs[port].has_value());
    if (featureInput->getPlacement() != placement)
        throw std::runtime_error("AdaptiveLayerNorm input placement does not match the layer placement.");
    adaptivePreviousLayers[port] = previousLayer;
    adaptiveFeatureInputs[port] = featureInput;
    adaptiveStreams[port] = stream;
    // The gradient has the same form as the input it belongs to, so cloning the input gives a
    // matching tensor.
    if (backPropagateError && !isInferenceOnly())
        adaptiveErrorOutputs[port] = featureInput->clone();
    return adaptiveErrorOutputs[port];
}

// Normalization, scaling and shifting keep the data's form, so the output is modelled on the data
// input alone; scale and bias have no influence on it.
std::optional<Tensor> AdaptiveLayerNorm::createFeatureOutputTensor() {
    VEXA_CHECK(adaptiveFeatureInputs[DATA].has_value());
    return adaptiveFeatureInputs[DATA]->clone();
}

// The single-input hooks of the base class cannot carry three ports. Error tensors are created in
// connectToPreviousLayer(), and the work is done in the forward() and backward() overrides, so
// reaching one of these three is a programming error.
std::optional<Tensor> AdaptiveLayerNorm::createErrorOutputTensor(bool) { VEXA_UNREACHABLE(); }
void AdaptiveLayerNorm::infer(std::optional<Tensor>, std::optional<Tensor>, Stream) { VEXA_UNREACHABLE(); }
void AdaptiveLayerNorm::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) {
    VEXA_UNREACHABLE();
}

// Requires all three inputs to be connected already, because the output is cloned from the data
// input and the decision to backpropagate depends on which ports have error tensors. One next
// layer is accepted, through output connection 0.
void AdaptiveLayerNorm::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(driverConnectionType == 0);
    VEXA_CHECK(nextLayer != nullptr);
    VEXA_CHECK(!this->nextLayer.has_value());
    validateAllConnectedInputs();
    if (!featureOutput.has_value())
        featureOutput = createFeatureOutputTensor();
    this->nextLayer = nextLayer;
    // A gradient is requested from the next layer only if at least one producer wants one;
    // otherwise it would be computed and then dropped.
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && anyErrorOutput();
    errorInput = nextLayer->connectToPreviousLayer(this, featureOutput, computeStream(), backPropagateError,
                                                   nextLayerConnectionType);
    // No error from downstream means there is nothing to propagate, so the gradient tensors
    // already promised to the producers are withdrawn.
    if (!errorInput.has_value())
        pruneUpstreamErrorOutputs();
}

// Tells each producer that its error input is gone, then drops the tensor here. The producer is
// notified first because the call needs the old tensor to identify what is being replaced. Ports
// already empty are skipped, so a repeated call does nothing.
void AdaptiveLayerNorm::pruneUpstreamErrorOutputs() {
    for (uint32_t port = DATA; port <= BIAS; ++port) {
        if (!adaptiveErrorOutputs[port].has_value())
            continue;
        if (adaptivePreviousLayers[port].has_value())
            adaptivePreviousLayers[port].value()->replaceErrorInput(adaptiveErrorOutputs[port], std::nullopt);
        adaptiveErrorOutputs[port].reset();
    }
}

// Swaps or removes the error tensor coming from downstream. If one is stored, it must equal the
// old tensor named by the caller. Removal, whether or not one was stored, spreads upstream through
// pruneUpstreamErrorOutputs(), while a replacement stays local to this layer.
void AdaptiveLayerNorm::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    if (errorInput.has_value()) {
        VEXA_CHECK(errorInput.value() == oldErrorInput.value());
        errorInput = newErrorInput;
        if (!errorInput.has_value())
            pruneUpstreamErrorOutputs();
    } else if (!newErrorInput.has_value()) {
        pruneUpstreamErrorOutputs();
    } else {
        errorInput = newErrorInput;
    }
}

// Checks data alone, and is called again by the size helpers below. With normalizedShape {64}, an
// input of {8, 16, 64} passes, while {64} fails for lack of a sample dimension and {8, 16, 32}
// fails on its trailing size.
void AdaptiveLayerNorm::validateConfiguredInput(const Tensor &input) const {
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.size() < normalizedShape.size() + 1)
        throw std::runtime_error(
            "AdaptiveLayerNorm input must have at least one leading sample dimension plus the normalized trailing "
            "shape.");
    const DataType type = input.getDataType();
    if (type != DataType::FP16 && type != DataType::FP32 && type != DataType::BF16)
        throw std::runtime_error("AdaptiveLayerNorm supports fp16, bf16, and fp32 data inputs with cuDNN Frontend; got " +
                                 TensorDescriptor::getElementTypeName(type) + ".");
    // Index of the first normalized dimension: for {8, 16, 64} and shape {64} it is 3 - 1 = 2, so
    // dims[2] is compared with 64. The rank check above keeps this subtraction from wrapping.
    const size_t leading = dims.size() - normalizedShape.size();
    for (size_t i = 0; i < normalizedShape.size(); ++i)
        if (dims[leading + i] != normalizedShape[i])
            throw std::runtime_error("AdaptiveLayerNorm input trailing dimensions do not match normalizedShape.");
    // The restriction depends on the type: a feature count of 48 is refused for fp32 data but
    // accepted for fp16 and bf16.
    if (type == DataType::FP32 && normalizedFeatureCount % 32 != 0)
        throw std::runtime_error(
            "AdaptiveLayerNorm cuDNN Frontend primary engines require fp32 normalized feature count to be a multiple "
            "of 32; got " +
            std::to_string(normalizedFeatureCount) + ".");
}

// Dimension 0 is the batch. Rejecting zero matters because the operation-count methods divide by
// this result.
uint64_t AdaptiveLayerNorm::computeBatchSize(const Tensor &input) const {
    validateConfiguredInput(input);
    const uint64_t batch = input.getDimensions()[0];
    if (batch == 0)
        throw std::runtime_error("AdaptiveLayerNorm batch size must be non-zero.");
    return batch;
}

// Multiplies the dimensions between the batch and the normalized ones. For {8, 16, 64} with shape
// {64} only dims[1] is visited, giving 16; for {8, 64} the loop is empty and the result is 1.
uint64_t AdaptiveLayerNorm::computeLeadingFeatureCount(const Tensor &input) const {
    validateConfiguredInput(input);
    const std::vector<uint64_t> dims = input.getDimensions();
    uint64_t count = 1;
    for (size_t i = 1; i < dims.size() - normalizedShape.size(); ++i) {
        if (dims[i] == 0)
            throw std::runtime_error("AdaptiveLayerNorm leading feature dimensions must be non-zero.");
        if (__builtin_mul_overflow(count, dims[i], &count))
            throw std::runtime_error("AdaptiveLayerNorm leading feature count overflows uint64_t.");
    }
    return count;
}

// Scale and bias hold one set of values per example, with no leading feature dimensions. For data
// {8, 16, 64} and shape {64} they must be {8, 64}, and the same row then serves all 16 leading
// positions of its example.
void AdaptiveLayerNorm::validateScaleBiasInput(const Tensor &tensor, const Tensor &data, const char *name) const {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    const std::string prefix = std::string("AdaptiveLayerNorm ") + name;
    if (dims.size() != normalizedShape.size() + 1)
        throw std::runtime_error(prefix + " input must have physical dimensions [batch] + normalizedShape.");
    if (dims[0] != data.getDimensions()[0])
        throw std::runtime_error(prefix + " batch dimension must match the data input batch dimension.");
    if (std::vector<uint64_t>(dims.begin() + 1, dims.end()) != normalizedShape)
        throw std::runtime_error(prefix + " trailing dimensions must match normalizedShape.");
}

// Presence and placement are checked for all ports before the dimensions are compared, since the
// later checks dereference the data, scale and bias tensors. It runs both when the next layer is
// connected and at compile.
void AdaptiveLayerNorm::validateAllConnectedInputs() const {
    for (const std::optional<Tensor> &input : adaptiveFeatureInputs) {
        if (!input.has_value())
            throw std::runtime_error(
                "AdaptiveLayerNorm requires data, scale, and bias inputs to be connected before compile.");
        if (input->getPlacement() != placement)
            throw std::runtime_error("AdaptiveLayerNorm all inputs must have the same GPU placement.");
    }
    const Tensor &data = adaptiveFeatureInputs[DATA].value();
    validateConfiguredInput(data);
    validateScaleBiasInput(adaptiveFeatureInputs[SCALE].value(), data, "scale");
    validateScaleBiasInput(adaptiveFeatureInputs[BIAS].value(), data, "bias");
    if (adaptiveFeatureInputs[SCALE]->getDataType() != scaleBiasDataType ||
        adaptiveFeatureInputs[BIAS]->getDataType() != scaleBiasDataType)
        throw std::runtime_error("AdaptiveLayerNorm scale and bias inputs must be fp32 tensors.");
}

// A plan that needs no scratch memory yields an empty optional instead of a zero-sized tensor.
// Otherwise the request is reported before the allocation, so the diagnostics hold it even if the
// allocation fails.
std::optional<Tensor> AdaptiveLayerNorm::allocateWorkspace(uint64_t bytes) const {
    if (bytes == 0)
        return std::nullopt;
    reportGpuWorkspaceAllocationRequest("adaptive_layernorm_physical", placement.getDeviceNum(), bytes, "");
    ScopedGpuAllocationContext allocationContext("adaptive_layernorm_physical");
    return Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
}

void AdaptiveLayerNorm::compileImpl() {
    validateAllConnectedInputs();
    const Tensor &data = adaptiveFeatureInputs[DATA].value();
    // The output is normally created by connectToNextLayer(), so that step has to precede compile.
    // Its descriptor and placement must still match the data.
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureOutput->getDescriptor() == data.getDescriptor());
    VEXA_CHECK(featureOutput->getPlacement() == data.getPlacement());
    batchSize = computeBatchSize(data);
    leadingFeatureCount = computeLeadingFeatureCount(data);
    // One fp32 statistic is kept per normalized group: data {8, 16, 64} with shape {64} needs 8 *
    // 16 = 128 means and as many inverse variances.
    savedMean = Tensor(placement, TensorDescriptor(DataType::FP32, {batchSize * leadingFeatureCount}));
    savedInvVariance = Tensor(placement, TensorDescriptor(DataType::FP32, {batchSize * leadingFeatureCount}));

    for (std::optional<Tensor> &scratch : scratchErrorOutputs)
        scratch.reset();
    // The backward call takes targets for all three gradients. Ports whose producer wants none get
    // a throwaway tensor here, so that backward() always has somewhere for the result to go.
    if (errorInput.has_value() && !isInferenceOnly())
        for (uint32_t port = DATA; port <= BIAS; ++port)
            if (!adaptiveErrorOutputs[port].has_value())
                scratchErrorOutputs[port] = adaptiveFeatureInputs[port]->clone();

    CudnnAdaptiveLayerNormDescriptor descriptor;
    descriptor.batchSize = batchSize;
    descriptor.leadingFeatureCount = leadingFeatureCount;
    descriptor.normalizedFeatureCount = normalizedFeatureCount;
    descriptor.inputDataType = data.getDataType();
    descriptor.outputDataType = featureOutput->getDataType();
    descriptor.scaleBiasDataType = scaleBiasDataType;
    descriptor.computeDataType = DataType::FP32;
    descriptor.epsilon = static_cast<float>(epsilon);
    descriptor.training = !isInferenceOnly();
    descriptor.name = "vexa_adaptive_layer_norm";
    // Earlier plans and workspaces are dropped before new ones are made, which also keeps a
    // recompile without backpropagation from holding on to an old backward plan.
    forwardPlan.reset();
    backwardPlan.reset();
    forwardWorkspace.reset();
    backwardWorkspace.reset();
    forwardPlan.emplace(CudnnAdaptiveLayerNorm::instance().prepareForward(descriptor, computeStream()));
    forwardWorkspace = allocateWorkspace(forwardPlan->executable.workspaceSize());
    // The backward plan exists only when an error arrives and some producer wants a gradient.
    // backward() returns early on the same conditions, before it requires the plan.
    if (!isInferenceOnly() && errorInput.has_value() && anyErrorOutput()) {
        CudnnAdaptiveLayerNormDescriptor backwardDescriptor = descriptor;
        backwardDescriptor.training = true;
        backwardDescriptor.outputDataType = errorInput->getDataType();
        backwardPlan.emplace(CudnnAdaptiveLayerNorm::instance().prepareBackward(backwardDescriptor, computeStream()));
        backwardWorkspace = allocateWorkspace(backwardPlan->executable.workspaceSize());
    }
    const int32_t gpu = placement.getDeviceNum();
    for (Event &event : adaptiveProducerEvents)
        event = Event(gpu, false, false);
    backwardCompletionEvent = Event(gpu, false, false);
    resetForwardArrivalBookkeeping();
}

// Rebuilds the set of expected tensor ids and marks all of them as outstanding. An input that is
// not yet initialized is entered as 0, which is why initialize() repeats this after compile has
// already done it.
void AdaptiveLayerNorm::resetForwardArrivalBookkeeping() {
    allForwardInputTensorIds.clear();
    for (const std::optional<Tensor> &input : adaptiveFeatureInputs)
        if (input.has_value())
            allForwardInputTensorIds.insert(input->isInitialized() ? input->getTensorId() : 0);
    stillWaitingForForwardInputTensorIds = allForwardInputTensorIds;
}

void AdaptiveLayerNorm::initialize() {
    VEXA_CHECK(compiled);
    VEXA_CHECK(!running);
    running = true;
    resetForwardArrivalBookkeeping();
}

// Releases what compile and the run created and clears both state flags, so compile and
// initialize() must run again before forward(). Connections, input tensors and streams are kept,
// which makes recompiling possible without reconnecting.
void AdaptiveLayerNorm::cleanup() {
    savedMean = Tensor();
    savedInvVariance = Tensor();
    for (std::optional<Tensor> &scratch : scratchErrorOutputs)
        scratch.reset();
    forwardPlan.reset();
    backwardPlan.reset();
    forwardWorkspace.reset();
    backwardWorkspace.reset();
    allForwardInputTensorIds.clear();
    stillWaitingForForwardInputTensorIds.clear();
    for (Event &event : adaptiveProducerEvents)
        event = Event();
    backwardCompletionEvent = Event();
    running = false;
    compiled = false;
}

// Called once per producer per batch. The tensor only identifies which input has arrived, and the
// computation reads the connected tensors. With ids {5, 6, 7}, arrivals of 5 and 7 return early
// and 6 triggers the run. An unknown id, or one repeated before the batch is complete, fails the
// check.
void AdaptiveLayerNorm::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    if (stillWaitingForForwardInputTensorIds.empty())
        stillWaitingForForwardInputTensorIds = allForwardInputTensorIds;
    const uint64_t tensorId = featureInput->getTensorId();
    VEXA_CHECK(stillWaitingForForwardInputTensorIds.count(tensorId) == 1);
    stillWaitingForForwardInputTensorIds.erase(tensorId);
    if (!stillWaitingForForwardInputTensorIds.empty())
        return;
    // Refilled before the computation and the downstream call, so the layer is already waiting for
    // the next batch when control leaves it.
    stillWaitingForForwardInputTensorIds = allForwardInputTensorIds;
    VEXA_CHECK(adaptiveStreams[SCALE].has_value());
    VEXA_CHECK(adaptiveStreams[BIAS].has_value());
    Stream stream = computeStream();
    detail::waitForDistinctProducerStreams(
        stream, {adaptiveStreams[DATA].value(), adaptiveStreams[SCALE].value(), adaptiveStreams[BIAS].value()},
        adaptiveProducerEvents, SCALE);

    VEXA_CHECK(forwardPlan.has_value());
    CudnnAdaptiveLayerNormForwardArgs args;
    args.x = adaptiveFeatureInputs[DATA].value();
    args.scale = adaptiveFeatureInputs[SCALE].value();
    args.bias = adaptiveFeatureInputs[BIAS].value();
    args.y = featureOutput.value();
    // The statistics are handed over only in training, where backward() reads them afterwards;
    // they hold the latest forward pass only, so each backward must come before the next forward.
    if (!isInferenceOnly()) {
        args.mean = savedMean;
        args.invVariance = savedInvVariance;
    }
    CudnnAdaptiveLayerNorm::instance().forward(forwardPlan.value(), args, forwardWorkspace, stream);
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, batchSize);
}

// Computes all three gradients in one call, then passes the wanted ones on. A missing error,
// inference-only mode or no interested producer makes it return without work. The error given must
// be the tensor agreed at connection time, because the plan was prepared for its type.
void AdaptiveLayerNorm::backward(std::optional<Tensor> errorInputArgument, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!errorInputArgument.has_value() || isInferenceOnly())
        return;
    VEXA_CHECK(this->errorInput.has_value());
    VEXA_CHECK(errorInputArgument.value() == this->errorInput.value());
    if (!anyErrorOutput())
        return;
    std::array<Tensor, 3> targets;
    for (uint32_t port = DATA; port <= BIAS; ++port) {
        if (adaptiveErrorOutputs[port].has_value()) {
            targets[port] = adaptiveErrorOutputs[port].value();
        } else {
            VEXA_CHECK(scratchErrorOutputs[port].has_value());
            targets[port] = scratchErrorOutputs[port].value();
        }
    }
    VEXA_CHECK(backwardPlan.has_value());
    CudnnAdaptiveLayerNormBackwardArgs args;
    args.dy = errorInput.value();
    args.x = adaptiveFeatureInputs[DATA].value();
    args.scale = adaptiveFeatureInputs[SCALE].value();
    args.mean = savedMean;
    args.invVariance = savedInvVariance;
    args.dx = targets[DATA];
    args.dscale = targets[SCALE];
    args.dbias = targets[BIAS];
    Stream stream = computeStream();
    CudnnAdaptiveLayerNorm::instance().backward(backwardPlan.value(), args, backwardWorkspace, stream);

    // Fork the gradients back to the producers' streams.
    std::vector<Stream> targetStreams;
    // Only ports with a real gradient tensor count; scratch results have no reader to synchronize.
    for (uint32_t port = DATA; port <= BIAS; ++port)
        if (adaptivePreviousLayers[port].has_value() && adaptiveErrorOutputs[port].has_value())
            targetStreams.push_back(adaptiveStreams[port].value());
    bool recorded = false;
    // Each foreign stream waits once, and the event is recorded only if some stream needs it. With
    // data on stream A and scale and bias both on B, A is skipped as the compute stream, B records
    // and waits, and the second B is skipped as seen.
    for (size_t i = 0; i < targetStreams.size(); ++i) {
        if (targetStreams[i] == stream)
            continue;
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j)
            seen = targetStreams[j] == targetStreams[i];
        if (seen)
            continue;
        if (!recorded) {
            stream.putEvent(backwardCompletionEvent, false, false);
            recorded = true;
        }
        targetStreams[i].waitEvent(backwardCompletionEvent);
    }
    // Producers are called only after their streams have been made to wait; otherwise their work
    // could read gradients still being written.
    for (uint32_t port = DATA; port <= BIAS; ++port)
        if (adaptivePreviousLayers[port].has_value() && adaptiveErrorOutputs[port].has_value())
            adaptivePreviousLayers[port].value()->backward(adaptiveErrorOutputs[port], batchSize);
}

// A CPU placement is treated as undecided, and the first connected input then supplies the answer.
TensorPlacement AdaptiveLayerNorm::getPlacement() {
    if (placement.getMemDevice() != TensorPlacement::MemDevices::CPU)
        return placement;
    for (const std::optional<Tensor> &input : adaptiveFeatureInputs)
        if (input.has_value())
            return input->getPlacement();
    return placement;
}

// Streams are listed per connected port in port order, so a stream shared by several producers
// appears more than once.
std::vector<Stream> AdaptiveLayerNorm::getProcessingStreams() {
    std::vector<Stream> streams;
    for (const std::optional<Stream> &stream : adaptiveStreams)
        if (stream.has_value())
            streams.push_back(stream.value());
    return streams;
}

std::vector<Stream> AdaptiveLayerNorm::getSynchronizeStreams() {
    std::vector<Stream> streams;
    for (const std::optional<Stream> &stream : adaptiveStreams)
        if (stream.has_value())
            streams.push_back(stream.value());
    return streams;
}

// Counts 8 operations per data element. For {8, 16, 64} that is 8 * 8192 / 8 = 8192 per example.
// Multiplying first keeps the integer division exact, as the element count is a multiple of the
// batch size.
uint64_t AdaptiveLayerNorm::floatingPointOperationsPerExampleForward() {
    if (!adaptiveFeatureInputs[DATA].has_value())
        return 0;
    return 8 * adaptiveFeatureInputs[DATA]->getTotalNumElements() / computeBatchSize(adaptiveFeatureInputs[DATA].value());
}

uint64_t AdaptiveLayerNorm::floatingPointOperationsPerExampleBackward() {
    if (!adaptiveFeatureInputs[DATA].has_value())
        return 0;
    return 16 * adaptiveFeatureInputs[DATA]->getTotalNumElements() / computeBatchSize(adaptiveFeatureInputs[DATA].value());
}

// Adds up the connected inputs and the output, each sized for the valid examples against the
// compiled batch capacity, with additions going through the checked helper. Without a data input
// there is no capacity, so the result is 0.
uint64_t AdaptiveLayerNorm::logicalByteCountForward(uint64_t validExampleCount) {
    if (!adaptiveFeatureInputs[DATA].has_value())
        return 0;
    const uint64_t capacity = computeBatchSize(adaptiveFeatureInputs[DATA].value());
    const std::string label = "AdaptiveLayerNorm forward";
    uint64_t bytes = 0;
    for (const std::optional<Tensor> &input : adaptiveFeatureInputs)
        if (input.has_value())
            bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(input.value(), validExampleCount, capacity), label);
    if (featureOutput.has_value())
        bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(featureOutput.value(), validExampleCount, capacity),
                                      label);
    return bytes;
}

// Covers the incoming error, data, scale and the gradients actually wanted. Bias is left out
// because backward() does not read it, and scratch gradients are not counted either.
uint64_t AdaptiveLayerNorm::logicalByteCountBackward(uint64_t validExampleCount) {
    if (!adaptiveFeatureInputs[DATA].has_value())
        return 0;
    const uint64_t capacity = computeBatchSize(adaptiveFeatureInputs[DATA].value());
    const std::string label = "AdaptiveLayerNorm backward";
    auto add = [&](uint64_t sum, const Tensor &tensor) {
        return checkedLogicalByteAdd(sum, logicalTensorBytesForBatch(tensor, validExampleCount, capacity), label);
    };
    uint64_t bytes = 0;
    if (errorInput.has_value())
        bytes = add(bytes, errorInput.value());
    bytes = add(bytes, adaptiveFeatureInputs[DATA].value());
    if (adaptiveFeatureInputs[SCALE].has_value())
        bytes = add(bytes, adaptiveFeatureInputs[SCALE].value());
    for (const std::optional<Tensor> &errorOutput : adaptiveErrorOutputs)
        if (errorOutput.has_value())
            bytes = add(bytes, errorOutput.value());
    return bytes;
}

// Forgets arrivals from an unfinished batch; otherwise the next batch's first tensor could be
// rejected as a repeat or complete a mix of two batches.
void AdaptiveLayerNorm::dropPartialForwardInputs() { stillWaitingForForwardInputTensorIds = allForwardInputTensorIds; }

}  // namespace VexaImplementation
