// Row partitions of ragged data while a network is stamped: one record per distinct partition the
// stamp needs, the managed carrier inputs that bring its offsets or active count to the GPU, the
// host-extent carrier behind a ragged values input, and the bindings of the ragged boundary.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

namespace Vexa {

using VexaImplementation::RaggedPartitionRequirement;
using VexaImplementation::StampedNetwork;

namespace {

// The shared list owns the layer and the raw list refers to the same object, so both must be
// extended together.
void addOtherLayer(StampedNetwork &stampedNetwork, const std::shared_ptr<VexaImplementation::Layer> &layer) {
    stampedNetwork.otherLayersShared.push_back(layer);
    stampedNetwork.otherLayers.push_back(layer.get());
}

/// A managed input named "__vexa_partition_<id>.<suffix>" behind a fan-out that its consumers load
/// the partition token from. Returns (input, fan-out).
std::pair<std::shared_ptr<VexaImplementation::NetworkInput>, std::shared_ptr<VexaImplementation::Layer>> createCarrier(
    StampedNetwork &stampedNetwork, const StampedNetwork::RowPartitionPhysicalization &record, const std::string &suffix,
    std::vector<uint64_t> dimensions, uint32_t gpuNum, bool inferenceOnly) {
    // The element type is the partition's offsets type for both kinds of carrier, so an active
    // count has the same integer type as the offsets.
    auto input = std::make_shared<VexaImplementation::NetworkInput>(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, static_cast<int32_t>(gpuNum)),
        record.descriptor.getOffsetsDataType(), std::move(dimensions));
    // The partition id and the suffix together keep names apart: partition 12 can have both
    // "__vexa_partition_12.active_count" and "__vexa_partition_12.offsets".
    input->setName("__vexa_partition_" + std::to_string(record.rowPartitionId) + "." + suffix);
    input->setConstructForInferenceOnly(inferenceOnly);
    auto fanout = std::make_shared<VexaImplementation::TensorFanout>();
    fanout->setConstructForInferenceOnly(inferenceOnly);
    // The connection is made under the logical partition token, the tensor by which consumers ask
    // for the partition. No API layer stands behind the carrier, hence the null pointers.
    Layer::connectTwoLayers(input, fanout, nullptr, nullptr, record.logicalPartitionToken);
    // The input is listed among the managed partition inputs and only the fan-out among the other
    // layers.
    stampedNetwork.managedPartitionInputsShared.push_back(input);
    stampedNetwork.managedPartitionInputs.push_back(input.get());
    addOtherLayer(stampedNetwork, fanout);
    return {input, fanout};
}

// Active count first, then offsets: the order the carriers are compiled and initialized in.
void createCarriers(StampedNetwork &stampedNetwork, StampedNetwork::RowPartitionPhysicalization &record, uint32_t gpuNum,
                    bool inferenceOnly) {
    // Requirements are a bit mask, and each bit is tested alone: a partition may get one carrier,
    // both or none. The active count is a single number, hence the shape {1}.
    if ((record.requirements & RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT) != 0)
        std::tie(record.activeCountInput, record.activeCountDrivingLayer) =
            createCarrier(stampedNetwork, record, "active_count", {1}, gpuNum, inferenceOnly);
    // The offsets carrier takes its shape from the partition's own offsets descriptor.
    if ((record.requirements & RaggedPartitionRequirement::DEVICE_OFFSETS) != 0)
        std::tie(record.offsetsInput, record.offsetsDrivingLayer) =
            createCarrier(stampedNetwork, record, "offsets", record.descriptor.getOffsetsDescriptor().getDimensions(), gpuNum,
                          inferenceOnly);
}

}  // namespace

// Joins what the consumers of a partition token need into one mask, so a consumer of the count and
// a consumer of the offsets together set both bits. A token nobody loads gives NONE. Consumers
// come from the graph indexes, which must be current.
uint8_t Network::raggedPartitionRequirementOf(const Tensor &token, bool inferenceOnly) const {
    uint8_t requirement = RaggedPartitionRequirement::NONE;
    for (const std::shared_ptr<Layer> &loadingLayer : consumersOf(token)) {
        VEXA_CHECK(loadingLayer != nullptr);
        requirement |= static_cast<uint8_t>(loadingLayer->getRaggedPartitionRequirementForPlacement(token, inferenceOnly));
        // A partition whose offsets are exported under a legacy output name needs them on the
        // device, whatever that output layer asked for itself. The match is by output name.
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(loadingLayer))
            for (const auto &[name, record] : raggedNetworkOutputs)
                if (record.legacyOffsetsOutputName == output->getName())
                    requirement |= RaggedPartitionRequirement::DEVICE_OFFSETS;
    }
    return requirement;
}

// Works in two passes: first the partitions that slice and concatenate layers produce inside the
// graph, then those that arrive with ragged inputs. The result holds the partition token input
// names of the ragged inputs that got a record here. hookRaggedValuesInput and attachHostCarrier
// look up the records made here, so this has to run before them.
std::set<std::string> Network::physicalizeRowPartitions(uint32_t gpuNum, uint32_t batchSize, StampedNetwork &stampedNetwork,
                                                        bool inferenceOnly) {
    for (const std::shared_ptr<Layer> &layer : graphLayers) {
        StampedNetwork::InternalRowPartitionPhysicalization physicalization;
        std::optional<RaggedTensor> produced;
        // Kind 0 marks a slice, with one source partition plus start and length.
        if (auto slice = std::dynamic_pointer_cast<RaggedSequenceSlice>(layer)) {
            produced = slice->getRaggedFeatureOutput();
            physicalization.kind = 0;
            physicalization.sourceRowPartitionIds = {slice->getRaggedFeatureInput().getRowPartitionId()};
            physicalization.sliceStart = slice->getStart();
            physicalization.sliceLength = slice->getLength();
        } else if (auto concatenate = std::dynamic_pointer_cast<RaggedSequenceConcatenate>(layer)) {
            // Kind 1 marks a concatenation. Its source ids are stored in the order of the layer's
            // inputs, repeats included.
            produced = concatenate->getRaggedFeatureOutput();
            physicalization.kind = 1;
            for (const RaggedTensor &input : concatenate->getRaggedFeatureInputs())
                physicalization.sourceRowPartitionIds.push_back(input.getRowPartitionId());
        } else {
            continue;
        }
        physicalization.rowPartitionId = produced->getRowPartitionId();
        physicalization.descriptor = produced->getDescriptor().getRowPartition();
        physicalization.logicalPartitionToken = produced->getRowPartitionToken();
        physicalization.logicalValuesTensor = produced->getValues();
        // The mask has to be complete before createCarriers reads it, including the bit added for
        // slices below.
        physicalization.requirements = raggedPartitionRequirementOf(physicalization.logicalPartitionToken, inferenceOnly);
        // The slice kernel reads the output offsets, so a slice's partition always reaches the device.
        if (physicalization.kind == 0)
            physicalization.requirements |= RaggedPartitionRequirement::DEVICE_OFFSETS;
        // Carriers are written into the local record, so this must come before the record is moved
        // into the map.
        createCarriers(stampedNetwork, physicalization, gpuNum, inferenceOnly);
        // The insertion happens inside VEXA_CHECK, so the macro must always evaluate its argument.
        // The check fails if two layers produce the same token.
        VEXA_CHECK(stampedNetwork.internalRowPartitionByLogicalPartitionToken
                       .emplace(physicalization.logicalPartitionToken, physicalization.rowPartitionId)
                       .second);
        // Copied out because the record is moved from in the very call that needs the id as key.
        const uint64_t rowPartitionId = physicalization.rowPartitionId;
        VEXA_CHECK(stampedNetwork.internalRowPartitions.emplace(rowPartitionId, std::move(physicalization)).second);
    }

    std::set<std::string> carrierInputNames;
    for (const auto &[name, record] : raggedNetworkInputs) {
        // A ragged input with a partition input of its own is fed its partition through that
        // input, so it gets no record and no managed carriers.
        if (record.partitionInputName.has_value())
            continue;
        // The batch size is part of the ragged tensor, so the network can be stamped only for the
        // size its ragged inputs were declared with.
        VEXA_CHECK(record.raggedTensor.getBatchSize() == batchSize);
        const uint64_t rowPartitionId = record.raggedTensor.getRowPartitionId();
        // Id 0 is not accepted as the identity of a partition.
        VEXA_CHECK(rowPartitionId != 0);
        StampedNetwork::ExternalRowPartitionPhysicalization physicalization;
        physicalization.rowPartitionId = rowPartitionId;
        physicalization.descriptor = record.raggedTensor.getDescriptor().getRowPartition();
        physicalization.logicalPartitionToken = record.raggedTensor.getRowPartitionToken();
        physicalization.requirements = raggedPartitionRequirementOf(physicalization.logicalPartitionToken, inferenceOnly);
        physicalization.valuesInputName = record.valuesInputName;
        createCarriers(stampedNetwork, physicalization, gpuNum, inferenceOnly);
        // A copy, because the record is moved away in the next statement and the token is still
        // needed as a key after that.
        const Tensor logicalPartitionToken = physicalization.logicalPartitionToken;
        // Three lookups lead to the same partition: by id, by token and by values input name. Each
        // insertion must be new, so two ragged inputs handled here cannot share a partition.
        VEXA_CHECK(stampedNetwork.externalRowPartitions.emplace(rowPartitionId, std::move(physicalization)).second);
        VEXA_CHECK(stampedNetwork.externalRowPartitionByLogicalPartitionToken.emplace(logicalPartitionToken, rowPartitionId).second);
        VEXA_CHECK(stampedNetwork.externalRowPartitionByValuesInputName.emplace(record.valuesInputName, rowPartitionId).second);
        carrierInputNames.insert(record.partitionTokenInputName);
    }
    return carrierInputNames;
}

// Links a stamped values input to its partition record. It needs the records of
// physicalizeRowPartitions and the input's entry in inputNamedShared, so both must exist before
// the call.
void Network::hookRaggedValuesInput(const std::shared_ptr<NetworkInput> &apiInput, StampedNetwork &stampedNetwork,
                                    bool inferenceOnly) {
    // Plain inputs, and ragged inputs with their own partition input, have no entry and are left
    // alone.
    const auto partition = stampedNetwork.externalRowPartitionByValuesInputName.find(apiInput->getName());
    if (partition == stampedNetwork.externalRowPartitionByValuesInputName.end())
        return;
    const auto physicalizationIt = stampedNetwork.externalRowPartitions.find(partition->second);
    VEXA_CHECK(physicalizationIt != stampedNetwork.externalRowPartitions.end());
    const auto ownerInputIt = stampedNetwork.inputNamedShared.find(apiInput->getName());
    VEXA_CHECK(ownerInputIt != stampedNetwork.inputNamedShared.end());
    StampedNetwork::ExternalRowPartitionPhysicalization &physicalization = physicalizationIt->second;
    // The owner is recorded for each partition found here, even when no consumer needs the host
    // extent.
    physicalization.ownerValuesInput = ownerInputIt->second;
    // The fan-out is added only on demand; otherwise consumers stay connected to the values input
    // directly.
    if ((physicalization.requirements & RaggedPartitionRequirement::HOST_EXTENT) == 0)
        return;

    attachHostCarrier(partition->second, apiInput->getFeatureOutput().value(), apiInput, stampedNetwork, inferenceOnly);
}

// The host extent travels on the values tensor itself (a batch publishes the partition's host offsets
// there): its consumers load the same tensor, so the host carrier is a fan-out that every later
// consumer of the values connects to as well.
void Network::attachHostCarrier(uint64_t rowPartitionId, const Tensor &values, const std::shared_ptr<Layer> &valuesApiDriver,
                                StampedNetwork &stampedNetwork, bool inferenceOnly) {
    // External partitions are searched first, then internal ones, where `at` throws on an unknown
    // id. The cast to the common base gives both branches of the conditional the same type.
    const auto external = stampedNetwork.externalRowPartitions.find(rowPartitionId);
    StampedNetwork::RowPartitionPhysicalization &physicalization =
        external != stampedNetwork.externalRowPartitions.end()
            ? static_cast<StampedNetwork::RowPartitionPhysicalization &>(external->second)
            : stampedNetwork.internalRowPartitions.at(rowPartitionId);
    // The values tensor must already have a physical driver, so its producer has to be stamped
    // first.
    const auto driverIt = stampedNetwork.apiTensorToPhysicalDrivingLayerShared.find(values);
    VEXA_CHECK(driverIt != stampedNetwork.apiTensorToPhysicalDrivingLayerShared.end());
    // If a fan-out already drives the values, it becomes the carrier as it is. Calling this again
    // for the same values therefore does not stack a second one.
    if (std::dynamic_pointer_cast<VexaImplementation::TensorFanout>(driverIt->second) != nullptr) {
        physicalization.hostCarrierDrivingLayer = driverIt->second;
        return;
    }
    auto fanout = std::make_shared<VexaImplementation::TensorFanout>();
    fanout->setConstructForInferenceOnly(inferenceOnly);
    // Must come before the map update below: driverIt points at the very entry that is
    // overwritten, and afterwards it would name the fan-out itself as the source.
    Layer::connectTwoLayers(driverIt->second, fanout, valuesApiDriver, nullptr, values);
    addOtherLayer(stampedNetwork, fanout);
    // Both maps change together, so whichever one a later consumer is connected through, it finds
    // the fan-out. The raw pointer stays valid because the shared lists own the layer.
    stampedNetwork.apiTensorToPhysicalDrivingLayerShared[values] = fanout;
    stampedNetwork.apiTensorToPhysicalDrivingLayer[values] = fanout.get();
    physicalization.hostCarrierDrivingLayer = fanout;
}

// Copies the ragged boundary into the stamped network and leaves this network unchanged. Unlike
// physicalizeRowPartitions, it also covers inputs that have their own partition input.
void Network::bindRaggedBoundary(uint32_t batchSize, StampedNetwork &stampedNetwork) const {
    for (const auto &[name, record] : raggedNetworkInputs) {
        VEXA_CHECK(record.raggedTensor.getBatchSize() == batchSize);
        StampedNetwork::RaggedInputBinding binding{record.valuesInputName, record.partitionInputName,
                                                   record.raggedTensor.getDescriptor(),
                                                   record.raggedTensor.getRowPartitionId()};
        // The copy has to come first, since the next line moves the binding away.
        stampedNetwork.raggedInputNamedShared.emplace(name, binding);
        stampedNetwork.raggedInputNamed.emplace(name, std::move(binding));
    }
    for (const auto &[name, record] : raggedNetworkOutputs) {
        // Outputs are bound to the same batch size as inputs, so a network declared for 32 rows
        // cannot be bound with 64.
        VEXA_CHECK(record.raggedTensor.getBatchSize() == batchSize);
        VEXA_CHECK(record.raggedTensor.getRowPartitionId() != 0);
        StampedNetwork::RaggedOutputBinding binding{record.raggedTensor.getDescriptor().getRowPartition(),
                                                    record.raggedTensor.getRowPartitionId()};
        // Keyed by the name of the values output, not by the ragged output's own name. Two ragged
        // outputs that share a values output fail the check.
        VEXA_CHECK(stampedNetwork.raggedOutputByValuesOutputName.emplace(record.valuesOutputName, std::move(binding)).second);
    }
}

}  // namespace Vexa
