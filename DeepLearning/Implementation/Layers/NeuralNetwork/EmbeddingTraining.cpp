// The training half of the embedding layer; see Note [Embedding sparse training].
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Embedding.h"

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateExpressions.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Checks run from cheapest to deepest, and !parameters.empty() has to precede parameters[0].
// Looking at one parameter is enough because the constructor accepts exactly one. backward asks
// this twice per call: before launching the update and again when it closes the pass.
bool Embedding::trains() const {
    return !isInferenceOnly() && gradientUpdateStream.has_value() && !parameters.empty() &&
           parameters[0]->isTrainingEnabled();
}

// Drops the state in the reverse of the order compileTraining builds it: executable, captured
// graph, producer, sparse gradient. Resetting an empty member does nothing, so this can also run
// on a layer that never compiled for training.
void Embedding::releaseTrainingState() {
    weightsSparseGradientGraphExecutable.reset();
    weightsSparseGradientCapturedGraph.reset();
    weightsSparseGradientProducer.reset();
    weightsSparseGradient.reset();
}

// Builds what backward replays. The optimizer supplies a row sink and an update expression, the
// producer fuses both with the gradient reduction, and the result is captured into a graph. Every
// unsupported setup is refused by a throw before compileSparseRows is called, so a refusal leaves
// the sparse-gradient members as they were.
void Embedding::compileTraining() {
    if (!gradientUpdateStream.has_value() || isInferenceOnly())
        return;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        if (!parameter->isTrainingEnabled())
            continue;
        const std::shared_ptr<Optimizer> optimizer = parameter->getOptimizer();
        if (optimizer == nullptr)
            throw std::invalid_argument("Embedding trainable weights require an optimizer.");
        if (!optimizer->supportsSparseRowGradients())
            throw std::invalid_argument(
                "Embedding weights produce reduced sparse row gradients, but the attached optimizer does not support "
                "sparse row gradients. Dense-gradient fallback is intentionally forbidden.");
        if (numBackwardConnections != 1)
            throw std::invalid_argument(
                "Embedding sparse-gradient reduction currently supports exactly one backward connection. Multiple "
                "backward connections require merging reduced SparseRowGradient sinks before a single "
                "optimizer-state update, and silent per-connection updates are intentionally forbidden.");
        const std::optional<Tensor> upstream = firstPresent(errorInputs);
        if (!upstream.has_value())
            throw std::invalid_argument(
                "Trainable Embedding requires an error input so it can produce sparse row gradients.");
        // In ragged mode the indices must come from the application that receives the gradient,
        // not simply from the first one. If only errorInputs[1] is present, application 1 trains
        // and its indices are featureInputs[2], with the active count beside them in slot 3.
        std::optional<uint32_t> trainingApplication;
        std::optional<Tensor> indices;
        if (raggedConfig.has_value()) {
            for (uint32_t a = 0; a < errorInputs.size() && !trainingApplication.has_value(); ++a)
                if (errorInputs[a].has_value())
                    trainingApplication = a;
            VEXA_CHECK(trainingApplication.has_value());
            indices = featureInputs[2 * *trainingApplication];
        } else {
            indices = firstPresent(featureInputs);
        }
        VEXA_CHECK(indices.has_value());

        // Upper bound on distinct rows in one step: there cannot be more than the table has, nor
        // more than there are indices. With a vocabulary of 50000 and an [8, 128] index tensor it
        // is min(50000, 1024) = 1024; with a vocabulary of 500 it is 500.
        const uint64_t maxRows = std::min(vocabularySize, indices->getTotalNumElements());
        if (!optimizer->supportsSparseRowUpdateFusion())
            throw std::invalid_argument(
                "Embedding production training requires an optimizer with fused sparse-row update support. The "
                "legacy materialized SparseRowGradient update path has been removed from Embedding.");
        if (!supportsEmbeddingSparseGradientFusedSparseRowUpdate(embeddingDim))
            throw std::invalid_argument("Embedding production training requires fused sparse-row update support for "
                                        "embedding_dim=" +
                                        std::to_string(embeddingDim) +
                                        ". The legacy materialized SparseRowGradient update path has been removed from "
                                        "Embedding.");
        const Tensor table = weights();
        Stream &updateStream = gradientUpdateStream.value();
        // The order matters: the sparse gradient made here is an input to the update expression,
        // and the producer then needs both. Its capacity is fixed at maxRows.
        weightsSparseGradient = optimizer->compileSparseRows(table, maxRows, updateStream);
        const SparseRowOptimizerExpression update = optimizer->toSparseRowUpdateExpression(table, *weightsSparseGradient);
        weightsSparseGradientProducer =
            raggedConfig.has_value()
                ? prepareEmbeddingSparseGradientWithSparseRowUpdateRagged(
                      *indices, *upstream, *weightsSparseGradient, update.outputs, update.inputBindings,
                      update.outputTensors, paddingIndex, raggedRuntimeExtents[*trainingApplication])
                : prepareEmbeddingSparseGradientWithSparseRowUpdate(*indices, *upstream, *weightsSparseGradient,
                                                                    update.outputs, update.inputBindings,
                                                                    update.outputTensors, paddingIndex);

        // The old executable goes first, before the assignment below destroys the captured graph
        // it was instantiated with.
        weightsSparseGradientGraphExecutable.reset();
        weightsSparseGradientCapturedGraph = std::make_unique<CapturedEmbeddingSparseGradient>(placement.getDeviceNum());
        // The work is captured on the same stream that backward later launches on. Capturing
        // records the update without running it, so compiling does not change the table.
        CudaGraphCaptureBuilder builder(updateStream, cudaStreamCaptureModeGlobal);
        capturePreparedEmbeddingSparseGradientWithSparseRowUpdateRuntimeScalarStorage(
            builder, *weightsSparseGradientProducer, *indices, *upstream, *weightsSparseGradient,
            *weightsSparseGradientCapturedGraph);
        weightsSparseGradientGraphExecutable = endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(
            builder, *weightsSparseGradientCapturedGraph, updateStream);
        uploadCapturedEmbeddingSparseGradientNodes(*weightsSparseGradientCapturedGraph, updateStream);
    }
}

// Called once per backward connection. It finds the slot of the incoming gradient, launches the
// update behind that gradient's stream, and closes the pass when the last connection has arrived.
// A call without an error input returns at once and is not counted as an arrival.
void Embedding::backward(std::optional<Tensor> errorInput, uint32_t exampleCount) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    size_t connectionNumber = 0;
    // Finds the connection by comparing tensors; the first equal one wins. Running off the end
    // leaves connectionNumber equal to errorInputs.size(), which the check below rejects.
    while (connectionNumber < errorInputs.size() &&
           !(errorInputs[connectionNumber].has_value() && errorInputs[connectionNumber].value() == errorInput.value()))
        ++connectionNumber;
    VEXA_CHECK(connectionNumber != errorInputs.size());
    // Ragged applications take two feature inputs each, so error connection 1 belongs to the
    // indices in slot 2. In dense mode the slots coincide.
    const size_t valuesSlot = raggedConfig.has_value() ? 2 * connectionNumber : connectionNumber;
    VEXA_CHECK(valuesSlot < featureInputs.size() && featureInputs[valuesSlot].has_value());

    if (trains()) {
        VEXA_CHECK(valuesSlot < errorInputReadyEvents.size());
        // The update runs on its own stream, so it has to wait for the work already queued on the
        // stream that delivers the gradient. The event must be recorded before the wait is issued,
        // and both must precede the launch, or the graph could read an unfinished gradient.
        streams[valuesSlot].putEvent(errorInputReadyEvents[valuesSlot], false, false);
        gradientUpdateStream->waitEvent(errorInputReadyEvents[valuesSlot]);
        VEXA_CHECK(weightsSparseGradient.has_value() && weightsSparseGradientProducer != nullptr &&
                   weightsSparseGradientGraphExecutable.has_value() && weightsSparseGradientCapturedGraph != nullptr);
        // A count of 0 means the whole batch, as for every other layer; handing 0 on would make the
        // optimizer divide by it.
        const uint64_t physicalBatch = raggedConfig.has_value() ? raggedConfig->batchSize
                                                                : logicalBatchCapacityFromTensor(*featureInputs[valuesSlot]);
        const uint32_t resolvedExampleCount = exampleCount != 0 ? exampleCount : static_cast<uint32_t>(physicalBatch);
        // compileTraining refuses a trainable table with other than one backward connection, so
        // the factor is 1 here. In ragged mode with batchSize 32, an exampleCount of 0 yields 32
        // and an exampleCount of 20 stays 20.
        const Optimizer::ScalarMap scalars =
            parameters[0]->getOptimizer()->sparseRowUpdateRuntimeScalars(resolvedExampleCount * numBackwardConnections);
        // The scalars have to be in the executable before the launch; otherwise the replay would
        // use those of the previous step.
        updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(
            *weightsSparseGradientProducer, *weightsSparseGradientCapturedGraph, *weightsSparseGradientGraphExecutable,
            scalars);
        weightsSparseGradientGraphExecutable->launch(*gradientUpdateStream);
    }

    // The pass ends only when all connections have delivered. With two connections on a frozen
    // table, the first call counts 1 and returns; the second counts 2, resets to 0 and sets the
    // flags below.
    numBackwardConnectionsMade += 1;
    VEXA_CHECK(numBackwardConnectionsMade <= numBackwardConnections);
    if (numBackwardConnectionsMade < numBackwardConnections)
        return;
    numBackwardConnectionsMade = 0;
    parameterUpdatePending = false;
    // The event is recorded after the launch on the same stream, so it completes only once the
    // table update has. A layer that does not train records no event and leaves the flag false.
    if (trains()) {
        gradientUpdateStream->putEvent(gradientUpdateCompleteEvent, false, false);
        parameterUpdatePending = true;
    }
    batchStartPending = true;
}

// Bytes of upstream gradient and indices read, plus the selected row gradients when training.
// Dense mode ignores rows and uses full tensor sizes; ragged mode scales by the active values and
// reports 0 for a table that does not train.
uint64_t Embedding::logicalByteCountBackward(uint64_t rows) {
    // Unlike trains(), this does not require a gradient-update stream.
    const bool training = !isInferenceOnly() && !parameters.empty() && parameters[0]->isTrainingEnabled();
    const uint64_t weightBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(weightsDataType));
    if (!raggedConfig.has_value()) {
        uint64_t bytes = 0;
        for (size_t j = 0; j < errorInputs.size(); ++j) {
            if (!errorInputs[j].has_value())
                continue;
            bytes = checkedLogicalByteAdd(bytes, errorInputs[j]->getArraySizeInBytes(), "Embedding backward");
            if (j >= featureInputs.size() || !featureInputs[j].has_value())
                continue;
            const Tensor &indices = *featureInputs[j];
            bytes = checkedLogicalByteAdd(bytes, indices.getArraySizeInBytes(), "Embedding backward");
            if (!training)
                continue;
            // One row of embeddingDim weights per index, repeated indices included. Six UINT32
            // indices, embeddingDim 4 and FP32 weights and gradient give 96 upstream + 24 index +
            // 96 selected = 216 bytes.
            uint64_t elements = 0, selected = 0;
            if (__builtin_mul_overflow(embeddingDim, indices.getTotalNumElements(), &elements))
                throw std::runtime_error("Embedding backward selected-gradient element count overflow.");
            if (__builtin_mul_overflow(elements, weightBytes, &selected))
                throw std::runtime_error("Embedding backward selected-gradient byte count overflow.");
            bytes = checkedLogicalByteAdd(bytes, selected, "Embedding backward");
        }
        return bytes;
    }
    if (!training)
        return 0;
    // Ragged mode answers 0 when no figure can be formed: too many rows, no published count,
    // uneven sizes, overflow or an exception. A partial sum is discarded, not returned.
    try {
        const uint64_t r = rows == 0 ? raggedConfig->batchSize : rows;
        if (r > raggedConfig->batchSize)
            return 0;
        const uint64_t capacity = raggedConfig->maxTotalValues;
        uint64_t bytes = 0;
        for (uint32_t a = 0; a < raggedApplicationCount(); ++a) {
            if (!featureInputs[2 * a].has_value() || !featureInputs[2 * a + 1].has_value() ||
                a >= errorInputs.size() || !errorInputs[a].has_value())
                continue;
            const std::optional<uint64_t> v = publishedActiveValues(*featureInputs[2 * a + 1], r);
            const uint64_t valuesBytes = featureInputs[2 * a]->getArraySizeInBytes();
            const uint64_t gradientBytes = errorInputs[a]->getArraySizeInBytes();
            // Dimension 0 of the values is maxTotalValues, so dividing by it gives bytes per
            // packed value, which must come out whole.
            if (!v.has_value() || valuesBytes % capacity != 0 || gradientBytes % capacity != 0)
                return 0;
            // With capacity 100, 30 active values, one index per value, embeddingDim 4, UINT32
            // indices and FP32 weights and gradient, the terms are 30 * 16 = 480, 30 * 4 = 120 and
            // 1 * 30 * 4 * 4 = 480, together 1080 bytes.
            uint64_t upstreamTerm = 0, indicesTerm = 0, parameterTerm = 0;
            if (__builtin_mul_overflow(*v, gradientBytes / capacity, &upstreamTerm) ||
                __builtin_mul_overflow(*v, valuesBytes / capacity, &indicesTerm) ||
                __builtin_mul_overflow(raggedConfig->elementsPerValue, *v, &parameterTerm) ||
                __builtin_mul_overflow(parameterTerm, embeddingDim, &parameterTerm) ||
                __builtin_mul_overflow(parameterTerm, weightBytes, &parameterTerm))
                return 0;
            bytes = checkedLogicalByteAdd(bytes, upstreamTerm, "Ragged Embedding backward upstream gradient");
            bytes = checkedLogicalByteAdd(bytes, indicesTerm, "Ragged Embedding backward indices");
            bytes = checkedLogicalByteAdd(bytes, parameterTerm, "Ragged Embedding backward sparse parameter gradient");
        }
        return bytes;
    } catch (...) {
        return 0;
    }
}

}  // namespace VexaImplementation
