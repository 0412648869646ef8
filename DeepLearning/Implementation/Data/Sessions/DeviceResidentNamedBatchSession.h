// The batch session over a canonical copy of a dataset that lives whole on one GPU: each split keeps
// a fixed ring of preallocated batch tensor sets on that GPU; a batch is made by choosing source
// rows on the host (in order or shuffled by a full-period permutation), uploading them and gathering
// every field of those rows on the GPU. A set comes back to its ring when the consumer releases the
// batch, and is reused only once the consumer's events have completed.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Implementation/Data/Sessions/ResidentSplitWalk.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Storage/DatasetLayout.h"
#include "Utilities/Random/FullPeriodRandom.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

struct DeviceResidentNamedBatchSessionStats {
    std::string splitName;
    uint64_t batchesGathered = 0;
    uint64_t batchesReturned = 0;
    uint64_t freeBatchTensorSets = 0;
    uint64_t batchQueueDepth = 0;
    uint64_t datasetRows = 0;
    uint64_t residentBytes = 0;
};

class DeviceResidentNamedBatchSession : public Vexa::BatchSession {
   public:
    using Requirements = std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement>;

    /// One dense batch field: its name, type and per-example shape.
    struct BatchTensorSpec {
        std::string name;
        DataType dataType;
        std::vector<uint64_t> dimensions;
    };

    struct SplitRuntime : ResidentSplit {
        /// One batch tensor set, keyed by field name; copies share the tensors' memory.
        struct BatchStorage {
            std::map<std::string, Tensor> tensors;
            std::map<std::string, RaggedTensor> raggedTensors;
            /// Host staging of each ragged field's row offsets.
            std::map<std::string, Tensor> raggedOffsetStaging;
        };
        /// A set the consumer returned with events that must complete before it is overwritten.
        struct PendingBatch {
            BatchStorage storage;
            std::vector<Event> events;
        };

        std::deque<BatchStorage> freeStorage;
        std::deque<PendingBatch> pendingBatches;
        Tensor rowIndicesHost;
        Tensor rowIndicesDevice;
        /// One UINT32 word on the GPU in which the kernels report rows they could not fill, and its
        /// host copy.
        Tensor rowErrorWordDevice;
        Tensor rowErrorWordHost;
        uint64_t batchesGathered = 0;
        uint64_t batchesReturned = 0;
        std::condition_variable storageAvailable;
        Stream stream;
    };

    /// Requirements derived from the schema; ragged fields are refused.
    DeviceResidentNamedBatchSession(Vexa::DeviceDatasetLease lease, Vexa::DatasetSplitManifest splitManifest,
                                    Vexa::BatchPolicy batchPolicy, uint64_t batchQueueDepth, std::string datasetName);
    /// Manifest, batch policy and requirements from the description; ragged fields are served when
    /// the description carries their descriptors.
    DeviceResidentNamedBatchSession(Vexa::DeviceDatasetLease lease, Vexa::DeviceDatasetSessionDescription description,
                                    uint64_t batchQueueDepth, std::string datasetName);
    /// Cancels, then waits for the events of every set still pending.
    ~DeviceResidentNamedBatchSession() override;

    uint64_t getNumBatchesPerEpoch(ExampleType exampleType) override;
    uint64_t getNumExamples(ExampleType exampleType) override;
    uint64_t getNextBatchNum(ExampleType exampleType) override;
    std::vector<Event> getSynchronizeEvents() const override;
    const Requirements &getDatasetFieldMaterializationRequirements() const override { return fieldRequirements; }
    std::optional<TensorPlacement> getBatchTensorPlacement(const std::string &name) const override;
    void cancel() override;
    /// The batch is complete on the GPU when it is returned.
    Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) override;
    void recycleBatch(ExampleType exampleType, Batch &&batch) override;
    void setBatchTailModeForRuntimeImpl(BatchTailMode mode) override;

    DeviceResidentNamedBatchSessionStats getStatsSnapshot(ExampleType exampleType) const;

    /// What a batch's release does while the session exists; never throws and never waits for an
    /// event on the calling thread (which may be the CUDA host-function thread).
    void releaseBatchTensorSet(ExampleType exampleType, std::shared_ptr<SplitRuntime::BatchStorage> storage,
                               std::vector<Event> events) noexcept;

   private:
    SplitRuntime &runtimeFor(ExampleType exampleType);
    const SplitRuntime &runtimeFor(ExampleType exampleType) const;
    void validateRequirements();
    void checkDenseFields() const;
    void initializeSplits();
    void initializeSplit(ResidentSplitSource source);
    SplitRuntime::BatchStorage allocateBatchStorage() const;
    Tensor allocateRaggedOffsetStaging(const RaggedTensorDescriptor &descriptor) const;
    void fillRowIndexTensor(SplitRuntime &runtime, uint32_t validExampleCount);
    /// Fills `storage` with the batch of the rows in the runtime's row-index tensor and waits for it.
    void gatherBatch(SplitRuntime &runtime, SplitRuntime::BatchStorage &storage, uint32_t validExampleCount);
    void validateReturnedBatch(const Batch &batch) const;
    std::string fieldNameOf(uint64_t fieldId) const;

    Vexa::DeviceDatasetLease lease;
    Vexa::DatasetSplitManifest splitManifest;
    Vexa::BatchPolicy batchPolicy;
    Requirements fieldRequirements;
    uint64_t batchQueueDepth;
    std::vector<BatchTensorSpec> denseSpecs;
    std::map<ExampleType, std::unique_ptr<SplitRuntime>> runtimes;
    std::atomic<bool> cancelled{false};
};

/// The dense batch fields of a layout: every fixed-size tensor, then every windowed tensor followed
/// by its uint8 mask [window length] when it has one. Ragged tensors are not dense fields.
std::vector<DeviceResidentNamedBatchSession::BatchTensorSpec> batchTensorSpecsFor(const DatasetLayout &layout);

/// Copies host offsets into a host UINT32 or UINT64 staging tensor of as many entries.
void stageRaggedOffsets(Tensor &staging, const std::vector<uint64_t> &hostOffsets);

}  // namespace VexaImplementation
