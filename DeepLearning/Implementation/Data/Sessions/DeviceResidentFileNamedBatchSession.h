// The batch session over the compact copy of a file dataset on one GPU (its records, ragged values
// and window sources; DeviceResidentNamedDataset). For every batch the session picks source rows on
// the host, stages them with the window plans of those rows in one word buffer, uploads it and
// hands out: compact direct and window fields as device references that their consumer
// materialises on its own stream (CompactResidentFieldMaterializer), ragged fields materialised at
// once on the GPU, and direct fields that are not resident read from the dataset files into host
// tensors. Every buffer comes from per-split pools of preallocated slots; a slot returns when its
// batch is released and is reused only once the consumer's events have completed.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceWindowL2CacheManager.h"
#include "DeepLearning/Implementation/Data/Sessions/ResidentSplitWalk.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Random/FullPeriodRandom.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

class DeviceResidentNamedDataset;

/// The host selection of one batch and its device copy: the row indices, then each window plan's
/// words for those rows, in one buffer.
struct DeviceResidentFileSelectionState {
    /// Keeps the resident copy alive as long as a batch's device references may read it: when the
    /// session is gone, the last reference then drops where the slot is reaped, never on the thread
    /// that releases the batch.
    std::shared_ptr<const DeviceResidentNamedDataset> dataset;
    uint64_t slotIndex = 0;
    uint32_t validExampleCount = 0;
    Tensor metadataHost;
    Tensor metadataDevice;
    uint64_t metadataBytesUsed = 0;
    /// Views of the first batchSize words of the metadata buffers.
    Tensor rowIndicesHost;
    Tensor rowIndicesDevice;
    std::vector<std::string> windowPlanNames;
    /// Views of the metadata buffers holding each plan's words of the current batch.
    std::map<std::string, Tensor> windowPlansHost;
    std::map<std::string, Tensor> windowPlansDevice;
    /// Recorded on the upload stream once the metadata is on the device.
    Event rowsReadyEvent;
};

struct DeviceResidentFileSelectionSlot {
    std::shared_ptr<DeviceResidentFileSelectionState> state;
};
struct DeviceResidentFileDirectSlot {
    uint64_t slotIndex = 0;
    std::map<std::string, Tensor> hostTensors;
};
struct DeviceResidentFileRaggedSlot {
    uint64_t slotIndex = 0;
    std::map<std::string, RaggedTensor> raggedTensors;
    std::map<std::string, Tensor> hostOffsetTensors;
    Event readyEvent;
};

template <typename Slot>
struct DeviceResidentFilePending {
    std::shared_ptr<Slot> slot;
    std::vector<Event> events;
};
using DeviceResidentFilePendingSelection = DeviceResidentFilePending<DeviceResidentFileSelectionSlot>;
using DeviceResidentFilePendingDirect = DeviceResidentFilePending<DeviceResidentFileDirectSlot>;
using DeviceResidentFilePendingRagged = DeviceResidentFilePending<DeviceResidentFileRaggedSlot>;

class DeviceResidentFileNamedBatchSession : public Vexa::BatchSession {
   public:
    /// One batch field of the layout's fixed-size and windowed tensors (masks included).
    struct BatchFieldSpec {
        std::string name;
        DataType dataType;
        std::vector<uint64_t> dimensions;
        bool windowed = false;
    };

    struct SplitRuntime : ResidentSplit {
        std::deque<std::shared_ptr<DeviceResidentFileSelectionSlot>> freeSelectionSlots;
        std::deque<std::shared_ptr<DeviceResidentFileDirectSlot>> freeDirectSlots;
        std::deque<std::shared_ptr<DeviceResidentFileRaggedSlot>> freeRaggedSlots;
        std::deque<DeviceResidentFilePendingSelection> pendingSelections;
        std::deque<DeviceResidentFilePendingDirect> pendingDirectSlots;
        std::deque<DeviceResidentFilePendingRagged> pendingRaggedSlots;
        std::unique_ptr<IndexedDatasetReader::Session> readerSession;
        std::mutex readerMutex;
        std::condition_variable slotAvailable;
        Stream uploadStream;
        Stream materializationStream;
    };

    /// Throws std::runtime_error when the lease, layout, requirements, field sets or manifest do
    /// not fit, and WindowedDeviceCacheRequiredError when the "required" window cache cannot be met.
    DeviceResidentFileNamedBatchSession(Vexa::DatasetMaterializationDescription datasetDescription,
                                        Vexa::DeviceDatasetSessionDescription sessionDescription,
                                        Vexa::DeviceDatasetLease lease, uint64_t batchQueueDepth,
                                        uint64_t readerQueueDepth, std::string datasetName);
    /// Cancels, then waits for the events of every slot still pending.
    ~DeviceResidentFileNamedBatchSession() override;

    uint64_t getNumBatchesPerEpoch(ExampleType exampleType) override;
    uint64_t getNumExamples(ExampleType exampleType) override;
    uint64_t getNextBatchNum(ExampleType exampleType) override;
    std::vector<Event> getSynchronizeEvents() const override;
    const std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &getDatasetFieldMaterializationRequirements()
        const override {
        return fieldRequirements;
    }
    std::optional<TensorPlacement> getBatchTensorPlacement(const std::string &name) const override;
    Vexa::BatchFieldSourceDescription getBatchFieldSourceDescription(const std::string &name) const override;
    void cancel() override;
    Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) override;
    void recycleBatch(ExampleType exampleType, Batch &&batch) override;
    void setBatchTailModeForRuntimeImpl(BatchTailMode mode) override;

    const Vexa::DeviceWindowL2CacheReport &windowL2Report() const { return windowL2Summary; }
    /// The granted lease of the field's window source, or null.
    std::shared_ptr<Vexa::DeviceWindowL2CacheLease> windowL2CacheLeaseForField(const std::string &name) const;
    /// Sets the field's window on `stream` when its source holds a lease on the stream's GPU,
    /// otherwise clears the stream's window. Never throws.
    void applyWindowL2CachePolicyForField(const std::string &name, const Stream &stream) const;

    const std::set<std::string> &getCompactResidentFieldNames() const { return compactResidentFieldNames; }
    const std::set<std::string> &getCpuDirectFieldNames() const { return cpuDirectFieldNames; }
    const std::set<std::string> &getRaggedFieldNames() const { return raggedFieldNames; }

    /// Give a slot back: to the free queue without events, else pending with them. A null slot or
    /// an unknown split does nothing. Never throws and never waits.
    void releaseSelectionSlot(ExampleType exampleType, std::shared_ptr<DeviceResidentFileSelectionSlot> slot,
                              std::vector<Event> events) noexcept;
    void releaseDirectSlot(ExampleType exampleType, std::shared_ptr<DeviceResidentFileDirectSlot> slot,
                           std::vector<Event> events) noexcept;
    void releaseRaggedSlot(ExampleType exampleType, std::shared_ptr<DeviceResidentFileRaggedSlot> slot,
                           std::vector<Event> events) noexcept;

   private:
    struct TakenSlots;

    SplitRuntime &runtimeFor(ExampleType exampleType);
    const SplitRuntime &runtimeFor(ExampleType exampleType) const;
    const DeviceResidentNamedDataset &residentDataset() const;
    void initializeWindowL2CacheLeases();
    void initializeSplit(ResidentSplitSource source);
    std::shared_ptr<DeviceResidentFileSelectionSlot> allocateSelectionSlot(uint64_t slotIndex) const;
    std::shared_ptr<DeviceResidentFileDirectSlot> allocateDirectSlot(uint64_t slotIndex) const;
    std::shared_ptr<DeviceResidentFileRaggedSlot> allocateRaggedSlot(uint64_t slotIndex) const;
    void fillRowIndexTensor(SplitRuntime &runtime, DeviceResidentFileSelectionSlot &selectionSlot,
                            uint32_t validExampleCount);
    void stageWindowPlans(DeviceResidentFileSelectionState &state, uint32_t validExampleCount) const;
    void readCpuDirectFields(SplitRuntime &runtime, const DeviceResidentFileSelectionState &state,
                             DeviceResidentFileDirectSlot &directSlot) const;
    void returnTakenSlots(ExampleType exampleType, TakenSlots &taken) noexcept;
    void validateReturnedBatch(const Batch &batch) const;

    Vexa::DatasetMaterializationDescription datasetDescription;
    Vexa::DeviceDatasetSessionDescription sessionDescription;
    std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> fieldRequirements;
    std::set<std::string> cpuDirectFieldNames;
    std::set<std::string> compactResidentFieldNames;
    std::set<std::string> raggedFieldNames;
    std::shared_ptr<IndexedDatasetReader> reader;
    Vexa::DeviceDatasetLease lease;
    uint64_t batchQueueDepth;
    uint64_t readerQueueDepth;
    std::vector<BatchFieldSpec> fieldSpecs;
    std::map<ExampleType, std::unique_ptr<SplitRuntime>> runtimes;
    std::map<uint64_t, std::shared_ptr<Vexa::DeviceWindowL2CacheLease>> windowL2CacheLeases;
    Vexa::DeviceWindowL2CacheReport windowL2Summary;
    std::atomic<bool> cancelled{false};
};

/// The batch fields of a layout: every fixed-size tensor, then every windowed tensor followed by its
/// uint8 mask [window length] when it has one (both windowed). Ragged tensors have none.
std::vector<DeviceResidentFileNamedBatchSession::BatchFieldSpec> batchFieldSpecsFor(const DatasetLayout &layout);

/// A compact direct or window field of a batch, materialised on the GPU when its consumer asks:
/// the consumer's stream waits for the batch's rows, then the field's kernel gathers them.
class CompactResidentFieldMaterializer : public Vexa::DeviceBatchMaterializer {
   public:
    CompactResidentFieldMaterializer(std::shared_ptr<const DeviceResidentNamedDataset> dataset, std::string fieldName,
                                     std::shared_ptr<DeviceResidentFileSelectionState> selection,
                                     TensorDescriptor outputDescriptor,
                                     std::shared_ptr<Vexa::DeviceWindowL2CacheLease> windowL2Lease);

    TensorDescriptor getOutputDescriptor() const override { return outputDescriptor; }
    TensorPlacement getOutputPlacement() const override;
    std::optional<Vexa::DeviceAccessPolicyWindow> getAccessPolicy() const override;
    void enqueueMaterialization(Tensor &destination, Stream &stream) const override;

   private:
    std::shared_ptr<const DeviceResidentNamedDataset> dataset;
    std::string fieldName;
    std::shared_ptr<DeviceResidentFileSelectionState> selection;
    TensorDescriptor outputDescriptor;
    std::shared_ptr<Vexa::DeviceWindowL2CacheLease> windowL2Lease;
    std::optional<std::string> windowPlanName;
};

}  // namespace VexaImplementation
