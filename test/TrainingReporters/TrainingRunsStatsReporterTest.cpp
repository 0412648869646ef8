// The multi-run reporter: its refusals, smoothing across epochs, what a summary and the closing
// reports print, the forced summary before a result, and the rate limit of summaries.
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Vexa::LineStatsColorMode;
using Vexa::TrainingEventKind;
using Vexa::TrainingEventPhase;
using Vexa::TrainingRunResult;
using Vexa::TrainingRunsStatsReporter;
using Vexa::TrainingRunStatus;
using Vexa::TrainingStatsEvent;
using Vexa::TrainingStatsSnapshot;

/// A temporary file as the reporter's output, read back whole.
class CapturedOutput {
   public:
    // tmpfile opens the stream for both writing and reading, so the reporter writes and text()
    // reads through the same FILE.
    CapturedOutput() : file(std::tmpfile()) {}
    // In these tests the reporter is declared after this object and so is destroyed before the
    // stream closes.
    ~CapturedOutput() { std::fclose(file); }
    FILE *get() const { return file; }
    // Reads the whole file from the start and can be called repeatedly while a reporter is alive.
    // The flush pushes out buffered output first, and each block is appended by its byte count, so
    // zero bytes in the output would be kept.
    std::string text() const {
        std::fflush(file);
        std::string contents;
        std::rewind(file);
        char buffer[4096];
        size_t read;
        while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            contents.append(buffer, read);
        // Puts the position back at the end, so that a reporter still in use appends after the old
        // text instead of writing over it. C also requires a positioning call when an update
        // stream turns from reading to writing.
        std::fseek(file, 0, SEEK_END);
        return contents;
    }

   private:
    FILE *file;
};

// Counts matches by searching again one character after each hit, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t occurrencesTrainingRunsStatsReporter(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Builds a completed-batch event with a fixed weight of 4 valid examples. The epoch total and the
// scalars keep their defaults, and tests that need them, or another kind of event, set them on the
// returned value.
TrainingStatsEvent batchEvent(const std::string &run, TrainingEventPhase phase, uint64_t epoch, uint64_t batch,
                              uint64_t batchesPerEpoch, double loss) {
    TrainingStatsEvent event;
    event.runLabel = run;
    event.kind = TrainingEventKind::BATCH_COMPLETED;
    event.stats.phase = phase;
    event.stats.epoch = epoch;
    event.stats.batch = batch;
    event.stats.batchesPerEpoch = batchesPerEpoch;
    event.stats.validExamplesInBatch = 4;
    event.stats.loss = loss;
    return event;
}

// Each refusal is provoked by one bad value among good ones, so the exception can come from one
// check alone. The null stream is paired with the interval 0.0, which the reporter built just
// after it accepts.
TEST(TrainingRunsStatsReporter, RefusesBadSettings) {
    CapturedOutput output;
    for (double rate : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0})
        EXPECT_THROW(TrainingRunsStatsReporter(output.get(), LineStatsColorMode::Never, rate), std::runtime_error);
    EXPECT_THROW(TrainingRunsStatsReporter(nullptr, LineStatsColorMode::Never, 0.0), std::runtime_error);

    TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 0.0);
    // The fields are given by position: interval, ensemble group, ensemble weight, and an empty
    // fourth one. An absent group is allowed, as the first and last rows show, but a present and
    // empty one is not.
    const std::pair<TrainingRunsStatsReporter::RunConfig, std::string> refused[] = {
        {{-1.0, std::nullopt, 1.0, {}}, "TrainingRunsStatsReporter intervalSeconds must be finite and >= 0."},
        {{10.0, std::string(), 1.0, {}}, "TrainingRunsStatsReporter ensembleGroup must not be empty when specified."},
        {{10.0, std::nullopt, 0.0, {}}, "TrainingRunsStatsReporter ensembleWeight must be finite and > 0."},
    };
    for (const auto &[config, message] : refused) {
        try {
            reporter.configureRun("a", config);
            // Reached when configureRun accepted the bad settings; it records the failure and lets
            // the loop go on to the next row.
            ADD_FAILURE() << message;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // This also shows that the three refused calls left no trace of "a": had one of them
    // registered the name, this valid call would throw as a duplicate.
    reporter.configureRun("a", {});
    try {
        reporter.configureRun("a", {});
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "TrainingRunsStatsReporter run 'a' has already been configured.");
    }
    reporter.close();
    // "b" is a new name with default settings, so the closed reporter is the reason for this
    // refusal.
    EXPECT_THROW(reporter.configureRun("b", {}), std::runtime_error);
    reporter.close();  // a second close returns at once
}

// The displayed value mixes the running mean of the current epoch with the mean of the previous
// one, and the share of the new epoch is batch / batchesPerEpoch. Without this mix the shown value
// would jump at each epoch start, when the mean rests on a single batch.
TEST(TrainingRunsStatsReporter, NewEpochFadesInFromThePreviousMean) {
    Vexa::SmoothedScalarState state;
    TrainingStatsSnapshot snapshot;
    snapshot.batchesPerEpoch = 4;
    // Two full epochs of 1.0 leave 1.0 as the previous mean that epoch 3 fades from.
    for (uint64_t epoch = 1; epoch <= 2; ++epoch)
        for (uint64_t batch = 1; batch <= 4; ++batch) {
            snapshot.epoch = epoch;
            snapshot.batch = batch;
            Vexa::updateSmoothedScalarState(state, snapshot, 1.0);
        }
    snapshot.epoch = 3;
    snapshot.batch = 1;
    Vexa::updateSmoothedScalarState(state, snapshot, 3.0);
    // After batch 1 of 4 the new epoch has a share of 1/4: 0.25 * 3.0 + 0.75 * 1.0 = 1.5.
    EXPECT_DOUBLE_EQ(*state.displayed, 1.5);
    for (uint64_t batch = 2; batch <= 4; ++batch) {
        snapshot.batch = batch;
        Vexa::updateSmoothedScalarState(state, snapshot, 3.0);
    }
    // At batch 4 of 4 the share is 1, so nothing of the previous epoch is left.
    EXPECT_DOUBLE_EQ(*state.displayed, 3.0);

    // A metric folds by its own aggregation: the new epoch's mean accuracy fades in the same way.
    Vexa::SmoothedMetricState metric;
    // Epoch 1 consists of a single update at batch 4, so its mean accuracy is 0.5. Epoch 2 then
    // reports 1.0 at batch 2 of 4, a share of one half, which gives 0.75.
    snapshot.validExamplesInBatch = 4;
    snapshot.epoch = 1;
    snapshot.batch = 4;
    Vexa::updateSmoothedMetricState(metric, snapshot, "accuracy", 0.5);
    snapshot.epoch = 2;
    snapshot.batch = 2;
    Vexa::updateSmoothedMetricState(metric, snapshot, "accuracy", 1.0);
    EXPECT_DOUBLE_EQ(*metric.displayed, 0.5 * 1.0 + 0.5 * 0.5);
}

TEST(TrainingRunsStatsReporter, SummaryListsEveryRunAndUnknownRunsJoin) {
    CapturedOutput output;
    {
        // The inner scope destroys the reporter before the text is read, so the captured output is
        // complete.
        TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 0.0);
        reporter.configureRun("alpha", {});
        reporter.markRunStatus("alpha", TrainingRunStatus::RUNNING);
        reporter.flush();
        // "late" was not configured before; a status alone is enough to register it, and the
        // second summary must count it in total=2.
        reporter.markRunStatus("late", TrainingRunStatus::WAITING_TO_START);
        reporter.flush();
    }
    // The 43 blanks are the width of " train_loss=0.250000 validate_loss=0.500000": 1 + 19 + 1 +
    // 22 characters. Keeping them lets the lines of runs with and without losses stay aligned.
    const std::string text = output.text();
    // A running run without statistics: its prefix, the status, and the blanks of both loss columns.
    EXPECT_NE(text.find("INFO runs[alpha]: status=running" + std::string(43, ' ') + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO runs summary: total=2 not_started=0 waiting_to_start=1 starting=0 waiting_for_memory=0 "
                        "running=1 completed=0 failed=0 cancelled=0 interrupted=0 oom=0"),
              std::string::npos)
        << text;
    // The two spaces after the colon pad the four-letter name to the width of "alpha".
    EXPECT_NE(text.find("INFO runs[late]:  status=waiting_to_start"), std::string::npos) << text;
}

// With 1000 seconds between summaries, a second periodic one cannot fall due during the test. A
// line that holds both losses is therefore ensured by markRunFinished, which has to print the
// latest state of the run before its result line.
TEST(TrainingRunsStatsReporter, RunningLineShowsSmoothedColumnsAndFinishForcesASummaryFirst) {
    CapturedOutput output;
    TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 1000.0);
    reporter.configureRun("r", {});
    TrainingStatsEvent training = batchEvent("r", TrainingEventPhase::TRAIN, 1, 2, 4, 0.25);
    training.stats.epochs = 3;
    training.stats.scalars["accuracy"] = 0.75;
    // A scalar that must stay out of the running line, unlike accuracy, which appears there with
    // the train_ prefix; the search for train_learning_rate below checks this.
    training.stats.scalars["learning_rate"] = 0.1;
    reporter.onStatsEvent(training);
    // This event is at batch 1 of 1 and has no epoch total, yet the expected line still shows 1/3
    // and 2/4: validation fills its loss column and leaves the training progress alone.
    reporter.onStatsEvent(batchEvent("r", TrainingEventPhase::VALIDATE, 1, 1, 1, 0.5));
    TrainingRunResult result;
    result.runName = "r";
    result.status = TrainingRunStatus::COMPLETED;
    result.completedEpoch = 3;
    reporter.markRunFinished(result);
    reporter.flush();
    const std::string text = output.text();
    // Progress is right-aligned as a whole, the epoch pair in 10 characters and the batch pair in
    // 13. In the first epoch there is no previous mean to fade from, so the losses appear as they
    // were sent.
    const size_t running = text.find("INFO runs[r]: epoch=       1/3 batch=          2/4 train_loss=0.250000 "
                                     "validate_loss=0.500000 train_accuracy=0.7500");
    const size_t finished = text.find("INFO runs[r]: status=completed result=completed");
    ASSERT_NE(running, std::string::npos) << text;
    ASSERT_NE(finished, std::string::npos) << text;
    EXPECT_LT(running, finished);
    EXPECT_EQ(text.find("train_learning_rate"), std::string::npos);
    // The search starts at the result line, so an earlier match in a summary would not count.
    EXPECT_NE(text.find("completed_epoch=3", finished), std::string::npos);
}

// Empty lists are valid input for both reports. The output is compared whole and without a flush()
// before it, so both reports must be in the stream when their calls return, and nothing else may
// be printed.
TEST(TrainingRunsStatsReporter, ClosingReportsOverNothingPrintBannersAndZeroCounts) {
    CapturedOutput output;
    TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 0.0);
    reporter.emitFinalReport({});
    reporter.emitEnsembleReport({});
    EXPECT_EQ(output.text(),
              "\nINFO runs final: ==================== final results ====================\n"
              "INFO runs final: total=0 not_started=0 waiting_to_start=0 starting=0 waiting_for_memory=0 running=0 "
              "completed=0 failed=0 cancelled=0 interrupted=0 oom=0\n"
              "INFO runs final: =====================================================\n\n"
              "\nINFO runs ensemble: ================= ensemble results =================\n"
              "INFO runs ensemble: total=0\n"
              "INFO runs ensemble: ===================================================\n\n");
}

// One member that did not complete makes the ensemble status failed, and the line then adds a
// count for each way of ending. Running out of memory is counted under oom, so failed=0 stands
// beside status=failed.
TEST(TrainingRunsStatsReporter, EnsembleLineCountsStatusesUnlessAllCompleted) {
    CapturedOutput output;
    TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 0.0);
    Vexa::TrainingEnsembleResult ensemble;
    ensemble.name = "g";
    ensemble.members = {{"a", 1.0, TrainingRunStatus::COMPLETED, {}, {}, {}, {}},
                        {"b", 1.0, TrainingRunStatus::OUT_OF_MEMORY, {}, {}, {}, {}}};
    // The metric has a first value and no second one, and the expected line ends right after
    // ensemble_train_accuracy, so an absent value prints no column.
    ensemble.namedMetricResults = {{"accuracy", 0.5, std::nullopt}};
    reporter.emitEnsembleReport({ensemble});
    EXPECT_NE(output.text().find("INFO runs ensemble[g]: status=failed aggregation=ensemble_eval members=2 "
                                 "completed=1 failed=0 cancelled=0 interrupted=0 oom=1 ensemble_train_accuracy=0.5000\n"),
              std::string::npos)
        << output.text();
}

TEST(TrainingRunsStatsReporter, RateLimitPrintsOneSummaryPerInterval) {
    CapturedOutput output;
    TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 2.0);
    reporter.configureRun("r", {});
    reporter.onStatsEvent(batchEvent("r", TrainingEventPhase::TRAIN, 1, 1, 100, 1.0));
    // Waits until the first summary is out, so that the burst below falls into the interval which
    // that summary opens.
    while (occurrencesTrainingRunsStatsReporter(output.text(), "INFO runs summary:") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto burstStart = std::chrono::steady_clock::now();
    // Ten events follow each other without a pause; they have to be merged into one pending
    // summary instead of printing one each.
    for (uint64_t batch = 2; batch <= 11; ++batch)
        reporter.onStatsEvent(batchEvent("r", TrainingEventPhase::TRAIN, 1, batch, 100, 1.0));
    const double burstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count();
    // The burst waits for the interval, then comes out as one summary without a further event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (occurrencesTrainingRunsStatsReporter(output.text(), "INFO runs summary:") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves time for a surplus summary to appear before counting. 700 ms is shorter than the 2
    // second interval, so a further regular summary is not due yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const size_t summaries = occurrencesTrainingRunsStatsReporter(output.text(), "INFO runs summary:");
    EXPECT_GE(summaries, 2u);
    // The allowance grows with the time the burst took, for slow machines: 0.1 s adds 0 and
    // demands exactly two, 0.6 s adds 1 and permits three.
    EXPECT_LE(summaries, 2u + static_cast<size_t>(burstSeconds * 2.0));
    // The merged summary must show the newest state, batch 11, and not the event that first made
    // it pending.
    EXPECT_NE(output.text().find("batch=       11/100"), std::string::npos);
}

}  // namespace

// The best epoch arrives as a double and is shown when it fits an unsigned 64-bit integer.
// 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and still fits; 2^64 itself
// and -1 do not, and converting them would be undefined behaviour in C++.
TEST(TrainingRunsStatsReporter, ModelSelectionScoresShowOnlyWithARepresentableBestEpoch) {
    for (const auto &[bestEpoch, shown] : std::vector<std::pair<double, bool>>{
             {3.0, true}, {18446744073709549568.0, true}, {18446744073709551616.0, false}, {-1.0, false}}) {
        CapturedOutput output;
        TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 0.0);
        reporter.configureRun("a", {});
        TrainingStatsEvent started = batchEvent("a", TrainingEventPhase::TRAIN, 2, 0, 4, 0.0);
        // The scores come with the start of the phase. The batch event after it carries none, so
        // the reporter has to remember them for the summary.
        started.kind = TrainingEventKind::PHASE_STARTED;
        started.stats.scalars = {{"latest_score", 0.5}, {"best_epoch", bestEpoch}, {"best_score", 0.25}};
        reporter.onStatsEvent(started);
        reporter.onStatsEvent(batchEvent("a", TrainingEventPhase::TRAIN, 2, 1, 4, 1.0));
        // Closing prints the last state, so the text can be read without waiting for the worker.
        reporter.close();
        EXPECT_EQ(output.text().find("best_epoch") != std::string::npos, shown) << bestEpoch << output.text();
    }
}

// Fills a pipe so that the reporter's writer hangs, then checks that threads calling onStatsEvent
// still return. The clean-up order matters: the reader has to run before anything waits for the
// writer, and the write end has to be closed before the reader is joined.
TEST(TrainingRunsStatsReporter, AStalledOutputDoesNotBlockTheRunsThatReport) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The pipe is full before the first report, so the reporter's first write blocks whatever the
    // timing of its worker.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    // The filler is what the reader receives first, so its size is kept to tell it from the
    // reporter's own bytes.
    size_t prefilled = 0;
    const char filler[256] = {};
    // In non-blocking mode a write to a full pipe returns -1 instead of waiting, which ends the
    // loop. The old flags are restored afterwards, because the reporter's write is meant to block.
    for (ssize_t wrote; (wrote = ::write(fds[1], filler, sizeof(filler))) > 0;)
        prefilled += static_cast<size_t>(wrote);
    ::fcntl(fds[1], F_SETFL, flags);
    ASSERT_GT(prefilled, 0u);
    // The stream takes over the descriptor, so fclose closes the write end and just fds[0] is
    // closed by hand.
    FILE *output = ::fdopen(fds[1], "w");
    ASSERT_NE(output, nullptr);
    // Held by pointer so that it can be destroyed before the stream is closed, while the reader is
    // still draining the pipe.
    auto reporter = std::make_unique<TrainingRunsStatsReporter>(output, LineStatsColorMode::Never, 0.0);
    reporter->configureRun("a", {});
    // Nobody reads the pipe yet: the writer blocks on it.
    const auto report = [&](uint64_t first, uint64_t count) {
        for (uint64_t batch = first; batch < first + count; ++batch)
            reporter->onStatsEvent(batchEvent("a", TrainingEventPhase::TRAIN, 1, batch, 0, 1.0));
    };
    report(1, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::future<void> later = std::async(std::launch::async, [&] { report(2001, 2000); });
    // The outcome is stored and not asserted here: leaving the test now would wait in the future's
    // destructor for reports that may be stuck, with nobody emptying the pipe.
    const bool returned = later.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    size_t total = 0;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got;
        // read returns 0 once the write end is closed, so this loop ends after the fclose below;
        // joining the thread earlier would wait forever.
        while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0)
            total += got;
    });
    // From here on the pipe is being drained, so the remaining reports and the closing summary can
    // finish whatever happened before.
    later.wait();
    reporter->close();
    reporter.reset();
    std::fclose(output);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(returned);
    EXPECT_GT(total, prefilled) << "the reporter's lines come after the bytes that filled the pipe";
}

// Eight threads report to one reporter at the same time, under names that were not configured.
// Each sends 60 batches 20 ms apart, at least 1.2 seconds in all, so the run outlasts the 1 second
// interval.
TEST(TrainingRunsStatsReporter, EightReportingThreadsGetAtMostOneSummaryPerIntervalAndEveryLastBatchIsShown) {
    CapturedOutput output;
    // The clock starts before the reporter exists and stops after it is destroyed, so the measured
    // time covers every summary that is counted.
    const auto start = std::chrono::steady_clock::now();
    {
        TrainingRunsStatsReporter reporter(output.get(), LineStatsColorMode::Never, 1.0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&reporter, t] {
                const std::string run = "run" + std::to_string(t);
                for (uint64_t batch = 1; batch <= 60; ++batch) {
                    reporter.onStatsEvent(batchEvent(run, TrainingEventPhase::TRAIN, 1, batch, 60, 1.0));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        reporter.close();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = output.text();
    // The first summary comes at once, later ones at most once a second, and closing forces one.
    const size_t summaries = occurrencesTrainingRunsStatsReporter(text, "INFO runs summary:");
    EXPECT_GE(summaries, 2u) << text;
    // A run of 1.3 seconds allows 2 + 1 = 3 summaries: the first, one after a second, and the
    // closing one.
    EXPECT_LE(summaries, 2u + static_cast<size_t>(seconds)) << seconds << " s\n" << text;
    // Cuts the text from the last summary header to the end, which holds the closing state of the
    // runs.
    const std::string last = text.substr(text.rfind("INFO runs summary:"));
    // The trailing space keeps 80 or 81 from matching.
    EXPECT_NE(last.find("total=8 "), std::string::npos) << last;
    EXPECT_EQ(occurrencesTrainingRunsStatsReporter(last, "batch=        60/60"), 8u) << last;
}
