// A network placed on its GPU; see PlacedNetwork.h.
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::Event;
using VexaImplementation::StampedNetwork;

// Runs batches on one or more stamps of a network and manages what those stamps share: the network
// copy, the loss-root memo and the residency lease. Each submitBatch overload resolves its stamp,
// hands it the raw losses to train when the batch is a training one, and forwards to the stamp's
// sendBatch. The infer methods sit on top of submitBatch: they check the request, submit an
// inference batch and wait for it before returning tensors. Most other methods repeat one call
// over the stamps or pass it to one stamp. After releaseGpuResources the stamp list is empty, so
// batch submission is refused until a stamp is added.
PlacedNetwork::PlacedNetwork() = default;

// The name and the stamps are moved into the members, while the network is copied from the
// caller's const reference.
PlacedNetwork::PlacedNetwork(std::string networkName, const Network &network, std::vector<StampedNetwork> stampedNetworks)
    : networkName(std::move(networkName)), network(network), stampedNetworks(std::move(stampedNetworks)) {
    // The parameter has the same name as the member and has already been moved from, so this-> is
    // needed to check the stamps that were really stored.
    VEXA_CHECK(this->stampedNetworks.size() >= 1);
}

// The stamps are cleaned and destroyed before the lease is dropped, so waiting start-ups find the
// memory already free.
PlacedNetwork::~PlacedNetwork() {
    // Destructors are noexcept by default, so an exception leaving this loop would end the
    // program; that is why the non-throwing clear is used here, unlike in releaseGpuResources,
    // which reports failures.
    for (StampedNetwork &stamp : stampedNetworks)
        stamp.clearNoThrow();
    stampedNetworks.clear();
    deviceModelResidencyLease.reset();
}

// Guards the paths a caller reaches with an index of their own and throws exceptions that explain
// the remedy. With 2 stamps, indices 0 and 1 pass and 2 throws std::invalid_argument.
void PlacedNetwork::requireStamp(uint64_t stampIndex) const {
    // Tested before the range check, because with no stamps every index is out of range and the
    // caller would get advice to use an index below 0.
    if (stampedNetworks.empty())
        throw std::runtime_error("Placed network '" + networkName +
                                 "' has released its GPU resources (releaseGpuResources, or the trainer's "
                                 "releasePlacedNetworkAfterLastFit), so it cannot run batches any more. Place the "
                                 "network again, or load the saved model, to run it.");
    if (stampIndex >= stampedNetworks.size())
        throw std::invalid_argument("Placed network '" + networkName + "' has " +
                                    std::to_string(stampedNetworks.size()) + " stamped instance(s); stamp index " +
                                    std::to_string(stampIndex) + " is out of range. Use an index below " +
                                    std::to_string(stampedNetworks.size()) + ".");
}

// Checked access for batch submission and inference. The reference points into the vector, so it
// must not be held across addStampedNetwork or a release.
StampedNetwork &PlacedNetwork::stampAt(uint64_t stampIndex) {
    requireStamp(stampIndex);
    return stampedNetworks[stampIndex];
}

const StampedNetwork &PlacedNetwork::stampAt(uint64_t stampIndex) const {
    requireStamp(stampIndex);
    return stampedNetworks[stampIndex];
}

// Uses VEXA_CHECK rather than requireStamp's explanatory exceptions, as do the slot and event
// methods further down.
StampedNetwork &PlacedNetwork::getStampedNetwork(uint64_t i) {
    VEXA_CHECK(i < stampedNetworks.size());
    return stampedNetworks[i];
}

// The push can reallocate the vector, which invalidates references obtained earlier from stampAt
// or getStampedNetwork. The new stamp gets the next index, so the order of calls fixes the stamp
// order.
void PlacedNetwork::addStampedNetwork(StampedNetwork stampedNetwork) {
    stampedNetworks.push_back(std::move(stampedNetwork));
}

// Note [Loss roots of a placed network]
// Every training batch names the roots it trains, and walking them to their raw losses visits every
// layer of the network, a few hundred allocations per batch for a small network. The placed network's
// copy of the network never changes after placement, so the losses of a list of roots are walked
// once, and again only when a batch names other roots (matched by original id, as the walk matches).
const std::vector<Tensor> &PlacedNetwork::rawLossesOfRoots(const std::vector<Tensor> &roots) {
    // Ids are collected on every call, which is cheap next to the walk. The comparison is ordered:
    // after a walk for ids 7, 9 another 7, 9 returns the stored losses, while 9, 7 walks again.
    std::vector<uint64_t> ids;
    ids.reserve(roots.size());
    for (const Tensor &root : roots)
        ids.push_back(root.getOriginalId());
    // An empty optional differs from any vector, so the first call walks even when the list of
    // roots is empty.
    if (walkedLossRootIds != ids) {
        // A failed walk leaves no memo behind.
        walkedLossRootIds.reset();
        // Runs between the reset and the storing of the ids. If it throws, walkedLossRootIds stays
        // empty and the next call walks again instead of trusting losses that belong to other
        // roots.
        walkedRawLosses = network.getRawLossTensorsForTrainingRoots(roots);
        walkedLossRootIds = std::move(ids);
    }
    // The reference is to the member, so its contents change at the next call that names other
    // roots; use it before then.
    return walkedRawLosses;
}

// Must run before sendBatch of a training batch, so that the stamp has its active losses when the
// batch is sent. Inference batches skip it and leave the stamp's active losses as they were.
void PlacedNetwork::activateLossRoots(StampedNetwork &stamp, const std::vector<Tensor> &roots,
                                      VexaImplementation::BatchSubmissionTiming *timing) {
    const std::vector<Tensor> &rawLosses = rawLossesOfRoots(roots);
    stamp.setActiveTrainingLossRoots(rawLosses);
    // Adds to the count instead of setting it, so a timing object passed to several submissions
    // accumulates their totals. A null timing means that nothing is recorded.
    if (timing != nullptr)
        timing->activeLossRootCount += rawLosses.size();
}

Event PlacedNetwork::submitBatch(uint64_t stampIndex, TensorMap batchInputs, TensorMap &batchOutputs,
                                 EventMap &outputReadyEvents, bool isInferenceOnly, Event *reuseEvent,
                                 bool completionCoversOutputs, VexaImplementation::BatchSubmissionTiming *timing,
                                 std::optional<uint32_t> slot) {
    // Resolving the stamp first means that a bad index or a released placement throws before any
    // loss roots are touched.
    StampedNetwork &stamp = stampAt(stampIndex);
    if (!isInferenceOnly)
        activateLossRoots(stamp, network.getLossRootTensors(), timing);
    return stamp.sendBatch(std::move(batchInputs), batchOutputs, outputReadyEvents, isInferenceOnly, reuseEvent,
                           completionCoversOutputs, timing, slot);
}

// Differs from the first overload by taking events for the inputs. Mind the order: sendBatch
// expects the output events before the input events, the reverse of this signature.
Event PlacedNetwork::submitBatch(uint64_t stampIndex, TensorMap batchInputs, const EventMap &inputReadyEvents,
                                 TensorMap &batchOutputs, EventMap &outputReadyEvents, bool isInferenceOnly,
                                 Event *reuseEvent, bool completionCoversOutputs,
                                 VexaImplementation::BatchSubmissionTiming *timing, std::optional<uint32_t> slot) {
    StampedNetwork &stamp = stampAt(stampIndex);
    if (!isInferenceOnly)
        activateLossRoots(stamp, network.getLossRootTensors(), timing);
    return stamp.sendBatch(std::move(batchInputs), batchOutputs, outputReadyEvents, inputReadyEvents, isInferenceOnly,
                           reuseEvent, completionCoversOutputs, timing, slot);
}

// The given roots replace the network's full list for this batch. They are ignored when
// isInferenceOnly is true.
Event PlacedNetwork::submitBatch(uint64_t stampIndex, TensorMap batchInputs, TensorMap &batchOutputs,
                                 EventMap &outputReadyEvents, bool isInferenceOnly,
                                 const std::vector<Tensor> &activeLossRoots, Event *reuseEvent,
                                 bool completionCoversOutputs, VexaImplementation::BatchSubmissionTiming *timing,
                                 std::optional<uint32_t> slot) {
    StampedNetwork &stamp = stampAt(stampIndex);
    if (!isInferenceOnly)
        activateLossRoots(stamp, activeLossRoots, timing);
    return stamp.sendBatch(std::move(batchInputs), batchOutputs, outputReadyEvents, isInferenceOnly, reuseEvent,
                           completionCoversOutputs, timing, slot);
}

// Passes the Batch on by reference, without unpacking it into a tensor map, so what the Batch
// carries besides its tensors, such as a valid example count, reaches the stamp.
Event PlacedNetwork::submitBatch(uint64_t stampIndex, const ::Batch &batch, TensorMap &batchOutputs,
                                 EventMap &outputReadyEvents, bool isInferenceOnly, Event *reuseEvent,
                                 bool completionCoversOutputs, VexaImplementation::BatchSubmissionTiming *timing,
                                 std::optional<uint32_t> slot) {
    StampedNetwork &stamp = stampAt(stampIndex);
    if (!isInferenceOnly)
        activateLossRoots(stamp, network.getLossRootTensors(), timing);
    return stamp.sendBatch(batch, batchOutputs, outputReadyEvents, isInferenceOnly, reuseEvent, completionCoversOutputs,
                           timing, slot);
}

// Combines the Batch input with a caller's choice of loss roots, under the same rule that
// inference ignores the roots.
Event PlacedNetwork::submitBatch(uint64_t stampIndex, const ::Batch &batch, TensorMap &batchOutputs,
                                 EventMap &outputReadyEvents, bool isInferenceOnly,
                                 const std::vector<Tensor> &activeLossRoots, Event *reuseEvent,
                                 bool completionCoversOutputs, VexaImplementation::BatchSubmissionTiming *timing,
                                 std::optional<uint32_t> slot) {
    StampedNetwork &stamp = stampAt(stampIndex);
    if (!isInferenceOnly)
        activateLossRoots(stamp, activeLossRoots, timing);
    return stamp.sendBatch(batch, batchOutputs, outputReadyEvents, isInferenceOnly, reuseEvent, completionCoversOutputs,
                           timing, slot);
}

// Called before anything is submitted, so a refused call leaves the stamp untouched.
void PlacedNetwork::refuseRaggedOutputsForInfer() const {
    if (!network.getExternalRaggedNetworkOutputs().empty())
        throw std::logic_error(
            "PlacedNetwork::infer returns only dense Tensor outputs; this network has RaggedNetworkOutput values. Use "
            "inferLogical().");
}

// Compares the first dimension of each input with the stamp's placed batch size. For a placement
// of 32, an input placed as 32 x 10 and given as 20 x 10 is refused with "20 examples", while one
// placed with first extent 500 is skipped.
void PlacedNetwork::refuseOtherBatchSizesForInfer(const TensorMap &batchInputs, uint64_t stampIndex) const {
    const StampedNetwork &stamp = stampAt(stampIndex);
    VEXA_CHECK(stamp.physicalBatchCapacity.has_value());
    const uint64_t placed = *stamp.physicalBatchCapacity;
    for (const auto &[name, tensor] : batchInputs) {
        const auto input = stamp.inputNamed.find(name);
        // Names the stamp does not know, pass-through inputs and left-out inputs are not judged
        // here; they go on to sendBatch as they are.
        if (input == stamp.inputNamed.end() || input->second->isPassThrough() || stamp.leftOutInputNames.count(name) != 0)
            continue;
        // Only inputs whose rows are the batch's examples: one placed with dimensions of its own
        // first extent (such as a ragged input's packed values) is left to its own checks.
        const std::optional<VexaImplementation::Tensor> expected = input->second->getFeatureOutput();
        if (!expected.has_value() || expected->getDimensions().empty() || expected->getDimensions().front() != placed)
            continue;
        const std::vector<uint64_t> dimensions = tensor.getDimensions();
        // A tensor without dimensions has no first extent to compare, so it falls through to the
        // error and is described as holding "no examples".
        if (!dimensions.empty() && dimensions.front() == placed)
            continue;
        const std::string held =
            dimensions.empty() ? "no examples" : std::to_string(dimensions.front()) + " examples";
        const std::string placedText = std::to_string(placed);
        throw std::invalid_argument(
            "PlacedNetwork::infer: input '" + name + "' holds " + held + ", but network '" + networkName +
            "' was placed for batches of exactly " + placedText + ". To infer n < " + placedText +
            " examples, pad every input to " + placedText +
            " examples, put the tensors in a Batch, call setValidExampleCount(n) on it and pass the Batch to infer; "
            "the first n rows of each output are the results.");
    }
}

PlacedNetwork::TensorMap PlacedNetwork::infer(TensorMap batchInputs, uint64_t stampIndex) {
    refuseRaggedOutputsForInfer();
    // Has to come before the submission, which moves batchInputs away.
    refuseOtherBatchSizesForInfer(batchInputs, stampIndex);
    TensorMap outputs;
    EventMap ready;
    // The arguments after the maps are: inference only, no event to reuse, completion covering the
    // outputs, no timing and no slot. Completion must cover the outputs because the ready events
    // are dropped and only the returned event is waited on.
    Event done = submitBatch(stampIndex, std::move(batchInputs), outputs, ready, true, nullptr, true, nullptr, std::nullopt);
    done.synchronize();
    return outputs;
}

// There is no batch size check as in the tensor map overload, since a Batch can state through its
// valid example count that only its first rows are real.
PlacedNetwork::TensorMap PlacedNetwork::infer(const ::Batch &batch, uint64_t stampIndex) {
    refuseRaggedOutputsForInfer();
    TensorMap outputs;
    EventMap ready;
    Event done = submitBatch(stampIndex, batch, outputs, ready, true, nullptr, true, nullptr, std::nullopt);
    done.synchronize();
    return outputs;
}

// Submits like infer but without the ragged refusal, then splits the outputs in two passes: ragged
// ones are taken out of the map and paired with their offsets, and whatever remains is dense.
std::map<std::string, PlacedNetwork::LogicalOutput> PlacedNetwork::inferLogical(const ::Batch &batch, uint64_t stampIndex) {
    TensorMap outputs;
    EventMap ready;
    Event done = submitBatch(stampIndex, batch, outputs, ready, true, nullptr, true, nullptr, std::nullopt);
    // The row offsets are read from the stamp below, so the batch must have finished first.
    done.synchronize();
    const StampedNetwork &stamp = stampAt(stampIndex);
    std::map<std::string, LogicalOutput> logical;
    for (const RaggedNetworkOutputReference &ragged : network.getExternalRaggedNetworkOutputs()) {
        const auto values = outputs.find(ragged.valuesOutputName);
        // Each values output can serve one ragged output only, because it is erased from the map
        // once used; a second reference to the same name would fail this check.
        VEXA_CHECK(values != outputs.end());
        const auto binding = stamp.raggedOutputByValuesOutputName.find(ragged.valuesOutputName);
        VEXA_CHECK(binding != stamp.raggedOutputByValuesOutputName.end());
        logical[ragged.name] = {values->second,
                                materializeLogicalRaggedOffsets(binding->second.descriptor,
                                                                stamp.getRowPartitionHostStateCarrier(binding->second.rowPartitionId),
                                                                stamp.getRowPartitionDeviceOffsets(binding->second.rowPartitionId))};
        // Erasing keeps the values from appearing again as a dense output in the loop below. It
        // comes last because the iterator is still read in the assignment above.
        outputs.erase(values);
    }
    // Entries without row offsets are how a caller tells dense outputs from ragged ones.
    for (auto &[name, tensor] : outputs)
        logical[name] = {tensor, std::nullopt};
    return logical;
}

std::vector<uint64_t> PlacedNetwork::materializeLogicalRaggedOffsets(
    const VexaImplementation::RowPartitionDescriptor &descriptor,
    const std::optional<VexaImplementation::Tensor> &hostStateCarrier,
    const std::optional<VexaImplementation::Tensor> &deviceOffsets) {
    using VexaImplementation::RowPartitionRuntime;
    std::vector<uint64_t> hostOffsets;
    // Published host state is preferred since it needs no device copy or wait; the device offsets
    // are the fallback.
    if (hostStateCarrier.has_value() && RowPartitionRuntime::hasPublishedHostState(*hostStateCarrier)) {
        const RowPartitionRuntime published = RowPartitionRuntime::fromHostStateCarrier(*hostStateCarrier, descriptor);
        VEXA_CHECK(published.getRowPartitionId() != 0);
        hostOffsets = published.requireHostOffsets();
    } else {
        if (!deviceOffsets.has_value())
            throw std::runtime_error("A ragged network output's row partition has neither host offsets nor device "
                                     "offsets in this stamped network.");
        // The copied buffer is read through a uint64_t pointer below, so any other element type
        // would be misread.
        VEXA_CHECK(descriptor.getOffsetsDataType() == VexaImplementation::DataType::UINT64);
        VexaImplementation::Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                        deviceOffsets->getDescriptor());
        VexaImplementation::Stream stream(deviceOffsets->getPlacement().getDeviceNum());
        host.copyFromAsync(*deviceOffsets, stream);
        // The copy is asynchronous, and the host buffer may be read only after this wait.
        stream.synchronize();
        const uint64_t *copied = host.getMemPtr<uint64_t>();
        hostOffsets.assign(copied, copied + host.getDescriptor().getTotalNumElements());
    }
    // Holds for both sources. A batch of 3 rows needs 4 offsets: 0, 2, 2, 5 describes rows of 2, 0
    // and 3 values, each row running from its own offset up to the next.
    VEXA_CHECK(hostOffsets.size() == descriptor.getBatchSize() + 1);
    // The offsets stay 64-bit in the result, but their values are limited: 4294967295 passes and
    // 4294967296 fails.
    for (size_t i = 0; i < hostOffsets.size(); ++i)
        VEXA_CHECK(hostOffsets[i] <= std::numeric_limits<uint32_t>::max());
    return hostOffsets;
}

std::vector<VexaImplementation::PartialBatchIncompatibility> PlacedNetwork::getPartialBatchIncompatibilities() const {
    std::vector<VexaImplementation::PartialBatchIncompatibility> all;
    for (const StampedNetwork &stamp : stampedNetworks) {
        const auto own = stamp.getPartialBatchIncompatibilities();
        all.insert(all.end(), own.begin(), own.end());
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first. Two stamps
    // reporting the same layer then yield one entry.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Gathers the events of all stamps without waiting, so a caller can wait on them itself;
// synchronize is the blocking form.
std::vector<Event> PlacedNetwork::getSynchronizeEvents() const {
    std::vector<Event> events;
    for (const StampedNetwork &stamp : stampedNetworks) {
        std::vector<Event> own = stamp.getSynchronizeEvents();
        events.insert(events.end(), own.begin(), own.end());
    }
    return events;
}

void PlacedNetwork::synchronize() const {
    // The loop keeps the returned vector alive until it ends, so taking its events by reference is
    // valid. Without stamps there is nothing to wait for.
    for (Event &event : getSynchronizeEvents())
        event.synchronize();
}

void PlacedNetwork::synchronizeDevices() const {
    // The set leaves one wait per GPU: stamps on GPUs 0, 0 and 1 cause two device waits, in
    // ascending order.
    std::set<uint32_t> gpus;
    for (const StampedNetwork &stamp : stampedNetworks)
        gpus.insert(stamp.getGpuNum());
    for (uint32_t gpu : gpus)
        VexaImplementation::Stream::deviceSynchronize(static_cast<int32_t>(gpu));
}

void PlacedNetwork::markResidencyKept() {
    // A placement has no lease until a start-up completes, nor after a release, and the call then
    // does nothing.
    if (deviceModelResidencyLease != nullptr)
        deviceModelResidencyLease->markKept();
}

// Carries on through failures so that one broken stamp cannot keep the others or the lease alive.
// A second call finds no stamps and no lease and does nothing.
void PlacedNetwork::releaseGpuResources() {
    std::exception_ptr firstFailure;
    if (!stampedNetworks.empty()) {
        try {
            synchronize();
        } catch (...) {
            // A failed wait is remembered rather than thrown here, since the stamps still have to
            // be cleaned.
            firstFailure = std::current_exception();
        }
        for (StampedNetwork &stamp : stampedNetworks) {
            try {
                stamp.clearImpl(true);
            } catch (...) {
                // Later failures are dropped in favour of the first; if the wait failed, its
                // exception is the one the caller sees.
                if (firstFailure == nullptr)
                    firstFailure = std::current_exception();
            }
        }
        stampedNetworks.clear();
    }
    // Comes after the stamps are destroyed and before the rethrow, so waiting start-ups are
    // released even when cleaning failed.
    deviceModelResidencyLease.reset();
    if (firstFailure != nullptr)
        std::rethrow_exception(firstFailure);
}

void PlacedNetwork::setTrainingDropoutEnabled(bool enabled) {
    // Without this wait the setting would change while batches submitted under the old one may
    // still be running.
    synchronize();
    for (StampedNetwork &stamp : stampedNetworks)
        stamp.setTrainingDropoutEnabled(enabled);
}

// One stamp with dropout off is enough for false, so a mixed placement counts as disabled.
bool PlacedNetwork::isTrainingDropoutEnabled() const {
    for (const StampedNetwork &stamp : stampedNetworks)
        if (!stamp.isTrainingDropoutEnabled())
            return false;
    return true;
}

uint32_t PlacedNetwork::getNumTrainingDropoutControllableLayers() const {
    if (stampedNetworks.empty())
        return 0;
    const uint32_t count = stampedNetworks.front().getNumTrainingDropoutControllableLayers();
    // The stamps are instances of the same network and must agree; the check catches a mismatch
    // instead of silently returning the first stamp's number.
    for (const StampedNetwork &stampedNetwork : stampedNetworks)
        VEXA_CHECK(stampedNetwork.getNumTrainingDropoutControllableLayers() == count);
    return count;
}

// Applies the same slot count to every stamp, so a slot number means the same on each of them.
// Zero slots are refused.
void PlacedNetwork::preallocateInputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    for (StampedNetwork &stamp : stampedNetworks)
        stamp.preallocateInputSlots(numSlots);
}

void PlacedNetwork::preallocateOutputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    for (StampedNetwork &stamp : stampedNetworks)
        stamp.preallocateOutputSlots(numSlots);
}

// Passes the event to one stamp, and unlike submitBatch it checks the index with VEXA_CHECK.
void PlacedNetwork::extendOutputWritableEvents(uint64_t stampIndex, Event event, std::optional<uint32_t> slot) {
    VEXA_CHECK(stampIndex < stampedNetworks.size());
    stampedNetworks[stampIndex].extendOutputWritableEvents(event, slot);
}

void PlacedNetwork::extendMetricStatisticWritableEvents(uint64_t stampIndex, Event event, std::optional<uint32_t> slot) {
    VEXA_CHECK(stampIndex < stampedNetworks.size());
    stampedNetworks[stampIndex].extendMetricStatisticWritableEvents(event, slot);
}

std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> PlacedNetwork::getMetricBatchStatisticTensorsForSlot(
    uint64_t stampIndex, uint32_t slot) const {
    VEXA_CHECK(stampIndex < stampedNetworks.size());
    return stampedNetworks[stampIndex].getMetricBatchStatisticTensorsForSlot(slot);
}

std::vector<uint64_t> PlacedNetwork::getActiveTrainingRawLossOriginalIdsForDebug(uint64_t stampIndex) const {
    VEXA_CHECK(stampIndex < stampedNetworks.size());
    return stampedNetworks[stampIndex].getActiveTrainingRawLossOriginalIdsForDebug();
}

// Each call replaces the whole configuration: an input named in an earlier call but absent from
// this map goes back to a default description. Names in the map that match no input are ignored.
void PlacedNetwork::configureBatchInputSources(const std::map<std::string, BatchFieldSourceDescription> &sources) {
    for (StampedNetwork &stamp : stampedNetworks) {
        for (VexaImplementation::NetworkInput *input : stamp.inputs) {
            VEXA_CHECK(input != nullptr);
            // Pass-through inputs keep whatever they had, even when the map names them.
            if (input->isPassThrough())
                continue;
            const auto found = sources.find(input->getName());
            input->configureBatchInputSource(found != sources.end() ? found->second : BatchFieldSourceDescription{});
        }
    }
}

// Shorthand for callers that know only placements. Every other field of the description keeps its
// default, and inputs left out are reset just as in configureBatchInputSources.
void PlacedNetwork::configureBatchInputPlacements(
    const std::map<std::string, std::optional<VexaImplementation::TensorPlacement>> &placements) {
    std::map<std::string, BatchFieldSourceDescription> sources;
    for (const auto &[name, placement] : placements) {
        BatchFieldSourceDescription description{};
        description.placement = placement;
        sources.emplace(name, description);
    }
    configureBatchInputSources(sources);
}

void PlacedNetwork::save(const std::string &directory, bool overwriteIfExists, bool saveOptimizerState) const {
    // Copies of the stamps share their layers; the save reads them through the copies.
    std::vector<StampedNetwork> stamps = stampedNetworks;
    // Uses the placement's own network member, so the caller's original Network object is not
    // needed for saving.
    network.save(stamps, directory, overwriteIfExists, saveOptimizerState);
}

}  // namespace Vexa
