// The progress of one training as statistics lines: the first statistics of every phase occurrence
// at once, later ones at most once per interval of training time, and the last statistics of a phase
// when it finishes. See Note [Line reporter interval].
#pragma once

#include "DeepLearning/Api/Training/AsyncBufferedPrinter.h"
#include "DeepLearning/Api/Training/LineStatsModes.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Api/Training/TrainingStatsSink.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Vexa {

// Note [Line reporter interval]
// The interval is measured on the snapshots' training time (elapsedSeconds), not on the wall
// clock, so a replayed or slowed-down run prints the same lines. The first statistics of each phase
// occurrence (a phase of one epoch) print at once whatever the interval, and a finishing phase
// prints its newest statistics unless they were the last line printed, so every epoch's final state
// is on screen. Every line is one batch's statistics, the phase's last line too: its loss and
// accuracy are that batch's (a short last batch of 7 examples may well show 1.0). The phase's own
// figures are the run result's snapshots (TrainingRunResult), or those of a
// FinalEpochStatsAccumulator fed the phase's batch events.
class LineStatsReporter : public TrainingObserver, public TrainingStatsSink {
   public:
    /// Writes to `file` with fprintf (null: prints nothing). Throws std::runtime_error for an
    /// interval that is NaN, infinite or negative.
    LineStatsReporter(FILE *file, double intervalSeconds, bool enabled, LineStatsColorMode colorMode);
    /// Writes through a printer of its own with the default options; StdoutAndStderr adds a red copy
    /// on standard error. Throws as the other constructor does.
    LineStatsReporter(double intervalSeconds, bool enabled, LineStatsColorMode colorMode,
                      LineStatsOutputMode outputMode);
    /// Closes.
    ~LineStatsReporter() override;

    LineStatsReporter(const LineStatsReporter &) = delete;
    LineStatsReporter &operator=(const LineStatsReporter &) = delete;

    /// Same check and message as the constructors; the old interval stays on failure.
    void setIntervalSeconds(double seconds);
    double getIntervalSeconds() const { return intervalSeconds; }

    /// The event as a statistics event with an empty run label, passed to onStatsEvent.
    void onTrainingEvent(const TrainingEvent &event) override;
    /// Phase started, batch statistics or phase finished; other kinds are ignored.
    void onStatsEvent(const TrainingStatsEvent &event) override;
    /// Returns once the lines printed so far are written.
    void flush() override;
    /// Writes what is queued and stops the printer; later statistics are ignored when it had one.
    void close() override;

    /// The line of a snapshot, without newline: "INFO trainer:" for an empty label, else
    /// "INFO runs[<label>]:" padded to `prefixWidth`; coloured as `colorMode` and `file` decide. At
    /// most 1023 characters. Throws std::runtime_error "Unknown WindowedDeviceCache value." for a
    /// window policy out of range.
    static std::string formatStatsLine(const TrainingStatsSnapshot &snapshot, std::string_view runLabel,
                                       unsigned prefixWidth, LineStatsColorMode colorMode, FILE *file);
    /// The plain line.
    static std::string formatStatsLine(const TrainingStatsSnapshot &snapshot, std::string_view runLabel = {},
                                       unsigned prefixWidth = 0);
    /// "HH:MM:SS" below 100 hours, "H:MM" from then on.
    static std::string formatElapsedSeconds(double seconds);
    /// Whether lines written to `file` are coloured in Auto mode (false for null).
    static bool isAnsiColorSupported(FILE *file);

   private:
    using PhaseOccurrence = std::pair<TrainingEventPhase, uint64_t>;

    void emitLine(const char *text);
    void writeStatsLine(const TrainingStatsSnapshot &snapshot, const std::string &runLabel);
    void beginPhase(const TrainingStatsSnapshot &snapshot);
    void finishPhase(const TrainingStatsSnapshot &snapshot, const std::string &runLabel);
    bool shouldPrintStats(const TrainingStatsSnapshot &snapshot);
    bool samePhaseOccurrence(const TrainingStatsSnapshot &snapshot) const;
    bool sameStatsIdentity(const TrainingStatsSnapshot &a, const TrainingStatsSnapshot &b) const;

    FILE *file = nullptr;
    std::shared_ptr<AsyncBufferedPrinter> printer;
    double intervalSeconds = 0.0;
    bool enabled = true;
    LineStatsColorMode colorMode = LineStatsColorMode::Auto;
    LineStatsOutputMode outputMode = LineStatsOutputMode::Stdout;
    bool hasPrintedStats = false;
    std::optional<double> lastPrintedElapsedSeconds;
    std::optional<PhaseOccurrence> currentPhase;
    bool phaseLinePrinted = false;
    std::optional<TrainingStatsSnapshot> latestSnapshot;
    std::optional<TrainingStatsSnapshot> lastPrintedSnapshot;
};

}  // namespace Vexa
