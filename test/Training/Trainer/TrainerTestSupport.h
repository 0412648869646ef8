// What the trainer tests run a trainer with: a small dataset whose sessions read nothing, and an
// executor that records each request and plays a scripted run into the request's observer and
// output slots.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/TrainingExecutor.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace TrainerTest {

using namespace Vexa;

inline const DatasetId ID("0123abcd-0000-4000-8000-00000000feed");

/// Reads nothing; it only remembers how it was opened.
class IdleSession : public BatchSession {
   public:
    IdleSession(uint64_t batchSize, DatasetSplitManifest splits, uint64_t depth)
        : BatchSession(batchSize), splits(std::move(splits)), depth(depth) {}
    uint64_t getNumBatchesPerEpoch(ExampleType) override { return 0; }
    uint64_t getNumExamples(ExampleType) override { return 0; }
    uint64_t getNextBatchNum(ExampleType) override { return 0; }
    Batch acquireBatch(ExampleType, uint64_t &) override { return Batch(); }
    void recycleBatch(ExampleType, Batch &&) override {}
    void setReadAheadBudgetForRuntime(ExampleType exampleType, uint64_t batches) override {
        budgets[exampleType] = batches;
    }
    DatasetSplitManifest splits;
    /// The batches in flight it was opened for.
    uint64_t depth;
    /// The read-ahead budgets it was given, per split.
    std::map<ExampleType, uint64_t> budgets;
};

/// `rows` examples with dense FP32 fields "x" and "labels" of width 4.
class FieldDataset : public NamedDataset {
   public:
    explicit FieldDataset(uint64_t rows)
        : rows(rows),
          schema({{0, "x", VexaImplementation::DataType::FP32, {4}, DatasetFieldKind::DENSE},
                  {1, "labels", VexaImplementation::DataType::FP32, {4}, DatasetFieldKind::DENSE}}) {}
    const DatasetId &getId() const override { return ID; }
    uint64_t getNumExamples() const override { return rows; }
    const DatasetSchema &getSchema() const override { return schema; }
    const DatasetField &getField(std::string_view name) const override { return schema.getField(name); }
    std::shared_ptr<BatchSession> openBatchSession(const DatasetSplitManifest &splits, const BatchPolicy &policy,
                                                   const DatasetAccessPolicy &, uint64_t depth,
                                                   const TrainingData::Requirements &) const override {
        return std::make_shared<IdleSession>(policy.getBatchSize(), splits, depth);
    }

   private:
    uint64_t rows;
    DatasetSchema schema;
};

/// Ten examples: the first `trainRows` train, populations "v" (default, rows 8-9) and "w" (row 7).
inline std::shared_ptr<const TrainingData> trainingData(uint64_t trainRows = 6, uint64_t batchSize = 4) {
    return std::make_shared<TrainingData>(
        std::make_shared<FieldDataset>(10),
        DatasetSplitManifest(ID, 10, ExampleIndexSet::contiguous(0, trainRows),
                             {{"v", ExampleIndexSet::contiguous(8, 2)}, {"w", ExampleIndexSet::contiguous(7, 1)}}, "v",
                             std::nullopt),
        BatchPolicy(batchSize, false, std::nullopt), DatasetAccessPolicy{}, "data");
}

/// What one call of the executor does: replay `events`, then throw `failure` or fill the slots.
struct ScriptedRun {
    std::vector<TrainingEvent> events;
    std::exception_ptr failure;
    /// Added to the request's initial epochs for the selected-epoch slot.
    uint64_t epochsRun = 1;
    /// Runs after the events of a successful run (writing an artifact, say).
    std::function<void(const TrainingRunRequest &)> whenDone;
};

/// Takes the next scripted run per call (a default run once the script is used up) and keeps a
/// copy of every request.
class ScriptedExecutor : public TrainingExecutor {
   public:
    void fit(const TrainingRunRequest &request, TrainingObserver &observer) override {
        requests.push_back(request);
        ScriptedRun run;
        if (!runs.empty()) {
            run = runs.front();
            runs.pop_front();
        }
        for (const TrainingEvent &event : run.events)
            observer.onTrainingEvent(event);
        if (run.failure)
            std::rethrow_exception(run.failure);
        if (run.whenDone)
            run.whenDone(request);
        if (request.placedNetworkOut != nullptr)
            *request.placedNetworkOut = std::make_shared<PlacedNetwork>();
        if (request.selectedEpochOut != nullptr)
            *request.selectedEpochOut = request.initialCompletedEpochs + run.epochsRun;
        if (request.elapsedSecondsOut != nullptr)
            *request.elapsedSecondsOut = request.initialElapsedSeconds + 1.5;
    }
    std::deque<ScriptedRun> runs;
    std::vector<TrainingRunRequest> requests;
};

class CountingObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &event) override { events.push_back(event); }
    void flush() override { ++flushes; }
    void close() override {}
    std::vector<TrainingEvent> events;
    int flushes = 0;
};

/// A completed batch of `phase` at `epoch`, batch `batch` of `batchesPerEpoch` (0: unknown), with `examples`
/// valid examples and the given loss.
inline TrainingEvent batchEvent(TrainingEventPhase phase, uint64_t epoch, std::optional<double> loss,
                                uint64_t batch = 0, uint64_t batchesPerEpoch = 0, uint64_t examples = 1) {
    TrainingEvent event;
    event.kind = TrainingEventKind::BATCH_COMPLETED;
    event.stats.phase = phase;
    event.stats.epoch = epoch;
    event.stats.batch = batch;
    event.stats.batchesPerEpoch = batchesPerEpoch;
    event.stats.validExamplesInBatch = examples;
    event.stats.loss = loss;
    return event;
}

inline TrainingEvent trainingBatch(double loss, uint64_t epoch = 1) {
    return batchEvent(TrainingEventPhase::TRAIN, epoch, loss);
}

/// The run's last event, with the given completion scalars.
inline TrainingEvent runCompleted(std::string text, std::unordered_map<std::string, double> scalars,
                                  uint64_t epoch = 0) {
    TrainingEvent event;
    event.kind = TrainingEventKind::RUN_COMPLETED;
    event.text = std::move(text);
    event.stats.epoch = epoch;
    event.stats.scalars = std::move(scalars);
    return event;
}

}  // namespace TrainerTest
