// The executable dropout layer: decision per forward, Philox pairing of forward and backward, and
// the pass-through aliases.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOutKernel.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Common/ScopedGpu.h"

#include <limits>
#include <random>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Joins two 32-bit draws into 64 bits; draws of 1 and 2 give (1 << 32) | 2 = 4294967298. Which
// draw lands in the upper half is unspecified in C++ and makes no difference here.
uint64_t drawPhiloxSeed() {
    std::random_device device;
    const uint64_t drawn = (uint64_t(device()) << 32) | uint64_t(device());
    return Tensor::getThreadIdHash64(drawn);
}

/// Restores a flag when the scope ends, also when an exception leaves it.
class FlagRestorer {
   public:
    // The old value is saved in the initializer list, before the body overwrites the flag.
    FlagRestorer(bool &flag, bool value) : flag(flag), previous(flag) { flag = value; }
    ~FlagRestorer() { flag = previous; }
    // A copy would write the old value back a second time, at the end of its own scope.
    FlagRestorer(const FlagRestorer &) = delete;
    FlagRestorer &operator=(const FlagRestorer &) = delete;

   private:
    // Held by reference, so the flag must outlive this object; the members it is used on here do.
    bool &flag;
    bool previous;
};

}  // namespace

// The seed is drawn once per layer object; passes of the same layer are told apart by the sequence
// number that infer takes for each dropping forward.
DropOut::DropOut(float probabilityOfDroppingOut, bool training, bool trainingDropoutEnabled,
                 std::optional<RaggedConfiguration> raggedConfiguration)
    : probabilityOfDroppingOut(probabilityOfDroppingOut),
      training(training),
      trainingDropoutEnabled(trainingDropoutEnabled),
      philoxSeed(drawPhiloxSeed()),
      raggedConfiguration(raggedConfiguration) {
    // Both ends of the range are allowed, and NaN fails the check because its comparisons are
    // false.
    VEXA_CHECK(probabilityOfDroppingOut >= 0.0f);
    VEXA_CHECK(probabilityOfDroppingOut <= 1.0f);
    if (raggedConfiguration.has_value()) {
        // Both values serve as divisors later, in the shape check and in the byte count, so zero
        // must be ruled out here.
        VEXA_CHECK(raggedConfiguration->fullCapacityRows != 0);
        VEXA_CHECK(raggedConfiguration->elementsPerValue != 0);
    }
}

// The types accepted for the dropout kernel. compileImpl applies the rule to the feature input
// even if the layer will only pass values through.
bool DropOut::nativeKernelSupportsDataType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::FP64 ||
           dataType == DataType::BF16;
}

// Forgets the forward record, so that a ragged backward without a new forward throws instead of
// working with an old row count, and the byte counts return to 0.
void DropOut::cleanup() {
    forwardPhiloxSequenceValid = false;
    lastActiveRows.reset();
    lastForwardAppliedDropout = false;
    lastBackwardAppliedDropout = false;
    Layer::cleanup();
}

// Dropping needs an output of its own. Otherwise the input tensor itself is handed out, and infer
// recognizes this alias by comparing the two tensors and copies nothing.
std::optional<Tensor> DropOut::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    if (dropsInTraining())
        return featureInput->clone();
    return featureInput;
}

// Port 0 carries the values and port 1, present only in the ragged configuration, the row
// partition. The ports may be connected in either order, so whichever comes second compares the
// placements. The parameter featureInput hides the member of that name, hence the explicit this.
std::optional<Tensor> DropOut::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                      Stream stream, bool backPropagateError, int connectionType) {
    if (!raggedConfiguration.has_value()) {
        VEXA_CHECK(connectionType == 0);
        return Layer::connectToPreviousLayer(previousLayer, featureInput, stream, backPropagateError, connectionType);
    }
    if (connectionType == 0) {
        std::optional<Tensor> gradient =
            Layer::connectToPreviousLayer(previousLayer, featureInput, stream, backPropagateError, connectionType);
        if (rowPartitionInput.has_value()) {
            VEXA_CHECK(this->featureInput.has_value());
            VEXA_CHECK(this->featureInput->getPlacement() == rowPartitionInput->getPlacement());
        }
        return gradient;
    }
    if (connectionType == 1) {
        // The partition can be connected once, and only before compilation, because compileImpl
        // requires it to be there.
        VEXA_CHECK(!compiled);
        VEXA_CHECK(featureInput.has_value());
        VEXA_CHECK(!rowPartitionInput.has_value());
        rowPartitionInput = featureInput;
        if (this->featureInput.has_value())
            VEXA_CHECK(this->featureInput->getPlacement() == rowPartitionInput->getPlacement());
        // The partition is only remembered and gets no gradient, so there is no error tensor to
        // return.
        return std::nullopt;
    }
    throw std::runtime_error("Ragged DropOut received an unknown physical input port.");
}

void DropOut::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    // The base call goes first, so that the fusion below sees the error tensors as that call
    // leaves them.
    Layer::connectToNextLayer(nextLayer, driverConnectionType, nextLayerConnectionType);
    if (!dropsInTraining())
        fuseBackwardIdentityAlias();
}

// Makes the previous layer receive the incoming error tensor directly, so an identity backward
// needs no copy. backProp depends on this when the probability is 0: it checks that both tensors
// are the same and does nothing else.
void DropOut::fuseBackwardIdentityAlias() {
    if (!errorInput.has_value() || !errorOutput.has_value())
        return;
    // Must happen before errorOutput is overwritten, since the old tensor tells the previous layer
    // what to replace.
    if (previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
    // The previous layer's answer may have withdrawn this layer's error input meanwhile.
    errorOutput = errorInput;
}

void DropOut::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(nativeKernelSupportsDataType(featureInput->getDataType()));
    if (raggedConfiguration.has_value()) {
        VEXA_CHECK(rowPartitionInput.has_value());
        validateRaggedTensorShape(*featureInput);
    }
}

// The tensor must hold exactly the packed capacity. With 8 rows of 16 elements, 128 passes, 127
// fails the remainder check and 256 fails because it gives 32 per row. Dividing avoids a product
// that could overflow.
void DropOut::validateRaggedTensorShape(const Tensor &tensor) const {
    VEXA_CHECK(raggedConfiguration.has_value());
    const uint64_t elements = tensor.getTotalNumElements();
    VEXA_CHECK(elements % raggedConfiguration->fullCapacityRows == 0);
    VEXA_CHECK(elements / raggedConfiguration->fullCapacityRows == raggedConfiguration->elementsPerValue);
}

// Reads the number of active rows from the host state of the partition and records it in
// lastActiveRows. The backward uses that record instead of asking the carrier again, so infer
// calls this even when it only copies.
uint64_t DropOut::requireRaggedActiveValueCount() {
    VEXA_CHECK(raggedConfiguration.has_value());
    if (!rowPartitionInput.has_value())
        throw std::runtime_error("Ragged DropOut row-partition host carrier is not connected.");
    const uint64_t active = RowPartitionRuntime::fromHostStateCarrier(*rowPartitionInput, raggedConfiguration->fullCapacityRows)
                                .requireHostActiveValueCount();
    // Tested before the count is stored, because a larger count would make the copy or the kernel
    // run past the packed tensor.
    if (active > raggedConfiguration->fullCapacityRows)
        throw std::runtime_error("Ragged DropOut active row count exceeds packed capacity.");
    lastActiveRows = active;
    return active;
}

// Copies only the leading active elements through flat views and leaves the rest of the
// destination untouched. An empty batch or identical tensors need no copy.
void DropOut::copyActivePrefix(const Tensor &source, Tensor &destination, uint64_t activeElements, Stream stream) {
    if (activeElements == 0 || source == destination)
        return;
    const Tensor from = source.aliasView({activeElements}, {1}, 0);
    Tensor to = destination.aliasView({activeElements}, {1}, 0);
    to.copyFromAsync(from, stream);
}

// Note [Dropout decision before downstream]: the next layer's forward can run the backward pass of
// this very batch before it returns (a loss whose labels are already in starts the backward walk at
// once). The backward must therefore find this forward's decision recorded when the next layer is
// called, not after the whole downstream forward has come back; otherwise it pairs with the previous
// batch and passes the gradient of dropped elements through.
void DropOut::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    if (raggedConfiguration.has_value()) {
        VEXA_CHECK(featureInput.has_value());
        VEXA_CHECK(this->featureInput.has_value());
        VEXA_CHECK(rowPartitionInput.has_value());
        // The arriving port is recognized by its tensor, since forward gets no port number.
        const bool values = featureInput.value() == this->featureInput.value();
        const bool partition = featureInput.value() == rowPartitionInput.value();
        VEXA_CHECK(values || partition);
        if (dropsInTraining()) {
            // Both ports of one batch arrive before the forward runs, with the first arrival's flags.
            if (pendingRaggedValidationPass.has_value()) {
                VEXA_CHECK(*pendingRaggedValidationPass == validationPass);
                VEXA_CHECK(*pendingRaggedBatchSize == batchSize);
            } else {
                pendingRaggedValidationPass = validationPass;
                pendingRaggedBatchSize = batchSize;
            }
            // Arrivals are collected with a logical or, so the order of the two ports does not
            // matter; the first one just returns and the second goes on.
            valuesArrived = valuesArrived || values;
            partitionArrived = partitionArrived || partition;
            if (!valuesArrived || !partitionArrived)
                return;
            validationPass = *pendingRaggedValidationPass;
            batchSize = *pendingRaggedBatchSize;
            // The state is cleared before Layer::forward runs, so the next batch starts its own
            // collection even if that call throws.
            valuesArrived = partitionArrived = false;
            pendingRaggedValidationPass.reset();
            pendingRaggedBatchSize.reset();
        } else if (!values) {
            return;
        }
        // If the partition arrived last, the argument is the partition tensor; the base forward
        // must get the values.
        featureInput = this->featureInput;
    }
    const bool decision = training && trainingDropoutEnabled && !validationPass && probabilityOfDroppingOut > 0.0f;
    // Both flags hold for the duration of Layer::forward and then return to their previous values,
    // so a decision cannot leak into a later call.
    const FlagRestorer applying(applyDropoutThisForward, decision);
    // Kept apart from the dropout decision: a training pass that drops nothing must still record
    // that fact for its backward, while a validation pass must not.
    const FlagRestorer trainingPass(forwardIsTrainingPass, training && !validationPass);
    Layer::forward(featureInput, validationPass, batchSize);
}

void DropOut::prepareFeatureOutputForDownstream() {
    // Passes the host row state on to the output, so that a consumer can find the active count
    // there; this is skipped if the output is the partition tensor itself.
    if (raggedConfiguration.has_value() && featureOutput.has_value() && rowPartitionInput.has_value() &&
        !(featureOutput.value() == rowPartitionInput.value()))
        RowPartitionRuntime::propagateHostState(*rowPartitionInput, *featureOutput);
    // This record serves the byte counts and follows each pass, validation included.
    lastForwardAppliedDropout = applyDropoutThisForward;
    // Only training passes change the value the backward reads. A validation pass between a
    // training forward and its backward therefore leaves the pairing intact.
    if (forwardIsTrainingPass)
        trainingForwardAppliedDropout = applyDropoutThisForward;
}

// Writes the output by alias, copy or dropout kernel. No mask is stored: the backward gets the
// same seed, sequence number and probability, from which the counter-based Philox generator can
// produce the same draws.
void DropOut::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    if (raggedConfiguration.has_value()) {
        validateRaggedTensorShape(*inputTensor);
        if (outputTensor.value() == inputTensor.value()) {
            // Input and output share memory here, so dropping would overwrite the values of the
            // previous layer.
            VEXA_CHECK(!applyDropoutThisForward);
            return;
        }
        // With 5 active rows of 16 elements in a capacity of 8 rows, 80 of the 128 elements are
        // processed.
        const uint64_t activeElements = requireRaggedActiveValueCount() * raggedConfiguration->elementsPerValue;
        if (!applyDropoutThisForward) {
            copyActivePrefix(*inputTensor, *outputTensor, activeElements, stream);
            return;
        }
        // The number is taken even for an empty batch, ahead of the early return, so each dropping
        // pass uses up one number.
        forwardPhiloxSequence = nextPhiloxSequence++;
        forwardPhiloxSequenceValid = true;
        if (activeElements == 0)
            return;
        const TensorPlacement placement = inputTensor->getPlacement();
        VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
        const ScopedGpu scopedGpu(placement.getDeviceNum());
        launchDropOutForward(inputTensor->getMemPtr<void>(), outputTensor->getMemPtr<void>(), inputTensor->getDataType(),
                             activeElements, probabilityOfDroppingOut, philoxSeed, forwardPhiloxSequence, stream);
        return;
    }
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
    // The post-increment keeps the current number for the backward and leaves a different one for
    // the next dropping forward.
    forwardPhiloxSequence = nextPhiloxSequence++;
    forwardPhiloxSequenceValid = true;
    launchDropOutForward(inputTensor->getMemPtr<void>(), outputTensor->getMemPtr<void>(), dataType,
                         inputTensor->getTotalNumElements(), probabilityOfDroppingOut, philoxSeed,
                         forwardPhiloxSequence, stream);
}

// Undoes the pairing made by the training forward: the recorded decision is read once and cleared,
// then the gradient is either copied or sent through the kernel with the forward's seed and
// sequence.
void DropOut::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                       Stream stream) {
    (void)dataIn;
    if (!errorOut.has_value()) {
        // No gradient is wanted, but the forward record must still be dropped, or it would remain
        // for a later batch.
        trainingForwardAppliedDropout = false;
        lastBackwardAppliedDropout = false;
        forwardPhiloxSequenceValid = false;
        lastActiveRows.reset();
        return;
    }
    VEXA_CHECK(errorIn.has_value());
    VEXA_CHECK(training);
    // Copied to a local before the reset, since the branches below still need it.
    const bool applied = trainingForwardAppliedDropout;
    trainingForwardAppliedDropout = false;
    lastBackwardAppliedDropout = applied;

    if (probabilityOfDroppingOut == 0.0f) {
        // The identity alias fused at connection: nothing to do.
        VEXA_CHECK(errorOut.value() == errorIn.value());
        lastActiveRows.reset();
        forwardPhiloxSequenceValid = false;
        return;
    }
    if (raggedConfiguration.has_value()) {
        if (!lastActiveRows.has_value())
            throw std::runtime_error("Ragged DropOut backward requires a preceding training forward pass.");
        // Taken out of the record before use, so one forward count serves one backward.
        const uint64_t activeRows = *lastActiveRows;
        lastActiveRows.reset();
        VEXA_CHECK(activeRows <= raggedConfiguration->fullCapacityRows);
        const uint64_t activeElements = activeRows * raggedConfiguration->elementsPerValue;
        // The forward passed its values through unchanged, so the gradient is the identity and
        // only the active prefix is copied.
        if (!applied) {
            forwardPhiloxSequenceValid = false;
            copyActivePrefix(*errorIn, *errorOut, activeElements, stream);
            return;
        }
        // An empty batch launches nothing and needs no valid sequence, but the flag is still
        // cleared below.
        if (activeElements > 0) {
            VEXA_CHECK(errorIn->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
            if (!forwardPhiloxSequenceValid)
                throw std::runtime_error("Ragged DropOut backward is missing its forward Philox sequence.");
            const ScopedGpu scopedGpu(errorIn->getPlacement().getDeviceNum());
            launchDropOutBackward(errorIn->getMemPtr<void>(), errorOut->getMemPtr<void>(), errorIn->getDataType(),
                                  activeElements, probabilityOfDroppingOut, philoxSeed, forwardPhiloxSequence, stream);
        }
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

// Estimates the bytes of the active part of both tensors, returning 0 whenever a figure is absent
// or inconsistent. With 5 active rows of 16 FP32 elements each tensor counts 80 * 4 = 320 bytes,
// together 640.
uint64_t DropOut::raggedLogicalBytes(const std::optional<Tensor> &input, const std::optional<Tensor> &output,
                                     uint64_t batchSize) const {
    if (!rowPartitionInput.has_value() || !input.has_value() || !output.has_value())
        return 0;
    try {
        // A nonzero batch size selects the partition offset at that index, which is the number of
        // values before it: with offsets 0, 3, 5, 9 and a batch size of 2 the count is 5. Zero
        // selects the whole active count.
        const std::optional<uint64_t> active =
            batchSize != 0 ? RowPartitionRuntime::getPublishedHostOffsetIfAvailable(*rowPartitionInput, batchSize)
                           : RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(*rowPartitionInput);
        const uint64_t capacity = raggedConfiguration->fullCapacityRows, perValue = raggedConfiguration->elementsPerValue;
        // Once capacity * perValue is known to fit, the smaller product with the active rows fits
        // as well.
        if (!active.has_value() || *active > capacity || capacity > std::numeric_limits<uint64_t>::max() / perValue)
            return 0;
        const uint64_t capacityElements = capacity * perValue;
        const uint64_t activeElements = *active * perValue;
        uint64_t sum = 0;
        for (const Tensor *tensor : {&input.value(), &output.value()}) {
            // The tensor must fill the capacity exactly and have a whole number of bytes per
            // element, otherwise the division below would give a wrong element size.
            if (tensor->getTotalNumElements() != capacityElements || capacityElements == 0 ||
                tensor->getArraySizeInBytes() % capacityElements != 0)
                return 0;
            const uint64_t elementBytes = tensor->getArraySizeInBytes() / capacityElements;
            if (elementBytes != 0 && activeElements > std::numeric_limits<uint64_t>::max() / elementBytes)
                return 0;
            const uint64_t bytes = activeElements * elementBytes;
            if (sum > std::numeric_limits<uint64_t>::max() - bytes)
                return 0;
            sum += bytes;
        }
        return sum;
    } catch (const std::exception &) {
        // This is only a statistic, so a failed lookup gives 0 and does not stop the run.
        return 0;
    }
}

// A pass that dropped nothing reports 0 bytes, also if it copied its input. The ragged form counts
// active rows only, the plain form leaves the count to the base class.
uint64_t DropOut::logicalByteCountForward(uint64_t validExampleCount) {
    if (!lastForwardAppliedDropout)
        return 0;
    if (raggedConfiguration.has_value())
        return raggedLogicalBytes(featureInput, featureOutput, validExampleCount);
    return Layer::logicalByteCountForward(validExampleCount);
}

// Follows the decision of the last backward, which can differ from that of the last forward when a
// validation pass came in between.
uint64_t DropOut::logicalByteCountBackward(uint64_t validExampleCount) {
    if (!lastBackwardAppliedDropout)
        return 0;
    if (raggedConfiguration.has_value())
        return raggedLogicalBytes(errorInput, errorOutput, validExampleCount);
    return Layer::logicalByteCountBackward(validExampleCount);
}

}  // namespace VexaImplementation
