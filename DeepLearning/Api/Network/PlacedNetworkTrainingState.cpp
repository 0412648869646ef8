// Training-state copies between placed networks: parameter storage, optimizer state tensors and
// hyper-parameters, and the state that is not trained but shapes inference (running statistics and
// their batch counts), device to device, exactly by parameter reference or by clone-source key.
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace Vexa {

using VexaImplementation::PhysicalParameter;
using VexaImplementation::StampedNetwork;

namespace {

// Copies the training state of one placed network into another, stamp by stamp. The two
// copy...From methods compare stamp counts and build lists of parameter pairs, one pairing each
// reference with itself, the other pairing by clone-source key; both pass the lists to
// copyTrainingStateOf. That method resolves each pair to physical parameters, enqueues the tensor
// copies on upload streams of the destination's device, and carries over optimizer state and
// host-side counters. Tensor checks happen pair by pair during copying, so a throw part-way can
// leave earlier tensors already overwritten.
std::shared_ptr<PhysicalParameter> getPhysicalParameter(StampedNetwork &stamp, const ParameterReference &reference) {
    const uint64_t id = reference.getParameterizableId();
    const auto found = stamp.apiLayerToPhysicalLayerShared.find(id);
    // An id mapped to a null layer counts as missing. Without that test the cast below would yield
    // null and the error would wrongly say that the layer is not parameterizable.
    if (found == stamp.apiLayerToPhysicalLayerShared.end() || found->second == nullptr)
        throw std::runtime_error("Could not find physical layer for api layer id " + std::to_string(id) +
                                 " while copying placed-network training state.");
    auto *parameterizable = dynamic_cast<VexaImplementation::Parameterizable *>(found->second.get());
    if (parameterizable == nullptr)
        throw std::runtime_error("Physical layer for api layer id " + std::to_string(id) +
                                 " is not parameterizable while copying placed-network training state.");
    // The result is passed on untested; copyTrainingStateOf checks it for null before using it.
    return parameterizable->getParameter(reference.getParameterName());
}

// Only enqueues the copy, so both tensors must stay allocated until `stream` has been
// synchronized. copyTrainingStateOf does that on its normal and on its failing path.
void copyTensorState(VexaImplementation::Tensor destination, VexaImplementation::Tensor source,
                     VexaImplementation::Stream &stream, const std::string &label) {
    // Nothing is converted or reshaped here, so the descriptors must be equal. A mismatch is
    // refused before this tensor's copy is enqueued.
    if (!(destination.getDescriptor() == source.getDescriptor()))
        throw std::runtime_error("Cannot copy placed-network training state for " + label +
                                 ": source and destination tensor descriptors differ.");
    destination.copyFromAsync(source, stream);
}

// The optimizer's state tensors are its own parameters, in name order.
void copyOptimizerState(VexaImplementation::Optimizer &destination, VexaImplementation::Optimizer &source,
                        VexaImplementation::Stream &stream, const std::string &label) {
    // If either optimizer is not compiled, neither tensors nor hyper-parameters are carried over
    // and the destination keeps what it has.
    if (!destination.isCompiled() || !source.isCompiled())
        return;
    // The destination's names drive the loop. Sorting them fixes the order of the copies, and
    // which tensor is reported first on failure, whatever order listParameters returns.
    std::vector<std::string> names = destination.listParameters();
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string stateLabel = label + " optimizer parameter '" + name + "'";
        const std::optional<VexaImplementation::Tensor> destinationState = destination.getParameter(name)->getStorage();
        const std::optional<VexaImplementation::Tensor> sourceState = source.getParameter(name)->getStorage();
        if (!destinationState.has_value() || !sourceState.has_value())
            throw std::runtime_error("Cannot copy placed-network training state for " + stateLabel +
                                     ": optimizer state storage is not initialized.");
        copyTensorState(*destinationState, *sourceState, stream, stateLabel);
    }
    // Done last, so a state tensor that fails its checks above leaves the destination's
    // hyper-parameters untouched.
    destination.restoreHyperParameters(source.getAllHyperParameters());
}

/// The stamped layer of `layerId` as a trainable layer, or null; the parameter lookups before have
/// found the layer.
VexaImplementation::TrainableLayer *stampedTrainableLayer(StampedNetwork &stamp, uint64_t layerId) {
    const auto found = stamp.apiLayerToPhysicalLayerShared.find(layerId);
    VEXA_CHECK(found != stamp.apiLayerToPhysicalLayerShared.end());
    return dynamic_cast<VexaImplementation::TrainableLayer *>(found->second.get());
}

// Builds the name by which a parameter is recognized in another network, where layer ids may
// differ: layer key "enc1" and parameter "weights" give "enc1:weights". A missing or empty layer
// key gives no name, which leaves the parameter out of the matching.
std::optional<std::string> stateMatchKeyForParameter(const Network &network, const ParameterReference &reference) {
    const std::optional<std::string> key = network.getCloneSourceKeyForLayerId(reference.getParameterizableId());
    if (!key.has_value() || key->empty())
        return std::nullopt;
    return *key + ":" + reference.getParameterName();
}

}  // namespace

// Note [Training-state copies wait at both ends]
// Both networks may still have batches in flight that read or write the tensors being copied, so
// the copy first waits for all their work. The copies are enqueued without waiting in between and
// waited for at the end; a failure part-way waits for the copies already enqueued before it is
// reported, so no copy is still running into memory its network may free next.
void PlacedNetwork::copyTrainingStateOf(PlacedNetwork &source, const std::vector<std::vector<ParameterCopy>> &copiesByStamp,
                                        const std::string &failurePrefix) {
    synchronize();
    source.synchronize();
    // Declared outside the try block so that the handler can reach the streams that may have
    // copies queued.
    std::vector<VexaImplementation::Stream> usedStreams;
    try {
        // Both callers compare stamp counts and size copiesByStamp to stampedNetworks.size(), so
        // stamp i here is paired with stamp i of the source.
        for (size_t i = 0; i < copiesByStamp.size(); ++i) {
            StampedNetwork &destinationStamp = stampedNetworks[i];
            StampedNetwork &sourceStamp = source.getStampedNetwork(i);
            // Holds (destination, source) layer ids. If the weights and biases of layer 9 both
            // come from layer 7, (9, 7) is inserted twice but kept once, so that layer's counters
            // are copied once per stamp.
            std::set<std::pair<uint64_t, uint64_t>> copiedLayers;
            for (const ParameterCopy &copy : copiesByStamp[i]) {
                const std::string &name = copy.destination.getParameterName();
                const std::shared_ptr<PhysicalParameter> destinationParameter =
                    getPhysicalParameter(destinationStamp, copy.destination);
                const std::shared_ptr<PhysicalParameter> sourceParameter = getPhysicalParameter(sourceStamp, copy.source);
                if (destinationParameter == nullptr || sourceParameter == nullptr)
                    throw std::runtime_error(failurePrefix + " for parameter '" + name + "': missing physical parameter.");
                if (!destinationParameter->getStorage().has_value() || !sourceParameter->getStorage().has_value())
                    throw std::runtime_error(failurePrefix + " for parameter '" + name +
                                             "': parameter storage is not initialized.");
                const VexaImplementation::Tensor destinationStorage = *destinationParameter->getStorage();
                VexaImplementation::Stream stream = VexaImplementation::Stream::getNextUploadStream(
                    static_cast<uint32_t>(destinationStorage.getPlacement().getDeviceNum()));
                // Recorded before the copy is enqueued, so the handler also waits for this stream
                // if a step below throws. A stream handed out again is listed again, and the
                // second wait finds its work already done.
                usedStreams.push_back(stream);
                copyTensorState(destinationStorage, *sourceParameter->getStorage(), stream, copy.label);
                copiedLayers.emplace(copy.destination.getParameterizableId(), copy.source.getParameterizableId());
                // Running state has no optimizer part to carry. The layer pair was recorded before
                // this skip, so the layer's counters still follow its statistics.
                if (copy.runningState)
                    continue;
                // An optimizer awaiting a reset, for the whole network or for this layer, must not
                // inherit old state, so only the parameter's storage is copied. The flags read are
                // those of the destination network, not of the source.
                const bool optimizerStartsAfresh =
                    network.isOptimizerResetPending() ||
                    network.getOptimizerResetLayerIds().count(copy.destination.getParameterizableId()) != 0;
                // The optimizer's copies go on the same stream as the parameter's storage, so the
                // one recorded stream covers both when it is waited for.
                if (!optimizerStartsAfresh && destinationParameter->getOptimizer() != nullptr &&
                    sourceParameter->getOptimizer() != nullptr)
                    copyOptimizerState(*destinationParameter->getOptimizer(), *sourceParameter->getOptimizer(), stream,
                                       copy.label);
            }
            // Host-side counters, such as how many batches the running statistics have seen: a copy
            // without them would move its statistics by another factor on its next training batch.
            for (const auto &[destinationId, sourceId] : copiedLayers) {
                VexaImplementation::TrainableLayer *destinationLayer = stampedTrainableLayer(destinationStamp, destinationId);
                const VexaImplementation::TrainableLayer *sourceLayer = stampedTrainableLayer(sourceStamp, sourceId);
                // A pair that is not a trainable layer on both sides is skipped without an error.
                if (destinationLayer != nullptr && sourceLayer != nullptr)
                    destinationLayer->copyRunningStateFrom(*sourceLayer);
            }
        }
    } catch (...) {
        // Each wait has its own handler, so a stream that fails does not stop the waits for the
        // others. Those later errors are dropped, and the bare throw below reports the original
        // failure.
        for (VexaImplementation::Stream &stream : usedStreams) {
            try {
                stream.synchronize();
            } catch (...) {
            }
        }
        throw;
    }
    // Here an error raised while waiting does reach the caller, since a copy that failed on the
    // device must not pass for a finished one.
    for (VexaImplementation::Stream &stream : usedStreams)
        stream.synchronize();
}

// Uses each destination reference unchanged as the source reference, so both networks must share
// layer ids and parameter names. An id the source stamp lacks is reported by getPhysicalParameter.
void PlacedNetwork::copyTrainingStateFrom(PlacedNetwork &source) {
    if (getNumStamps() != source.getNumStamps())
        throw std::runtime_error("Cannot copy placed-network training state between networks with different stamp counts.");
    const std::vector<ParameterReference> references = network.getTrainableParameterReferences(false);
    // Without trainable parameters nothing is copied, running statistics included, and the call
    // returns normally.
    if (references.empty())
        return;
    const std::vector<ParameterReference> runningState = network.getUntrainedParameterReferences();
    std::vector<std::vector<ParameterCopy>> copiesByStamp(stampedNetworks.size());
    // Each stamp gets the same list: trainable parameters first, then running state, flagged so
    // that the optimizer step is skipped for it.
    for (std::vector<ParameterCopy> &copies : copiesByStamp)
        for (const auto &[list, running] : {std::pair{&references, false}, std::pair{&runningState, true}})
            for (const ParameterReference &reference : *list)
                copies.push_back({reference, reference,
                                  "api layer " + std::to_string(reference.getParameterizableId()) + " parameter '" +
                                      reference.getParameterName() + "'",
                                  running});
    copyTrainingStateOf(source, copiesByStamp, "Cannot copy placed-network training state");
}

// Pairs parameters by clone-source key, so the two networks may number their layers differently.
// Destination parameters with no key or no partner are passed over, but at least one trainable
// parameter must match.
void PlacedNetwork::copyMatchingTrainingStateFrom(PlacedNetwork &source) {
    if (getNumStamps() != source.getNumStamps())
        throw std::runtime_error(
            "Cannot copy matching placed-network training state between networks with different stamp counts.");
    const std::vector<ParameterReference> references = network.getTrainableParameterReferences(false);
    if (references.empty())
        return;
    // Keyed alike: a parameter's key is its layer's key and its name, which no two parameters share.
    std::unordered_map<std::string, ParameterReference> sourceByKey;
    auto index = [&](const std::vector<ParameterReference> &sourceReferences) {
        for (const ParameterReference &reference : sourceReferences) {
            const std::optional<std::string> key = stateMatchKeyForParameter(source.network, reference);
            if (!key.has_value())
                continue;
            // emplace keeps an existing entry and returns false, which turns a repeated key into
            // an error instead of an arbitrary choice. Trainable and running-state parameters
            // share the map, so a key may not recur across the two lists either.
            if (!sourceByKey.emplace(*key, reference).second)
                throw std::runtime_error(
                    "Cannot copy matching placed-network training state: duplicate clone-source parameter key '" + *key +
                    "' in source network.");
        }
    };
    index(source.network.getTrainableParameterReferences(false));
    // Must be read between the two index calls, while the map holds trainable parameters alone.
    // After the second call, keyed running statistics could make it non-empty by themselves.
    const bool sourceHasKeyedTrainableParameters = !sourceByKey.empty();
    index(source.network.getUntrainedParameterReferences());
    if (!sourceHasKeyedTrainableParameters)
        throw std::runtime_error(
            "Cannot copy matching placed-network training state: source network has no clone-source keyed trainable "
            "parameters.");
    const std::vector<ParameterReference> runningState = network.getUntrainedParameterReferences();
    std::vector<std::vector<ParameterCopy>> copiesByStamp(stampedNetworks.size());
    bool anyMatched = false;
    for (std::vector<ParameterCopy> &copies : copiesByStamp)
        for (const auto &[list, running] : {std::pair{&references, false}, std::pair{&runningState, true}})
            for (const ParameterReference &reference : *list) {
                const std::optional<std::string> key = stateMatchKeyForParameter(network, reference);
                if (!key.has_value())
                    continue;
                // The lookup does not use up the entry, so one source parameter can supply several
                // destination parameters with the same key.
                const auto found = sourceByKey.find(*key);
                if (found == sourceByKey.end())
                    continue;
                copies.push_back({reference, found->second,
                                  "state key '" + *key + "' parameter '" + reference.getParameterName() + "'", running});
                // Matched running state does not count: statistics copied without any trained
                // parameter would not be a useful transfer, and the check below rejects that case.
                anyMatched = anyMatched || !running;
            }
    // Tested before copyTrainingStateOf is called, so a failed match leaves the destination
    // unchanged.
    if (!anyMatched)
        throw std::runtime_error(
            "Cannot copy matching placed-network training state: no destination parameters matched clone-source keyed "
            "source parameters.");
    copyTrainingStateOf(source, copiesByStamp, "Cannot copy matching placed-network training state");
}

}  // namespace Vexa
