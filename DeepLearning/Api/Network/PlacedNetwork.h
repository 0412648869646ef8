// A network placed on its GPU: the stamped instances, a copy of the network as it was placed, and
// the record that its model is resident on a device. Batches, inference, synchronisation, slots and
// the training-state copy and load go through here.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {
class DeviceModelResidencyLease;
class DeviceStartupGuard;
}  // namespace VexaImplementation

namespace Vexa {

/// Made by Network::place with every stamp initialized. One submitting thread drives it at a time;
/// completion is observed through the returned events, which other threads may wait on.
///
/// A completing start-up (DeviceStartupGuard::complete) gives it the residency lease of its device
/// once; dropping the lease is what tells waiting start-ups that the model's memory is free again,
/// so it is always dropped after the GPU resources are gone.
class PlacedNetwork {
   public:
    using TensorMap = std::map<std::string, VexaImplementation::Tensor>;
    using EventMap = std::map<std::string, VexaImplementation::Event>;

    /// A placement without stamps: what start-up admission tracks before stamping (and tests of it).
    PlacedNetwork();
    /// `stampedNetworks` must hold at least one stamp.
    PlacedNetwork(std::string networkName, const Network &network,
                  std::vector<VexaImplementation::StampedNetwork> stampedNetworks);
    /// Cleans every stamp (failures swallowed), then ends the model's residency.
    ~PlacedNetwork();

    PlacedNetwork(const PlacedNetwork &) = delete;
    PlacedNetwork &operator=(const PlacedNetwork &) = delete;

    virtual std::string getNetworkName() const { return networkName; }
    const Network &getNetwork() const { return network; }

    // ---- Batches ----
    /// Sends one batch to a stamp; a training batch first makes every loss root of the network the
    /// stamp's active root. Returns the batch-done event.
    VexaImplementation::Event submitBatch(uint64_t stampIndex, TensorMap batchInputs, TensorMap &batchOutputs,
                                          EventMap &outputReadyEvents, bool isInferenceOnly,
                                          VexaImplementation::Event *reuseEvent = nullptr,
                                          bool completionCoversOutputs = false,
                                          VexaImplementation::BatchSubmissionTiming *timing = nullptr,
                                          std::optional<uint32_t> slot = std::nullopt);
    VexaImplementation::Event submitBatch(uint64_t stampIndex, TensorMap batchInputs, const EventMap &inputReadyEvents,
                                          TensorMap &batchOutputs, EventMap &outputReadyEvents, bool isInferenceOnly,
                                          VexaImplementation::Event *reuseEvent = nullptr,
                                          bool completionCoversOutputs = false,
                                          VexaImplementation::BatchSubmissionTiming *timing = nullptr,
                                          std::optional<uint32_t> slot = std::nullopt);
    /// A training batch back-propagates from the given roots only.
    VexaImplementation::Event submitBatch(uint64_t stampIndex, TensorMap batchInputs, TensorMap &batchOutputs,
                                          EventMap &outputReadyEvents, bool isInferenceOnly,
                                          const std::vector<Tensor> &activeLossRoots,
                                          VexaImplementation::Event *reuseEvent = nullptr,
                                          bool completionCoversOutputs = false,
                                          VexaImplementation::BatchSubmissionTiming *timing = nullptr,
                                          std::optional<uint32_t> slot = std::nullopt);
    VexaImplementation::Event submitBatch(uint64_t stampIndex, const ::Batch &batch, TensorMap &batchOutputs,
                                          EventMap &outputReadyEvents, bool isInferenceOnly,
                                          VexaImplementation::Event *reuseEvent = nullptr,
                                          bool completionCoversOutputs = false,
                                          VexaImplementation::BatchSubmissionTiming *timing = nullptr,
                                          std::optional<uint32_t> slot = std::nullopt);
    VexaImplementation::Event submitBatch(uint64_t stampIndex, const ::Batch &batch, TensorMap &batchOutputs,
                                          EventMap &outputReadyEvents, bool isInferenceOnly,
                                          const std::vector<Tensor> &activeLossRoots,
                                          VexaImplementation::Event *reuseEvent = nullptr,
                                          bool completionCoversOutputs = false,
                                          VexaImplementation::BatchSubmissionTiming *timing = nullptr,
                                          std::optional<uint32_t> slot = std::nullopt);

    /// One inference batch, waited for; the network outputs by name, without those the batch could
    /// not reach (a batch without the labels has no loss output). A network with ragged outputs is
    /// refused (std::logic_error).
    ///
    /// The returned tensors are the network outputs' own buffers (on the host, unless the network
    /// was placed with networkOutputsOnGpu), not copies: the next infer or batch on the same stamp
    /// writes its results into them. To keep a result, copy it before the next call: into a tensor
    /// of your own (`Tensor kept(placement, result.getDescriptor()); kept.copyFromAsync(result,
    /// stream); stream.synchronize();`) or into your own memory.
    ///
    /// Every input holds exactly the batch size the network was placed for. A partial batch of n
    /// examples is sent as a full one: pad each input to the placed batch size, put the tensors in a
    /// ::Batch, call setValidExampleCount(n) on it and pass it to infer(const ::Batch &); the first n
    /// rows of each output are the results. A tensor map with another batch size is refused
    /// (std::invalid_argument) with that advice.
    TensorMap infer(TensorMap batchInputs, uint64_t stampIndex = 0);
    TensorMap infer(const ::Batch &batch, uint64_t stampIndex = 0);

    /// One output of inferLogical: a dense output's tensor, or a ragged output's values with its
    /// row offsets on the host (batch size + 1 of them).
    struct LogicalOutput {
        VexaImplementation::Tensor values;
        std::optional<std::vector<uint64_t>> rowOffsets;
    };
    /// infer that also returns the ragged outputs, by their logical names.
    std::map<std::string, LogicalOutput> inferLogical(const ::Batch &batch, uint64_t stampIndex = 0);
    /// The host row offsets of a ragged output's partition: its published host state when there is
    /// one, else a copy of its device offsets (UINT64). Every offset must fit 32 bits.
    static std::vector<uint64_t> materializeLogicalRaggedOffsets(
        const VexaImplementation::RowPartitionDescriptor &descriptor,
        const std::optional<VexaImplementation::Tensor> &hostStateCarrier,
        const std::optional<VexaImplementation::Tensor> &deviceOffsets);

    /// The layers that need full batches, over every stamp: sorted by id, type and name, without
    /// duplicates.
    std::vector<VexaImplementation::PartialBatchIncompatibility> getPartialBatchIncompatibilities() const;

    // ---- Synchronisation and devices ----
    std::vector<VexaImplementation::Event> getSynchronizeEvents() const;
    /// Waits until all work submitted so far has finished.
    void synchronize() const;
    void synchronizeDevices() const;
    /// Waits for outstanding work, cleans and destroys every stamp, then ends the model's residency,
    /// which wakes start-ups waiting for a model release; the first failure of a stamp is rethrown
    /// after all were cleaned. Safe to call on the thread that holds the device's start-up turn.
    /// Marks the model as staying resident for its owner (see DeviceModelResidencyLease::markKept).
    void markResidencyKept();
    void releaseGpuResources();

    // ---- Dropout ----
    /// Waits for submitted work, then switches training dropout on every stamp.
    void setTrainingDropoutEnabled(bool enabled);
    /// True when every stamp has it on (also without stamps).
    bool isTrainingDropoutEnabled() const;
    /// The count every stamp reports (0 without stamps).
    uint32_t getNumTrainingDropoutControllableLayers() const;

    // ---- Slots and events ----
    void preallocateInputSlots(uint32_t numSlots);
    void preallocateOutputSlots(uint32_t numSlots);
    void extendOutputWritableEvents(uint64_t stampIndex, VexaImplementation::Event event, std::optional<uint32_t> slot);
    void extendMetricStatisticWritableEvents(uint64_t stampIndex, VexaImplementation::Event event,
                                             std::optional<uint32_t> slot);
    std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(
        uint64_t stampIndex, uint32_t slot) const;
    std::vector<uint64_t> getActiveTrainingRawLossOriginalIdsForDebug(uint64_t stampIndex) const;

    // ---- Batch input sources ----
    /// Tells every stamp's non-pass-through inputs where their batches come from (an ordinary
    /// source when a name is absent).
    void configureBatchInputSources(const std::map<std::string, BatchFieldSourceDescription> &sources);
    void configureBatchInputPlacements(
        const std::map<std::string, std::optional<VexaImplementation::TensorPlacement>> &placements);

    // ---- Training state (PlacedNetworkTrainingState.cpp) ----
    /// Copies every trainable parameter's storage from `source` (same graph), and its optimizer's
    /// state tensors and hyper-parameters unless this network's optimizers start afresh. All copies
    /// are done on return, also when one fails.
    void copyTrainingStateFrom(PlacedNetwork &source);
    /// The same for the parameters whose clone-source key `source` also has.
    void copyMatchingTrainingStateFrom(PlacedNetwork &source);

    /// Fills every trainable parameter's storage, optimizer state and hyper-parameters from the
    /// archive `networkName` in `directory`, saved from this same network (parameters matched by
    /// interface layer id and name). Every check runs before any data is read.
    void loadTrainingStateFromSameNetworkArtifact(const std::string &directory, const std::string &networkName);
    /// The same for the parameters whose clone-source key the archive's layers also have.
    void loadMatchingTrainingStateFromArtifact(const std::string &directory, const std::string &networkName);

    /// Writes the network archive (architecture and parameter shards) into `directory`, complete when
    /// it returns, after all submitted work; layer i takes its parameters from stamp i mod stamps.
    /// Throws on any failure.
    void save(const std::string &directory, bool overwriteIfExists, bool saveOptimizerState) const;

    /// Names the first trainable layer's parameter (over every stamp) that holds a NaN or an
    /// infinity once submitted work is done, with how many of its values do; none when all are
    /// finite. Blocking: each parameter is copied to the host after the stamp's outstanding work.
    std::optional<std::string> describeFirstNonFiniteParameter();

    /// What the training start-up that made this placement recorded of its network (a following
    /// fit trains on the placement again only while its network still gives the same); empty for a
    /// placement no training start-up made.
    const std::optional<std::string> &getTrainingReuseSignature() const { return trainingReuseSignature; }
    void setTrainingReuseSignature(std::string signature) { trainingReuseSignature = std::move(signature); }

    /// The stamped instances, in stamp-index order.
    uint32_t getNumStamps() const { return static_cast<uint32_t>(stampedNetworks.size()); }
    /// The stamp of `i`, which must be below getNumStamps().
    VexaImplementation::StampedNetwork &getStampedNetwork(uint64_t i);
    /// Appends a stamp (what stamping a network produces).
    void addStampedNetwork(VexaImplementation::StampedNetwork stampedNetwork);

   private:
    friend class VexaImplementation::DeviceStartupGuard;

    /// One parameter to copy on one stamp, and how messages name it. A running-state parameter (one
    /// that is not trained, such as running statistics) has no optimizer state to copy.
    struct ParameterCopy {
        ParameterReference destination;
        ParameterReference source;
        std::string label;
        bool runningState = false;
    };
    void loadTrainingStateFromArtifact(const std::string &directory, const std::string &networkName,
                                       bool byCloneSourceKey);
    void copyTrainingStateOf(PlacedNetwork &source, const std::vector<std::vector<ParameterCopy>> &copiesByStamp,
                             const std::string &failurePrefix);

    /// Refuses a released placement or a stamp index out of range, as a caller's mistake.
    void requireStamp(uint64_t stampIndex) const;
    VexaImplementation::StampedNetwork &stampAt(uint64_t stampIndex);
    const VexaImplementation::StampedNetwork &stampAt(uint64_t stampIndex) const;
    void activateLossRoots(VexaImplementation::StampedNetwork &stamp, const std::vector<Tensor> &roots,
                           VexaImplementation::BatchSubmissionTiming *timing);
    /// The raw losses `roots` train, walked once per list of roots (Note [Loss roots of a placed network]).
    const std::vector<Tensor> &rawLossesOfRoots(const std::vector<Tensor> &roots);
    void refuseRaggedOutputsForInfer() const;
    /// Refuses (std::invalid_argument) an input whose first dimension is not the placed batch size,
    /// saying how to send a partial batch instead.
    void refuseOtherBatchSizesForInfer(const TensorMap &batchInputs, uint64_t stampIndex) const;

    std::shared_ptr<VexaImplementation::DeviceModelResidencyLease> deviceModelResidencyLease;
    std::string networkName;
    Network network;
    std::vector<VexaImplementation::StampedNetwork> stampedNetworks;
    std::optional<std::string> trainingReuseSignature;
    /// The roots' original ids of the last walk and the raw losses it found.
    std::optional<std::vector<uint64_t>> walkedLossRootIds;
    std::vector<Tensor> walkedRawLosses;
};

}  // namespace Vexa
