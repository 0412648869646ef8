// Construction, connection, compilation and forward lookups of the embedding layer; see
// Note [Ragged embedding applications]. The training half is in EmbeddingTraining.cpp.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Embedding.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"
#include "Utilities/TensorOperations/Embedding/ReduceStageController.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Only unsigned integer types pass, so a signed index tensor is refused both when a ragged input
// is connected and again in compileImpl.
bool isIndexType(DataType dataType) {
    return dataType == DataType::UINT8 || dataType == DataType::UINT16 || dataType == DataType::UINT32 ||
           dataType == DataType::UINT64;
}

// Takes the shape by value, so appending the embedding axis leaves the caller's vector unchanged.
// With embeddingDim 64, indices shaped [4096, 2] yield [4096, 2, 64].
std::vector<uint64_t> withEmbeddingDim(std::vector<uint64_t> dimensions, uint64_t embeddingDim) {
    dimensions.push_back(embeddingDim);
    return dimensions;
}

}  // namespace

// Checks the whole configuration before taking over the parameter list, so later methods can rely
// on non-zero sizes, a supported weight type and a single weights parameter without testing them
// again.
Embedding::Embedding(TensorPlacement placement, std::vector<std::shared_ptr<PhysicalParameter>> parameters,
                     uint64_t vocabularySize, uint64_t embeddingDim, DataType weightsDataType,
                     std::optional<uint64_t> paddingIndex, bool sparseGradients, bool inferenceOnly, int64_t layerId,
                     std::optional<RaggedEmbeddingConfig> raggedConfig)
    : TrainableLayer(placement, inferenceOnly, layerId), vocabularySize(vocabularySize), embeddingDim(embeddingDim),
      weightsDataType(weightsDataType), paddingIndex(paddingIndex), sparseGradients(sparseGradients),
      raggedConfig(raggedConfig) {
    if (vocabularySize == 0)
        throw std::invalid_argument("Embedding vocabulary_size must be non-zero.");
    if (embeddingDim == 0)
        throw std::invalid_argument("Embedding embedding_dim must be non-zero.");
    if (weightsDataType != DataType::FP16 && weightsDataType != DataType::FP32 && weightsDataType != DataType::BF16)
        throw std::invalid_argument("Embedding weights dtype must be fp16, bf16, or fp32. Got " +
                                    TensorDescriptor::getElementTypeName(weightsDataType) + ".");
    // Row numbers run from 0 to vocabularySize - 1: with a vocabulary of 100, padding index 99 is
    // accepted and 100 is refused.
    if (paddingIndex.has_value() && *paddingIndex >= vocabularySize)
        throw std::invalid_argument("Embedding padding_index must be less than vocabulary_size.");
    if (!sparseGradients)
        throw std::invalid_argument(
            "Embedding only supports sparse_gradients=true; dense gradients are intentionally not implemented.");
    if (raggedConfig.has_value()) {
        // The later code depends on these being non-zero: maxTotalValues is a divisor in
        // logicalByteCountForward, and batchSize stands in for a valid example count of 0 in
        // forward.
        if (raggedConfig->batchSize == 0 || raggedConfig->maxTotalValues == 0 || raggedConfig->elementsPerValue == 0)
            throw std::invalid_argument("Ragged Embedding requires non-zero batch/capacity/elements-per-value metadata.");
        if (raggedConfig->offsetsDataType != DataType::UINT32 && raggedConfig->offsetsDataType != DataType::UINT64)
            throw std::invalid_argument("Ragged Embedding offsets dtype must be uint32 or uint64.");
    }
    // Here the name means the constructor argument, which hides the member until the assignment
    // below. weights() reads entry 0 and depends on there being exactly one entry.
    if (parameters.size() != 1 || parameters[0] == nullptr || parameters[0]->getName() != "weights")
        throw std::invalid_argument("Embedding implementation requires exactly one parameter named 'weights'.");
    this->parameters = std::move(parameters);
    parameterIndexByName.clear();
    parameterIndexByName.emplace("weights", 0);
}

Embedding::~Embedding() = default;

// Each application owns two input slots and one output slot. Taking the larger of the two counts
// includes an application whose inputs are connected but whose output is not, so compileImpl can
// reject it. Four input slots and one output give 2.
uint32_t Embedding::raggedApplicationCount() const {
    if (!raggedConfig.has_value())
        return 0;
    return static_cast<uint32_t>(std::max(featureInputs.size() / 2, featureOutputs.size()));
}

// Grows the parallel vectors so that applicationIndex is valid in all of them; nothing ever
// shrinks here. Application a keeps its values in input slot 2a, its active count in slot 2a + 1
// and its output in slot a, so index 2 needs six input slots and three output slots. Vectors
// resized under one size test must stay the same length, because only the first of each group is
// tested.
void Embedding::ensureRaggedApplicationStorage(uint32_t applicationIndex) {
    const size_t n = size_t{applicationIndex} + 1;
    if (featureInputs.size() < 2 * n) {
        featureInputs.resize(2 * n);
        errorOutputs.resize(2 * n);
        previousLayers.resize(2 * n);
        streams.resize(2 * n);
    }
    if (featureOutputs.size() < n) {
        featureOutputs.resize(n);
        errorInputs.resize(n);
        nextLayers.resize(n);
    }
    if (raggedRuntimeExtents.size() < n) {
        raggedRuntimeExtents.resize(n);
        preparedRaggedForwards.resize(n);
        raggedExpectedInputIds.resize(n);
        raggedPendingInputIds.resize(n);
        raggedCurrentValidExampleCounts.resize(n, 0);
        raggedValidExampleCountSet.resize(n, false);
        raggedInputJoinEvents.resize(n);
    }
}

// Rearms every application for a new batch: the expected set is rebuilt from the tensors now
// connected, and the pending set starts as a copy that forward empties as inputs arrive. Running
// this in the middle of a batch would forget inputs that had already arrived.
void Embedding::resetRaggedForwardArrivalBookkeeping() {
    if (!raggedConfig.has_value())
        return;
    for (uint32_t a = 0; a < raggedApplicationCount(); ++a) {
        ensureRaggedApplicationStorage(a);
        raggedExpectedInputIds[a].clear();
        for (const size_t slot : {2 * size_t{a}, 2 * size_t{a} + 1})
            if (featureInputs[slot].has_value())
                raggedExpectedInputIds[a].insert(featureInputs[slot]->getTensorId());
        raggedPendingInputIds[a] = raggedExpectedInputIds[a];
        raggedCurrentValidExampleCounts[a] = 0;
        raggedValidExampleCountSet[a] = false;
    }
}

// In ragged mode the connection type is the input slot itself: even slots carry packed values and
// odd slots the active count, so type 3 is the active count of application 1. The empty return
// value gives the previous layer no error tensor.
std::optional<Tensor> Embedding::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                        Stream stream, bool backPropagateError, int connectionType) {
    if (!raggedConfig.has_value())
        return MultiConnectionLayer::connectToPreviousLayer(previousLayer, featureInput, stream, backPropagateError,
                                                            connectionType);
    VEXA_CHECK(!compiled);
    VEXA_CHECK(previousLayer != nullptr && featureInput.has_value());
    if (connectionType < 0)
        throw std::invalid_argument("Ragged Embedding input connection type must be non-negative.");
    const uint32_t slot = static_cast<uint32_t>(connectionType);
    ensureRaggedApplicationStorage(slot / 2);
    // A slot is filled once. Replacing its tensor later could leave an output that was already
    // shaped from the earlier values tensor.
    if (featureInputs[slot].has_value() || previousLayers[slot].has_value())
        throw std::invalid_argument("Ragged Embedding input port was connected more than once.");
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    if (slot % 2 == 0) {
        if (!isIndexType(featureInput->getDataType()))
            throw std::invalid_argument("Ragged Embedding indices dtype must be uint8, uint16, uint32, or uint64.");
        // Only the leading dimension is compared here; compileImpl checks the trailing dimensions
        // against elementsPerValue.
        if (dimensions.empty() || dimensions[0] != raggedConfig->maxTotalValues)
            throw std::invalid_argument("Ragged Embedding values input must use the configured packed capacity.");
    } else if (dimensions != std::vector<uint64_t>{1} || featureInput->getDataType() != raggedConfig->offsetsDataType) {
        throw std::invalid_argument(
            "Ragged Embedding active-count input must have shape [1] and the configured partition dtype.");
    }
    previousLayers[slot] = previousLayer;
    featureInputs[slot] = featureInput;
    streams[slot] = stream;
    errorOutputs[slot].reset();
    ensureNoDeviceCrossing(std::nullopt);
    return std::nullopt;
}

// In ragged mode the connection type is the application index. Both inputs must be connected
// first, because the output takes its placement and shape from the values tensor and its stream
// from the values slot.
void Embedding::connectToNextLayer(Layer *nextLayer, int connectionType, int nextLayerConnectionType) {
    if (!raggedConfig.has_value()) {
        MultiConnectionLayer::connectToNextLayer(nextLayer, connectionType, nextLayerConnectionType);
        return;
    }
    VEXA_CHECK(!compiled);
    VEXA_CHECK(nextLayer != nullptr);
    if (connectionType < 0)
        throw std::invalid_argument("Ragged Embedding output connection type must be non-negative.");
    const uint32_t a = static_cast<uint32_t>(connectionType);
    ensureRaggedApplicationStorage(a);
    if (!featureInputs[2 * a].has_value() || !featureInputs[2 * a + 1].has_value())
        throw std::invalid_argument(
            "Ragged Embedding output cannot be connected until both values and offsets inputs are connected.");
    const Tensor &values = *featureInputs[2 * a];
    // An output that already exists is reused. Its leading dimension is the full packed capacity,
    // not the active count, so the shape stays fixed from batch to batch.
    if (!featureOutputs[a].has_value())
        featureOutputs[a] = Tensor(values.getPlacement(),
                                   TensorDescriptor(weightsDataType, withEmbeddingDim(values.getDimensions(), embeddingDim)));
    nextLayers[a] = nextLayer;
    // The next layer is given the stream of the values slot because computeFeatureOut launches the
    // lookup on that same stream. The tensor it returns becomes this application's error input.
    errorInputs[a] = nextLayer->connectToPreviousLayer(this, featureOutputs[a], streams[2 * a],
                                                       shouldConnectToBackPropErrorIn(), nextLayerConnectionType);
    ensureNoDeviceCrossing(std::nullopt);
}

// The shape comes from the first connected input. Ragged outputs don't pass through here from
// connectToNextLayer, which builds each one from its own application's values.
std::optional<Tensor> Embedding::createFeatureOutputTensor() {
    const std::optional<Tensor> indices = firstPresent(featureInputs);
    VEXA_CHECK(indices.has_value());
    return Tensor(indices->getPlacement(),
                  TensorDescriptor(weightsDataType, withEmbeddingDim(indices->getDimensions(), embeddingDim)));
}

// Valid only once the parameter has storage, which compileImpl ensures before its first call.
Tensor Embedding::weights() const {
    VEXA_CHECK(parameters.size() == 1);
    const std::optional<Tensor> storage = parameters[0]->getStorage();
    VEXA_CHECK(storage.has_value());
    return *storage;
}

void Embedding::initialize() {
    TrainableLayer::initialize();
    resetRaggedForwardArrivalBookkeeping();
}

// The order matters: parameter storage has to exist and match the configured shape and type before
// the ragged lookups are prepared against the table, and the arrival state is reset last, when the
// per-application storage is complete.
void Embedding::compileImpl() {
    TrainableLayer::compileImpl();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("Embedding currently requires GPU placement.");
    const std::optional<Tensor> indices = firstPresent(featureInputs);
    if (!indices.has_value())
        throw std::invalid_argument("Embedding requires at least one connected feature input.");
    if (!isIndexType(indices->getDataType()))
        throw std::invalid_argument("Embedding indices dtype must be uint8, uint16, uint32, or uint64. Got " +
                                    TensorDescriptor::getElementTypeName(indices->getDataType()) + ".");

    const PhysicalParameter::StorageContext context = buildParameterStorageContext();
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        // Storage that already exists is kept and not compiled again, but it still has to pass the
        // shape and type checks below.
        if (!parameter->getStorage().has_value())
            parameter->compileStorage(context);
        const std::optional<Tensor> storage = parameter->getStorage();
        VEXA_CHECK(storage.has_value());
        if (storage->getDimensions() != std::vector<uint64_t>{vocabularySize, embeddingDim})
            throw std::invalid_argument("Embedding weights storage shape does not match [vocabulary_size, embedding_dim].");
        if (storage->getDataType() != weightsDataType)
            throw std::invalid_argument("Embedding weights storage dtype does not match weightsDataType.");
        if (parameter->hasInitializer())
            parameter->compileInitializer(1, embeddingDim);
    }
    attachGradientUpdateStream();
    initializeEmbeddingKernelsSharedAttributes();

    if (raggedConfig.has_value()) {
        const uint32_t applications = raggedApplicationCount();
        const Tensor table = weights();
        for (uint32_t a = 0; a < applications; ++a) {
            ensureRaggedApplicationStorage(a);
            // Storage can hold slots that were never connected, for example when application 1 is
            // connected and application 0 is not. Such gaps are rejected here, before the slots
            // are dereferenced.
            if (!featureInputs[2 * a].has_value() || !featureInputs[2 * a + 1].has_value() ||
                !featureOutputs[a].has_value())
                throw std::invalid_argument("Ragged Embedding requires values, offsets, and output for every application.");
            const Tensor &values = *featureInputs[2 * a];
            const Tensor &activeCount = *featureInputs[2 * a + 1];
            const std::vector<uint64_t> dimensions = values.getDimensions();
            if (dimensions.empty() || dimensions[0] != raggedConfig->maxTotalValues)
                throw std::invalid_argument("Ragged Embedding indices packed capacity does not match max_total_values.");
            if (activeCount.getDimensions() != std::vector<uint64_t>{1} ||
                activeCount.getDataType() != raggedConfig->offsetsDataType)
                throw std::invalid_argument(
                    "Ragged Embedding active-count input must have shape [1] and the canonical partition dtype.");
            // The product is checked for overflow so that a wrapped value can't match by accident.
            // A capacity of 4096 with 2 elements per value requires exactly 8192 index elements.
            uint64_t elements = 0;
            if (__builtin_mul_overflow(raggedConfig->maxTotalValues, raggedConfig->elementsPerValue, &elements) ||
                elements != values.getTotalNumElements())
                throw std::invalid_argument("Ragged Embedding indices trailing geometry does not match elements_per_value.");
            raggedRuntimeExtents[a] = RaggedRuntimeExtent{activeCount, raggedConfig->maxTotalValues,
                                                          raggedConfig->elementsPerValue};
            raggedRuntimeExtents[a].validate();
            // Preparation happens once per application, and computeFeatureOut launches the stored
            // result on every batch. It is tied to these tensors and this extent, so changing any
            // of them requires compiling again.
            preparedRaggedForwards[a] = prepareEmbeddingForwardRagged(values, table, *featureOutputs[a], paddingIndex,
                                                                      raggedRuntimeExtents[a], EmbeddingForwardEpilogue{});
        }
    }
    compileTraining();
    resetRaggedForwardArrivalBookkeeping();
}

// In ragged mode this runs once for each arriving input tensor, not once per batch. An application
// launches its lookup only after both its values and its active count have arrived, and then
// passes the batch on to its next layer.
void Embedding::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) {
    if (!raggedConfig.has_value()) {
        TrainableLayer::forward(featureInput, validationPass, validExampleCount);
        return;
    }
    VEXA_CHECK(running && featureInput.has_value());
    const uint64_t batchSize = raggedConfig->batchSize;
    // Guards the narrowing cast in the next statement.
    VEXA_CHECK(batchSize <= static_cast<uint64_t>(std::numeric_limits<uint32_t>::max()));
    // A count of 0 means the full batch. With batchSize 32, 0 becomes 32, 20 stays 20, and 33
    // fails the check below.
    const uint32_t resolvedValidExampleCount =
        validExampleCount != 0 ? validExampleCount : static_cast<uint32_t>(batchSize);
    VEXA_CHECK(resolvedValidExampleCount >= 1 && resolvedValidExampleCount <= batchSize);

    // Only the first arrival of a batch enters this block. Clearing the flag keeps the second
    // arrival from resetting the pending sets and losing the first one.
    if (batchStartPending) {
        if (parameterUpdatePending) {
            VEXA_CHECK(gradientUpdateStream.has_value());
            // Lookups must read the table after the pending parameter update, so each connection
            // stream waits for its completion event. The update stream itself is skipped because
            // its own work already runs in order.
            for (Stream &connectionStream : distinctConnectionStreams)
                if (!(connectionStream == gradientUpdateStream.value()))
                    connectionStream.waitEvent(gradientUpdateCompleteEvent);
        }
        batchStartPending = false;
        parameterUpdatePending = false;
        resetRaggedForwardArrivalBookkeeping();
    }

    // One tensor can feed several applications, such as a row partition shared by two values
    // tensors, so every match is collected instead of stopping at the first.
    std::vector<uint32_t> candidates;
    for (uint32_t a = 0; a < raggedApplicationCount(); ++a) {
        const std::optional<Tensor> &values = featureInputs[2 * a];
        const std::optional<Tensor> &activeCount = featureInputs[2 * a + 1];
        if ((values.has_value() && values.value() == featureInput.value()) ||
            (activeCount.has_value() && activeCount.value() == featureInput.value()))
            candidates.push_back(a);
    }
    VEXA_CHECK(!candidates.empty());

    for (const uint32_t a : candidates) {
        // The first input to arrive sets the example count for the application, and the second
        // must bring the same one.
        if (!raggedValidExampleCountSet[a]) {
            raggedCurrentValidExampleCounts[a] = resolvedValidExampleCount;
            raggedValidExampleCountSet[a] = true;
        } else {
            VEXA_CHECK(raggedCurrentValidExampleCounts[a] == resolvedValidExampleCount);
        }
        // A tensor that isn't pending, such as a repeated arrival, is ignored and can't trigger a
        // launch. Otherwise the application waits for its other input: pending {7, 9} becomes {9}
        // after tensor 7, and tensor 9 empties it and lets the lookup run.
        if (raggedPendingInputIds[a].erase(featureInput->getTensorId()) == 0 || !raggedPendingInputIds[a].empty())
            continue;
        // The two inputs may come from different streams. The lookup runs on the values stream,
        // which must first wait for the stream that delivers the active count.
        streams[2 * a].waitFor(streams[2 * a + 1], raggedInputJoinEvents[a]);
        computeFeatureOut(a);
        // The output keeps the indices' partition, so consumers read its host state without the GPU.
        RowPartitionRuntime::propagateHostState(*featureInputs[2 * a + 1], *featureOutputs[a]);
        // The count is saved before its slot is cleared, and the application is rearmed before the
        // next layer runs, so its state is ready for another pair of inputs by then.
        const uint32_t count = raggedCurrentValidExampleCounts[a];
        raggedPendingInputIds[a] = raggedExpectedInputIds[a];
        raggedCurrentValidExampleCounts[a] = 0;
        raggedValidExampleCountSet[a] = false;
        if (nextLayers[a].has_value())
            nextLayers[a].value()->forward(featureOutputs[a], validationPass, count);
    }
}

// The index is an application number in ragged mode and a plain connection slot otherwise. The
// ragged branch launches what compileImpl prepared, so it can't run before compilation or after
// cleanup.
void Embedding::computeFeatureOut(uint32_t index) {
    if (raggedConfig.has_value()) {
        VEXA_CHECK(index < preparedRaggedForwards.size() && preparedRaggedForwards[index] != nullptr);
        VEXA_CHECK(featureInputs[2 * index].has_value() && featureOutputs[index].has_value());
        launchPreparedEmbeddingForward(*preparedRaggedForwards[index], *featureInputs[2 * index], weights(),
                                       *featureOutputs[index], streams[2 * index], {});
        return;
    }
    VEXA_CHECK(featureInputs[index].has_value() && featureOutputs[index].has_value());
    launchEmbeddingForward(*featureInputs[index], weights(), *featureOutputs[index], paddingIndex, streams[index]);
}

// Drops the ragged and training state before the base class cleans up. The ragged vectors must be
// cleared together, because ensureRaggedApplicationStorage looks only at raggedRuntimeExtents when
// deciding whether to resize the whole group.
void Embedding::cleanup() {
    preparedRaggedForwards.clear();
    raggedRuntimeExtents.clear();
    raggedExpectedInputIds.clear();
    raggedPendingInputIds.clear();
    raggedCurrentValidExampleCounts.clear();
    raggedValidExampleCountSet.clear();
    raggedInputJoinEvents.clear();
    releaseTrainingState();
    TrainableLayer::cleanup();
}

// Gives the number of active values in the first `rows` rows. A full batch uses the published
// total, while a shorter one reads the row offset at `rows`: with offsets 0, 3, 5, 9, two rows
// hold 5 values. The result is empty when nothing is published or when the number exceeds the
// packed capacity.
std::optional<uint64_t> Embedding::publishedActiveValues(const Tensor &activeCount, uint64_t rows) const {
    const std::optional<uint64_t> active =
        rows == raggedConfig->batchSize ? RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(activeCount)
                                        : RowPartitionRuntime::getPublishedHostOffsetIfAvailable(activeCount, rows);
    if (!active.has_value() || *active > raggedConfig->maxTotalValues)
        return std::nullopt;
    return active;
}

// Adds up the bytes of the indices read, the table rows selected and the output written. The two
// modes fail differently: the dense branch throws on overflow, while the ragged branch returns 0
// whenever it can't produce a count.
uint64_t Embedding::logicalByteCountForward(uint64_t rows) {
    const uint64_t weightBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(weightsDataType));
    if (!raggedConfig.has_value()) {
        uint64_t bytes = 0;
        for (size_t j = 0; j < featureInputs.size(); ++j) {
            if (!featureInputs[j].has_value())
                continue;
            const Tensor &indices = *featureInputs[j];
            // For ten uint32 indices, embeddingDim 4 and fp32 weights, the indices add 40 bytes,
            // the selected rows 160 and a matching output another 160, which makes 360.
            bytes = checkedLogicalByteAdd(bytes, indices.getArraySizeInBytes(), "Embedding forward");
            uint64_t elements = 0, selected = 0;
            if (__builtin_mul_overflow(embeddingDim, indices.getTotalNumElements(), &elements))
                throw std::runtime_error("Embedding forward selected-row element count overflow.");
            if (__builtin_mul_overflow(elements, weightBytes, &selected))
                throw std::runtime_error("Embedding forward selected-row byte count overflow.");
            bytes = checkedLogicalByteAdd(bytes, selected, "Embedding forward");
            if (j < featureOutputs.size() && featureOutputs[j].has_value())
                bytes = checkedLogicalByteAdd(bytes, featureOutputs[j]->getArraySizeInBytes(), "Embedding forward");
        }
        return bytes;
    }
    try {
        // Zero rows stands for the full batch, and more rows than the batch holds yields 0.
        const uint64_t r = rows == 0 ? raggedConfig->batchSize : rows;
        if (r > raggedConfig->batchSize)
            return 0;
        const uint64_t capacity = raggedConfig->maxTotalValues;
        uint64_t bytes = 0;
        for (uint32_t a = 0; a < raggedApplicationCount(); ++a) {
            if (!featureInputs[2 * a].has_value() || !featureInputs[2 * a + 1].has_value() ||
                a >= featureOutputs.size() || !featureOutputs[a].has_value())
                return 0;
            const std::optional<uint64_t> v = publishedActiveValues(*featureInputs[2 * a + 1], r);
            const uint64_t valuesBytes = featureInputs[2 * a]->getArraySizeInBytes();
            const uint64_t outputBytes = featureOutputs[a]->getArraySizeInBytes();
            // Dividing by the capacity gives the bytes of one packed value, which is exact only
            // without a remainder. If one application can't be counted, the whole result is 0, not
            // a partial sum over the others.
            if (!v.has_value() || valuesBytes % capacity != 0 || outputBytes % capacity != 0)
                return 0;
            // With 5 active values, one uint32 index per value, embeddingDim 4 and fp16 weights,
            // the terms are 5 * 4 = 20 bytes of indices, 5 * 4 * 2 = 40 of weights and 40 of
            // output, 100 in total.
            uint64_t indicesTerm = 0, weightsTerm = 0, outputTerm = 0;
            if (__builtin_mul_overflow(*v, valuesBytes / capacity, &indicesTerm) ||
                __builtin_mul_overflow(raggedConfig->elementsPerValue, *v, &weightsTerm) ||
                __builtin_mul_overflow(weightsTerm, embeddingDim, &weightsTerm) ||
                __builtin_mul_overflow(weightsTerm, weightBytes, &weightsTerm) ||
                __builtin_mul_overflow(*v, outputBytes / capacity, &outputTerm))
                return 0;
            bytes = checkedLogicalByteAdd(bytes, indicesTerm, "Ragged Embedding forward indices");
            bytes = checkedLogicalByteAdd(bytes, weightsTerm, "Ragged Embedding forward selected weights");
            bytes = checkedLogicalByteAdd(bytes, outputTerm, "Ragged Embedding forward output");
        }
        return bytes;
    } catch (...) {
        // Anything thrown while counting also ends as 0, so the ragged count never interrupts its
        // caller.
        return 0;
    }
}

}  // namespace VexaImplementation
