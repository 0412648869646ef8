// The multi-run reporter's event queue: a run's batch statistics folding into its last queued event
// once the queue is long, and a reporter whose output stalls printing what one fed event by event
// prints.
#include "DeepLearning/Api/Training/TrainingRunsReporterEventQueue.h"
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"
#include "TrainingReporters/PipeCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Vexa::LineStatsColorMode;
using Vexa::MetricAggregation;
using Vexa::TrainingEventKind;
using Vexa::TrainingEventPhase;
using Vexa::TrainingRunsReporterEvent;
using Vexa::TrainingRunsReporterEventQueue;
using Vexa::TrainingRunsStatsReporter;
using Vexa::TrainingRunStatus;
using Vexa::TrainingStatsEvent;

using TrainingRunsReporterEventQueueKind = TrainingRunsReporterEvent::Kind;

TrainingStatsEvent batch(const std::string &run, TrainingEventPhase phase, uint64_t epoch, uint64_t index,
                         uint64_t batchesPerEpoch, double loss, double accuracy, double largest) {
    TrainingStatsEvent event;
    event.runLabel = run;
    event.kind = TrainingEventKind::BATCH_COMPLETED;
    event.stats.phase = phase;
    event.stats.epoch = epoch;
    event.stats.epochs = 3;
    event.stats.batch = index;
    event.stats.batchesPerEpoch = batchesPerEpoch;
    event.stats.validExamplesInBatch = 4;
    event.stats.loss = loss;
    event.stats.scalars["accuracy"] = accuracy;
    event.stats.scalars["largest"] = largest;
    Vexa::MetricBatchStat statistic;
    statistic.aggregation = MetricAggregation::MAX;
    statistic.value = largest;
    statistic.validExamples = 4;
    statistic.hasContribution = true;
    event.stats.metricBatchStats["largest"] = statistic;
    return event;
}

TrainingRunsReporterEvent statsEvent(TrainingStatsEvent stats) {
    TrainingRunsReporterEvent event;
    event.kind = TrainingRunsReporterEventQueueKind::STATS;
    event.runName = stats.runLabel;
    event.statsEvent = std::move(stats);
    return event;
}

TrainingRunsReporterEvent statusEvent(const std::string &run) {
    TrainingRunsReporterEvent event;
    event.runName = run;
    event.status = TrainingRunStatus::RUNNING;
    return event;
}

TrainingRunsReporterEvent trainBatch(const std::string &run, uint64_t epoch, uint64_t index, double loss) {
    return statsEvent(batch(run, TrainingEventPhase::TRAIN, epoch, index, 4, loss, 0.25 * double(index), loss));
}

TEST(TrainingRunsReporterEventQueue, ALongQueueFoldsARunsBatchesOfOnePhasePassIntoItsLastEvent) {
    TrainingRunsReporterEventQueue shortQueue;
    for (uint64_t index = 1; index <= 4; ++index)
        shortQueue.push(trainBatch("a", 1, index, 1.0));
    EXPECT_EQ(shortQueue.size(), 4u) << "a short queue keeps every event";

    TrainingRunsReporterEventQueue queue(2);
    queue.push(statusEvent("a"));
    queue.push(statusEvent("b"));
    queue.push(trainBatch("a", 1, 1, 1.0));  // a's last event is a status: appended
    queue.push(trainBatch("b", 1, 1, 5.0));
    queue.push(trainBatch("a", 1, 2, 2.0));  // folds although b's batch lies between
    queue.push(trainBatch("a", 1, 3, 3.0));
    queue.push(statusEvent("a"));
    queue.push(trainBatch("a", 1, 4, 4.0));  // after a's status: its order is kept
    queue.push(statsEvent(batch("a", TrainingEventPhase::VALIDATE, 1, 1, 1, 0.5, 0.5, 0.5)));
    queue.push(trainBatch("a", 2, 1, 6.0));  // after the validation pass
    queue.push(trainBatch("a", 3, 1, 7.0));  // a new epoch
    ASSERT_EQ(queue.size(), 9u);

    const std::vector<std::pair<std::string, TrainingRunsReporterEventQueueKind>> order = {
        {"a", TrainingRunsReporterEventQueueKind::STATUS}, {"b", TrainingRunsReporterEventQueueKind::STATUS},
        {"a", TrainingRunsReporterEventQueueKind::STATS},  {"b", TrainingRunsReporterEventQueueKind::STATS},
        {"a", TrainingRunsReporterEventQueueKind::STATUS}, {"a", TrainingRunsReporterEventQueueKind::STATS},
        {"a", TrainingRunsReporterEventQueueKind::STATS},  {"a", TrainingRunsReporterEventQueueKind::STATS},
        {"a", TrainingRunsReporterEventQueueKind::STATS}};
    std::vector<TrainingRunsReporterEvent> popped;
    while (!queue.empty())
        popped.push_back(queue.pop());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(popped[i].runName, order[i].first) << i;
        EXPECT_EQ(popped[i].kind, order[i].second) << i;
    }
    // The folded event carries the newest batch and the smoothing inputs of the two before it.
    const TrainingRunsReporterEvent &folded = popped[2];
    EXPECT_EQ(folded.statsEvent.stats.batch, 3u);
    EXPECT_EQ(*folded.statsEvent.stats.loss, 3.0);
    EXPECT_EQ(folded.folded.events, 2u);
    EXPECT_EQ(folded.folded.lossCount, 2u);
    EXPECT_EQ(folded.folded.lossSum, 3.0);
    EXPECT_EQ(folded.folded.lastLossPosition.batch, 2u);
    const auto &accuracy = folded.folded.metrics.at("accuracy");
    EXPECT_EQ(accuracy.contributingCount, 2u);
    EXPECT_DOUBLE_EQ(*accuracy.accumulator.value(), (0.25 + 0.5) / 2.0);
    EXPECT_EQ(*folded.folded.metrics.at("largest").accumulator.value(), 2.0);
    for (size_t i : {3, 5, 6, 7, 8})
        EXPECT_EQ(popped[i].folded.events, 0u) << i;

    // A queued batch whose statistic contradicts its value is not folded, and keeps its event.
    TrainingRunsReporterEventQueue strict(0);
    TrainingRunsReporterEvent contradictory = trainBatch("a", 1, 1, 1.0);
    contradictory.statsEvent.stats.metricBatchStats["largest"].value = 9.0;
    strict.push(std::move(contradictory));
    strict.push(trainBatch("a", 1, 2, 2.0));
    ASSERT_EQ(strict.size(), 2u);
    EXPECT_EQ(strict.pop().folded.events, 0u);
}

/// The last summary block of a reporter's output.
std::string lastSummary(const std::string &text) {
    const size_t at = text.rfind("INFO runs summary:");
    return at == std::string::npos ? std::string() : text.substr(at);
}

/// Two runs, three epochs of 40 training and 5 validation batches each, stopping a quarter into the
/// third epoch so the shown values are still fading in.
std::vector<TrainingStatsEvent> twoRunsOfTraining() {
    std::vector<TrainingStatsEvent> events;
    for (uint64_t epoch = 1; epoch <= 3; ++epoch)
        for (const std::string run : {"a", "b"}) {
            const double offset = run == "a" ? 0.0 : 0.5;
            const uint64_t trainBatches = epoch == 3 ? 10 : 40;
            for (uint64_t index = 1; index <= trainBatches; ++index) {
                const double loss = offset + 2.0 / double(epoch) + 0.01 * double(index % 7);
                events.push_back(batch(run, TrainingEventPhase::TRAIN, epoch, index, 40, loss,
                                       0.1 * double(epoch) + 0.001 * double(index), loss * 3.0));
            }
            if (epoch < 3)
                for (uint64_t index = 1; index <= 5; ++index)
                    events.push_back(batch(run, TrainingEventPhase::VALIDATE, epoch, index, 5, offset + 1.0 / double(index),
                                           0.2 * double(epoch), 1.0));
        }
    return events;
}

TEST(TrainingRunsReporterEventQueue, AReporterThatFellBehindPrintsWhatOneFedEventByEventPrints) {
    const std::vector<TrainingStatsEvent> events = twoRunsOfTraining();
    const TrainingRunsStatsReporter::RunConfig config{10.0, std::nullopt, 1.0, {"accuracy", "largest"}};

    // Event by event: every event is processed before the next one is queued.
    FILE *reference = std::tmpfile();
    ASSERT_NE(reference, nullptr);
    {
        TrainingRunsStatsReporter reporter(reference, LineStatsColorMode::Never, 0.0);
        reporter.configureRun("a", config);
        reporter.configureRun("b", config);
        for (const TrainingStatsEvent &event : events) {
            reporter.onStatsEvent(event);
            reporter.flush();
        }
    }
    std::string expected;
    std::rewind(reference);
    for (int c; (c = std::fgetc(reference)) != EOF;)
        expected.push_back(static_cast<char>(c));
    std::fclose(reference);

    // Behind: the output is a full pipe nobody reads, so the worker stalls on its first write while
    // every event is queued.
    VexaTest::PipeCapture pipe(false);
    pipe.fillUntilFull();
    FILE *stalled = ::fdopen(::dup(pipe.writeFd()), "w");
    ASSERT_NE(stalled, nullptr);
    {
        TrainingRunsStatsReporter reporter(stalled, LineStatsColorMode::Never, 0.0);
        reporter.configureRun("a", config);
        reporter.configureRun("b", config);
        for (const TrainingStatsEvent &event : events)
            reporter.onStatsEvent(event);
        pipe.start();
        reporter.close();
    }
    std::fclose(stalled);
    const std::string behind = pipe.finish();

    const std::string summary = lastSummary(expected);
    ASSERT_NE(summary.find("INFO runs[a]: epoch=       3/3"), std::string::npos) << expected;
    ASSERT_NE(summary.find("train_largest="), std::string::npos) << expected;
    EXPECT_EQ(lastSummary(behind), summary);
}

}  // namespace
