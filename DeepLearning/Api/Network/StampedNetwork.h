// One physical instance of a placed network on one GPU: the implementation layers stamped from the
// interface layers, the network inputs and outputs, the maps between the interface and the
// implementation side, the row-partition records of ragged data, and the batch path.
#pragma once

#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Layers/MetricBatchStatisticTensors.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/GradientUpdateStreamPool.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace Vexa {
class Layer;
}  // namespace Vexa

namespace VexaImplementation {

class Layer;
class Metric;
class NetworkInput;
class NetworkOutput;
class TrainableLayer;

/// Which representations of a ragged row partition its consumers need (bits, combined by OR).
struct RaggedPartitionRequirement {
    static constexpr uint8_t NONE = 0;
    /// The partition's extent on the host.
    static constexpr uint8_t HOST_EXTENT = 1;
    /// A device tensor [1] with the active value count.
    static constexpr uint8_t DEVICE_ACTIVE_COUNT = 2;
    /// The device row offsets.
    static constexpr uint8_t DEVICE_OFFSETS = 4;
};

/// Physical layers ordered by the id each took at construction, so iteration follows construction
/// order on every run, whatever the addresses.
struct LayerComparator {
    bool operator()(const Layer *a, const Layer *b) const;
};
struct LayerComparatorShared {
    bool operator()(const std::shared_ptr<Layer> &a, const std::shared_ptr<Layer> &b) const;
};

/// One layer that cannot run a batch with fewer valid examples than the stamped capacity.
struct PartialBatchIncompatibility {
    /// The interface layer the physical layer was stamped from (the physical layer's own id when it
    /// has no interface counterpart).
    uint64_t layerId = 0;
    std::string layerName;
    std::string layerType;

    bool operator==(const PartialBatchIncompatibility &other) const = default;
    /// By id, then type, then name (byte-wise).
    bool operator<(const PartialBatchIncompatibility &other) const;
};

/// What a caller may learn about one submission: how many raw loss tensors it back-propagates from.
struct BatchSubmissionTiming {
    uint64_t hostSubmitNanoseconds = 0;
    uint64_t activeLossRootCount = 0;
};

/// The row offsets of a managed row partition for one batch.
struct ManagedRowPartitionOffsetsInput {
    RowPartitionDescriptor descriptor;
    /// One more than the batch size.
    std::vector<uint64_t> hostOffsets;
    uint64_t rowPartitionId = 0;
    /// Only the count of active rows is given.
    bool activeCountOnly = false;
};

/// One named input of one batch as it reaches the stamped network.
struct PhysicalBatchInput {
    std::variant<Tensor, std::shared_ptr<Vexa::DeviceBatchReference>, ManagedRowPartitionOffsetsInput> payload;
    std::optional<Vexa::BatchSourceReference> sourceReference;
    std::optional<std::vector<uint64_t>> rowPartitionHostOffsets;
    std::optional<RowPartitionDescriptor> rowPartitionDescriptor;
    std::optional<uint64_t> logicalRowPartitionId;
};

/// A plain record with no virtual operations. Copies share the physical layers, streams and events;
/// a copy stays valid after its source is destroyed. Destruction makes no CUDA call of its own:
/// emptying an instance for reuse (and cleaning its layers) is clearImpl.
///
/// Every container of shared pointers (the owners) has a plain-pointer twin used on the hot paths;
/// initialize() checks that each twin mirrors its owner exactly. Every physical layer is held by
/// exactly one of inputsShared, managedPartitionInputsShared, outputsShared, trainableLayersShared
/// and otherLayersShared.
class StampedNetwork {
   public:
    struct RaggedInputBinding {
        std::string valuesInputName;
        /// Present when the ragged input shares the row partition of another ragged input.
        std::optional<std::string> partitionInputName;
        RaggedTensorDescriptor descriptor;
        uint64_t rowPartitionId = 0;
    };

    struct RaggedOutputBinding {
        RowPartitionDescriptor descriptor;
        uint64_t rowPartitionId = 0;
    };

    struct RowPartitionPhysicalization {
        uint64_t rowPartitionId = 0;
        RowPartitionDescriptor descriptor = RowPartitionDescriptor(0, 1, 0, DataType::UINT64);
        Vexa::Tensor logicalPartitionToken;
        uint8_t requirements = RaggedPartitionRequirement::NONE;
        std::shared_ptr<Layer> hostCarrierDrivingLayer;
        std::shared_ptr<NetworkInput> activeCountInput;
        std::shared_ptr<Layer> activeCountDrivingLayer;
        std::shared_ptr<NetworkInput> offsetsInput;
        std::shared_ptr<Layer> offsetsDrivingLayer;
    };

    struct ExternalRowPartitionPhysicalization : RowPartitionPhysicalization {
        std::string valuesInputName;
        std::shared_ptr<NetworkInput> ownerValuesInput;
    };

    struct InternalRowPartitionPhysicalization : RowPartitionPhysicalization {
        /// 0: slice of one source partition, 1: concatenation of several.
        int32_t kind = 0;
        Vexa::Tensor logicalValuesTensor;
        std::vector<uint64_t> sourceRowPartitionIds;
        uint64_t sliceStart = 0;
        uint64_t sliceLength = 0;
        std::shared_ptr<Layer> producerPhysicalLayer;
    };

    StampedNetwork();
    StampedNetwork(const StampedNetwork &) = default;
    StampedNetwork &operator=(const StampedNetwork &) = default;
    StampedNetwork(StampedNetwork &&) noexcept = default;
    StampedNetwork &operator=(StampedNetwork &&) noexcept = default;
    ~StampedNetwork();

    // ---- Structure (StampedNetwork.cpp) ----
    /// Checks that every plain-pointer field mirrors its owning twin, in a fixed order of rules;
    /// the first broken rule is a failed check.
    void initialize();
    /// Records one reusable event per processing stream of the inputs (each on the instance's GPU),
    /// the last step of stamping.
    void initializeProcessingDataStreamJoin();
    /// Makes `stream` wait for the data already enqueued on every processing data stream.
    void joinProcessingDataStreams(const Stream &stream);
    /// The driver of the row-partition representation `requirement` asks for.
    std::shared_ptr<Layer> selectRowPartitionDrivingLayer(uint64_t rowPartitionId, uint8_t requirement) const;
    /// Checks every row-partition record and carrier list; the first inconsistency is a failed check.
    void auditRowPartitionPhysicalizations() const;
    /// The layers that need full batches, one record each, sorted and without duplicates.
    std::vector<PartialBatchIncompatibility> getPartialBatchIncompatibilities() const;
    /// Waits for the instance's outstanding work, cleans each layer once and empties every field.
    /// With `rethrow` the first cleanup failure is rethrown after all layers were cleaned.
    void clearImpl(bool rethrow);
    void clear() { clearImpl(true); }
    /// clearImpl that never throws: used when stamping fails and when a placed network goes.
    void clearNoThrow() noexcept;
    uint32_t getGpuNum() const { return gpuNum; }
    /// Training dropout of the layers stamped from dropout-controllable interface layers, whose
    /// switch their physical layers share.
    void setTrainingDropoutEnabled(bool enabled);
    /// True when every such layer has it on (also when there is none).
    bool isTrainingDropoutEnabled() const;
    uint32_t getNumTrainingDropoutControllableLayers() const;

    // ---- Batches (StampedNetworkBatches.cpp) ----
    /// Makes at least `numSlots` input slots ready on every network input.
    void preallocateInputSlots(uint32_t numSlots);
    /// Makes at least `numSlots` output slots ready on every output, and statistic slots on every
    /// distinct metric.
    void preallocateOutputSlots(uint32_t numSlots);
    /// Later writes of the slot's outputs (slot 0 when none) wait for `event`.
    void extendOutputWritableEvents(Event event, std::optional<uint32_t> slot);
    /// Later writes of the slot's metric statistics (slot 0 when none) wait for `event`.
    void extendMetricStatisticWritableEvents(Event event, std::optional<uint32_t> slot);
    /// Every metric's statistic tensors of `slot`, by metric output name.
    std::map<std::string, MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const;
    /// The raw loss tensors that later training batches back-propagate from; every other loss
    /// stops sending gradients (and is pruned once).
    void setActiveTrainingLossRoots(const std::vector<Vexa::Tensor> &rawLossRoots);
    std::vector<uint64_t> getActiveTrainingRawLossOriginalIdsForDebug() const { return activeTrainingRawLossOriginalIds; }

    /// Sends one batch of named dense tensors through the stamp; fills `outputs` and their ready
    /// events and returns the batch-done event (recorded into `*reuseEvent` when given; with
    /// `completionCoversOutputs` it also covers the outputs). A ragged input's values are refused
    /// here: they travel with their row offsets, in a Batch. An inference batch may leave inputs
    /// out; the outputs it does not reach are then left out too (Note [An inference batch that
    /// leaves out inputs]).
    Event sendBatch(std::map<std::string, Tensor> batchInputs, std::map<std::string, Tensor> &outputs,
                    std::map<std::string, Event> &outputReadyEvents, const std::map<std::string, Event> &inputReadyEvents,
                    bool inferenceOnly, Event *reuseEvent = nullptr, bool completionCoversOutputs = false,
                    BatchSubmissionTiming *timing = nullptr, std::optional<uint32_t> slot = std::nullopt);
    Event sendBatch(std::map<std::string, Tensor> batchInputs, std::map<std::string, Tensor> &outputs,
                    std::map<std::string, Event> &outputReadyEvents, bool inferenceOnly, Event *reuseEvent = nullptr,
                    bool completionCoversOutputs = false, BatchSubmissionTiming *timing = nullptr,
                    std::optional<uint32_t> slot = std::nullopt);
    /// A ragged value reaches its values input with its host offsets, and its partition's carriers;
    /// the partitions of slices and concatenations are derived before any input moves.
    Event sendBatch(const ::Batch &batch, std::map<std::string, Tensor> &outputs,
                    std::map<std::string, Event> &outputReadyEvents, bool inferenceOnly, Event *reuseEvent = nullptr,
                    bool completionCoversOutputs = false, BatchSubmissionTiming *timing = nullptr,
                    std::optional<uint32_t> slot = std::nullopt);
    /// Runs one batch of bound inputs with `validExampleCount` valid rows (at most the capacity).
    Event sendPhysicalBatch(const std::map<std::string, PhysicalBatchInput> &batchInputs,
                            std::map<std::string, Tensor> &outputs, std::map<std::string, Event> &outputReadyEvents,
                            const std::map<std::string, Event> &inputReadyEvents, bool inferenceOnly, Event *reuseEvent,
                            bool completionCoversOutputs, BatchSubmissionTiming *timing, std::optional<uint32_t> slot,
                            uint32_t validExampleCount);
    /// What a caller waits for to see all work sent so far done: the layers' events and the last
    /// batch-done event.
    std::vector<Event> getSynchronizeEvents() const;

    // ---- Row partitions per batch (StampedNetworkRowPartitions.cpp) ----
    /// A tensor on which the last batch published the host offsets of partition `rowPartitionId`
    /// (a values input of the partition, or the producing slice's or concatenation's values).
    std::optional<Tensor> getRowPartitionHostStateCarrier(uint64_t rowPartitionId) const;
    /// The partition's device offsets (its offsets carrier), when a consumer asked for them.
    std::optional<Tensor> getRowPartitionDeviceOffsets(uint64_t rowPartitionId) const;

    // ---- Work accounting (StampedNetworkWork.cpp) ----
    uint64_t getFloatingPointOperationsCurrentBatchForward(uint64_t batchSize) const;
    uint64_t getFloatingPointOperationsCurrentBatchBackward(uint64_t batchSize) const;
    uint64_t getFloatingPointOperationsCurrentBatchTraining(uint64_t batchSize) const;
    uint64_t getLogicalBytesCurrentBatchForward(uint64_t batchSize) const;
    uint64_t getLogicalBytesCurrentBatchBackward(uint64_t batchSize) const;
    uint64_t getLogicalBytesCurrentBatchTraining(uint64_t batchSize) const;
    /// (floating-point operations, logical bytes) of one batch; at least one flag must be set.
    std::pair<uint64_t, uint64_t> getLogicalWorkCurrentBatch(uint64_t batchSize, bool includeForward,
                                                             bool includeBackward) const;
    std::pair<uint64_t, uint64_t> getLogicalWorkCurrentBatchForward(uint64_t batchSize) const {
        return getLogicalWorkCurrentBatch(batchSize, true, false);
    }
    std::pair<uint64_t, uint64_t> getLogicalWorkCurrentBatchBackward(uint64_t batchSize) const {
        return getLogicalWorkCurrentBatch(batchSize, false, true);
    }
    std::pair<uint64_t, uint64_t> getLogicalWorkCurrentBatchTraining(uint64_t batchSize) const {
        return getLogicalWorkCurrentBatch(batchSize, true, true);
    }

    std::vector<std::shared_ptr<NetworkInput>> inputsShared;
    std::vector<std::shared_ptr<NetworkOutput>> outputsShared;
    std::vector<std::shared_ptr<TrainableLayer>> trainableLayersShared;
    std::shared_ptr<GradientUpdateStreamPool> gradientUpdateStreamPool;
    std::vector<std::shared_ptr<Layer>> otherLayersShared;
    std::vector<Event> initializationEvents;
    std::map<Vexa::Tensor, std::shared_ptr<Layer>> apiTensorToPhysicalDrivingLayerShared;
    std::map<uint64_t, std::shared_ptr<Layer>> apiLayerToPhysicalLayerShared;
    std::map<std::shared_ptr<Layer>, uint64_t, LayerComparatorShared> physicalLayerToApiLayerShared;
    std::map<Vexa::Tensor, std::shared_ptr<Vexa::Layer>> apiTensorToApiDrivingLayerShared;
    std::map<std::string, std::shared_ptr<NetworkInput>> inputNamedShared;
    std::map<std::string, RaggedInputBinding> raggedInputNamedShared;
    std::map<std::string, std::shared_ptr<NetworkOutput>> outputNamedShared;
    std::map<std::string, std::shared_ptr<Metric>> metricNamedShared;
    std::vector<std::shared_ptr<NetworkInput>> managedPartitionInputsShared;
    std::vector<NetworkInput *> managedPartitionInputs;
    std::map<uint64_t, ExternalRowPartitionPhysicalization> externalRowPartitions;
    std::map<uint64_t, InternalRowPartitionPhysicalization> internalRowPartitions;
    std::map<Vexa::Tensor, uint64_t> externalRowPartitionByLogicalPartitionToken;
    std::map<Vexa::Tensor, uint64_t> internalRowPartitionByLogicalPartitionToken;
    std::map<std::string, uint64_t, std::less<>> externalRowPartitionByValuesInputName;
    std::map<std::string, RaggedOutputBinding> raggedOutputByValuesOutputName;
    std::vector<NetworkInput *> inputs;
    std::vector<NetworkOutput *> outputs;
    std::vector<TrainableLayer *> trainableLayers;
    std::vector<Layer *> otherLayers;
    std::map<Vexa::Tensor, Layer *> apiTensorToPhysicalDrivingLayer;
    std::map<uint64_t, Layer *> apiLayerToPhysicalLayer;
    std::map<Layer *, uint64_t, LayerComparator> physicalLayerToApiLayer;
    std::map<Vexa::Tensor, Vexa::Layer *> apiTensorToApiDrivingLayer;
    std::map<std::string, NetworkInput *> inputNamed;
    std::map<std::string, RaggedInputBinding> raggedInputNamed;
    std::map<std::string, NetworkOutput *> outputNamed;
    uint32_t gpuNum = 0;
    uint64_t firstInstanceMemRequirementBytes = 0;
    uint64_t batchSize = 0;
    uint64_t floatingPointOperationsPerExampleForward = 0;
    uint64_t floatingPointOperationsPerExampleBackward = 0;
    std::vector<Stream> processingDataStreams;
    std::vector<Event> processingDataStreamEvents;
    /// The rows of every dense input per physical batch; set by stamping.
    std::optional<uint64_t> physicalBatchCapacity;
    /// Per statistic slot, the metrics its last batch did not reach (it left out their labels).
    std::map<uint32_t, std::set<const Metric *>> metricsNotReachedBySlot;
    /// Stamped by an inference-only placement: it has no backward pass, so it refuses training batches.
    bool stampedForInference = false;
    /// Inputs of the network that this stamp's graph left out (the training-only inputs of a loaded
    /// network placed for inference): a batch may carry them, and they are not sent.
    std::set<std::string> leftOutInputNames;

   private:
    /// The distinct physical metrics.
    std::vector<Metric *> distinctMetrics() const;
    /// Refuses a batch with fewer valid rows than the capacity when a layer cannot run one.
    /// Refuses a dense batch value whose dimensions are not the input's, with what to send instead.
    void checkDenseBatchInputDimensions(const std::string &name, const NetworkInput &input, const Tensor &value) const;
    void checkPartialBatchSupport(uint32_t validExampleCount) const;
    /// The valid example count is within the capacity and every layer can run it.
    void checkValidExampleCount(uint32_t validExampleCount) const;
    /// The ragged input whose values input is `name`, if any.
    const std::string *raggedInputOwningValuesInput(const std::string &name) const;
    /// A dense value for a ragged input's values is refused: its row partition would be missing.
    void refuseDenseRaggedValues(const std::string &name) const;
    /// Binds a ragged batch value to its values input; its host offsets go to `partitionOffsets`
    /// (inputs sharing one partition must agree on them).
    void bindRaggedBatchValue(const std::string &name, const RaggedTensor &ragged,
                              std::optional<Vexa::BatchSourceReference> sourceReference,
                              std::map<std::string, PhysicalBatchInput> &physical,
                              std::map<uint64_t, std::vector<uint64_t>> &partitionOffsets);
    /// Derives the host offsets of the slices' and concatenations' partitions from their sources,
    /// writes the concatenations' copy plans, publishes the derived offsets on the producers'
    /// values, and adds the carrier inputs of every partition with known offsets.
    void addRowPartitionCarrierInputs(std::map<uint64_t, std::vector<uint64_t>> partitionOffsets,
                                      uint32_t validExampleCount, std::map<std::string, PhysicalBatchInput> &physical);

    std::vector<uint64_t> activeTrainingRawLossOriginalIds;
    /// The raw losses setActiveTrainingLossRoots switched on last, and whether it has run.
    std::vector<Vexa::Tensor> activatedRawLossRoots;
    bool trainingLossRootsSet = false;
    /// Events the next batch of a slot must wait for before it writes that slot.
    std::map<uint32_t, std::vector<Event>> slotWritableEvents;
    /// The stream on which batch completion is recorded when no output downloads its value (Note
    /// [Where a batch completes]); made at the first such batch.
    Stream batchCompletionStream;
    Event lastBatchDoneEvent;
    /// Whether `event` may be recorded again as the next batch's done event (Note [A batch-done event
    /// nobody holds]).
    bool isOwnDoneEvent(const Event &event) const;
    /// Per layer stream (by stream id), the event each batch re-records there for the completion
    /// stream to wait on. Note [The completion stream's waits].
    std::vector<std::pair<uint64_t, Event>> completionWaitEvents;
    /// Makes `completion` wait for the work enqueued so far on every layer's other streams.
    void waitForLayerStreamsOn(Stream &completion);
    /// Per partition, where the last batch published its host offsets; only the partitions that
    /// batch knew are present.
    std::map<uint64_t, Tensor> batchPartitionHostCarriers;

    /// Every physical layer once, in the order the owning lists hold them.
    std::vector<std::shared_ptr<Layer>> allLayersOnce() const;
};

}  // namespace VexaImplementation
