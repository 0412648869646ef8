// The executable dropout layer: decision per forward, Philox pairing of forward and backward, and
// the pass-through aliases.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOutKernel.h"
#include "Utilities/Common/ScopedGpu.h"

#include <random>
#include <stdexcept>

namespace VexaImplementation {

namespace {

uint64_t drawPhiloxSeed() {
    std::random_device device;
    const uint64_t drawn = (uint64_t(device()) << 32) | uint64_t(device());
    return Tensor::getThreadIdHash64(drawn);
}

/// Restores a flag when the scope ends, also when an exception leaves it.
class FlagRestorer {
   public:
    FlagRestorer(bool &flag, bool value) : flag(flag), previous(flag) { flag = value; }
    ~FlagRestorer() { flag = previous; }
    FlagRestorer(const FlagRestorer &) = delete;
    FlagRestorer &operator=(const FlagRestorer &) = delete;

   private:
    bool &flag;
    bool previous;
};

}  // namespace

DropOut::DropOut(float probabilityOfDroppingOut, bool training, bool trainingDropoutEnabled)
    : probabilityOfDroppingOut(probabilityOfDroppingOut),
      training(training),
      trainingDropoutEnabled(trainingDropoutEnabled),
      philoxSeed(drawPhiloxSeed()) {
    VEXA_CHECK(probabilityOfDroppingOut >= 0.0f);
    VEXA_CHECK(probabilityOfDroppingOut <= 1.0f);
}

bool DropOut::nativeKernelSupportsDataType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::FP64 ||
           dataType == DataType::BF16;
}

void DropOut::cleanup() {
    forwardPhiloxSequenceValid = false;
    lastForwardAppliedDropout = false;
    lastBackwardAppliedDropout = false;
    Layer::cleanup();
}

std::optional<Tensor> DropOut::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    if (dropsInTraining())
        return featureInput->clone();
    return featureInput;
}

std::optional<Tensor> DropOut::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                      Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(connectionType == 0);
    return Layer::connectToPreviousLayer(previousLayer, featureInput, stream, backPropagateError, connectionType);
}

void DropOut::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    Layer::connectToNextLayer(nextLayer, driverConnectionType, nextLayerConnectionType);
    if (!dropsInTraining())
        fuseBackwardIdentityAlias();
}

void DropOut::fuseBackwardIdentityAlias() {
    if (!errorInput.has_value() || !errorOutput.has_value())
        return;
    if (previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
    // The previous layer's answer may have withdrawn this layer's error input meanwhile.
    errorOutput = errorInput;
}

void DropOut::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(nativeKernelSupportsDataType(featureInput->getDataType()));
}

// Note [Dropout decision before downstream]: the next layer's forward can run the backward pass of
// this very batch before it returns (a loss whose labels are already in starts the backward walk at
// once). The backward must therefore find this forward's decision recorded when the next layer is
// called, not after the whole downstream forward has come back; otherwise it pairs with the previous
// batch and passes the gradient of dropped elements through.
void DropOut::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    const bool decision = training && trainingDropoutEnabled && !validationPass && probabilityOfDroppingOut > 0.0f;
    const FlagRestorer applying(applyDropoutThisForward, decision);
    const FlagRestorer trainingPass(forwardIsTrainingPass, training && !validationPass);
    Layer::forward(featureInput, validationPass, batchSize);
}

void DropOut::prepareFeatureOutputForDownstream() {
    lastForwardAppliedDropout = applyDropoutThisForward;
    if (forwardIsTrainingPass)
        trainingForwardAppliedDropout = applyDropoutThisForward;
}

void DropOut::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    if (!applyDropoutThisForward) {
        if (outputTensor.value() != inputTensor.value())
            outputTensor->copyFromAsync(inputTensor.value(), stream);
        return;
    }
    const TensorPlacement placement = inputTensor->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    const ScopedGpu scopedGpu(placement.getDeviceNum());
    const DataType dataType = inputTensor->getDataType();
    VEXA_CHECK(nativeKernelSupportsDataType(dataType));
    forwardPhiloxSequence = nextPhiloxSequence++;
    forwardPhiloxSequenceValid = true;
    launchDropOutForward(inputTensor->getMemPtr<void>(), outputTensor->getMemPtr<void>(), dataType,
                         inputTensor->getTotalNumElements(), probabilityOfDroppingOut, philoxSeed,
                         forwardPhiloxSequence, stream);
}

void DropOut::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                       Stream stream) {
    (void)dataIn;
    if (!errorOut.has_value()) {
        trainingForwardAppliedDropout = false;
        lastBackwardAppliedDropout = false;
        forwardPhiloxSequenceValid = false;
        return;
    }
    VEXA_CHECK(errorIn.has_value());
    VEXA_CHECK(training);
    const bool applied = trainingForwardAppliedDropout;
    trainingForwardAppliedDropout = false;
    lastBackwardAppliedDropout = applied;

    if (probabilityOfDroppingOut == 0.0f) {
        // The identity alias fused at connection: nothing to do.
        VEXA_CHECK(errorOut.value() == errorIn.value());
        forwardPhiloxSequenceValid = false;
        return;
    }
    if (!applied) {
        forwardPhiloxSequenceValid = false;
        if (errorOut.value() != errorIn.value())
            errorOut->copyFromAsync(errorIn.value(), stream);
        return;
    }
    const TensorPlacement placement = errorIn->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    const DataType dataType = errorIn->getDataType();
    VEXA_CHECK(nativeKernelSupportsDataType(dataType));
    const ScopedGpu scopedGpu(placement.getDeviceNum());
    if (!forwardPhiloxSequenceValid)
        throw std::runtime_error("DropOut backward is missing its forward Philox sequence.");
    launchDropOutBackward(errorIn->getMemPtr<void>(), errorOut->getMemPtr<void>(), dataType,
                          errorIn->getTotalNumElements(), probabilityOfDroppingOut, philoxSeed, forwardPhiloxSequence,
                          stream);
    forwardPhiloxSequenceValid = false;
}

uint64_t DropOut::logicalByteCountForward(uint64_t validExampleCount) {
    if (!lastForwardAppliedDropout)
        return 0;
    return Layer::logicalByteCountForward(validExampleCount);
}

uint64_t DropOut::logicalByteCountBackward(uint64_t validExampleCount) {
    if (!lastBackwardAppliedDropout)
        return 0;
    return Layer::logicalByteCountBackward(validExampleCount);
}

}  // namespace VexaImplementation
