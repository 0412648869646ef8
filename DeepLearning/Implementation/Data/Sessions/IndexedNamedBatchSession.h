// The batch session over a file dataset: one batch assembler per split, batches that share the
// assembler's buffers, and a recycler that gives buffers back once their consumers are done.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "Utilities/Data/Assembly/IndexedBatchAssembler.h"
#include "Utilities/WorkQueue/SmallStackThread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace VexaImplementation {

class IndexedNamedBatchSession : public Vexa::BatchSession {
   public:
    using Requirements = std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement>;
    using DenseBuffers = std::map<std::string, Tensor>;
    using RaggedBuffers = std::map<std::string, RaggedTensor>;

    struct PendingReturnedBuffers {
        ExampleType exampleType = ExampleType::TRAIN;
        std::shared_ptr<DenseBuffers> tensors;
        std::shared_ptr<RaggedBuffers> raggedTensors;
        std::vector<Event> events;
    };

    IndexedNamedBatchSession(std::shared_ptr<const Vexa::FileDataset> dataset, Vexa::DatasetSplitManifest splits,
                             Vexa::BatchPolicy policy, uint64_t batchQueueDepth, Requirements requirements);
    /// cancel(), then the members.
    ~IndexedNamedBatchSession() override;

    uint64_t getNumBatchesPerEpoch(ExampleType exampleType) override;
    uint64_t getNumExamples(ExampleType exampleType) override;
    uint64_t getNextBatchNum(ExampleType exampleType) override;
    const Requirements &getDatasetFieldMaterializationRequirements() const override { return requirements; }
    Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) override;
    void recycleBatch(ExampleType exampleType, Batch &&batch) override;
    void setBatchTailModeForRuntimeImpl(BatchTailMode mode) override;
    /// Kept over a rebuild of the assemblers (a change of tail mode).
    void setReadAheadBudgetForRuntime(ExampleType exampleType, uint64_t batches) override;
    /// Safe at any time, also while other threads are inside acquireBatch: their waits are woken
    /// and fail, and the assemblers are destroyed only once no call is inside.
    void cancel() override;

    IndexedBatchAssemblerStats getStatsSnapshot(ExampleType exampleType);
    const DatasetLayout &getLayout() const;
    uint64_t getNumDatasetExamples() const { return numDatasetExamples; }
    uint64_t getBatchQueueDepth() const { return batchQueueDepth; }
    bool getRandomizeTrain() const { return randomizeTrain; }
    std::optional<uint64_t> getRandomSeed() const { return randomSeed; }
    bool hasExplicitTestSplit() const { return splits.hasExplicitTest(); }
    const Vexa::ExampleIndexSet &getSplitIndices(ExampleType exampleType) const;
    void validateIndex(uint64_t rowIndex, const char *splitName) const;
    void validateIndices(const Vexa::ExampleIndexSet &indices, const char *splitName) const;

    /// What a batch's release callback does while its session exists.
    void enqueueReturnedBuffers(ExampleType exampleType, std::shared_ptr<DenseBuffers> tensors,
                                std::shared_ptr<RaggedBuffers> raggedTensors, std::vector<Event> events);

   private:
    /// Counts a call that uses an assembler, so cancel() destroys assemblers only when none is inside.
    class AssemblerCall {
       public:
        explicit AssemblerCall(IndexedNamedBatchSession &session);
        ~AssemblerCall();

       private:
        IndexedNamedBatchSession &session;
    };

    static size_t splitOrdinal(ExampleType exampleType);
    std::unique_ptr<IndexedBatchAssembler> &assemblerFor(ExampleType exampleType);
    void rebuildAssemblers(bool legacyWrappedTail);
    std::unique_ptr<IndexedBatchAssembler> createAssembler(std::shared_ptr<const Vexa::ExampleIndexSet> indices,
                                                           const char *splitName, bool randomize,
                                                           std::optional<uint64_t> seed, bool legacyWrappedTail) const;
    void recyclerMain();
    void stopRecycler();
    void throwIfRecyclerFailed() const;
    void recordRecyclerFailure(std::exception_ptr failure);

    std::shared_ptr<const Vexa::FileDataset> dataset;
    Vexa::DatasetSplitManifest splits;
    Requirements requirements;
    std::unique_ptr<IndexedBatchAssembler> trainAssembler;
    std::unique_ptr<IndexedBatchAssembler> validateAssembler;
    std::unique_ptr<IndexedBatchAssembler> testAssembler;
    /// Per split, in the order TRAIN, VALIDATE, TEST; none until a run sets one.
    std::array<uint64_t, 3> readAheadBudgets{UINT64_MAX, UINT64_MAX, UINT64_MAX};
    uint64_t numDatasetExamples = 0;
    uint64_t batchQueueDepth = 1;
    bool randomizeTrain = false;
    std::optional<uint64_t> randomSeed;
    std::atomic<bool> cancelled{false};
    mutable std::mutex recyclerMutex;
    std::condition_variable recyclerCondition;
    std::deque<PendingReturnedBuffers> pendingReturnedBuffers;
    SmallStackThread recyclerThread;
    bool stopping = false;
    std::exception_ptr recyclerFailure;
    std::mutex callsMutex;
    std::condition_variable callsLeft;
    uint64_t callsInside = 0;
};

/// Builds the session inside one shared allocation.
std::shared_ptr<Vexa::BatchSession> openIndexedNamedBatchSession(
    std::shared_ptr<const Vexa::FileDataset> dataset, const Vexa::DatasetSplitManifest &splits,
    const Vexa::BatchPolicy &policy, uint64_t batchQueueDepth,
    const std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements);

}  // namespace VexaImplementation
