/*
 * Runs batch normalization through cuDNN and keeps the state that ties each forward to its
 * backward. Compilation binds the four parameters and allocates saved statistics, scratch
 * gradients and an event per connection. A forward then records whether its connection normalizes
 * by batch or running statistics, and both the forward computation and the later backward choose
 * their path from that record. Batch-statistics backwards read the connection's saved mean and
 * inverse variance, while the other path reads the shared running variance. The connections share
 * parameters and running statistics, so streams and events order their use.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"

#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalizationDescriptors.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/NormalizationLayerSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/BatchNormFrontendHelpers.h"
#include "Utilities/TensorOperations/DeepLearning/BatchNormalizationInferenceBackward.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

/// A per-channel fp32 [C] parameter, C taken from the feature input.
class BNParameter : public PhysicalParameter {
   public:
    BNParameter(std::string name, bool trainable) : PhysicalParameter(std::move(name), trainable) {}

    void createStorage(const StorageContext &context) override {
        const Tensor featureInput = context.getFeatureInput();
        const std::vector<uint64_t> dims = featureInput.getDimensions();
        VEXA_CHECK(dims.size() == 2 || dims.size() == 4 || dims.size() == 5);
        // Channels sit on axis 1 in every accepted rank, so inputs [32, 64] and [32, 64, 8, 8]
        // both give a [64] parameter.
        storage = allocateStorage(featureInput.getPlacement(), {dims[1]}, storageDataType.value());
    }

   private:
    std::optional<DataType> storageDataType = DataType::FP32;
};

struct DefaultBatchNormParameter {
    const char *name;
    bool trainable;
    float initialValue;
};

// The values the interface gives its parameters: an identity normalisation of zero-mean, unit-variance data.
constexpr DefaultBatchNormParameter kDefaultParameters[] = {
    {"weights", true, 1.0f}, {"biases", true, 0.0f}, {"running_mean", false, 0.0f}, {"running_variance", false, 1.0f}};

}  // namespace

// Omitted settings fall back to a factor of 0.05 and an epsilon of 1e-4. Neither value is
// range-checked here: compileImpl rejects bad ones, so construction succeeds even with an epsilon
// of 0.
BatchNormalization::BatchNormalization(const TensorPlacement &placement, bool inferenceOnly, uint64_t numItemsObserved,
                                       std::optional<double> exponentialRunningAverageFactor,
                                       std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                                       const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id)
    : TrainableLayer(placement, inferenceOnly, id),
      exponentialRunningAverageFactor(exponentialRunningAverageFactor.value_or(0.05)),
      numItemsObserved(numItemsObserved),
      epsilon(epsilon.value_or(1e-4)) {
    (void)parameterDataType;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        VEXA_CHECK(parameter != nullptr);
        addParameter(parameter);
    }
    // Runs after the given parameters are added, so a default fills only a name the caller left
    // out. Passing just "weights" keeps that parameter and creates the other three.
    for (const DefaultBatchNormParameter &wanted : kDefaultParameters) {
        if (hasParameter(wanted.name))
            continue;
        auto parameter = std::make_shared<BNParameter>(wanted.name, wanted.trainable);
        parameter->setInitializer(std::make_shared<ConstantInitializer>(wanted.initialValue));
        addParameter(parameter);
    }
}

BatchNormalization::~BatchNormalization() { clearConnectionState(); }

void BatchNormalization::copyRunningStateFrom(const TrainableLayer &source) {
    // A source of another layer type casts to null and fails the check before the count changes.
    const auto *batchNormalization = dynamic_cast<const BatchNormalization *>(&source);
    VEXA_CHECK(batchNormalization != nullptr);
    numItemsObserved = batchNormalization->numItemsObserved;
}

// With a factor of 0.05 the first training batch gets 1.0, the second 0.5, the tenth 0.1, and from
// the twentieth on it stays at 0.05. The count must already include the current batch, since a
// count of 0 would divide by zero.
double BatchNormalization::effectiveRunningAverageFactor(double factor, uint64_t numItemsObserved) {
    return std::max(factor, 1.0 / static_cast<double>(numItemsObserved));
}

// The range test is negated as a whole so that NaN, for which every comparison is false, is
// rejected too.
void BatchNormalization::requireValidFactor() const {
    if (!(exponentialRunningAverageFactor > 0.0 && exponentialRunningAverageFactor <= 1.0))
        throw std::runtime_error("BatchNormalization exponential running average factor must be in the interval (0, 1].");
}

// Drops what belongs to one compilation: saved statistics, scratch buffers, path flags and events.
// The parameters and numItemsObserved are left alone, so recompiling does not restart the running
// average. Compilation, cleanup and destruction all go through here.
void BatchNormalization::clearConnectionState() {
    resultSaveMean.clear();
    resultSaveInvVariance.clear();
    forwardUsedTrainingStatistics.clear();
    scratchDScale.clear();
    scratchDBias.clear();
    scratchErrorOutput.reset();
    backwardCompletionEvents.clear();
    // Without a last stream the next use skips its wait, which matches compileImpl putting a fresh
    // event in place.
    runningStatisticsLastStreamId.reset();
}

void BatchNormalization::cleanup() {
    clearConnectionState();
    TrainableLayer::cleanup();
}

// Normalization keeps the shape, so the output is modelled on the first connection that has an
// input.
std::optional<Tensor> BatchNormalization::createFeatureOutputTensor() {
    const std::optional<Tensor> maybeInput = firstPresent(featureInputs);
    VEXA_CHECK(maybeInput.has_value());
    return maybeInput->clone();
}

// No tensor is made when the error is not propagated or the layer is inference-only. If such a
// connection still has an error input, compileImpl provides a scratch destination for the error
// cuDNN computes.
std::optional<Tensor> BatchNormalization::createErrorOutputTensor(bool backPropagateError, uint32_t connectionNumber) {
    if (!backPropagateError || isInferenceOnly())
        return std::nullopt;
    VEXA_CHECK(connectionNumber < featureInputs.size());
    VEXA_CHECK(featureInputs[connectionNumber].has_value());
    return featureInputs[connectionNumber]->clone();
}

// The order matters: placement and rank are settled first, then parameters get storage, then their
// tensors are fetched and checked, and only then are per-connection buffers allocated from the
// shapes of weights and biases.
void BatchNormalization::compileImpl() {
    TrainableLayer::compileImpl();
    VEXA_CHECK(!featureInputs.empty());
    VEXA_CHECK(featureInputs.size() == featureOutputs.size());
    const std::optional<Tensor> maybeInput = firstPresent(featureInputs);
    VEXA_CHECK(maybeInput.has_value());
    placement = maybeInput->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    ensureNoDeviceCrossing(placement);
    // The rank is checked before the parameters take their channel count from the input.
    const std::vector<int32_t> dims = packedNchwDimsMin4(maybeInput.value());
    // Must precede the parameter loop, which hands gradientUpdateStream to the optimizers.
    attachGradientUpdateStream();

    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        // Storage that already exists, such as given or loaded values, is neither reallocated nor
        // given an initializer here; only new storage takes its size from the input.
        if (!parameter->isStorageInitialized()) {
            parameter->compileStorage(maybeInput.value());
            parameter->compileInitializer(getFanIn(), getFanOut());
        }
        if (parameter->isTrainable())
            parameter->compileOptimizer(gradientUpdateStream, isInferenceOnly(), true);
    }
    weights = getParameterStorage("weights");
    biases = getParameterStorage("biases");
    resultRunningMean = getParameterStorage("running_mean");
    resultRunningVariance = getParameterStorage("running_variance");
    for (const Tensor *parameter : {&weights, &biases, &resultRunningMean, &resultRunningVariance})
        VEXA_CHECK(parameter->getDataType() == DataType::FP32);
    // cuDNN reads and writes C values of every parameter: smaller given or loaded ones would be
    // overrun.
    for (const DefaultBatchNormParameter &wanted : kDefaultParameters) {
        const uint64_t elements = getParameterStorage(wanted.name).getTotalNumElements();
        if (elements != static_cast<uint64_t>(dims[1]))
            throw std::runtime_error(std::string("BatchNormalization parameter ") + wanted.name +
                                     " must hold exactly C = " + std::to_string(dims[1]) + " values; got " +
                                     std::to_string(elements) + ".");
    }
    // Equal element counts do not imply equal shapes: [64] and [1, 64] both pass the count test
    // above but fail here. Per-connection buffers copy the weights' and biases' descriptors, so
    // one common shape is required.
    VEXA_CHECK(biases.getDimensions() == weights.getDimensions());
    VEXA_CHECK(resultRunningMean.getDimensions() == weights.getDimensions());
    VEXA_CHECK(resultRunningVariance.getDimensions() == weights.getDimensions());

    batchSize = dims[0];
    C = dims[1];
    // Five dimensions [2, 16, 4, 8, 8] give D = 4, H = 8 and W = 8. With four, D is 1 and the last
    // two are still H and W.
    D = dims.size() == 5 ? dims[2] : 1;
    H = dims[dims.size() - 2];
    W = dims[dims.size() - 1];
    descriptorRank = dims.size();
    toCudnnBatchNormDataType(maybeInput->getDataType());
    // Negative values get their own message. Zero falls through to the next test, and so does NaN,
    // because it is not less than zero.
    if (epsilon < 0.0)
        throw std::runtime_error("BatchNormalization epsilon must be >= CUDNN_BN_MIN_EPSILON for cuDNN batch normalization.");
    // cuDNN's own bound admits 0, but a zero epsilon divides a constant channel by zero and fails the
    // inference-mode backward.
    if (!(epsilon > 0.0))
        throw std::runtime_error("BatchNormalization epsilon must be > 0.");

    // The loop below appends, so the vectors must start empty for index i to mean connection i
    // after a recompile.
    clearConnectionState();
    const uint32_t connectionCount = static_cast<uint32_t>(featureInputs.size());
    // Until a connection has run a forward, its flag selects the running-statistics path, because
    // its saved statistics hold nothing yet.
    forwardUsedTrainingStatistics.assign(connectionCount, false);
    for (uint32_t i = 0; i < connectionCount; ++i) {
        backwardCompletionEvents.emplace_back(placement.getDeviceNum(), false, false);
        // Each connection saves its own mean and inverse variance: a second forward on another
        // connection would otherwise overwrite what the first one's backward still needs.
        resultSaveMean.emplace_back(weights.getPlacement(), weights.getDescriptor());
        resultSaveInvVariance.emplace_back(weights.getPlacement(), weights.getDescriptor());
        scratchDScale.emplace_back(weights.getPlacement(), weights.getDescriptor());
        scratchDBias.emplace_back(biases.getPlacement(), biases.getDescriptor());
        // One buffer serves all connections without an error output, since its contents are
        // written by cuDNN and never read here. It takes the shape of the first such connection.
        if (hasTensorAt(errorInputs, i) && !hasTensorAt(errorOutputs, i)) {
            VEXA_CHECK(featureInputs[i].has_value());
            if (!scratchErrorOutput.has_value())
                scratchErrorOutput = featureInputs[i]->clone();
        }
    }
    runningStatisticsUsed = Event(placement.getDeviceNum(), false, false);
    requireValidFactor();
}

// Finds the connection the input belongs to and fixes its statistics mode before handing over to
// the base class.
void BatchNormalization::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(batchSize >= 1);
    // Zero stands for a full batch. With batchSize 32, counts 0 and 32 both allow batch
    // statistics, 20 falls back to running statistics, and 33 fails the check.
    const uint32_t resolvedValidExampleCount = validExampleCount != 0 ? validExampleCount : batchSize;
    VEXA_CHECK(resolvedValidExampleCount <= static_cast<uint32_t>(batchSize));
    size_t connectionNumber = 0;
    // The search stops at the first equal tensor, or at the end if none matches, which the check
    // after it rejects.
    while (connectionNumber < featureInputs.size() &&
           !(featureInputs[connectionNumber].has_value() && featureInputs[connectionNumber].value() == featureInput.value()))
        ++connectionNumber;
    VEXA_CHECK(connectionNumber != featureInputs.size());
    const bool useTrainingStatistics =
        !isInferenceOnly() && !validationPass && resolvedValidExampleCount == static_cast<uint32_t>(batchSize);
    // Stored before the base class call because computeFeatureOut reads the flag, and kept
    // afterwards so that the backward differentiates the same mode.
    forwardUsedTrainingStatistics.at(connectionNumber) = useTrainingStatistics;
    TrainableLayer::forward(featureInput, validationPass, resolvedValidExampleCount);
}

// Work on one stream already runs in order, so only a change of stream needs a wait. The first use
// after compilation has no predecessor and does not wait.
void BatchNormalization::beginRunningStatisticsUse(Stream &stream) {
    if (runningStatisticsLastStreamId.has_value() && runningStatisticsLastStreamId.value() != stream.getId())
        stream.waitEvent(runningStatisticsUsed);
}

// The event and the stream id are updated together, as the next use decides from the id whether to
// wait on the event. One event is enough because uses form a chain: the third waits for the
// second, which has itself waited for the first.
void BatchNormalization::finishRunningStatisticsUse(Stream &stream) {
    runningStatisticsUsed.record(stream);
    runningStatisticsLastStreamId = stream.getId();
}

// Launches the forward for one connection. Batch statistics also advance the observed count, move
// the running statistics and fill the saved statistics; the other path changes none of these.
void BatchNormalization::computeFeatureOut(uint32_t connectionNumber) {
    VEXA_CHECK(hasTensorAt(featureInputs, connectionNumber));
    VEXA_CHECK(hasTensorAt(featureOutputs, connectionNumber));
    const Tensor &input = featureInputs[connectionNumber].value();
    Tensor output = featureOutputs[connectionNumber].value();
    Stream stream = streams[connectionNumber];
    validateBatchNormIoTensors(input, output);
    VEXA_CHECK(connectionNumber < forwardUsedTrainingStatistics.size());
    const bool training = forwardUsedTrainingStatistics[connectionNumber];
    double factor = 0.0;
    if (training) {
        // The count stops at its maximum instead of wrapping to 0, which would make the averaging
        // factor infinite. It is raised before the factor is computed, so a new layer goes from 0
        // to 1 and its first batch fully replaces the initial running mean and variance.
        if (numItemsObserved != std::numeric_limits<uint64_t>::max())
            ++numItemsObserved;
        requireValidFactor();
        factor = effectiveRunningAverageFactor(exponentialRunningAverageFactor, numItemsObserved);
    }
    const ScopedCudnnTensorDescriptor xDesc = makePackedNchwTensorDescriptor(input);
    const ScopedCudnnTensorDescriptor yDesc = makePackedNchwTensorDescriptor(output);
    // cuDNN expects the statistics descriptor to have the same rank as the data, so the compiled
    // rank is passed along with C.
    const ScopedCudnnTensorDescriptor bnDesc = makeBatchNormStatsDescriptor(C, descriptorRank);
    ScopedGpu gpu(stream.getGpuNum());
    // The wait has to be queued before the cuDNN call, or the call could touch statistics that
    // another stream is still using.
    beginRunningStatisticsUse(stream);
    if (training) {
        // Alpha 1 and beta 0 overwrite the output without blending in its old contents. The call
        // updates the running statistics in place and writes this connection's mean and inverse
        // variance, which its backward passes back to cuDNN.
        VEXA_BATCH_NORM_CUDNN(cudnnBatchNormalizationForwardTraining(
            stream.getCudnnHandle(), CUDNN_BATCHNORM_SPATIAL, &ALPHA_NO_SCALE, &BETA_CLEAR, xDesc.get(),
            input.getMemPtr<void>(), yDesc.get(), output.getMemPtr<void>(), bnDesc.get(), weights.getMemPtr<void>(),
            biases.getMemPtr<void>(), factor, resultRunningMean.getMemPtr<void>(),
            resultRunningVariance.getMemPtr<void>(), epsilon, resultSaveMean[connectionNumber].getMemPtr<void>(),
            resultSaveInvVariance[connectionNumber].getMemPtr<void>()));
    } else {
        // Reads the running statistics without changing them and fills no saved statistics, which
        // is why the backward of such a forward takes a separate path.
        VEXA_BATCH_NORM_CUDNN(cudnnBatchNormalizationForwardInference(
            stream.getCudnnHandle(), CUDNN_BATCHNORM_SPATIAL, &ALPHA_NO_SCALE, &BETA_CLEAR, xDesc.get(),
            input.getMemPtr<void>(), yDesc.get(), output.getMemPtr<void>(), bnDesc.get(), weights.getMemPtr<void>(),
            biases.getMemPtr<void>(), resultRunningMean.getMemPtr<void>(), resultRunningVariance.getMemPtr<void>(),
            epsilon));
    }
    // Pure reads are marked as well: a training forward on another stream must not overwrite
    // statistics that an inference is still reading.
    finishRunningStatisticsUse(stream);
}

// Computes the input error and the parameter gradients in one launch, as cuDNN yields them
// together. With clearGradientFirst the gradients are replaced, otherwise they are added to. An
// empty result means nothing was launched and there is no event to wait for.
std::optional<ProducerCompletion> BatchNormalization::computeErrorOutAccumulateWeightsGradienFused(
    uint32_t connectionNumber, bool clearGradientFirst) {
    if (!hasTensorAt(errorInputs, connectionNumber))
        return std::nullopt;
    VEXA_CHECK(hasTensorAt(featureInputs, connectionNumber));
    VEXA_CHECK(connectionNumber < forwardUsedTrainingStatistics.size());
    const Tensor &input = featureInputs[connectionNumber].value();
    const Tensor &errorInput = errorInputs[connectionNumber].value();
    const bool hasErrorOutput = hasTensorAt(errorOutputs, connectionNumber);

    // Running statistics do not depend on the batch, so the layer is a fixed scale and shift per
    // channel and the error is only rescaled. With weight 2 and variance 4 the slope is 2 /
    // sqrt(4) = 1, epsilon aside. No parameter gradient is written, and
    // shouldApplyParameterUpdatesForBatch withholds the update accordingly.
    if (!forwardUsedTrainingStatistics[connectionNumber]) {
        if (!hasErrorOutput)
            return std::nullopt;
        Tensor errorOutput = errorOutputs[connectionNumber].value();
        validateBatchNormIoTensors(input, errorOutput);
        validateBatchNormIoTensors(input, errorInput);
        Stream stream = streams[connectionNumber];
        // The running variance is read here, so this backward joins the same chain of uses as the
        // forwards.
        beginRunningStatisticsUse(stream);
        launchBatchNormalizationInferenceBackward(errorInput, errorOutput, weights, resultRunningVariance, epsilon,
                                                  static_cast<uint32_t>(C), stream);
        finishRunningStatisticsUse(stream);
        VEXA_CHECK(connectionNumber < backwardCompletionEvents.size());
        backwardCompletionEvents[connectionNumber].record(stream);
        return ProducerCompletion{stream.getId(), backwardCompletionEvents[connectionNumber]};
    }

    VEXA_CHECK(connectionNumber < scratchDScale.size());
    VEXA_CHECK(connectionNumber < scratchDBias.size());
    const bool weightsTraining = getParameter("weights")->isTrainingEnabled();
    const bool biasesTraining = getParameter("biases")->isTrainingEnabled();
    // With both parameters frozen and no error wanted, every result would be discarded.
    if (!hasErrorOutput && !weightsTraining && !biasesTraining)
        return std::nullopt;
    std::optional<Tensor> weightsGradient, biasesGradient;
    if (weightsTraining)
        weightsGradient = optimizerGradientOf(getParameter("weights"));
    if (biasesTraining)
        biasesGradient = optimizerGradientOf(getParameter("biases"));
    // The cuDNN call is always given a destination for the input error, even when only parameter
    // gradients are wanted.
    std::optional<Tensor> errorOut = hasErrorOutput ? errorOutputs[connectionNumber] : scratchErrorOutput;
    VEXA_CHECK(errorOut.has_value());
    validateBatchNormIoTensors(input, errorOut.value());
    validateBatchNormIoTensors(input, errorInput);
    // When clearing, cuDNN writes straight into the optimizer's gradient and its beta of 0
    // replaces the old value. When accumulating, the result goes to scratch first: an old gradient
    // of 3 and a new one of 2 give 2 when clearing and 5 when accumulating. A frozen parameter's
    // result goes to scratch and is ignored.
    Tensor dscaleOutput = weightsTraining && clearGradientFirst ? weightsGradient.value() : scratchDScale[connectionNumber];
    Tensor dbiasOutput = biasesTraining && clearGradientFirst ? biasesGradient.value() : scratchDBias[connectionNumber];
    Stream executionStream = streams[connectionNumber];
    // All connections write the same gradients, so this work moves to one shared stream, where
    // replacements and additions run in launch order. With both parameters frozen it stays on the
    // connection's own stream.
    if (weightsTraining || biasesTraining) {
        VEXA_CHECK(gradientUpdateStream.has_value());
        executionStream = gradientUpdateStream.value();
    }

    const ScopedCudnnTensorDescriptor xDesc = makePackedNchwTensorDescriptor(input);
    const ScopedCudnnTensorDescriptor dyDesc = makePackedNchwTensorDescriptor(errorInput);
    const ScopedCudnnTensorDescriptor dxDesc = makePackedNchwTensorDescriptor(errorOut.value());
    const ScopedCudnnTensorDescriptor bnDesc = makeBatchNormStatsDescriptor(C, descriptorRank);
    ScopedGpu gpu(executionStream.getGpuNum());
    // This path needs no running-statistics wait: it reads the saved mean and inverse variance of
    // its own connection. The input must still hold the values of the matching forward.
    VEXA_BATCH_NORM_CUDNN(cudnnBatchNormalizationBackward(
        executionStream.getCudnnHandle(), CUDNN_BATCHNORM_SPATIAL, &ALPHA_NO_SCALE, &BETA_CLEAR, &ALPHA_NO_SCALE,
        &BETA_CLEAR, xDesc.get(), input.getMemPtr<void>(), dyDesc.get(), errorInput.getMemPtr<void>(), dxDesc.get(),
        errorOut->getMemPtr<void>(), bnDesc.get(), weights.getMemPtr<void>(), dscaleOutput.getMemPtr<void>(),
        dbiasOutput.getMemPtr<void>(), epsilon, resultSaveMean[connectionNumber].getMemPtr<void>(),
        resultSaveInvVariance[connectionNumber].getMemPtr<void>()));
    // These additions use the same stream as the cuDNN call, so the scratch values are complete
    // before they are read.
    if (!clearGradientFirst) {
        if (weightsTraining)
            launchAccumulateBatchNormGradientFp32(weightsGradient->getMemPtr<float>(),
                                                  scratchDScale[connectionNumber].getMemPtr<float>(), C, executionStream);
        if (biasesTraining)
            launchAccumulateBatchNormGradientFp32(biasesGradient->getMemPtr<float>(),
                                                  scratchDBias[connectionNumber].getMemPtr<float>(), C, executionStream);
    }
    VEXA_CHECK(connectionNumber < backwardCompletionEvents.size());
    // Recorded after the additions, so that waiting on the event covers the final gradients as
    // well as the error output.
    backwardCompletionEvents[connectionNumber].record(executionStream);
    return ProducerCompletion{executionStream.getId(), backwardCompletionEvents[connectionNumber]};
}

bool BatchNormalization::shouldApplyParameterUpdatesForBatch(uint32_t exampleCount) const {
    if (exampleCount != static_cast<uint32_t>(batchSize))
        return false;
    // The parameters are shared, so a single connection that ran on running statistics blocks the
    // update for all of them. Connections without an error input contribute no gradient and are
    // skipped.
    for (uint32_t i = 0; i < errorInputs.size(); ++i)
        if (errorInputs[i].has_value() && !forwardUsedTrainingStatistics.at(i))
            return false;
    return true;
}

// A flat estimate of 8 operations per element, taken from the first present input only. An input
// of [32, 64, 8, 8] has 131072 elements and counts 1048576.
uint64_t BatchNormalization::flopCountForward() {
    const std::optional<Tensor> input = firstPresent(featureInputs);
    return input.has_value() ? 8 * input->getTotalNumElements() : 0;
}

// Twice the forward's rate, again for the first present input only; without an input the count is
// 0.
uint64_t BatchNormalization::flopCountBackward() {
    const std::optional<Tensor> input = firstPresent(featureInputs);
    return input.has_value() ? 16 * input->getTotalNumElements() : 0;
}

// Sums, over connections with an input, the input, the output and all four parameters, plus the
// statistics written back by a training forward. The parameters must be bound unless the layer has
// no connections, which returns 0 first.
uint64_t BatchNormalization::logicalByteCountForward() {
    if (featureInputs.empty())
        return 0;
    for (const Tensor *parameter : {&weights, &biases, &resultRunningMean, &resultRunningVariance})
        VEXA_CHECK(parameter->isInitialized());
    const std::string label = "BatchNormalization forward";
    // With C = 64 each fp32 parameter takes 256 bytes, so the statistics are 512 and all four
    // together 1024. A training forward counts 1536 per connection on top of input and output.
    const uint64_t statisticsBytes = resultRunningMean.getArraySizeInBytes() + resultRunningVariance.getArraySizeInBytes();
    const uint64_t parameterBytes = weights.getArraySizeInBytes() + biases.getArraySizeInBytes() + statisticsBytes;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < featureInputs.size(); ++i) {
        if (!featureInputs[i].has_value())
            continue;
        VEXA_CHECK(featureInputs[i]->isInitialized());
        bytes = checkedLogicalByteAdd(bytes, featureInputs[i]->getArraySizeInBytes(), label);
        if (hasTensorAt(featureOutputs, i))
            bytes = checkedLogicalByteAdd(bytes, featureOutputs[i]->getArraySizeInBytes(), label);
        bytes = checkedLogicalByteAdd(bytes, parameterBytes, label);
        // The flag reflects the connection's latest forward, so the total can change between
        // passes. Before the first forward it is counted as inference.
        if (i < forwardUsedTrainingStatistics.size() && forwardUsedTrainingStatistics[i])
            bytes = checkedLogicalByteAdd(bytes, statisticsBytes, label);
    }
    return bytes;
}

// Follows the path each connection's backward would take, for connections with an error input. The
// biases' values are not counted as read, because the derivative of a shift does not depend on
// them.
uint64_t BatchNormalization::logicalByteCountBackward() {
    for (const Tensor *parameter : {&weights, &biases, &resultRunningVariance})
        VEXA_CHECK(parameter->isInitialized());
    const std::string label = "BatchNormalization backward";
    const bool weightsTraining = hasParameter("weights") && getParameter("weights")->isTrainingEnabled();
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
        // On the batch-statistics path only the gradients of parameters in training are added;
        // scratch results for frozen ones are left out. The other path writes no gradients and
        // reads the running variance instead.
        if (i < forwardUsedTrainingStatistics.size() && forwardUsedTrainingStatistics[i]) {
            if (weightsTraining)
                bytes = checkedLogicalByteAdd(bytes, weights.getArraySizeInBytes(), label);
            if (biasesTraining)
                bytes = checkedLogicalByteAdd(bytes, biases.getArraySizeInBytes(), label);
        } else {
            bytes = checkedLogicalByteAdd(bytes, resultRunningVariance.getArraySizeInBytes(), label);
        }
    }
    return bytes;
}

}  // namespace VexaImplementation
