// Fan-out of one feature tensor: stream hand-off forward, gradient pass-through or sum backward.
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Expression/StampedEquation/SharedPackedTails.h"
#include "Utilities/TensorOperations/Arithmetic/Sum.h"

#include <cuda_runtime.h>

namespace VexaImplementation {

// Hands one feature tensor to several consumers without copying it and returns their gradients to
// the producer as one. Connecting uses the input tensor itself as the output and gives each
// consumer after the first its own stream; compileImpl then settles whether the producer receives
// a sum, the only consumer's gradient tensor, or nothing. Forward orders the consumer streams
// behind the producer's, and backward waits for the expected gradients, joins the streams and
// calls the previous layer. When a consumer swaps its gradient tensor, replaceErrorInput keeps the
// producer, the waiting set and the pointer array on the GPU in step.
TensorFanout::~TensorFanout() {
    if (!featureInputs.empty() && featureInputs[0].has_value())
        SharedPackedTails::unshare(featureInputs[0].value());
    // cleanup() normally frees the array; a fan-out destroyed while compiled must not leak it.
    if (errorInputArray_d != nullptr)
        (void)VEXA_CHECK_STATUS_NOTHROW(cudaFree(errorInputArray_d), "TensorFanout", "cudaFree(errorInputArray_d)");
}

std::optional<Tensor> TensorFanout::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                           Stream stream, bool backPropagateError, int connectionType) {
    (void)connectionType;
    // A fan-out takes exactly one producer; the rest of the class relies on it by using index 0
    // for the input, the error output and the previous layer.
    VEXA_CHECK(featureInputs.empty());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(errorOutputs.empty());
    VEXA_CHECK(streams.empty());
    VEXA_CHECK(previousLayers.empty());
    featureInputs.push_back(featureInput);
    featureOutputs.push_back(featureInput);
    // Note [Shared packed tails]: the consumers' tail stages register with the value when they stamp.
    SharedPackedTails::share(featureInput.value());
    // An entry is pushed in either case, so errorOutputs[0] can be indexed even without a
    // gradient. The clone is the target for a sum; compileImpl may replace it with a consumer's
    // own tensor.
    if (backPropagateError && !isInferenceOnly())
        errorOutputs.push_back(featureInput.value().clone());
    else
        errorOutputs.push_back(std::nullopt);
    streams.push_back(stream);
    previousLayers.push_back(previousLayer);
    return errorOutputs[0];
}

void TensorFanout::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    // Events and the pointer array are sized in compileImpl, so a consumer can no longer be added
    // after it.
    VEXA_CHECK(!compiled);
    VEXA_CHECK(!streams.empty());
    // Consumer 0 shares the producer's stream; every further consumer gets its own.
    if (streams.size() == errorInputs.size())
        streams.emplace_back(streams[0].getGpuNum());
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    // streams.back() is this consumer's stream. At the first call there is one stream and no error
    // input, so nothing is added; at the second both counts are 1 and a stream is created.
    // Consumer i thus uses streams[i], which holds only because an entry is pushed here even when
    // the consumer returns no gradient tensor.
    errorInputs.push_back(
        nextLayer->connectToPreviousLayer(this, featureInputs[0], streams.back(), backPropagateError, nextLayerConnectionType));
    nextLayers.push_back(nextLayer);
}

// Adds up the consumers' own multipliers, so nested fan-outs count fully: one plain consumer
// reporting 1 and one reporting 2 give 3. A sum of 0, as with no consumers, becomes 1.
uint32_t TensorFanout::getDownStreamFanoutMultiplier() {
    uint32_t sum = 0;
    for (const std::optional<Layer *> &nextLayer : nextLayers) {
        if (nextLayer.has_value())
            sum += nextLayer.value()->getDownStreamFanoutMultiplier();
    }
    return sum == 0 ? 1 : sum;
}

void TensorFanout::uploadErrorInputPointers() {
    VEXA_CHECK(!streams.empty());
    std::vector<void *> errorInputArray;
    // Absent gradients are left out, so the pointers form a gapless prefix whose length equals
    // numPresentTensors(errorInputs), the count the sum later uses.
    for (std::optional<Tensor> &errorInput : errorInputs) {
        if (errorInput.has_value())
            errorInputArray.push_back(errorInput->getMemPtr<void>());
    }
    const size_t presentErrorInputCount = errorInputArray.size();
    VEXA_CHECK_STATUS(cudaMemcpyAsync(errorInputArray_d, errorInputArray.data(), presentErrorInputCount * sizeof(void *),
                                      cudaMemcpyHostToDevice, streams[0].getStream()));
    // The copy is asynchronous and reads from a local vector, so it must finish before this method
    // returns and destroys the vector.
    streams[0].synchronize();
}

void TensorFanout::compileImpl() {
    MultiConnectionLayer::compileImpl();
    VEXA_CHECK(featureInputs.size() == 1);
    VEXA_CHECK(featureInputs[0].has_value());
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    ScopedGpu scopedGpu(placement.getDeviceNum());

    const uint32_t presentErrorInputCount = numPresentTensors(errorInputs);
    reusableEvents.assign(streams.size(), Event());
    producerCompletionEvent = Event();

    // Sized for the gradients present now. A later replacement can keep that number or lower it
    // but not raise it, because absent entries never match in replaceErrorInput.
    VEXA_CHECK_STATUS(cudaMalloc(&errorInputArray_d, presentErrorInputCount * sizeof(void *)));
    if (presentErrorInputCount != 0)
        uploadErrorInputPointers();

    withdrawImpossibleFusedGradient();

    const uint32_t presentErrorOutputCount = numPresentTensors(errorOutputs);
    // Two or more gradients match neither branch: the cloned error output stays and backward sums
    // into it.
    if (presentErrorInputCount == 1 && presentErrorOutputCount == 1) {
        // One gradient: the producer writes into nothing of its own; it is handed the consumer's tensor.
        VEXA_CHECK(previousLayers[0].has_value());
        const std::optional<Tensor> onlyErrorInput = firstPresent(errorInputs);
        // The producer finds the tensor to replace by the old one, so this call must come before
        // errorOutputs[0] is overwritten. Afterwards that entry equals the only error input, which
        // is how backward recognises the pass-through.
        previousLayers[0].value()->replaceErrorInput(errorOutputs[0], onlyErrorInput);
        errorOutputs[0] = onlyErrorInput;
    } else if (presentErrorInputCount == 0 && presentErrorOutputCount == 1) {
        VEXA_CHECK(previousLayers[0].has_value());
        // No consumer sends a gradient, so the producer is told to drop its own; the old tensor is
        // still needed as the key, hence the reset afterwards.
        previousLayers[0].value()->replaceErrorInput(errorOutputs[0], std::nullopt);
        errorOutputs[0].reset();
    }
}

void TensorFanout::withdrawImpossibleFusedGradient() {
    if (!fusedCustomLossGradientRegistered)
        return;
    // With one gradient in and one out the consumer's tensor goes to the producer unchanged, and
    // the registration may stay. With several gradients or none it is withdrawn.
    if (numPresentTensors(errorInputs) == 1 && numPresentTensors(errorOutputs) == 1)
        return;
    VEXA_CHECK(previousLayers.size() == 1 && previousLayers[0].has_value());
    auto *customLayer = dynamic_cast<FusedCustomLossGradientDriver *>(previousLayers[0].value());
    // A registration implies that the previous layer is a FusedCustomLossGradientDriver, so a
    // failed cast means inconsistent wiring.
    VEXA_CHECK(customLayer != nullptr);
    VEXA_CHECK(customLayer->unregisterFusedCustomLossGradient(fusedCustomLossGradientPredictions));
    if (fusedCustomLossGradientLoss != nullptr)
        fusedCustomLossGradientLoss->notifyFusedGradientUnregisteredFromDrivingLayer(fusedCustomLossGradientPredictions);
    // Clearing the flag makes a repeated call return at once instead of unregistering twice.
    fusedCustomLossGradientRegistered = false;
    fusedCustomLossGradientLoss = nullptr;
}

void TensorFanout::cleanup() {
    VEXA_CHECK(featureInputs.size() == 1);
    VEXA_CHECK(featureInputs[0].has_value());
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    ScopedGpu scopedGpu(placement.getDeviceNum());
    if (errorInputArray_d != nullptr) {
        VEXA_CHECK_STATUS(cudaFree(errorInputArray_d));
        // The null pointer keeps the destructor from freeing the array again and stops
        // replaceErrorInput from uploading to it.
        errorInputArray_d = nullptr;
    }
    producerCompletionEvent = Event();
    reusableEvents.clear();
}

void TensorFanout::recordCompletionAndWaitOnDistinctTargetStreams() {
    detail::recordCompletionAndWaitOnDistinctTargetStreams(streams[0], streams, producerCompletionEvent);
}

void TensorFanout::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(featureInput.has_value());
    // Consumers were connected with this very tensor, so a different one cannot simply be passed
    // through.
    VEXA_CHECK(featureInput.value() == featureInputs[0]);
    // Comes before the completion is recorded, so that consumers waiting on it also wait for tail
    // work enqueued on the first stream.
    SharedPackedTails::zeroTailForBatch(featureInput.value(), streams[0]);
    recordCompletionAndWaitOnDistinctTargetStreams();
    for (size_t i = 0; i < nextLayers.size(); ++i) {
        // A layer connected through several ports appears several times in nextLayers but is
        // called once per batch: for A, B, A the third entry is passed over.
        bool calledBefore = false;
        for (size_t k = 0; k < i && !calledBefore; ++k)
            calledBefore = nextLayers[k].value() == nextLayers[i].value();
        if (!calledBefore)
            nextLayers[i].value()->forward(featureInput, validationPass, batchSize);
    }
}

// Note [Fan-out consumers on their own streams]
// Every consumer after the first reads the shared tensor on a stream of its own, and the producer
// writes the next batch's value on the first stream. With several batches in flight nothing else
// orders that write after a late reader: a metric or a validation loss reads when its labels arrive,
// and neither runs a backward pass that would join the streams. Each such consumer says when it has
// enqueued its read, and the producer's stream waits for that much of the consumer's stream.
void TensorFanout::releaseFeatureOutputAfter(Stream consumerStream) {
    VEXA_CHECK(!streams.empty());
    // Work on the producer's own stream is already in order, and an uninitialized stream has
    // nothing to wait for.
    if (!consumerStream.isInitialized() || consumerStream.getId() == streams[0].getId())
        return;
    // Covers only what the consumer's stream holds at this moment, so the read must be enqueued
    // before the call.
    streams[0].waitEvent(consumerStream.putEvent());
}

// Backward the roles turn round: the consumers' streams produce the gradients and the first stream
// waits for them.
void TensorFanout::joinConsumerStreams() { detail::waitForDistinctProducerStreams(streams[0], streams, reusableEvents, 1); }

void TensorFanout::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    if (!errorOutputs[0].has_value() || !errorInput.has_value())
        return;
    if (numPresentTensors(errorInputs) == 1) {
        const std::optional<Tensor> onlyErrorInput = firstPresent(errorInputs);
        VEXA_CHECK(onlyErrorInput.has_value());
        // Pass-through: the consumer has written straight into the producer's error input, so
        // neither the waiting set nor a sum is needed.
        if (errorOutputs[0].value() == onlyErrorInput.value()) {
            joinConsumerStreams();
            previousLayers[0].value()->backward(errorOutputs[0], batchSize);
            return;
        }
    }

    // Rejects a foreign gradient and one delivered twice in a batch. With ids 7 and 9 expected,
    // the arrival of 7 leaves {9} and returns; the arrival of 9 empties the set and starts the
    // sum.
    VEXA_CHECK(stillWaitingForErrorInputTensors.count(errorInput.value().getTensorId()) == 1);
    stillWaitingForErrorInputTensors.erase(errorInput.value().getTensorId());
    if (!stillWaitingForErrorInputTensors.empty())
        return;

    // Refilled before the producer is called, so the set is complete again for the next batch.
    stillWaitingForErrorInputTensors = allErrorInputTensorIds;
    // The sum on the first stream reads tensors written on the consumers' streams, so the join has
    // to precede it.
    joinConsumerStreams();
    sumErrorInputsByDType();
    previousLayers[0].value()->backward(errorOutputs[0], batchSize);
}

void TensorFanout::sumErrorInputsByDType() {
    VEXA_CHECK(errorOutputs.size() == 1);
    VEXA_CHECK(errorOutputs[0].has_value());
    VEXA_CHECK(errorInputArray_d != nullptr);
    Tensor &errorOutput = errorOutputs[0].value();
    const uint32_t numInstances = numPresentTensors(errorInputs);
    const uint64_t numElements = errorOutput.getDescriptor().getTotalNumElements();
    void *destination = errorOutput.getMemPtr<void>();
    // The uploaded pointers carry no type; the error output's dtype decides how every consumer
    // gradient is read, so all of them must share it.
    auto sum = [&](auto *typedDestination) {
        using T = std::remove_pointer_t<decltype(typedDestination)>;
        launchSum<T>(typedDestination, reinterpret_cast<T **>(errorInputArray_d), numInstances, numElements, streams[0]);
    };
    switch (errorOutput.getDataType()) {
        case DataType::FP16:
            return sum(static_cast<__half *>(destination));
        case DataType::FP32:
            return sum(static_cast<float *>(destination));
        case DataType::FP64:
            return sum(static_cast<double *>(destination));
        case DataType::FP8_E4M3:
            return sum(static_cast<__nv_fp8_e4m3 *>(destination));
        case DataType::FP8_E5M2:
            return sum(static_cast<__nv_fp8_e5m2 *>(destination));
        case DataType::BF16:
            return sum(static_cast<__nv_bfloat16 *>(destination));
        default:
            VEXA_UNREACHABLE();
    }
}

void TensorFanout::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    bool replacementHappend = false;
    // Goes through all entries instead of stopping at the first match, since several may hold the
    // same tensor.
    for (size_t j = 0; j < errorInputs.size(); ++j) {
        if (!errorInputs[j].has_value() || errorInputs[j].value() != oldErrorInput.value())
            continue;
        replacementHappend = true;
        // In pass-through the old tensor is also the producer's error input, so the change has to
        // travel upstream, again keyed by the old tensor.
        if (errorOutputs[0].has_value() && errorOutputs[0].value() == oldErrorInput.value()) {
            if (previousLayers[0].has_value())
                previousLayers[0].value()->replaceErrorInput(errorOutputs[0], newErrorInput);
            errorOutputs[0] = newErrorInput;
        }
        allErrorInputTensorIds.erase(oldErrorInput->getTensorId());
        stillWaitingForErrorInputTensors.erase(oldErrorInput->getTensorId());
        errorInputs[j] = newErrorInput;
        if (newErrorInput.has_value()) {
            allErrorInputTensorIds.insert(newErrorInput->getTensorId());
            if (running)
                stillWaitingForErrorInputTensors.insert(newErrorInput->getTensorId());
        }
    }
    // A tensor that none of the consumers was given is refused.
    VEXA_CHECK(replacementHappend);

    const uint32_t n = numPresentTensors(errorInputs);
    if (errorOutputs[0].has_value() && previousLayers[0].has_value()) {
        // The last gradient is gone, so the producer's error output is withdrawn as in
        // compileImpl.
        if (n == 0) {
            previousLayers[0].value()->replaceErrorInput(errorOutputs[0], std::nullopt);
            errorOutputs[0].reset();
            return;
        }
        // Before compiling there is no pointer array to refresh. A single remaining gradient is
        // handed to the producer at once; with several, the decision is left to compileImpl.
        if (!compiled) {
            if (n == 1) {
                const std::optional<Tensor> onlyErrorInput = firstPresent(errorInputs);
                VEXA_CHECK(onlyErrorInput.has_value());
                if (errorOutputs[0].value() != onlyErrorInput.value())
                    previousLayers[0].value()->replaceErrorInput(errorOutputs[0], onlyErrorInput);
                errorOutputs[0] = onlyErrorInput;
            }
            return;
        }
    } else if (!compiled) {
        return;
    }

    // The array holds raw addresses, so any replacement makes it stale. If a compiled fan-out
    // drops from two gradients to one, it keeps its own error output, and backward sums that
    // single instance into it.
    if (errorInputArray_d != nullptr && n > 0) {
        VEXA_CHECK(featureInputs.size() == 1);
        VEXA_CHECK(featureInputs[0].has_value());
        ScopedGpu scopedGpu(featureInputs[0]->getPlacement().getDeviceNum());
        uploadErrorInputPointers();
    }
}

}  // namespace VexaImplementation
