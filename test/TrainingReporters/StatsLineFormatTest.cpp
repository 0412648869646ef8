// The statistics line of a snapshot: the exact plain text of each field, the coloured form (the same
// visible text), a line cut at its limit, and the refused window policy.
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Vexa;

// The values agree with each other: step 620 is one full epoch of 500 batches plus 120 of the
// second. Several also exercise rounding: 65.5 seconds loses its fraction and shows as 00:01:05,
// and 12300 samples per second becomes 12.3K.
TrainingStatsSnapshot exampleSnapshot() {
    TrainingStatsSnapshot s;
    s.phase = TrainingEventPhase::TRAIN;
    s.epoch = 2;
    s.epochs = 10;
    s.batch = 120;
    s.batchesPerEpoch = 500;
    s.step = 620;
    s.loss = 0.412345;
    s.accuracy = 0.87;
    s.examplesPerSecond = 12300;
    s.batchesPerSecond = 96.0;
    s.inFlightBatches = 2;
    s.elapsedSeconds = 65.5;
    return s;
}

/// The text without its ANSI sequences.
std::string withoutEscapes(const std::string &text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033') {
            // Every escape must end in m. The index moves to that letter and the loop's increment
            // steps past it: in "\033[31mab" it goes from 0 to 4, and copying resumes at 5 with
            // the a.
            i = text.find('m', i);
            continue;
        }
        plain += text[i];
    }
    return plain;
}

struct LineCase {
    const char *what;
    TrainingStatsSnapshot snapshot;
    std::string label;
    unsigned prefixWidth;
    std::string expected;
};

std::vector<LineCase> lineCases() {
    std::vector<LineCase> cases;
    // A line without in-flight batches keeps the column blank so that elapsed stays aligned: one
    // separator, ten characters of "in_flight=" and a five-column number make 16.
    const std::string noInFlight(16, ' ');
    cases.push_back({"the example line", exampleSnapshot(), "", 0,
                     "INFO trainer: phase=train    epoch=     2/10 batch=      120/500 step=       620 loss= 0.412345 "
                     "accuracy=0.8700 samples/s=12.3K batches/s= 96.0 in_flight=    2 elapsed= 00:01:05"});
    TrainingStatsSnapshot bare;
    // A value the formatter has no name for prints as unknown instead of failing, in contrast to
    // the window policy tested at the end.
    bare.phase = static_cast<TrainingEventPhase>(7);
    bare.elapsedSeconds = 5;
    cases.push_back({"phase and time alone", bare, "", 0, "INFO trainer: phase=unknown " + noInFlight + " elapsed= 00:00:05"});
    // The width counts the whole prefix including INFO. "INFO runs[r1]:" has 14 characters, so six
    // spaces pad it to 20 and one more separates it from the phase.
    cases.push_back({"a run label padded", bare, "r1", 20,
                     "INFO runs[r1]:       phase=unknown " + noInFlight + " elapsed= 00:00:05"});
    // This prefix has 25 characters against a width of 6. It is never cut; the width is only a
    // minimum.
    cases.push_back({"a label wider than the prefix", bare, "long_run_name", 6,
                     "INFO runs[long_run_name]: phase=unknown " + noInFlight + " elapsed= 00:00:05"});

    TrainingStatsSnapshot validate = bare;
    validate.phase = TrainingEventPhase::VALIDATE;
    validate.populationName = "holdout";
    // An epoch of 0 is still shown because the total of 5 is known. The batch has no total, so it
    // prints alone, right-aligned in the 13 columns that "120/500" is padded to.
    validate.epoch = 0;
    validate.epochs = 5;
    validate.batch = 3;
    cases.push_back({"population, epoch 0 of 5, a batch without total", validate, "", 0,
                     "INFO trainer: phase=validate population=holdout epoch=      0/5 batch=            3" + noInFlight +
                         " elapsed= 00:00:05"});
    TrainingStatsSnapshot trainPopulation = validate;
    trainPopulation.phase = TrainingEventPhase::TRAIN;
    // With both epoch counts at zero the field disappears. The population name is still set, but
    // the training phase does not show it.
    trainPopulation.epochs = 0;
    cases.push_back({"no population outside validation, no epoch without either count", trainPopulation, "", 0,
                     "INFO trainer: phase=train    batch=            3" + noInFlight + " elapsed= 00:00:05"});

    TrainingStatsSnapshot rates = bare;
    rates.phase = TrainingEventPhase::TEST;
    rates.learningRate = 0.001;
    rates.scalars = {{"top5", 0.5}};
    rates.logicalFlopsPerSecond = 12.3456e12;
    rates.logicalBytesPerSecond = 2.5e9;
    rates.logicalArithmeticIntensity = 4.9382;
    // The in-flight count is shortened without decimals to fit its five columns, so 1234 becomes
    // 1K.
    rates.inFlightBatches = 1234;
    // 360000 seconds are exactly 100 hours, where the time changes from hours:minutes:seconds to
    // hours:minutes. It is padded to the same nine columns.
    rates.elapsedSeconds = 360000;
    cases.push_back({"rates, a metric and the learning rate", rates, "", 0,
                     "INFO trainer: phase=test     lr=1.000e-03 top5= 0.500000 logical_flops/s=12.35T "
                     "logical_bandwidth=2.50GB/s logical_arithmetic_intensity=4.94F/B in_flight=   1K elapsed=   100:00"});

    TrainingStatsSnapshot storage = bare;
    storage.phase = TrainingEventPhase::TRAIN;
    DeviceDatasetStorageReport &report = storage.deviceDatasetStorage;
    report.requested = DeviceDatasetStorage::BestEffort;
    report.attempted = true;
    report.used = true;
    report.reason = "compact";
    report.examples = 1797;
    report.requiredBytes = 4096;
    // Both construction flags are set, and the residency reads joined_construction: joining takes
    // precedence over having constructed.
    report.joinedConstruction = true;
    report.constructed = true;
    report.materializationSeconds = 0.25;
    report.windowL2Policy = WindowedDeviceCache::Required;
    report.windowL2Enabled = true;
    report.windowL2Sources = 4;
    // Printed as enabled over total, here 3/4.
    report.windowL2EnabledSources = 3;
    report.windowL2BudgetBytes = 1024;
    report.windowL2HitRatio = 0.5f;
    cases.push_back({"the storage block with its window part", storage, "", 0,
                     "INFO trainer: phase=train   " + noInFlight +
                         " elapsed= 00:00:05 device_dataset_storage=requested=best_effort,used=true,reason=compact,"
                         "examples=1797,required_bytes=4096,residency=joined_construction,materialization_s=0.250,"
                         "window_l2_policy=required,window_l2=enabled,window_l2_sources=3/4,window_l2_budget_bytes=1024,"
                         "window_l2_hit_ratio=0.500"});
    TrainingStatsSnapshot notUsed = bare;
    notUsed.phase = TrainingEventPhase::TRAIN;
    // Neither attempted nor used is set, yet the block appears, so these two flags are enough to
    // bring it out. Counts, sizes and the reason are left out while they are zero or empty, and
    // the request and policy show their defaults, off and auto.
    notUsed.deviceDatasetStorage.cacheHit = true;
    notUsed.deviceDatasetStorage.windowL2Attempted = true;
    cases.push_back({"a storage block that fell back", notUsed, "", 0,
                     "INFO trainer: phase=train   " + noInFlight +
                         " elapsed= 00:00:05 device_dataset_storage=requested=off,used=false,residency=cache_hit,"
                         "window_l2_policy=auto,window_l2=not_used"});
    return cases;
}

TEST(StatsLineFormat, PlainAndColouredLines) {
    for (const LineCase &c : lineCases()) {
        EXPECT_EQ(LineStatsReporter::formatStatsLine(c.snapshot, c.label, c.prefixWidth), c.expected) << c.what;
        // Always needs no stream to decide on colour, so a null file will do.
        const std::string coloured =
            LineStatsReporter::formatStatsLine(c.snapshot, c.label, c.prefixWidth, LineStatsColorMode::Always, nullptr);
        // The first check proves that escapes were added, the second that removing them gives back
        // the plain line, padding included. Without the first, a formatter that ignored the colour
        // mode would pass.
        EXPECT_NE(coloured, c.expected) << c.what;
        EXPECT_EQ(withoutEscapes(coloured), c.expected) << c.what;
    }
    TrainingStatsSnapshot small;
    small.phase = TrainingEventPhase::VALIDATE;
    small.step = 7;
    EXPECT_EQ(LineStatsReporter::formatStatsLine(small, "", 0, LineStatsColorMode::Always, nullptr),
              "\033[38;5;235mINFO \033[0m\033[1mtrainer:\033[0m \033[38;5;235mphase=\033[0m\033[1;38;5;18mvalidate\033[0m"
              " \033[38;5;235mstep=\033[0m\033[38;5;21m         7\033[0m" +
                  std::string(16, ' ') + " \033[38;5;235melapsed=\033[0m\033[38;5;0m 00:00:00\033[0m");
    // Leaving out the colour arguments means plain text, the same as asking for Never.
    EXPECT_EQ(LineStatsReporter::formatStatsLine(small, "", 0, LineStatsColorMode::Never, nullptr),
              LineStatsReporter::formatStatsLine(small));
}

TEST(StatsLineFormat, ALongLineIsCutAndAColouredOneStillEndsReset) {
    TrainingStatsSnapshot crowded = exampleSnapshot();
    // Sixty metrics of roughly twenty characters each come to about 1200, well past the 1023 a
    // line can hold.
    for (int i = 0; i < 60; ++i)
        crowded.scalars["metric_" + std::to_string(i)] = i;
    const std::string plain = LineStatsReporter::formatStatsLine(crowded);
    EXPECT_EQ(plain.size(), 1023u);
    const std::string coloured = LineStatsReporter::formatStatsLine(crowded, "", 0, LineStatsColorMode::Always, nullptr);
    // The plain line fills the limit exactly, but a coloured one may end shorter, since an escape
    // that does not fit whole is dropped and the reset needs four characters of its own.
    ASSERT_LE(coloured.size(), 1023u);
    EXPECT_EQ(coloured.substr(coloured.size() - 4), "\033[0m");
    // No sequence is left open: every escape runs to its final letter.
    for (size_t at = coloured.find('\033'); at != std::string::npos; at = coloured.find('\033', at + 1))
        EXPECT_NE(coloured.find('m', at), std::string::npos);
}

TEST(StatsLineFormat, RefusesAnUnknownWindowPolicy) {
    TrainingStatsSnapshot snapshot;
    // Both flags are set so that the line has a storage block with an enabled window part, which
    // is where the policy's name is looked up. The value 3 has no name, and the formatter throws.
    snapshot.deviceDatasetStorage.attempted = true;
    snapshot.deviceDatasetStorage.windowL2Enabled = true;
    snapshot.deviceDatasetStorage.windowL2Policy = static_cast<WindowedDeviceCache>(3);
    EXPECT_EQ(VexaTest::thrownText([&] { LineStatsReporter::formatStatsLine(snapshot); }),
              "Unknown WindowedDeviceCache value.");
}

}  // namespace
