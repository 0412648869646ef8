// See LineStatsReporter.h and Note [Line reporter interval]; the line itself is built in
// LineStatsReporterFormat.cpp.
#include "DeepLearning/Api/Training/LineStatsReporter.h"

#include "DeepLearning/Api/Training/StatsLineText.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

namespace {

// The finiteness test is needed for NaN, which would pass a plain comparison with zero. Zero is
// valid and prints every batch.
double checkedInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        throw std::runtime_error("LineStatsReporter intervalSeconds must be finite and >= 0.");
    return seconds;
}

}  // namespace

LineStatsReporter::LineStatsReporter(FILE *file, double intervalSeconds, bool enabled, LineStatsColorMode colorMode)
    : file(file), intervalSeconds(checkedInterval(intervalSeconds)), enabled(enabled), colorMode(colorMode) {}

LineStatsReporter::LineStatsReporter(double intervalSeconds, bool enabled, LineStatsColorMode colorMode,
                                     LineStatsOutputMode outputMode)
    : intervalSeconds(checkedInterval(intervalSeconds)), enabled(enabled), colorMode(colorMode), outputMode(outputMode) {
    // `file` stays null in this mode; emitLine, flush and close look at the printer first.
    printer = std::make_shared<AsyncBufferedPrinter>();
}

LineStatsReporter::~LineStatsReporter() { close(); }

void LineStatsReporter::setIntervalSeconds(double seconds) { intervalSeconds = checkedInterval(seconds); }

void LineStatsReporter::onTrainingEvent(const TrainingEvent &event) {
    onStatsEvent(statsEventOf(event, std::string()));
}

void LineStatsReporter::onStatsEvent(const TrainingStatsEvent &event) {
    // After close() a reporter with a printer has neither target and stops here, while one with a
    // file keeps printing.
    if (!enabled || (file == nullptr && printer == nullptr))
        return;
    switch (event.kind) {
        case TrainingEventKind::PHASE_STARTED:
            beginPhase(event.stats);
            return;
        case TrainingEventKind::BATCH_COMPLETED:
            // A batch whose phase start was not seen opens the phase itself, so its first line
            // still prints at once.
            if (!samePhaseOccurrence(event.stats))
                beginPhase(event.stats);
            // Kept even when no line is printed, because finishPhase prints this snapshot at the
            // end.
            latestSnapshot = event.stats;
            if (shouldPrintStats(event.stats))
                writeStatsLine(event.stats, event.runLabel);
            return;
        case TrainingEventKind::PHASE_COMPLETED:
            finishPhase(event.stats, event.runLabel);
            return;
        default:
            return;
    }
}

void LineStatsReporter::flush() {
    if (printer != nullptr)
        printer->flush();
    else if (file != nullptr)
        std::fflush(file);
}

// Dropping the printer makes a second call harmless, such as the destructor's after an explicit
// close. A file is only flushed, since the reporter does not own it.
void LineStatsReporter::close() {
    if (printer != nullptr) {
        printer->close();
        printer.reset();
    } else if (file != nullptr) {
        std::fflush(file);
    }
}

void LineStatsReporter::emitLine(const char *text) {
    if (text == nullptr)
        return;
    if (printer != nullptr)
        printer->writeLine(text, outputMode == LineStatsOutputMode::StdoutAndStderr
                                     ? AsyncBufferedPrinterDestination::StdoutAndStderr
                                     : AsyncBufferedPrinterDestination::Stdout);
    else if (file != nullptr)
        std::fprintf(file, "%s\n", text);
}

void LineStatsReporter::writeStatsLine(const TrainingStatsSnapshot &snapshot, const std::string &runLabel) {
    emitLine(formatStatsLine(snapshot, runLabel, 0, colorMode, file).c_str());
    lastPrintedSnapshot = snapshot;
}

// Forgetting the latest snapshot keeps a phase that finishes without batches from printing the
// previous phase's statistics.
void LineStatsReporter::beginPhase(const TrainingStatsSnapshot &snapshot) {
    currentPhase = PhaseOccurrence(snapshot.phase, snapshot.epoch);
    phaseLinePrinted = false;
    latestSnapshot.reset();
}

bool LineStatsReporter::samePhaseOccurrence(const TrainingStatsSnapshot &snapshot) const {
    return currentPhase && *currentPhase == PhaseOccurrence(snapshot.phase, snapshot.epoch);
}

// Changes state as it decides, so call it once per batch and print whenever it returns true. With
// an interval of 10 and a line at 2.0 seconds, a batch at 11.9 is skipped and one at 12.0 prints.
// The first line of a new phase also restarts the interval.
bool LineStatsReporter::shouldPrintStats(const TrainingStatsSnapshot &snapshot) {
    const double t = snapshot.elapsedSeconds;
    bool print = false;
    if (!hasPrintedStats) {
        hasPrintedStats = true;
        phaseLinePrinted = true;
        print = true;
    } else if (!phaseLinePrinted) {
        phaseLinePrinted = true;
        print = true;
    } else if (intervalSeconds == 0) {
        print = true;
    } else {
        print = t - lastPrintedElapsedSeconds.value_or(0.0) >= intervalSeconds;
    }
    if (print)
        lastPrintedElapsedSeconds = t;
    return print;
}

bool LineStatsReporter::sameStatsIdentity(const TrainingStatsSnapshot &a, const TrainingStatsSnapshot &b) const {
    return a.phase == b.phase && a.epoch == b.epoch && a.step == b.step && a.batch == b.batch &&
           a.batchesPerEpoch == b.batchesPerEpoch;
}

// The finishing event's snapshot only identifies the phase; the line printed is that of the last
// batch seen. Nothing prints if no batch arrived or another phase is current.
void LineStatsReporter::finishPhase(const TrainingStatsSnapshot &snapshot, const std::string &runLabel) {
    if (!latestSnapshot || !samePhaseOccurrence(snapshot) ||
        PhaseOccurrence(latestSnapshot->phase, latestSnapshot->epoch) != *currentPhase)
        return;
    if (lastPrintedSnapshot && sameStatsIdentity(*lastPrintedSnapshot, *latestSnapshot))
        return;  // the final state is already on screen
    // This line bypasses shouldPrintStats, so the state that method keeps is updated here by hand.
    hasPrintedStats = true;
    phaseLinePrinted = true;
    lastPrintedElapsedSeconds = latestSnapshot->elapsedSeconds;
    writeStatsLine(*latestSnapshot, runLabel);
}

}  // namespace Vexa
