// The abstract source of batches for one dataset and its three splits, and the lease through which
// training code holds one batch.
#pragma once

#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "Utilities/Data/Storage/ExampleType.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// What the end of a split's traversal does: a short last batch with a valid example count, or a
/// full batch that takes the missing examples from the next traversal.
enum class BatchTailMode : uint32_t { EXACT_PARTIAL = 0, LEGACY_WRAPPED = 1 };

}  // namespace VexaImplementation

namespace Vexa {

class BatchLease;

/// How one batch field reaches the network: kind 0 a batch tensor (with its placement when known),
/// kind 1 a device batch reference (placement set).
struct BatchFieldSourceDescription {
    uint32_t kind = 0;
    std::optional<VexaImplementation::TensorPlacement> placement;
};

/// Training, evaluation and inference code ask a session for batches of a split, bind their values
/// and give them back. Must be owned by a std::shared_ptr to lease batches.
class BatchSession : public std::enable_shared_from_this<BatchSession> {
   public:
    virtual ~BatchSession() = default;
    BatchSession(const BatchSession &) = delete;
    BatchSession &operator=(const BatchSession &) = delete;

    virtual uint64_t getBatchSize() const { return batchSize; }
    virtual uint64_t getNumBatchesPerEpoch(ExampleType exampleType) = 0;
    virtual uint64_t getNumExamples(ExampleType exampleType) = 0;
    virtual uint64_t getNextBatchNum(ExampleType exampleType) = 0;
    virtual std::string getDatasetName() const { return datasetName; }
    virtual std::vector<Event> getSynchronizeEvents() const { return {}; }
    virtual const std::map<uint64_t, DatasetFieldMaterializationRequirement> &getDatasetFieldMaterializationRequirements()
        const;
    virtual std::optional<VexaImplementation::TensorPlacement> getBatchTensorPlacement(const std::string &fieldName) const;
    virtual BatchFieldSourceDescription getBatchFieldSourceDescription(const std::string &fieldName) const;
    /// Stops the session's threads; afterwards acquireBatch fails. Safe at any time, more than once.
    virtual void cancel() {}
    /// The next batch of the split (every value backed by a source resource) and its number.
    virtual Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) = 0;
    /// Takes a batch of that split back.
    virtual void recycleBatch(ExampleType exampleType, Batch &&batch) = 0;
    virtual void setBatchTailModeForRuntimeImpl(VexaImplementation::BatchTailMode mode);
    /// The most batches of the split a run will take: a session that reads ahead reads no further
    /// until asked for more, and more are still served. Sessions that do not read ahead ignore it.
    virtual void setReadAheadBudgetForRuntime(ExampleType exampleType, uint64_t batches) {
        (void)exampleType, (void)batches;
    }

    /// acquireBatch wrapped in a lease that gives the batch back when it ends.
    BatchLease leaseBatch(ExampleType exampleType, uint64_t &batchNum);
    /// Only before the first lease (a change afterwards is a std::logic_error); a mode the kind
    /// cannot serve throws and leaves the mode unchanged.
    void setBatchTailModeForRuntime(VexaImplementation::BatchTailMode mode);
    VexaImplementation::BatchTailMode getBatchTailMode() const { return tailMode; }
    void setDatasetName(std::string name) { datasetName = std::move(name); }
    void addBatchSourceResource(Batch &batch, std::set<std::string> fieldNames, BatchSourceOwner owner) const {
        batch.addSourceResource(std::move(fieldNames), std::move(owner));
    }

   protected:
    explicit BatchSession(uint64_t batchSize) : batchSize(batchSize) {}

   private:
    uint64_t batchSize;
    std::string datasetName;
    VexaImplementation::BatchTailMode tailMode = VexaImplementation::BatchTailMode::EXACT_PARTIAL;
    bool batchLeased = false;
};

/// One leased batch; ending the lease (reset, move-assignment or destruction) offers the batch back
/// to its session, swallowing the session's errors. Move-only.
class BatchLease {
   public:
    BatchLease(std::shared_ptr<BatchSession> session, ExampleType exampleType, Batch batch);
    BatchLease(BatchLease &&other) noexcept;
    BatchLease &operator=(BatchLease &&other) noexcept;
    BatchLease(const BatchLease &) = delete;
    BatchLease &operator=(const BatchLease &) = delete;
    ~BatchLease();

    const Batch &get() const;
    void reset();
    void releaseSourceResourcesExcept(const std::set<std::string> &keep);
    ExampleType getExampleType() const { return exampleType; }

   private:
    std::shared_ptr<BatchSession> session;
    ExampleType exampleType = ExampleType::TRAIN;
    Batch batch;
};

}  // namespace Vexa
