// Which statistics the line reporter prints, through a FILE and through its own printer, and the
// observers that hand a trainer's events on to a sink or to a wrapped observer.
#include "DeepLearning/Api/Training/ForwardingTrainingObserver.h"
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "DeepLearning/Api/Training/TrainingStatsSinkObserver.h"
#include "PipeCapture.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vexa;
using Kind = TrainingEventKind;
using Phase = TrainingEventPhase;

// Step and batch get the same number and every other field keeps its default. The elapsed seconds
// are the only clock the interval test runs on, so it covers half a minute of training without
// waiting.
TrainingStatsEvent event(Kind kind, Phase phase, uint64_t epoch, uint64_t step, double elapsed) {
    TrainingStatsEvent e;
    e.kind = kind;
    e.stats.phase = phase;
    e.stats.epoch = epoch;
    e.stats.step = step;
    e.stats.batch = step;
    e.stats.elapsedSeconds = elapsed;
    return e;
}

/// Lines written to a memory stream (a FILE without a descriptor).
class MemoryFile {
   public:
    // data and size are declared before file because members initialise in declaration order: both
    // hold null and zero by the time open_memstream receives their addresses.
    MemoryFile() : file(open_memstream(&data, &size)) {}
    ~MemoryFile() {
        // Closing comes first because it flushes and may still move the buffer; only then does
        // data point at the final block, which the caller of open_memstream has to free.
        std::fclose(file);
        std::free(data);
    }
    FILE *get() const { return file; }
    std::vector<std::string> lines() const {
        // The stream brings data and size up to date only on a flush or close, so without this
        // call the text below could be stale or missing.
        std::fflush(file);
        std::vector<std::string> result;
        const std::string text(data, size);
        // Only text ended by a newline counts as a line. For "a\nb\nc" the finds stop at 1 and 3
        // and yield "a" and "b"; the unfinished "c" is left out, and an empty stream yields no
        // lines.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            result.push_back(text.substr(start, end - start));
        return result;
    }

   private:
    char *data = nullptr;
    size_t size = 0;
    FILE *file;
};

// Expected lines come from the reporter's own formatter, so the tests that use this check which
// statistics are printed and in what order, not how a line is worded.
std::string lineOf(const TrainingStatsEvent &e, const std::string &label = "") {
    return LineStatsReporter::formatStatsLine(e.stats, label);
}

TEST(LineStatsReporter, PrintsPhaseStartsThenOncePerIntervalAndEachPhasesLastStatistics) {
    MemoryFile out;
    LineStatsReporter reporter(out.get(), 10.0, true, LineStatsColorMode::Never);
    std::vector<std::string> expected;
    // A phase start adds no line of its own; what it does is make the next statistics due at once.
    reporter.onStatsEvent(event(Kind::PHASE_STARTED, Phase::TRAIN, 1, 0, 0));
    for (uint64_t t = 1; t <= 25; ++t) {  // statistics every second of training time
        const TrainingStatsEvent batch = event(Kind::BATCH_COMPLETED, Phase::TRAIN, 1, t, double(t));
        reporter.onStatsEvent(batch);
        // With an interval of 10 seconds the line at 1 makes the next one due at 11, then 21.
        // Second 25 is only 4 seconds after that, so it waits for the phase to finish.
        if (t == 1 || t == 11 || t == 21 || t == 25)  // 25: printed when the phase finishes
            expected.push_back(lineOf(batch));
    }
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::TRAIN, 1, 25, 25));
    // A new phase prints its first statistics at once; so does a new epoch that arrives without a
    // phase start.
    reporter.onStatsEvent(event(Kind::PHASE_STARTED, Phase::VALIDATE, 1, 0, 25));
    // The batch at 26 prints at once as the first of its phase. The one at 27 comes a second later
    // and is held until the finish below; it is expected here already because only the order of
    // lines is compared.
    for (const auto &e : {event(Kind::BATCH_COMPLETED, Phase::VALIDATE, 1, 1, 26),
                          event(Kind::BATCH_COMPLETED, Phase::VALIDATE, 1, 2, 27)})
        reporter.onStatsEvent(e), expected.push_back(lineOf(e));
    // This finish carries step 0 while the held batch has step 2. The expected line is the
    // batch's, so a finish releases the held statistics and does not print its own.
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::VALIDATE, 1, 0, 27));
    // Second 28 is within 10 seconds of the previous lines, so it is the change of phase and
    // epoch, not the interval, that makes this batch print.
    const TrainingStatsEvent secondEpoch = event(Kind::BATCH_COMPLETED, Phase::TRAIN, 2, 26, 28);
    reporter.onStatsEvent(secondEpoch);
    expected.push_back(lineOf(secondEpoch));
    // Finishing a phase whose last statistics were just printed, a repeated finish, a phase without
    // statistics and the run-level kinds print nothing.
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::TRAIN, 2, 26, 28));
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::TRAIN, 2, 26, 28));
    reporter.onStatsEvent(event(Kind::PHASE_STARTED, Phase::TEST, 2, 0, 29));
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::TEST, 2, 0, 29));
    reporter.onStatsEvent(event(Kind::RUN_STARTED, Phase::TRAIN, 3, 30, 100));
    reporter.onStatsEvent(event(Kind::RUN_COMPLETED, Phase::TRAIN, 3, 30, 100));
    // A finish that names another occurrence than the current one prints nothing.
    reporter.onStatsEvent(event(Kind::BATCH_COMPLETED, Phase::TEST, 2, 1, 30));
    // Batch 1 prints as the first one after a finished phase. Batch 2, a second later, is held,
    // and the finish for epoch 3 does not match the current epoch 2, so batch 2 must not appear in
    // the output.
    expected.push_back(lineOf(event(Kind::BATCH_COMPLETED, Phase::TEST, 2, 1, 30)));
    reporter.onStatsEvent(event(Kind::BATCH_COMPLETED, Phase::TEST, 2, 2, 31));
    reporter.onStatsEvent(event(Kind::PHASE_COMPLETED, Phase::TEST, 3, 2, 31));
    EXPECT_EQ(out.lines(), expected);
}

TEST(LineStatsReporter, IntervalZeroPrintsEveryStatisticAndDisabledPrintsNone) {
    MemoryFile every, none;
    LineStatsReporter everyEvent(every.get(), 0.0, true, LineStatsColorMode::Never);
    LineStatsReporter disabled(none.get(), 0.0, false, LineStatsColorMode::Never);
    // All three events keep the same default elapsed time, so an interval of zero has to print
    // even when no time has passed. They enter through onTrainingEvent, the trainer's side of the
    // reporter, instead of onStatsEvent.
    for (uint64_t step = 1; step <= 3; ++step) {
        TrainingEvent trainerEvent;
        trainerEvent.kind = Kind::BATCH_COMPLETED;
        trainerEvent.stats.phase = Phase::TRAIN;
        trainerEvent.stats.step = step;
        everyEvent.onTrainingEvent(trainerEvent);
        disabled.onTrainingEvent(trainerEvent);
    }
    const std::vector<std::string> lines = every.lines();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The step
    // is right-aligned in ten columns, hence nine spaces before the 3.
    EXPECT_EQ(lines[2].rfind("INFO trainer: phase=train    step=         3", 0), 0u) << lines[2];
    EXPECT_TRUE(none.lines().empty());
}

TEST(LineStatsReporter, RefusesIntervalsThatAreNotFiniteAndNonNegative) {
    const char *message = "LineStatsReporter intervalSeconds must be finite and >= 0.";
    // No statistics reach this reporter, so it needs no real file.
    LineStatsReporter reporter(nullptr, 10.0, true, LineStatsColorMode::Never);
    // Each value breaks the rule in its own way: -1 is finite but negative, infinity is not
    // negative but not finite, and NaN compares false with everything, so a plain "less than zero"
    // test would let it through.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(VexaTest::thrownText([&] { reporter.setIntervalSeconds(bad); }), message) << bad;
        EXPECT_EQ(VexaTest::thrownText([&] { LineStatsReporter(stdout, bad, true, LineStatsColorMode::Never); }),
                  message);
        EXPECT_EQ(VexaTest::thrownText([&] {
                      LineStatsReporter(bad, true, LineStatsColorMode::Never, LineStatsOutputMode::Stdout);
                  }),
                  message);
    }
    // A refused value leaves the earlier interval in place.
    EXPECT_EQ(reporter.getIntervalSeconds(), 10.0);
    reporter.setIntervalSeconds(0.0);
    EXPECT_EQ(reporter.getIntervalSeconds(), 0.0);
}

/// Points descriptors 1 and 2 at pipes for the life of the object.
class RedirectedStandardStreams {
   public:
    RedirectedStandardStreams() : savedOut(::dup(1)), savedErr(::dup(2)) {
        // Text still buffered in stdout belongs to the original descriptor; unflushed, it would
        // end up in the pipe and spoil the comparison.
        std::fflush(stdout);
        ::dup2(out.writeFd(), 1);
        ::dup2(err.writeFd(), 2);
    }
    /// Puts the streams back and returns what reached them.
    std::pair<std::string, std::string> restore() {
        // The reverse of the flush in the constructor: buffered output has to reach the pipe
        // before descriptor 1 is switched back.
        std::fflush(stdout);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(savedOut);
        ::close(savedErr);
        // finish waits for end of file, which arrives only when no copy of the write end is open.
        // Descriptors 1 and 2 were such copies, so they must be restored first or the join would
        // hang.
        return {out.finish(), err.finish()};
    }

   private:
    VexaTest::PipeCapture out, err;
    int savedOut, savedErr;
};

TEST(LineStatsReporter, ItsOwnPrinterWritesStandardOutputAndARedCopyOnStandardError) {
    const TrainingStatsEvent first = event(Kind::BATCH_COMPLETED, Phase::TRAIN, 1, 1, 1);
    // The strings outlive the redirection so that the checks run after it; a failure message
    // printed while it lasts would go into the pipe.
    std::string out, err;
    {
        RedirectedStandardStreams streams;
        {
            // The inner scope destroys the reporter before the streams are restored, so nothing it
            // writes can miss the pipes.
            LineStatsReporter reporter(0.0, true, LineStatsColorMode::Never, LineStatsOutputMode::StdoutAndStderr);
            reporter.onStatsEvent(first);
            reporter.flush();
            reporter.close();
            reporter.onStatsEvent(event(Kind::BATCH_COMPLETED, Phase::TRAIN, 1, 2, 2));  // after close: ignored
        }
        std::tie(out, err) = streams.restore();
    }
    EXPECT_EQ(out, lineOf(first) + "\n");
    // The copy on standard error is red although the colour mode is Never: that mode governs only
    // the plain line on standard output.
    EXPECT_EQ(err, "\033[31m" + lineOf(first) + "\033[0m\n");
}

/// A sink that keeps what reaches it.
struct RecordingSink : TrainingStatsSink {
    std::vector<TrainingStatsEvent> events;
    int flushes = 0, closes = 0;
    void onStatsEvent(const TrainingStatsEvent &e) override { events.push_back(e); }
    void flush() override { ++flushes; }
    void close() override { ++closes; }
};

TEST(TrainingStatsSinkObserver, LabelsEventsWithTheRunAndForwardsFlushOnlyWhenAsked) {
    auto sink = std::make_shared<RecordingSink>();
    // The third argument decides whether flush is passed on to the shared sink; left out, as for
    // second, it is passed on.
    TrainingStatsSinkObserver first(sink, "first", false), second(sink, "second");
    TrainingEvent trainerEvent;
    trainerEvent.kind = Kind::RUN_COMPLETED;
    trainerEvent.text = "completed";
    for (uint64_t step : {1, 2}) {
        trainerEvent.stats.step = step;
        first.onTrainingEvent(trainerEvent);
        second.onTrainingEvent(trainerEvent);
    }
    ASSERT_EQ(sink->events.size(), 4u);
    const char *labels[] = {"first", "second", "first", "second"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink->events[i].runLabel, labels[i]);
        // The observers take turns, so indexes 0 and 1 hold step 1 and indexes 2 and 3 hold step
        // 2.
        EXPECT_EQ(sink->events[i].stats.step, i / 2 + 1);
        EXPECT_EQ(sink->events[i].kind, Kind::RUN_COMPLETED);
        EXPECT_EQ(sink->events[i].text, "completed");
    }
    first.flush();
    second.flush();
    first.close();
    // Only second's flush arrives. The close comes from first, so turning off flush forwarding
    // does not hold back close.
    EXPECT_EQ(sink->flushes, 1);
    EXPECT_EQ(sink->closes, 1);

    // A null sink is accepted here and the calls do nothing, unlike ForwardingTrainingObserver,
    // which refuses a null observer.
    TrainingStatsSinkObserver detached(nullptr, "none");
    detached.onTrainingEvent(trainerEvent);
    detached.flush();
    detached.close();

    // The line reporter is such a sink: the label becomes its prefix.
    MemoryFile file;
    auto reporter = std::make_shared<LineStatsReporter>(file.get(), 0.0, true, LineStatsColorMode::Never);
    TrainingStatsSinkObserver labelled(reporter, "r7");
    // RUN_COMPLETED would print no line, so the kind has to change. The step is still 2 from the
    // loop above, and the phase was never set, which shows as unknown.
    trainerEvent.kind = Kind::BATCH_COMPLETED;
    labelled.onTrainingEvent(trainerEvent);
    ASSERT_EQ(file.lines().size(), 1u);
    EXPECT_EQ(file.lines()[0].rfind("INFO runs[r7]: phase=unknown  step=         2", 0), 0u) << file.lines()[0];
}

/// An observer that keeps what reaches it.
struct RecordingObserver : TrainingObserver {
    std::vector<uint64_t> steps;
    int flushes = 0, closes = 0;
    void onTrainingEvent(const TrainingEvent &e) override { steps.push_back(e.stats.step); }
    void flush() override { ++flushes; }
    void close() override { ++closes; }
};

TEST(ForwardingTrainingObserver, PassesEverythingToTheWrappedObserver) {
    auto wrapped = std::make_shared<RecordingObserver>();
    ForwardingTrainingObserver forwarding(wrapped);
    TrainingEvent trainerEvent;
    trainerEvent.stats.step = 5;
    forwarding.onTrainingEvent(trainerEvent);
    forwarding.flush();
    forwarding.close();
    EXPECT_EQ(wrapped->steps, std::vector<uint64_t>{5});
    EXPECT_EQ(wrapped->flushes, 1);
    EXPECT_EQ(wrapped->closes, 1);
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([] { ForwardingTrainingObserver(nullptr); }),
                                        "this->wrapped != nullptr"));

    // The trainer's control exceptions are told apart by type and carry their message.
    try {
        // Handlers are tried in order, so the first one would catch this exception if its type
        // derived from TrainingRestartRequested.
        throw TrainingNonFiniteLossDetected("loss is nan at step 3");
    } catch (const TrainingRestartRequested &) {
        ADD_FAILURE() << "caught as a restart";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "loss is nan at step 3");
    }
}

}  // namespace
