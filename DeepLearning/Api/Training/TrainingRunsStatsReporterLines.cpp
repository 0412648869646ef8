// The text of the multi-run reporter's lines: the periodic line of a running run, the line of a
// finished run, the line of an ensemble and the summary header. Every function here runs under the
// reporter's mutex.
#include "DeepLearning/Api/Training/StatsLineText.h"
#include "DeepLearning/Api/Training/StyledText.h"
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

namespace Vexa {

namespace {

// Each style only switches attributes on; whoever writes one has to follow it with kAnsiReset, or
// the rest of the line keeps the colour. The styles with 38;5;n pick from the 256-colour palette,
// while the throughput style gives its red, green and blue directly with 38;2.
constexpr const char *kTrainStyle = "\033[1;38;5;208m";
constexpr const char *kValidateStyle = "\033[1;38;5;33m";
constexpr const char *kTestStyle = "\033[1;38;5;129m";
constexpr const char *kAccuracyStyle = "\033[38;5;22m";
constexpr const char *kProgressStyle = "\033[38;5;21m";
constexpr const char *kLearningRateStyle = "\033[38;5;53m";
constexpr const char *kThroughputStyle = "\033[1;38;2;140;84;0m";
constexpr const char *kElapsedStyle = "\033[38;5;0m";

using MetricValues = std::unordered_map<std::string, double>;

// Waiting and active statuses share one style and the two failure kinds share another, so a status
// and its near relatives look alike. A status without a case of its own falls to the grey default.
const char *statusColorStyle(TrainingRunStatus status) {
    switch (status) {
        case TrainingRunStatus::RUNNING:
        case TrainingRunStatus::STARTING:
        case TrainingRunStatus::WAITING_TO_START:
        case TrainingRunStatus::WAITING_FOR_MEMORY: return "\033[1;38;5;21m";
        case TrainingRunStatus::COMPLETED: return "\033[1;38;5;28m";
        case TrainingRunStatus::FAILED:
        case TrainingRunStatus::OUT_OF_MEMORY: return "\033[1;38;5;196m";
        case TrainingRunStatus::CANCELLED: return "\033[1;38;5;208m";
        case TrainingRunStatus::INTERRUPTED: return "\033[1;38;5;129m";
        default: return "\033[38;5;244m";
    }
}

// The attribute lets GCC and Clang check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 191 characters: vsnprintf cuts what does not fit the buffer and still
// terminates it. Build single columns with this and append them to a std::string, rather than
// formatting a whole line at once.
std::string formatted(const char *format, ...) {
    char buffer[192];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

// A run "a" with suffix "b" is labelled "a|b"; without a suffix the name stands alone.
std::string formatRunLabel(const std::string &name, const std::optional<std::string> &suffix) {
    return suffix.has_value() ? name + "|" + *suffix : name;
}

// Pads on the right only. Text that already has the width or exceeds it comes back unchanged and
// is never cut, so a long label shifts the columns after it instead of losing characters.
std::string padTo(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The fixed text takes 12 characters, 10 before the label and 2 after it. runPrefixWidthLocked and
// the coloured branch of writeRunLineLocked count with the same 12, so a change of this text must
// change them too.
std::string formatRunPrefixForLabel(const std::string &label, size_t width) {
    return padTo("INFO runs[" + label + "]:", width);
}

// The fixed text here is 21 characters, nine more than in a run prefix, so a group name fills a
// given width sooner than a run name does.
std::string formatEnsemblePrefix(const std::string &group, size_t width) {
    return padTo("INFO runs ensemble[" + group + "]:", width);
}

// The reset comes before the value, so that the value can be written in its own style or in none.
void appendSummaryDimKey(std::string &line, const char *key, bool color) {
    line += " ";
    if (color)
        line += kDimStyle;
    line += key;
    line += "=";
    if (color)
        line += kAnsiReset;
}

// Right-aligns the text by putting blanks before it. The width is measured on the bare text,
// because escape sequences take bytes but no room on the screen: "12" in width 5 gets three blanks
// with or without colour.
void appendStyledPadded(std::string &line, const std::string &text, size_t width, const char *style, bool color) {
    // One flag decides both the opening sequence and the reset, so a null or empty style writes
    // neither.
    const bool open = color && style != nullptr && *style != '\0';
    if (open)
        line += style;
    if (text.size() < width)
        line.append(width - text.size(), ' ');
    line += text;
    if (open)
        line += kAnsiReset;
}

// The width is a minimum for the value alone, without the key: step 120 in width 10 gives " step="
// and seven blanks before the number. A wider value is printed whole and pushes the later columns
// to the right.
void appendColumn(std::string &line, const char *key, const std::string &value, size_t width, const char *style,
                  bool color) {
    appendSummaryDimKey(line, key, color);
    appendStyledPadded(line, value, width, style, color);
}

// A case-sensitive substring test: "top5_accuracy" matches, "Accuracy" does not. The answer
// decides both the precision and the colour of a metric.
bool isAccuracyName(const std::string &name) { return name.find("accuracy") != std::string::npos; }

// Accuracies get four decimals and one colour shared by the phases, other metrics six decimals and
// the colour of their phase. Phase "train", metric "accuracy" and value 0.91234 give "
// train_accuracy=0.9123". The column is not padded.
void appendPhaseMetricColumn(std::string &line, const std::string &phaseLabel, const std::string &metricName,
                             double value, bool color, const char *style) {
    const bool accuracy = isAccuracyName(metricName);
    line += " ";
    line += styledText(formatted("%s_%s=%.*f", phaseLabel.c_str(), metricName.c_str(), accuracy ? 4 : 6, value),
                       accuracy ? kAccuracyStyle : style, color);
}

// Only whole names match, so "loss" is dropped while "aux_loss" keeps its column. Several of these
// values, such as the loss, the learning rate and the best score, have fields of their own on the
// lines and would otherwise appear twice.
bool shouldSuppressMetricColumnName(const std::string &name) {
    static const std::set<std::string> suppressed = {"",           "loss",           "learning_rate", "learningRate",
                                                     "lr",         "momentum",       "completed_epoch",
                                                     "selected_epoch", "best_epoch", "best_score",    "latest_score",
                                                     "first_model_selection_epoch"};
    return suppressed.count(name) != 0;
}

// A report order that is not empty is a filter as well as an order: metrics it does not list are
// left out. With the order b, a, b, c and maps that hold a, b and d, the result is b, a. An empty
// order selects every name that is not suppressed.
std::vector<std::string> orderedMetricNames(const MetricValues *train, const MetricValues *validation,
                                            const MetricValues *test, const std::vector<std::string> &reportOrder) {
    const auto inAnyMap = [&](const std::string &name) {
        for (const MetricValues *map : {train, validation, test})
            if (map != nullptr && map->count(name) != 0)
                return true;
        return false;
    };
    std::vector<std::string> names;
    if (!reportOrder.empty()) {
        std::set<std::string> taken;
        // The insert into the set fails for a repeated name, so a name listed twice gives one
        // column at its first place.
        for (const std::string &name : reportOrder)
            if (!shouldSuppressMetricColumnName(name) && inAnyMap(name) && taken.insert(name).second)
                names.push_back(name);
        return names;
    }
    // The maps are unordered, so the names pass through a sorted set; this merges names shared
    // between phases and keeps the column order the same from line to line.
    std::set<std::string> sorted;
    for (const MetricValues *map : {train, validation, test})
        if (map != nullptr)
            for (const auto &[name, value] : *map)
                if (!shouldSuppressMetricColumnName(name))
                    sorted.insert(name);
    return {sorted.begin(), sorted.end()};
}

// The metric is the outer loop and the phase the inner one, so the phases of one metric stand side
// by side: train_x, validate_x, test_x, then train_y. A null map or a phase without the metric
// adds nothing, not even blanks.
void appendPhasePairedMetricColumnsFromMaps(std::string &line, const MetricValues *train, const MetricValues *validation,
                                            const MetricValues *test, bool color,
                                            const std::vector<std::string> &reportOrder) {
    const std::pair<const MetricValues *, std::pair<const char *, const char *>> phases[] = {
        {train, {"train", kTrainStyle}}, {validation, {"validate", kValidateStyle}}, {test, {"test", kTestStyle}}};
    for (const std::string &name : orderedMetricNames(train, validation, test, reportOrder))
        for (const auto &[map, label] : phases)
            if (map != nullptr)
                if (const auto found = map->find(name); found != map->end())
                    appendPhaseMetricColumn(line, label.first, name, found->second, color, label.second);
}

// With one digit before the point, " train_loss=0.123456" is 1 + 11 + 8 = 20 characters and "
// validate_loss=0.123456" is 1 + 14 + 8 = 23. The blank counts below must follow any change of the
// labels or the precision.
void appendPhaseLossColumns(std::string &line, const std::optional<double> &trainLoss,
                            const std::optional<double> &validationLoss, bool color) {
    // The blanks keep later columns aligned while a loss is missing (for losses below 10).
    if (trainLoss.has_value())
        line += " " + styledText(formatted("train_loss=%.6f", *trainLoss), kTrainStyle, color);
    else
        line.append(20, ' ');
    if (validationLoss.has_value())
        line += " " + styledText(formatted("validate_loss=%.6f", *validationLoss), kValidateStyle, color);
    else
        line.append(23, ' ');
}

// A state whose displayed value is still absent is left out, so a metric gets no column until it
// has something to show.
MetricValues displayedMetricValues(const std::unordered_map<std::string, SmoothedMetricState> &states) {
    MetricValues values;
    for (const auto &[name, state] : states)
        if (state.displayed.has_value())
            values.emplace(name, *state.displayed);
    return values;
}

/// The map when it holds anything, else absent.
const MetricValues *presentOrNull(const MetricValues &values) { return values.empty() ? nullptr : &values; }

// The pointer leads into the caller's snapshot, which has to stay alive and unchanged while the
// pointer is used.
const MetricValues *metricsOf(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot.has_value() ? &snapshot->scalars : nullptr;
}

// A missing snapshot and a snapshot without a loss both give an absent value, so callers need one
// test only.
std::optional<double> lossOf(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot.has_value() ? snapshot->loss : std::nullopt;
}

// Wraps the model-selection figures in the snapshot type, so that writeResultLineLocked prints
// them through the same code as a run's final figures. Fields not set here, such as the rates,
// keep their defaults and must not be read as measurements.
TrainingStatsSnapshot modelSelectionPhaseSnapshot(const TrainingModelSelectionPhaseStats &stats, TrainingEventPhase phase,
                                                  uint64_t epoch, const std::string &populationName, bool primary) {
    TrainingStatsSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.epoch = epoch;
    snapshot.populationName = populationName;
    snapshot.primaryPopulation = primary;
    snapshot.loss = stats.loss;
    snapshot.scalars = stats.metrics;
    return snapshot;
}

// A missing loss leaves no blanks here, unlike in appendPhaseLossColumns. The lookup with at()
// cannot throw, because orderedMetricNames returns only names found in the map it was given.
void appendNamedValidationColumns(std::string &line, const std::string &population, const std::optional<double> &loss,
                                  const MetricValues &metrics, bool color, const std::vector<std::string> &reportOrder) {
    if (loss.has_value())
        line += " " + styledText(formatted("validate_%s_loss=%.6f", population.c_str(), *loss), kValidateStyle, color);
    for (const std::string &name : orderedMetricNames(nullptr, &metrics, nullptr, reportOrder))
        appendPhaseMetricColumn(line, "validate_" + population, name, metrics.at(name), color, kValidateStyle);
}

// Only a completed run is told apart further: kind 0 is "completed", 1 is "early_completed" and
// anything else "unknown". For other statuses the result repeats the status name.
std::string resultName(const TrainingRunResult &result) {
    if (result.status == TrainingRunStatus::COMPLETED)
        return result.completionKind == 0 ? "completed" : result.completionKind == 1 ? "early_completed" : "unknown";
    return std::string(displayStatusName(displayStatusFromRunStatus(result.status)));
}

}  // namespace

// Never and Always decide without a look at the stream; any other mode depends on whether the
// output's descriptor supports colour, which is asked anew for each line.
bool TrainingRunsStatsReporter::shouldUseColorLocked() const {
    if (colorMode == LineStatsColorMode::Never)
        return false;
    if (colorMode == LineStatsColorMode::Always)
        return true;
    return output != nullptr && fileDescriptorSupportsAnsiColor(fileno(output));
}

// The width fits the longest configured name: 8 characters give 20. Run label suffixes are not
// counted, and without runs the width is 0, which means no padding.
size_t TrainingRunsStatsReporter::runPrefixWidthLocked() const {
    size_t width = 0;
    for (const RunState &run : runs)
        width = std::max(width, run.name.size() + 12);
    return width;
}

// The reference points into the run's own state, so use it only under the mutex and before a run
// is added, which may move the vector's elements. An unknown run gets the static empty list, and
// its metrics are then ordered by name.
const std::vector<std::string> &TrainingRunsStatsReporter::reportOrderOfRunLocked(const std::string &runName) const {
    static const std::vector<std::string> none;
    const auto found = runIndexByName.find(runName);
    return found == runIndexByName.end() ? none : runs[found->second].reportedScalarTensorNames;
}

// Chooses between three forms: the full progress line for a running run with statistics, the
// result line for a run that has a result, and otherwise a short line of status and losses. A run
// marked as running before its first statistics therefore does not get the progress line.
void TrainingRunsStatsReporter::writeRunLineLocked(const RunState &run, size_t width) {
    const bool color = shouldUseColorLocked();
    if (run.displayStatus != DisplayStatus::RUNNING || !run.latestStats.has_value()) {
        if (run.result.has_value()) {
            writeResultLineLocked(*run.result, width, run.reportedScalarTensorNames);
            return;
        }
        std::string line =
            formatRunPrefixForLabel(run.name, width) + " status=" + std::string(displayStatusName(run.displayStatus));
        appendPhaseLossColumns(line, run.trainLoss.displayed, run.validationLoss.displayed, color);
        emitLineLocked(line);
        return;
    }
    // Progress and rates come from the latest training event when there is one, so a validation
    // event does not replace the training position. The fallback can be dereferenced because the
    // branch above returned when latestStats was empty.
    const TrainingStatsSnapshot &snapshot =
        run.latestTrainStats.has_value() ? run.latestTrainStats->stats : run.latestStats->stats;
    // These two maps must stay named locals: presentOrNull hands out pointers into them that are
    // used further down.
    const MetricValues trainMetrics = displayedMetricValues(run.trainMetrics);
    const MetricValues validationMetrics = displayedMetricValues(run.validationMetrics);
    // The three selection fields appear together or not at all, and only once the shown snapshot
    // has reached the epoch of the score. With a score from epoch 3, a snapshot still at epoch 2
    // hides them.
    const bool showSelection = run.scoreEpoch.has_value() && snapshot.epoch >= *run.scoreEpoch &&
                               run.latestScore.has_value() && run.bestEpoch.has_value() && run.bestScore.has_value();

    std::string line;
    if (color) {
        line = styledText("INFO ", kDimStyle, true) + styledText("runs[" + run.name + "]:", "\033[1m", true);
        // The padding is computed from the visible length, since padTo would count the escape
        // sequences as text and pad too little. The coloured and the plain prefix thus take the
        // same room.
        const size_t visible = run.name.size() + 12;
        if (visible < width)
            line.append(width - visible, ' ');
    } else {
        line = formatRunPrefixForLabel(run.name, width);
    }

    // A known total gives a ratio, an unknown one the bare number, and if both are zero the column
    // is missing. The batch column follows the same rule.
    if (snapshot.epochs != 0)
        appendColumn(line, "epoch", formatRatio(snapshot.epoch, snapshot.epochs), 10, kProgressStyle, color);
    else if (snapshot.epoch != 0)
        appendColumn(line, "epoch", std::to_string(snapshot.epoch), 10, kProgressStyle, color);
    if (showSelection) {
        appendSummaryDimKey(line, "score", color);
        line += styledText(formatted("%.6f", *run.latestScore), kProgressStyle, color);
        appendSummaryDimKey(line, "best_epoch", color);
        line += styledText(std::to_string(*run.bestEpoch), kProgressStyle, color);
        appendSummaryDimKey(line, "best_score", color);
        line += styledText(formatted("%.6f", *run.bestScore), kProgressStyle, color);
    }
    if (snapshot.batchesPerEpoch != 0)
        appendColumn(line, "batch", formatRatio(snapshot.batch, snapshot.batchesPerEpoch), 13, kProgressStyle, color);
    else if (snapshot.batch != 0)
        appendColumn(line, "batch", std::to_string(snapshot.batch), 13, kProgressStyle, color);
    if (snapshot.step != 0)
        appendColumn(line, "step", std::to_string(snapshot.step), 10, kProgressStyle, color);
    appendPhaseLossColumns(line, run.trainLoss.displayed, run.validationLoss.displayed, color);
    // Three decimals in scientific form fill the width exactly: 0.0003 becomes "3.000e-04", nine
    // characters.
    if (snapshot.learningRate.has_value())
        appendColumn(line, "lr", formatted("%.*e", 3, *snapshot.learningRate), 9, kLearningRateStyle, color);
    // The test map is null, so a progress line has no test columns even if the run has test
    // statistics.
    appendPhasePairedMetricColumnsFromMaps(line, presentOrNull(trainMetrics), presentOrNull(validationMetrics), nullptr,
                                           color, run.reportedScalarTensorNames);
    // A rate that is zero, negative or NaN fails the comparison, and its column is left out; the
    // next three rates are treated alike.
    if (snapshot.examplesPerSecond > 0.0)
        appendColumn(line, "samples/s", formatCompactRateString(snapshot.examplesPerSecond, false), 5, kThroughputStyle,
                     color);
    if (snapshot.batchesPerSecond > 0.0)
        appendColumn(line, "batches/s", formatCompactRateString(snapshot.batchesPerSecond, false), 5, kThroughputStyle,
                     color);
    if (snapshot.logicalFlopsPerSecond > 0.0)
        appendColumn(line, "logical_flops/s", formatCompactFlopsRateString(snapshot.logicalFlopsPerSecond), 6,
                     kThroughputStyle, color);
    if (snapshot.logicalBytesPerSecond > 0.0)
        appendColumn(line, "logical_bandwidth", formatCompactBandwidthRateString(snapshot.logicalBytesPerSecond), 8,
                     kThroughputStyle, color);
    if (snapshot.logicalArithmeticIntensity > 0.0) {
        const double intensity = snapshot.logicalArithmeticIntensity;
        // Fewer decimals for larger values keep the text within the width of 7: 3.456 gives
        // "3.46F/B", 45.67 gives "45.7F/B" and 123.4 gives "123F/B".
        const int decimals = std::fabs(intensity) >= 100.0 ? 0 : std::fabs(intensity) >= 10.0 ? 1 : 2;
        appendColumn(line, "logical_arithmetic_intensity", formatted("%.*fF/B", decimals, intensity), 7,
                     kThroughputStyle, color);
    }
    // The blanks for a zero count match the column: 11 characters for " in_flight=" and 5 for the
    // value make 16, so the elapsed time stays in place.
    if (snapshot.inFlightBatches != 0)
        appendColumn(line, "in_flight", formatCompactRateString(double(snapshot.inFlightBatches), true), 5,
                     kThroughputStyle, color);
    else
        line.append(16, ' ');
    appendColumn(line, "elapsed", formatElapsedTime(snapshot.elapsedSeconds), 9, kElapsedStyle, color);

    // Collects the populations that have a displayed loss or at least one displayed metric. The
    // set names each once and sorts them, because both source maps are unordered.
    std::set<std::string> populations;
    for (const auto &[population, state] : run.populationValidationLoss)
        if (state.displayed.has_value())
            populations.insert(population);
    for (const auto &[population, metrics] : run.populationValidationMetrics)
        if (!displayedMetricValues(metrics).empty())
            populations.insert(population);
    for (const std::string &population : populations) {
        const auto loss = run.populationValidationLoss.find(population);
        const auto metrics = run.populationValidationMetrics.find(population);
        // A population may be in only one of the two maps, so the missing side is passed as an
        // absent loss or an empty metric map.
        appendNamedValidationColumns(
            line, population,
            loss != run.populationValidationLoss.end() ? loss->second.displayed : std::nullopt,
            metrics != run.populationValidationMetrics.end() ? displayedMetricValues(metrics->second) : MetricValues{},
            color, run.reportedScalarTensorNames);
    }
    emitLineLocked(line);
}

// Serves both the periodic summary, through writeRunLineLocked, and the lines of finished runs. It
// first settles which figures to show, then prints losses and metrics, the epochs and scores, and
// last the message, whose free length then moves no other field.
void TrainingRunsStatsReporter::writeResultLineLocked(const TrainingRunResult &result, size_t width,
                                                      const std::vector<std::string> &reportOrder) {
    const bool color = shouldUseColorLocked();
    const char *statusStyle = statusColorStyle(result.status);
    std::string line = formatRunPrefixForLabel(formatRunLabel(result.runName, result.runLabelSuffix), width);
    const std::string statusText = "status=" + std::string(displayStatusName(displayStatusFromRunStatus(result.status)));
    const std::string resultText = "result=" + resultName(result);
    line += " " + styledText(statusText, statusStyle, color) + " " + styledText(resultText, statusStyle, color);
    // Counts the visible text plus the two blanks before its parts, without escape sequences. Two
    // texts of 16 characters make 34, and 19 blanks bring the block to 53; the longest padded
    // block, 52, still gets one blank.
    const size_t statusPart = statusText.size() + resultText.size() + 2;
    if (statusPart <= 52)
        line.append(53 - statusPart, ' ');

    // At the selected epoch the figures are the model-selection ones, else the run's final ones.
    std::optional<TrainingStatsSnapshot> training = result.training, validation = result.validation, test = result.test;
    // This map and the snapshots above are copies, because the selection branch overwrites them
    // while the latest_* fields below still need the final figures in the result.
    std::map<std::string, TrainingStatsSnapshot> named = result.validationPhases;
    // The selection context is used only if the selected epoch is also the best one and the
    // context exists; if anything is absent or the epochs differ, the final figures stay.
    const bool fromSelection = result.selectedEpoch.has_value() && result.bestEpoch.has_value() &&
                               *result.selectedEpoch == *result.bestEpoch && result.selectionContext.has_value();
    if (fromSelection) {
        const TrainingModelSelectionContext &context = *result.selectionContext;
        const uint64_t epoch = *result.selectedEpoch;
        training = modelSelectionPhaseSnapshot(context.training, TrainingEventPhase::TRAIN, epoch, "", false);
        validation = modelSelectionPhaseSnapshot(context.validation, TrainingEventPhase::VALIDATE, epoch,
                                                 context.selectionPopulation, true);
        test = modelSelectionPhaseSnapshot(context.test, TrainingEventPhase::TEST, epoch, "", false);
        // Without the clear, emplace would keep an existing entry of the same name, and
        // populations of the final epoch would mix with those of the selected one.
        named.clear();
        for (const auto &[population, stats] : context.validationPopulations)
            named.emplace(population, modelSelectionPhaseSnapshot(stats, TrainingEventPhase::VALIDATE, epoch, population,
                                                                  population == context.selectionPopulation));
    }
    appendPhaseLossColumns(line, lossOf(training), lossOf(validation), color);
    if (const std::optional<double> testLoss = lossOf(test))
        line += " " + styledText(formatted("test_loss=%.6f", *testLoss), kTestStyle, color);
    appendPhasePairedMetricColumnsFromMaps(line, metricsOf(training), metricsOf(validation), metricsOf(test), color,
                                           reportOrder);
    // An unnamed or missing validation snapshot makes "validate" the primary name, so a population
    // called that is skipped below.
    const std::string primaryName =
        validation.has_value() && !validation->populationName.empty() ? validation->populationName : "validate";
    for (const auto &[population, snapshot] : named) {
        // The primary population is already on the line in the plain validate_ columns; it is
        // recognised by its name or by its flag.
        if (population == primaryName || snapshot.primaryPopulation)
            continue;
        appendNamedValidationColumns(line, population, snapshot.loss, snapshot.scalars, color, reportOrder);
    }
    // If training went on after the selected epoch, say selected 9 and completed 12, the losses of
    // the final snapshots are added under their own names. With equal epochs these fields are left
    // out.
    if (fromSelection && result.completedEpoch.has_value() && *result.completedEpoch != *result.selectedEpoch) {
        if (const std::optional<double> loss = lossOf(result.training))
            line += " " + styledText(formatted("latest_train_loss=%.6f", *loss), kTrainStyle, color);
        if (const std::optional<double> loss = lossOf(result.validation))
            line += " " + styledText(formatted("latest_validate_loss=%.6f", *loss), kValidateStyle, color);
    }
    // The first snapshot present, in the order validation, training, test, decides the epoch. The
    // break applies even if its epoch is 0; the field is then omitted rather than taken from the
    // next snapshot.
    for (const std::optional<TrainingStatsSnapshot> *snapshot : {&validation, &training, &test})
        if (snapshot->has_value()) {
            if ((*snapshot)->epoch != 0)
                line += " metrics_epoch=" + std::to_string((*snapshot)->epoch);
            break;
        }
    if (result.completedEpoch.has_value())
        line += " completed_epoch=" + std::to_string(*result.completedEpoch);
    if (result.selectedEpoch.has_value())
        line += " selected_epoch=" + std::to_string(*result.selectedEpoch);
    if (result.bestEpoch.has_value())
        line += " best_epoch=" + std::to_string(*result.bestEpoch);
    if (result.bestScore.has_value())
        line += " " + styledText(formatted("best_score=%.6f", *result.bestScore), kValidateStyle, color);
    if (result.latestScore.has_value())
        line += " " + styledText(formatted("latest_score=%.6f", *result.latestScore), kValidateStyle, color);
    if (!result.errorMessage.empty())
        line += " message=\"" + result.errorMessage + "\"";
    emitLineLocked(line);
}

// Prints one ensemble: its status, member counts, own losses, then the named results, those in the
// report order first.
void TrainingRunsStatsReporter::writeEnsembleLineLocked(const TrainingEnsembleResult &ensemble, size_t width) {
    const bool color = shouldUseColorLocked();
    const bool completed = ensemble.allCompleted();
    // Completion is tested first, then failure; an ensemble that is neither counts as running. The
    // style below has to use the same order.
    const char *status = completed ? "completed" : ensemble.anyFailed() ? "failed" : "running";
    const char *style = completed ? "\033[1;38;5;28m" : ensemble.anyFailed() ? "\033[1;38;5;196m" : "\033[1;38;5;21m";
    std::string line = formatEnsemblePrefix(ensemble.name, width) + " " + styledText(std::string("status=") + status, style, color);
    // One value of any kind, training or test, loss or metric, is enough for the line to be marked
    // as an ensemble evaluation.
    bool evaluated = ensemble.ensembleTrainingLoss.has_value() || ensemble.ensembleTestLoss.has_value();
    for (const std::vector<TrainingNamedMetricResult> *results : {&ensemble.namedLossResults, &ensemble.namedMetricResults})
        for (const TrainingNamedMetricResult &result : *results)
            evaluated = evaluated || result.trainingValue.has_value() || result.testValue.has_value();
    if (evaluated)
        line += " aggregation=ensemble_eval";
    line += " members=" + std::to_string(ensemble.members.size());
    // The breakdown appears only while some member has not completed. The five names are printed
    // in a fixed order, and one missing from the counts prints as 0.
    if (!completed) {
        const std::map<std::string, uint64_t> counts = ensemble.statusCounts();
        for (const char *name : {"completed", "failed", "cancelled", "interrupted", "oom"}) {
            const auto found = counts.find(name);
            line += std::string(" ") + name + "=" + std::to_string(found == counts.end() ? 0 : found->second);
        }
    }
    if (ensemble.ensembleTrainingLoss.has_value())
        line += " " + styledText(formatted("ensemble_train_loss=%.6f", *ensemble.ensembleTrainingLoss), kTrainStyle, color);
    if (ensemble.ensembleTestLoss.has_value())
        line += " " + styledText(formatted("ensemble_test_loss=%.6f", *ensemble.ensembleTestLoss), kTestStyle, color);

    // A result named "loss" is skipped because the ensemble_train_loss and ensemble_test_loss
    // fields above already carry that name.
    const auto appendLoss = [&](const TrainingNamedMetricResult &result) {
        if (result.name == "loss")
            return;
        if (result.trainingValue.has_value())
            line += " " + styledText(formatted("ensemble_train_%s=%.6f", result.name.c_str(), *result.trainingValue),
                                     kTrainStyle, color);
        if (result.testValue.has_value())
            line += " " + styledText(formatted("ensemble_test_%s=%.6f", result.name.c_str(), *result.testValue),
                                     kTestStyle, color);
    };
    const auto appendMetric = [&](const TrainingNamedMetricResult &result) {
        const bool accuracy = isAccuracyName(result.name);
        const char *metricStyle = accuracy ? kAccuracyStyle : kTestStyle;
        const int precision = accuracy ? 4 : 6;
        if (result.trainingValue.has_value())
            line += " " + styledText(formatted("ensemble_train_%s=%.*f", result.name.c_str(), precision,
                                               *result.trainingValue),
                                     metricStyle, color);
        if (result.testValue.has_value())
            line += " " + styledText(formatted("ensemble_test_%s=%.*f", result.name.c_str(), precision, *result.testValue),
                                     metricStyle, color);
    };
    // Remembers results by address, not by name: a name repeated in the report order prints once,
    // while two different results with the same name both print. The addresses hold because the
    // ensemble is not changed here.
    std::set<const TrainingNamedMetricResult *> printed;
    for (const std::string &name : ensemble.reportOrder) {
        for (const TrainingNamedMetricResult &result : ensemble.namedLossResults)
            if (result.name == name && printed.insert(&result).second)
                appendLoss(result);
        for (const TrainingNamedMetricResult &result : ensemble.namedMetricResults)
            if (result.name == name && printed.insert(&result).second)
                appendMetric(result);
    }
    // Unlike on run lines, the report order does not filter: what it did not name follows in
    // stored order, losses before metrics. With metrics a and b and the order b, the line shows b,
    // then a.
    for (const TrainingNamedMetricResult &result : ensemble.namedLossResults)
        if (printed.insert(&result).second)
            appendLoss(result);
    for (const TrainingNamedMetricResult &result : ensemble.namedMetricResults)
        if (printed.insert(&result).second)
            appendMetric(result);
    emitLineLocked(line);
}

// The counts come from the display statuses of the configured runs, so they agree with the status
// the run lines show.
void TrainingRunsStatsReporter::writeSummaryHeaderLocked(const std::string &label) {
    std::map<DisplayStatus, uint64_t> counts;
    for (const RunState &run : runs)
        ++counts[run.displayStatus];
    std::string line = "INFO runs " + label + ": total=" + std::to_string(runs.size());
    // The order is spelled out because it differs from the enum's, where STARTING comes before
    // WAITING_TO_START; it matches the fields of TrainingRunStatusCounts. Indexing the map yields
    // 0 for a status no run has, so all ten fields are printed.
    for (DisplayStatus status : {DisplayStatus::NOT_STARTED, DisplayStatus::WAITING_TO_START, DisplayStatus::STARTING,
                                 DisplayStatus::WAITING_FOR_MEMORY, DisplayStatus::RUNNING, DisplayStatus::COMPLETED,
                                 DisplayStatus::FAILED, DisplayStatus::CANCELLED, DisplayStatus::INTERRUPTED,
                                 DisplayStatus::OOM})
        line += " " + std::string(displayStatusName(status)) + "=" + std::to_string(counts[status]);
    // The empty line sets the summary block apart from the output before it.
    emitLineLocked("");
    emitLineLocked(line);
}

}  // namespace Vexa
