// The statistics line of one snapshot, plain or coloured (the formatting half of LineStatsReporter).
#include "DeepLearning/Api/Training/LineStatsReporter.h"

#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"
#include "DeepLearning/Api/Training/StatsLineText.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace Vexa {

namespace {

// Builds the one-line text for a training snapshot. The longer formatStatsLine overload decides
// once whether to colour, then drives a StatsLineWriter: prefix first, key and value pairs in a
// fixed order, and finish last to take the text out. Helpers turn numbers into text beforehand,
// and style sequences travel separately from that text, so widths are given in visible characters.
// Most columns are dropped together with their key when the snapshot has no value for them.
constexpr const char *kPrefixLabelStyle = "\033[1m";
constexpr const char *kCounterStyle = "\033[38;5;21m";
constexpr const char *kValueStyle = "\033[1;38;5;0m";
constexpr const char *kAccuracyValueStyle = "\033[38;5;22m";
constexpr const char *kLearningRateStyle = "\033[38;5;53m";
constexpr const char *kRateStyle = "\033[1;38;2;140;84;0m";
constexpr const char *kElapsedStyle = "\033[38;5;0m";

// A phase without a case of its own takes the default style, so it still prints.
const char *phaseStyle(TrainingEventPhase phase) {
    switch (phase) {
        case TrainingEventPhase::TRAIN: return "\033[1;38;5;28m";
        case TrainingEventPhase::VALIDATE: return "\033[1;38;5;18m";
        case TrainingEventPhase::TEST: return "\033[1;38;5;53m";
        default: return "\033[1;38;5;235m";
    }
}

// The format must take an int precision and then a double, as "%.*f" does: 3 and 0.5 give "0.500".
// Text beyond 63 characters is cut.
std::string printed(const char *format, int decimals, double value) {
    char scratch[64];
    std::snprintf(scratch, sizeof(scratch), format, decimals, value);
    return scratch;
}

/// One line under construction: keys and values in the plain or the coloured form.
class StatsLineWriter {
   public:
    explicit StatsLineWriter(bool coloured) : coloured(coloured) {}

    void key(const char *name) {
        if (coloured)
            appendDimKey(buffer, name);
        else
            appendPlainDimKey(buffer, name);
    }
    /// The value padded to `width`, wrapped in `style` when coloured.
    void value(const char *style, std::string_view text, size_t width, PadAlignment alignment = PadAlignment::Right) {
        if (coloured) {
            appendStyledPadded(buffer, style, text, width, alignment);
        } else if (alignment == PadAlignment::Right) {
            appendPadded(buffer, text, width);
        } else {
            buffer.append(text);
            // The size test keeps the unsigned subtraction from wrapping when the text is wider
            // than the column; 5 characters in a width of 8 get 3 spaces.
            if (text.size() < width)
                buffer.appendSpaces(width - text.size());
        }
    }
    void field(const char *name, const char *style, std::string_view text, size_t width) {
        key(name);
        value(style, text, width);
    }
    /// Text inside the storage block, which carries one style for the whole of it.
    void raw(std::string_view text) { buffer.append(text); }
    // Does nothing in the plain form, so callers can open and reset styles without testing the
    // mode.
    void style(const char *sequence) {
        if (coloured)
            buffer.append(sequence);
    }

    void prefix(std::string_view runLabel, unsigned prefixWidth) {
        style(kDimStyle);
        raw("INFO ");
        style(kAnsiReset);
        style(kPrefixLabelStyle);
        if (runLabel.empty()) {
            raw("trainer:");
        } else {
            // The visible prefix is as wide in both forms: "INFO " counts toward the width.
            const size_t before = buffer.length();
            raw("runs[");
            raw(runLabel);
            raw("]:");
            // The trailing 5 stands for "INFO ", written before the mark was taken. With the label
            // "a" that is 5 + 1 + 2 + 5 = 13, so a prefixWidth of 20 adds 7 spaces. A longer label
            // is kept whole and gets no padding.
            const size_t written = buffer.length() - before + 5;
            if (written < prefixWidth)
                buffer.appendSpaces(prefixWidth - written);
        }
        style(kAnsiReset);
    }

    // Call this last: styles are closed here, and the result is a copy that does not depend on the
    // writer's buffer.
    std::string finish() {
        if (coloured)
            buffer.closeClippedStyles();
        return std::string(buffer.view());
    }

   private:
    bool coloured;
    LineBuffer buffer;
};

/// Whether the snapshot says anything about where its dataset lives.
bool reportsStorage(const DeviceDatasetStorageReport &report) {
    // One sign of activity is enough. The requested policy alone does not count, because it has a
    // value even when nothing happened.
    return report.attempted || report.used || !report.reason.empty() || report.examples != 0 ||
           report.requiredBytes != 0 || report.availableBytesAfterModelPlacement != 0 || report.residentBytes != 0 ||
           report.cacheHit || report.joinedConstruction || report.constructed || report.materializationSeconds > 0;
}

// Comma-separated name=value pairs without spaces, so the block reads as one value. The requested
// policy and the used flag are always present; the rest appear only when they carry something.
std::string storageText(const DeviceDatasetStorageReport &report) {
    std::string text = "requested=";
    text += deviceDatasetStorageName(report.requested);
    text += report.used ? ",used=true" : ",used=false";
    if (!report.reason.empty())
        text += ",reason=" + report.reason;
    // Zero counts are left out, which keeps the block short.
    const auto count = [&text](const char *name, uint64_t value) {
        if (value != 0)
            text += std::string(",") + name + "=" + std::to_string(value);
    };
    count("examples", report.examples);
    count("required_bytes", report.requiredBytes);
    count("available_bytes_after_model_placement", report.availableBytesAfterModelPlacement);
    count("resident_bytes", report.residentBytes);
    // At most one residency is printed; a cache hit takes precedence over a joined construction,
    // and that over a fresh one.
    if (report.cacheHit)
        text += ",residency=cache_hit";
    else if (report.joinedConstruction)
        text += ",residency=joined_construction";
    else if (report.constructed)
        text += ",residency=constructed";
    if (report.materializationSeconds > 0)
        text += ",materialization_s=" + printed("%.*f", 3, report.materializationSeconds);
    if (report.windowL2Attempted || report.windowL2Enabled || !report.windowL2Status.empty() ||
        report.windowL2Sources != 0) {
        text += ",window_l2_policy=" + windowedDeviceCacheName(report.windowL2Policy);
        text += ",window_l2=";
        // A status text takes precedence over the enabled flag, which only decides the wording
        // when no status was given.
        text += !report.windowL2Status.empty() ? report.windowL2Status
                : report.windowL2Enabled      ? "enabled"
                                              : "not_used";
        if (report.windowL2Sources != 0)
            text += ",window_l2_sources=" + formatRatio(report.windowL2EnabledSources, report.windowL2Sources);
        count("window_l2_source_bytes", report.windowL2SourceBytes);
        count("window_l2_budget_bytes", report.windowL2BudgetBytes);
        count("window_l2_max_window_bytes", report.windowL2MaxWindowBytes);
        count("window_l2_active_hot_bytes", report.windowL2ActiveHotBytes);
        if (report.windowL2Enabled)
            text += ",window_l2_hit_ratio=" + printed("%.*f", 3, report.windowL2HitRatio);
    }
    return text;
}

/// "a/b" when the total is known, "a" when only the count is, nothing when neither is.
std::string counterText(uint64_t count, uint64_t total) {
    // A known total prints even at count zero, so 0 of 10 stays visible, while count 7 with total
    // 0 prints just "7".
    if (total != 0)
        return formatRatio(count, total);
    return count != 0 ? std::to_string(count) : std::string();
}

}  // namespace

// The order of the calls below is the order of the columns. Padding keeps a column in place only
// while its text fits the width and the same optional columns are present from line to line.
std::string LineStatsReporter::formatStatsLine(const TrainingStatsSnapshot &snapshot, std::string_view runLabel,
                                               unsigned prefixWidth, LineStatsColorMode colorMode, FILE *file) {
    // Always and Never settle the matter without touching the file. Otherwise the descriptor is
    // asked, with a null file standing for descriptor 1, the standard output.
    const bool coloured = colorMode == LineStatsColorMode::Always ||
                          (colorMode != LineStatsColorMode::Never &&
                           fileDescriptorSupportsAnsiColor(file != nullptr ? fileno(file) : 1));
    StatsLineWriter line(coloured);
    line.prefix(runLabel, prefixWidth);
    line.key("phase");
    // Left-aligned, unlike the numeric columns, so the name starts right after its key.
    line.value(phaseStyle(snapshot.phase), trainingPhaseName(snapshot.phase), 8, PadAlignment::Left);
    // Written raw, without padding or style, so the columns after it shift with the length of the
    // name.
    if (snapshot.phase == TrainingEventPhase::VALIDATE && !snapshot.populationName.empty()) {
        line.key("population");
        line.raw(snapshot.populationName);
    }
    if (const std::string epoch = counterText(snapshot.epoch, snapshot.epochs); !epoch.empty())
        line.field("epoch", kCounterStyle, epoch, 9);
    if (const std::string batch = counterText(snapshot.batch, snapshot.batchesPerEpoch); !batch.empty())
        line.field("batch", kCounterStyle, batch, 13);
    if (snapshot.step != 0)
        line.field("step", kCounterStyle, std::to_string(snapshot.step), 10);
    // Loss, accuracy and learning rate are optionals: a value of 0 is printed and only an absent
    // one is skipped, whereas step above treats 0 as absent.
    if (snapshot.loss)
        line.field("loss", kValueStyle, printed("%.*f", 6, *snapshot.loss), 9);
    if (snapshot.accuracy)
        line.field("accuracy", kAccuracyValueStyle, printed("%.*f", 4, *snapshot.accuracy), 6);
    // Exponent form keeps small rates readable: 0.001 prints as 1.000e-03, which fills the 9
    // characters exactly.
    if (snapshot.learningRate)
        line.field("lr", kLearningRateStyle, printed("%.*e", 3, *snapshot.learningRate), 9);
    // Extra scalars print in the container's order, zeros included.
    for (const auto &[name, value] : snapshot.scalars)
        line.field(name.c_str(), kValueStyle, printed("%.*f", 6, value), 9);
    // The rates below are skipped unless positive, which also drops a NaN because the comparison
    // is false.
    if (snapshot.examplesPerSecond > 0)
        line.field("samples/s", kRateStyle, formatCompactRateString(snapshot.examplesPerSecond, false), 5);
    if (snapshot.batchesPerSecond > 0)
        line.field("batches/s", kRateStyle, formatCompactRateString(snapshot.batchesPerSecond, false), 5);
    if (snapshot.logicalFlopsPerSecond > 0)
        line.field("logical_flops/s", kRateStyle, formatCompactFlopsRateString(snapshot.logicalFlopsPerSecond), 6);
    if (snapshot.logicalBytesPerSecond > 0)
        line.field("logical_bandwidth", kRateStyle, formatCompactBandwidthRateString(snapshot.logicalBytesPerSecond),
                   8);
    // Decimals shrink as the value grows, to hold about three significant digits: 1.234 gives
    // 1.23F/B, 12.34 gives 12.3F/B and 123.4 gives 123F/B.
    if (snapshot.logicalArithmeticIntensity > 0) {
        const double magnitude = std::fabs(snapshot.logicalArithmeticIntensity);
        line.field("logical_arithmetic_intensity", kRateStyle,
                   printed("%.*fF/B", magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2, snapshot.logicalArithmeticIntensity),
                   7);
    }
    // Unlike the other optional columns, this one leaves blanks when zero: 11 characters of key
    // and 5 of value make 16 spaces.
    if (snapshot.inFlightBatches != 0)
        line.field("in_flight", kRateStyle, formatCompactRateString(double(snapshot.inFlightBatches), true), 5);
    else
        line.raw("                ");  // the width of " in_flight=" and its value, so later columns align
    line.field("elapsed", kElapsedStyle, formatElapsedSeconds(snapshot.elapsedSeconds), 9);
    // Placed last because its length varies, so it cannot push other columns out of line.
    if (reportsStorage(snapshot.deviceDatasetStorage)) {
        line.key("device_dataset_storage");
        line.style(kRateStyle);
        line.raw(storageText(snapshot.deviceDatasetStorage));
        line.style(kAnsiReset);
    }
    return line.finish();
}

std::string LineStatsReporter::formatStatsLine(const TrainingStatsSnapshot &snapshot, std::string_view runLabel,
                                               unsigned prefixWidth) {
    // With Never the file is not consulted, so stdout here only fills the parameter.
    return formatStatsLine(snapshot, runLabel, prefixWidth, LineStatsColorMode::Never, stdout);
}

std::string LineStatsReporter::formatElapsedSeconds(double seconds) { return formatElapsedTime(seconds); }

bool LineStatsReporter::isAnsiColorSupported(FILE *file) {
    // A null file means no colour here, whereas formatStatsLine falls back to descriptor 1.
    return file != nullptr && fileDescriptorSupportsAnsiColor(fileno(file));
}

}  // namespace Vexa
