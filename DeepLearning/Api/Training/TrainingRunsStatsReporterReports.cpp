// The closing reports of the multi-run reporter: final results, training history by phase, and
// ensemble results. Each holds the reporter's mutex throughout, so no run line falls between them.
#include "DeepLearning/Api/Training/StyledText.h"
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"

#include <algorithm>

namespace Vexa {

// Raises one counter per listed status. The switch has no default, so a value outside the listed
// ones changes nothing. A new status needs a case here and a column in formatStatusCountsLine
// before the report lines can show it.
void TrainingRunStatusCounts::add(TrainingRunStatus status) {
    switch (status) {
        case TrainingRunStatus::NOT_STARTED: ++notStarted; break;
        case TrainingRunStatus::WAITING_TO_START: ++waitingToStart; break;
        case TrainingRunStatus::STARTING: ++starting; break;
        case TrainingRunStatus::WAITING_FOR_MEMORY: ++waitingForMemory; break;
        case TrainingRunStatus::RUNNING: ++running; break;
        case TrainingRunStatus::COMPLETED: ++completed; break;
        case TrainingRunStatus::FAILED: ++failed; break;
        case TrainingRunStatus::CANCELLED: ++cancelled; break;
        case TrainingRunStatus::INTERRUPTED: ++interrupted; break;
        case TrainingRunStatus::OUT_OF_MEMORY: ++outOfMemory; break;
    }
}

TrainingRunStatusCounts countTrainingRunStatuses(const std::vector<TrainingRunResult> &results) {
    TrainingRunStatusCounts counts;
    for (const TrainingRunResult &result : results)
        counts.add(result.status);
    return counts;
}

// Prints the total as the caller passes it, without checking it against the counters, then appends
// the columns in array order. Zero counts are written too, so the fields stay the same from line
// to line: two completed runs and one failed give total=3, completed=2, failed=1 and zeros
// elsewhere.
std::string formatStatusCountsLine(const std::string &prefix, uint64_t total, const TrainingRunStatusCounts &counts) {
    const std::pair<const char *, uint64_t> columns[] = {
        {"not_started", counts.notStarted},   {"waiting_to_start", counts.waitingToStart},
        {"starting", counts.starting},        {"waiting_for_memory", counts.waitingForMemory},
        {"running", counts.running},          {"completed", counts.completed},
        {"failed", counts.failed},            {"cancelled", counts.cancelled},
        {"interrupted", counts.interrupted},  {"oom", counts.outOfMemory}};
    std::string line = prefix + " total=" + std::to_string(total);
    for (const auto &[name, count] : columns)
        line += std::string(" ") + name + "=" + std::to_string(count);
    return line;
}

namespace {

constexpr const char *kBannerStyle = "\033[1;38;5;33m";

// Counts bytes, not displayed characters. A 5-byte name with a 4-byte suffix gives 5 + (4 + 1) +
// 12 = 22, and the same name without a suffix gives 17.
size_t labelWidth(const TrainingRunResult &result) {
    return result.runName.size() + (result.runLabelSuffix.has_value() ? result.runLabelSuffix->size() + 1 : 0) + 12;
}

}  // namespace

void TrainingRunsStatsReporter::emitFinalReport(const std::vector<TrainingRunResult> &results) {
    std::unique_lock lock(mutex);
    // Starting from the reporter's own prefix width means the results can only widen the column.
    // The maximum has to be known before the first result line is written, hence the separate
    // pass.
    size_t width = runPrefixWidthLocked();
    for (const TrainingRunResult &result : results)
        width = std::max(width, labelWidth(result));
    const bool color = shouldUseColorLocked();
    emitLineLocked("");
    emitLineLocked(styledText("INFO runs final: ==================== final results ====================", kBannerStyle,
                              color));
    emitLineLocked(formatStatusCountsLine("INFO runs final:", results.size(), countTrainingRunStatuses(results)));
    // Results are written in the order given; the report order is looked up by run name and passed
    // along.
    for (const TrainingRunResult &result : results)
        writeResultLineLocked(result, width, reportOrderOfRunLocked(result.runName));
    emitLineLocked(styledText("INFO runs final: =====================================================", kBannerStyle,
                              color));
    emitLineLocked("");
    flushOutputLocked();
    // Nothing touches reporter state after this call, which receives the lock object itself and so
    // needs it still owned here.
    writePendingOutput(lock);
}

void TrainingRunsStatsReporter::emitTrainingHistoryReport(const std::vector<TrainingPhaseReport> &phases) {
    std::unique_lock lock(mutex);
    size_t width = runPrefixWidthLocked();
    // One width is taken over the runs of all phases, so result lines align across phase headings
    // and not just within one phase.
    for (const TrainingPhaseReport &phase : phases)
        for (const HistoricalRunResult &run : phase.runs)
            width = std::max(width, labelWidth(run.result));
    const bool color = shouldUseColorLocked();
    emitLineLocked("");
    emitLineLocked(styledText("INFO runs final: ================== training history ==================", kBannerStyle,
                              color));
    for (const TrainingPhaseReport &phase : phases) {
        // The counters are local to the phase, so its heading counts only its own runs. A phase
        // without runs still gets a heading, with total=0 and no result lines below it.
        TrainingRunStatusCounts counts;
        for (const HistoricalRunResult &run : phase.runs)
            counts.add(run.result.status);
        emitLineLocked(formatStatusCountsLine("INFO runs phase[" + phase.label + "]:", phase.runs.size(), counts));
        // Unlike the final report, the order comes from the historical record and is not looked up
        // by run name.
        for (const HistoricalRunResult &run : phase.runs)
            writeResultLineLocked(run.result, width, run.reportOrder);
    }
    emitLineLocked(styledText("INFO runs final: ======================================================", kBannerStyle,
                              color));
    emitLineLocked("");
    flushOutputLocked();
    writePendingOutput(lock);
}

void TrainingRunsStatsReporter::emitEnsembleReport(const std::vector<TrainingEnsembleResult> &ensembles) {
    std::unique_lock lock(mutex);
    // The ensemble prefixes line up among themselves.
    size_t width = 0;
    // Names of 3 and 8 bytes give a width of 8 + 21 = 29 for both lines. With no ensembles the
    // width stays 0 and is not used, and the report shows total=0 between its banners.
    for (const TrainingEnsembleResult &ensemble : ensembles)
        width = std::max(width, ensemble.name.size() + 21);
    const bool color = shouldUseColorLocked();
    emitLineLocked("");
    emitLineLocked(styledText("INFO runs ensemble: ================= ensemble results =================", kBannerStyle,
                              color));
    emitLineLocked("INFO runs ensemble: total=" + std::to_string(ensembles.size()));
    for (const TrainingEnsembleResult &ensemble : ensembles)
        writeEnsembleLineLocked(ensemble, width);
    emitLineLocked(styledText("INFO runs ensemble: ===================================================", kBannerStyle,
                              color));
    emitLineLocked("");
    flushOutputLocked();
    writePendingOutput(lock);
}

}  // namespace Vexa
