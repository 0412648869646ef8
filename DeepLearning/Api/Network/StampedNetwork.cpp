// The structure of a stamped network: its audit, the processing-stream join, the row-partition
// lookups, the partial-batch report and clearing.
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/TrainingDropoutControllable.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <tuple>

namespace VexaImplementation {

// Checks and serves the structure of one stamped network, whose layers are recorded both as owning
// shared pointers and as raw pointers. initialize verifies that the owning records are mirrored in
// the raw ones. initializeProcessingDataStreamJoin gathers the streams of the input layers; until
// it has run, joinProcessingDataStreams has nothing to wait for. Further methods find the layer
// that supplies a row partition, report layers that refuse partial batches and switch dropout.
// Clearing waits for the queued work of the layers, cleans them and resets the object to empty.
bool LayerComparator::operator()(const Layer *a, const Layer *b) const { return a->getId() < b->getId(); }

// Same order as the raw-pointer form: by id, so iteration over an ordered container does not
// depend on addresses. Layers with equal ids count as the same key, and neither pointer may be
// null.
bool LayerComparatorShared::operator()(const std::shared_ptr<Layer> &a, const std::shared_ptr<Layer> &b) const {
    return a->getId() < b->getId();
}

// Compares the id first, then the type, then the name, so id 3 comes before id 5 whatever their
// types. This keeps the sorted report the same from run to run.
bool PartialBatchIncompatibility::operator<(const PartialBatchIncompatibility &other) const {
    return std::tie(layerId, layerType, layerName) < std::tie(other.layerId, other.layerType, other.layerName);
}

StampedNetwork::StampedNetwork() = default;
StampedNetwork::~StampedNetwork() = default;

namespace {

/// How often `pointer` occurs in `raws` (by identity, over the whole vector).
template <typename Raw, typename Pointer>
size_t count(const std::vector<Raw *> &raws, Pointer *pointer) {
    return static_cast<size_t>(std::count(raws.begin(), raws.end(), pointer));
}

}  // namespace

// The rules run in a fixed order and each looks its key up before it compares (the [] form is only
// reached for a key known to be present), so the audit never inserts into a map and names the first
// broken rule.
void StampedNetwork::initialize() {
    // Each owned layer must occur exactly once in the raw list: a count of 0 means it was never
    // registered there, and 2 would make loops over the raw list visit it twice. The next four
    // loops apply the same rule.
    for (auto it = inputsShared.begin(); it != inputsShared.end(); ++it)
        VEXA_CHECK(count(inputs, it->get()) == 1);
    for (auto it = managedPartitionInputsShared.begin(); it != managedPartitionInputsShared.end(); ++it)
        VEXA_CHECK(count(managedPartitionInputs, it->get()) == 1);
    for (auto it = outputsShared.begin(); it != outputsShared.end(); ++it)
        VEXA_CHECK(count(outputs, it->get()) == 1);
    for (auto it = trainableLayersShared.begin(); it != trainableLayersShared.end(); ++it)
        VEXA_CHECK(count(trainableLayers, it->get()) == 1);
    for (auto it = otherLayersShared.begin(); it != otherLayersShared.end(); ++it)
        VEXA_CHECK(count(otherLayers, it->get()) == 1);
    for (auto it = apiTensorToPhysicalDrivingLayerShared.begin(); it != apiTensorToPhysicalDrivingLayerShared.end(); ++it) {
        VEXA_CHECK(apiTensorToPhysicalDrivingLayer.count(it->first) == 1);
        // Compares addresses, so an equal but separate layer object under the same key fails the
        // audit.
        VEXA_CHECK(apiTensorToPhysicalDrivingLayer[it->first] == it->second.get());
    }
    for (auto it = apiLayerToPhysicalLayerShared.begin(); it != apiLayerToPhysicalLayerShared.end(); ++it) {
        VEXA_CHECK(apiLayerToPhysicalLayer.count(it->first) == 1);
        VEXA_CHECK(apiLayerToPhysicalLayer[it->first] == it->second.get());
    }
    // Here the layer is the key and the API layer id the value, so the owning key is turned into
    // its raw pointer for the lookup and the ids are compared.
    for (auto it = physicalLayerToApiLayerShared.begin(); it != physicalLayerToApiLayerShared.end(); ++it) {
        VEXA_CHECK(physicalLayerToApiLayer.count(it->first.get()) == 1);
        VEXA_CHECK(physicalLayerToApiLayer[it->first.get()] == it->second);
    }
    for (auto it = apiTensorToApiDrivingLayerShared.begin(); it != apiTensorToApiDrivingLayerShared.end(); ++it) {
        VEXA_CHECK(apiTensorToApiDrivingLayer.count(it->first) == 1);
        VEXA_CHECK(apiTensorToApiDrivingLayer[it->first] == it->second.get());
    }
    for (auto it = inputNamedShared.begin(); it != inputNamedShared.end(); ++it) {
        VEXA_CHECK(inputNamed.count(it->first) == 1);
        VEXA_CHECK(inputNamed[it->first] == it->second.get());
    }
    // A binding has no empty state for [] to make, so these rules look it up with at() and report
    // the rule in its usual form.
    for (auto it = raggedInputNamedShared.begin(); it != raggedInputNamedShared.end(); ++it) {
        // Must come before the at() calls: a missing name is then reported as a failed check
        // instead of std::out_of_range.
        VEXA_CHECK(raggedInputNamed.count(it->first) == 1);
        // The fields are compared one at a time so that the failure names the field that differs.
        if (!(raggedInputNamed.at(it->first).valuesInputName == it->second.valuesInputName))
            VexaError::throwFailedCheck("raggedInputNamed[it->first].valuesInputName == it->second.valuesInputName", __FILE__, __LINE__,
                                        __func__);
        if (!(raggedInputNamed.at(it->first).partitionInputName == it->second.partitionInputName))
            VexaError::throwFailedCheck("raggedInputNamed[it->first].partitionInputName == it->second.partitionInputName", __FILE__, __LINE__,
                                        __func__);
        if (!(raggedInputNamed.at(it->first).rowPartitionId == it->second.rowPartitionId))
            VexaError::throwFailedCheck("raggedInputNamed[it->first].rowPartitionId == it->second.rowPartitionId", __FILE__, __LINE__,
                                        __func__);
        if (!(raggedInputNamed.at(it->first).descriptor == it->second.descriptor))
            VexaError::throwFailedCheck("raggedInputNamed[it->first].descriptor == it->second.descriptor", __FILE__, __LINE__,
                                        __func__);
    }
    for (auto it = outputNamedShared.begin(); it != outputNamedShared.end(); ++it) {
        VEXA_CHECK(outputNamed.count(it->first) == 1);
        VEXA_CHECK(outputNamed[it->first] == it->second.get());
    }
}

// Needs at least one input layer. It rebuilds both lists from the start, so it can be called again
// after the layers' streams have changed.
void StampedNetwork::initializeProcessingDataStreamJoin() {
    VEXA_CHECK(!inputs.empty());
    processingDataStreams.clear();
    processingDataStreamEvents.clear();
    std::set<uint64_t> seen;
    auto addStreamsOf = [&](Layer *layer) {
        VEXA_CHECK(layer != nullptr);
        for (Stream &stream : layer->getProcessingStreams()) {
            // Uninitialized streams are dropped before their id is asked for. insert reports false
            // for an id already seen, so two inputs sharing stream 4 give one entry and one event.
            if (!stream.isInitialized() || !seen.insert(stream.getId()).second)
                continue;
            // Streams of another device are refused while gathering; joinProcessingDataStreams
            // makes the matching test on the stream it is given.
            VEXA_CHECK(stream.getGpuNum() == static_cast<int32_t>(gpuNum));
            processingDataStreams.push_back(stream);
            // Added in step with the stream, so index i in both lists belongs together. The join
            // relies on this pairing.
            processingDataStreamEvents.emplace_back(stream.getGpuNum(), false, false);
        }
    };
    for (NetworkInput *input : inputs)
        addStreamsOf(input);
    for (NetworkInput *input : managedPartitionInputs)
        addStreamsOf(input);
}

// Makes later work on `stream` follow whatever the gathered streams have enqueued so far. For each
// one, an event is put at the current end of its queue and `stream` is told to wait for it. The
// events are kept and reused from call to call.
void StampedNetwork::joinProcessingDataStreams(const Stream &stream) {
    VEXA_CHECK(processingDataStreams.size() == processingDataStreamEvents.size());
    // The parameter is const but waitEvent is called on a non-const object. This relies on a
    // copied Stream standing for the same queue.
    Stream waiting = stream;
    for (size_t i = 0; i < processingDataStreams.size(); ++i) {
        Stream &processingStream = processingDataStreams[i];
        VEXA_CHECK(stream.getGpuNum() == processingStream.getGpuNum());
        // The event is put first and waited for second; the other way round, the wait would apply
        // to whatever the event marked in an earlier call.
        processingStream.putEvent(processingDataStreamEvents[i], false, false);
        waiting.waitEvent(processingDataStreamEvents[i]);
    }
}

// Searches the external partitions before the internal ones, then tests the bits of `requirement`
// in a fixed order. Offsets win over the active count, so a mask with both bits set returns the
// offsets layer. With neither bit set, a mask of 0 included, the host carrier is returned.
std::shared_ptr<Layer> StampedNetwork::selectRowPartitionDrivingLayer(uint64_t rowPartitionId, uint8_t requirement) const {
    const RowPartitionPhysicalization *physicalization = nullptr;
    if (auto external = externalRowPartitions.find(rowPartitionId); external != externalRowPartitions.end())
        physicalization = &external->second;
    else if (auto internal = internalRowPartitions.find(rowPartitionId); internal != internalRowPartitions.end())
        physicalization = &internal->second;
    if (physicalization == nullptr)
        throw std::runtime_error("Row partition " + std::to_string(rowPartitionId) +
                                 " was not physicalized in the stamped network.");
    if ((requirement & RaggedPartitionRequirement::DEVICE_OFFSETS) != 0) {
        // A representation that was asked for but not built is an error; the search does not fall
        // through to the next kind, which would hand the caller a layer with different contents.
        if (physicalization->offsetsDrivingLayer == nullptr)
            throw std::runtime_error("Row-partition DEVICE_OFFSETS representation was not materialized.");
        return physicalization->offsetsDrivingLayer;
    }
    if ((requirement & RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT) != 0) {
        if (physicalization->activeCountDrivingLayer == nullptr)
            throw std::runtime_error("Row-partition DEVICE_ACTIVE_COUNT representation was not materialized.");
        return physicalization->activeCountDrivingLayer;
    }
    if (physicalization->hostCarrierDrivingLayer == nullptr)
        throw std::runtime_error("Row-partition HOST_EXTENT representation was not materialized.");
    return physicalization->hostCarrierDrivingLayer;
}

// Checks that each record's pointers agree with its requirement bits, so that a contradiction
// shows up here and not later as a throw from selectRowPartitionDrivingLayer.
void StampedNetwork::auditRowPartitionPhysicalizations() const {
    auto auditCommon = [&](uint64_t id, const RowPartitionPhysicalization &record) {
        // Id 0 is not accepted for a row partition, and the record must repeat the key it is
        // stored under.
        VEXA_CHECK(id != 0);
        VEXA_CHECK(record.rowPartitionId == id);
        const uint8_t bits = record.requirements;
        // Comparing two booleans enforces both directions. With only HOST_EXTENT set, the host
        // carrier must exist, while the active-count and offsets pointers below must be null.
        VEXA_CHECK((record.hostCarrierDrivingLayer != nullptr) == ((bits & RaggedPartitionRequirement::HOST_EXTENT) != 0));
        const bool activeCount = (bits & RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT) != 0;
        VEXA_CHECK((record.activeCountInput != nullptr) == activeCount);
        VEXA_CHECK((record.activeCountDrivingLayer != nullptr) == activeCount);
        const bool offsets = (bits & RaggedPartitionRequirement::DEVICE_OFFSETS) != 0;
        VEXA_CHECK((record.offsetsInput != nullptr) == offsets);
        VEXA_CHECK((record.offsetsDrivingLayer != nullptr) == offsets);
        // These inputs must be in the managed list because initializeProcessingDataStreamJoin
        // takes their streams from it. A carrier left out would not be waited for.
        for (const std::shared_ptr<NetworkInput> &carrier : {record.activeCountInput, record.offsetsInput})
            if (carrier != nullptr)
                VEXA_CHECK(std::count(managedPartitionInputs.begin(), managedPartitionInputs.end(), carrier.get()) == 1);
        // A logical partition token may appear in the external or the internal table, but not in
        // both.
        VEXA_CHECK(!(externalRowPartitionByLogicalPartitionToken.count(record.logicalPartitionToken) != 0 &&
                     internalRowPartitionByLogicalPartitionToken.count(record.logicalPartitionToken) != 0));
    };
    for (const auto &[id, record] : externalRowPartitions) {
        auditCommon(id, record);
        VEXA_CHECK(!record.valuesInputName.empty());
        VEXA_CHECK(record.ownerValuesInput != nullptr);
    }
    for (const auto &[id, record] : internalRowPartitions) {
        auditCommon(id, record);
        // An internal partition is derived inside the network, so it needs at least one source
        // partition and a layer that produces it.
        VEXA_CHECK(!record.sourceRowPartitionIds.empty());
        VEXA_CHECK(record.producerPhysicalLayer != nullptr);
        // Kind 0 has these extra rules; records of other kinds are held to the ones above alone.
        if (record.kind == 0) {
            VEXA_CHECK(record.sourceRowPartitionIds.size() == 1);
            VEXA_CHECK(record.sliceLength > 0);
            VEXA_CHECK((record.requirements & RaggedPartitionRequirement::DEVICE_OFFSETS) != 0);
        }
    }
    // initialize checks that each owned input occurs once in the raw list. Equal sizes then also
    // rule out raw entries without an owner, provided no owner is listed twice.
    VEXA_CHECK(managedPartitionInputs.size() == managedPartitionInputsShared.size());
}

// Asks the layers in trainableLayers and otherLayers. An empty result means that none of them
// refuses partial batches.
std::vector<PartialBatchIncompatibility> StampedNetwork::getPartialBatchIncompatibilities() const {
    std::vector<PartialBatchIncompatibility> result;
    std::set<Layer *> visited;
    auto judge = [&](Layer *layer) {
        VEXA_CHECK(layer != nullptr);
        // The insertion is evaluated first, so a layer present in both lists is judged once and
        // can give no more than one entry.
        if (!visited.insert(layer).second || layer->supportsPartialBatches())
            return;
        const auto apiLayer = physicalLayerToApiLayer.find(layer);
        // The API layer id is preferred because it is the one the network's user knows. A physical
        // layer with no API counterpart is reported under its own id, so ids in the report can
        // come from either numbering.
        result.push_back({apiLayer != physicalLayerToApiLayer.end() ? apiLayer->second : layer->getId(), layer->getName(),
                          layer->getType()});
    };
    for (TrainableLayer *layer : trainableLayers)
        judge(layer);
    for (Layer *layer : otherLayers)
        judge(layer);
    // Without the sort, all trainable layers would come before the others regardless of their ids.
    std::sort(result.begin(), result.end());
    return result;
}

namespace {

// The map is keyed by tensor, so a layer driving two tensors appears in it twice but is returned
// once. Layers that fail the cast are left out. The returned pointers are borrowed and last only
// as long as the layers' owners.
std::vector<Vexa::TrainingDropoutControllable *> dropoutControllable(
    const std::map<Vexa::Tensor, std::shared_ptr<Vexa::Layer>> &apiDrivers) {
    std::vector<Vexa::TrainingDropoutControllable *> layers;
    std::set<Vexa::Layer *> seen;
    for (const auto &[tensor, layer] : apiDrivers)
        if (seen.insert(layer.get()).second)
            if (auto *controllable = dynamic_cast<Vexa::TrainingDropoutControllable *>(layer.get()))
                layers.push_back(controllable);
    return layers;
}

}  // namespace

// The interface layers hold the switch their next stamp starts from; the stamped layers of this
// network have already read it, so they are switched as well.
void StampedNetwork::setTrainingDropoutEnabled(bool enabled) {
    for (Vexa::TrainingDropoutControllable *layer : dropoutControllable(apiTensorToApiDrivingLayerShared))
        layer->setTrainingDropoutEnabled(enabled);
    // The unqualified name is the implementation-side interface, not the Vexa one used above. A
    // physical layer reached through several API ids is just given the same value again.
    for (const auto &[apiLayerId, physical] : apiLayerToPhysicalLayerShared)
        if (auto *controllable = dynamic_cast<TrainingDropoutControllable *>(physical.get()))
            controllable->setTrainingDropoutEnabled(enabled);
}

// Reads the interface layers, not the stamped ones. A single disabled layer makes the answer
// false. With no controllable layer it is true, and getNumTrainingDropoutControllableLayers tells
// that case apart by returning 0.
bool StampedNetwork::isTrainingDropoutEnabled() const {
    for (Vexa::TrainingDropoutControllable *layer : dropoutControllable(apiTensorToApiDrivingLayerShared))
        if (!layer->isTrainingDropoutEnabled())
            return false;
    return true;
}

uint32_t StampedNetwork::getNumTrainingDropoutControllableLayers() const {
    return static_cast<uint32_t>(dropoutControllable(apiTensorToApiDrivingLayerShared).size());
}

// A layer held by several lists keeps the place where it is first met: inputs, managed partition
// inputs, trainable layers, other layers, outputs. The result shares ownership, so the layers
// outlive the network's own lists while a caller such as clearImpl still holds it.
std::vector<std::shared_ptr<Layer>> StampedNetwork::allLayersOnce() const {
    std::vector<std::shared_ptr<Layer>> layers;
    std::set<Layer *> seen;
    auto add = [&](const std::shared_ptr<Layer> &layer) {
        if (layer != nullptr && seen.insert(layer.get()).second)
            layers.push_back(layer);
    };
    for (const auto &layer : inputsShared)
        add(layer);
    for (const auto &layer : managedPartitionInputsShared)
        add(layer);
    for (const auto &layer : trainableLayersShared)
        add(layer);
    for (const auto &layer : otherLayersShared)
        add(layer);
    for (const auto &layer : outputsShared)
        add(layer);
    return layers;
}

// Note [Clearing waits first]
// Cleaning a layer frees device memory that queued work may still read, so clearing first waits for
// everything each layer has enqueued. Each layer is cleaned once even when several lists hold it.
void StampedNetwork::clearImpl(bool rethrow) {
    // Only the first failure is kept. Later ones are dropped, so that one bad layer does not keep
    // the rest from being waited for and cleaned.
    std::exception_ptr firstFailure;
    const std::vector<std::shared_ptr<Layer>> layers = allLayersOnce();
    // Waiting is a separate loop that finishes before any cleanup starts, because work queued by
    // one layer may still read memory belonging to another.
    for (const std::shared_ptr<Layer> &layer : layers) {
        try {
            for (Event &event : layer->getSynchronizeEvents())
                event.synchronize();
        } catch (...) {
            if (firstFailure == nullptr)
                firstFailure = std::current_exception();
        }
    }
    // Runs for each layer even if waiting for it failed, so that its resources are still given
    // back.
    for (const std::shared_ptr<Layer> &layer : layers) {
        try {
            layer->cleanup();
        } catch (...) {
            if (firstFailure == nullptr)
                firstFailure = std::current_exception();
        }
    }
    *this = StampedNetwork();
    // Thrown only after the reset above, so the caller gets the error together with an empty
    // network, and clearing again finds no layers to clean.
    if (rethrow && firstFailure != nullptr)
        std::rethrow_exception(firstFailure);
}

// Passing false stops clearImpl from rethrowing layer failures, but its other steps, such as
// allocating the layer list, can still throw. The handler is needed because an exception leaving a
// noexcept function ends the program.
void StampedNetwork::clearNoThrow() noexcept {
    try {
        clearImpl(false);
    } catch (...) {
    }
}

}  // namespace VexaImplementation
