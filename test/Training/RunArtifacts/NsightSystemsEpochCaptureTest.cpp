/*
 * Runs NsightSystemsEpochCapture through its life without a profiler: the tests create
 * capture-*.nsys-rep files in a scratch control directory between the start and stop calls, as a
 * profiler would. Constructor checks are read from the exception text, while start and stop are
 * judged by the files they leave, the text on stderr and the process-wide claim flag. That flag
 * outlives a single capture object, so a test that starts a capture has to stop it too, or the
 * next SetUp fails. The function that lists raw reports is tested separately at the end.
 */
#include "DeepLearning/Api/Training/Executors/NsightSystemsEpochCapture.h"

#include "DeepLearning/Api/Training/TrainingRunRequest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace Vexa;
namespace fs = std::filesystem;

namespace {

// Folds success and failure into one string, so a single EXPECT_EQ covers both: an empty result
// means nothing was thrown. Only exceptions derived from std::exception are turned into text;
// others pass through to the test.
std::string messageOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// The temporary stream closes at the end of the statement, so the file is complete when touch
// returns. An existing file is truncated. The parent directory must already exist, because a
// failed open is silent here.
void touch(const fs::path &path, const std::string &text = "report") { std::ofstream(path, std::ios::binary) << text; }

// A scratch control directory named by VEXA_NSYS_CONTROL_DIR for the test, and a request of four
// epochs with the given capture windows.
class NsightCapture : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vexa_nsys_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the pattern
        // holds the real path only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        controlDir = scratch / "control";
        // The directory has to exist before a capture is constructed, because the constructor
        // rejects a control path that is missing.
        fs::create_directories(controlDir);
        setenv("VEXA_NSYS_CONTROL_DIR", controlDir.c_str(), 1);
        // A claim left over from an earlier test would make starts in this one be ignored, so the
        // leak is reported here and not as a puzzling failure later.
        ASSERT_FALSE(nsightSystemsCaptureClaimedForProcess().load());
    }
    void TearDown() override {
        // The variable belongs to the whole process, so it must not keep pointing at the deleted
        // directory. Unsetting it twice is harmless, which lets a test unset it as well.
        unsetenv("VEXA_NSYS_CONTROL_DIR");
        fs::remove_all(scratch);
    }

    // Each window is a pair of startEpoch and epochCount. Window i gets its own output name,
    // epochs0, epochs1 and so on. The "out" directory is deliberately not created here: publishing
    // a report has to cope with its absence.
    TrainingRunRequest requestWith(std::vector<std::pair<uint64_t, uint64_t>> windows, uint32_t epochs = 4) {
        TrainingRunRequest request;
        request.epochs = epochs;
        std::vector<NsightSystemsProfileCaptureConfig> captures;
        for (size_t i = 0; i < windows.size(); ++i)
            captures.push_back({"train", windows[i].first, windows[i].second,
                                (scratch / "out" / ("epochs" + std::to_string(i) + ".nsys-rep")).string()});
        request.runtimeConfig.nsightSystemsProfile = captures;
        return request;
    }

    fs::path scratch;
    fs::path controlDir;
};

TEST_F(NsightCapture, RequestChecks) {
    // Start 3 with count 2 covers epochs 3 and 4, and 3 + 2 - 1 = 4 is exactly the last epoch of
    // the request, so this is the upper limit that still passes.
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith({{3, 2}}), false); }), "");
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> windows;
        std::string message;
    };
    // The last epoch is start + count - 1. For UINT64_MAX and 2 that sum would wrap round to 0 and
    // look as if it fitted, so overflow has its own message. Start 3 with count 3 ends at 5, past
    // the 4 epochs. Windows 2..3 and 1..2 share epoch 2, and they are listed out of order, so the
    // overlap check cannot rely on sorted input.
    const std::vector<Case> cases = {
        {{{0, 1}}, "Trainer Nsight profile capture startEpoch and epochCount must both be >= 1."},
        {{{1, 0}}, "Trainer Nsight profile capture startEpoch and epochCount must both be >= 1."},
        {{{UINT64_MAX, 2}}, "Trainer Nsight profile capture epoch range overflows uint64_t."},
        {{{3, 3}},
         "Trainer Nsight profile epoch range is relative to the current training phase and must be fully contained in "
         "this fit; requested phase epochs 3..5, current phase has 4 epochs."},
        {{{2, 2}, {1, 2}}, "Trainer Nsight profile capture windows for one training phase must not overlap."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith(c.windows), false); }), c.message);
    // Windows 1..2 and 3..4 touch but share no epoch, which is allowed.
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith({{1, 2}, {3, 2}}), false); }), "");

    // The window itself is valid, so each change of outputPath below is the sole reason for the
    // refusal.
    TrainingRunRequest badPath = requestWith({{1, 1}});
    badPath.runtimeConfig.nsightSystemsProfile->front().outputPath = "";
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(badPath, false); }),
              "Trainer Nsight profile capture outputPath must not be empty.");
    // The required ending occurs inside this name but not at its end.
    badPath.runtimeConfig.nsightSystemsProfile->front().outputPath = "profile.nsys-rep.txt";
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(badPath, false); }),
              "Trainer Nsight profile capture outputPath must end in '.nsys-rep'.");
    const fs::path existing = scratch / "existing.nsys-rep";
    touch(existing);
    badPath.runtimeConfig.nsightSystemsProfile->front().outputPath = existing.string();
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(badPath, false); }),
              "Trainer Nsight profile output already exists: '" + existing.string() + "'.");

    // A variable that names a missing directory and a variable that is not set give different
    // messages, so both states are tried.
    setenv("VEXA_NSYS_CONTROL_DIR", (scratch / "missing").c_str(), 1);
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith({{1, 1}}), false); }),
              "Trainer Nsight profiling received an invalid VEXA_NSYS_CONTROL_DIR from `vexa-nsys-profile`.");
    unsetenv("VEXA_NSYS_CONTROL_DIR");
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith({{1, 1}}), false); }),
              "Trainer Nsight profiling requires launching the process with `vexa-nsys-profile`; that launcher prepares "
              "Nsight Systems before CUDA work begins.");
    // An evaluation checks nothing, not even the launcher.
    EXPECT_EQ(messageOf([&] { NsightSystemsEpochCapture(requestWith({{0, 0}}), true); }), "");
}

TEST_F(NsightCapture, ACapturePublishesItsOneNewReportAndHoldsTheProcessClaimMeanwhile) {
    // Both files are there before the capture starts. The old report matches the name pattern, so
    // it can be told from the new one only by having been present at the start.
    touch(controlDir / "capture-old.nsys-rep");
    touch(controlDir / "notes.txt");
    TrainingRunRequest request = requestWith({{2, 2}});
    // With 10 epochs already done, phase epoch = cumulative epoch - 10. The window 2..3 therefore
    // means cumulative epochs 12 and 13, and the calls below pass cumulative numbers.
    request.initialCompletedEpochs = 10;
    NsightSystemsEpochCapture capture(request, false);
    // Both captures have the same output path. This one has to be constructed before the first
    // publishes its report, because the constructor refuses an output that exists. Constructing
    // does not take the claim; starting does.
    NsightSystemsEpochCapture other(requestWith({{1, 1}}), false);

    testing::internal::CaptureStderr();
    capture.startForEpoch(11);
    EXPECT_FALSE(capture.isActive());
    capture.startForEpoch(12);
    EXPECT_TRUE(capture.isActive());
    EXPECT_TRUE(nsightSystemsCaptureClaimedForProcess().load());
    // Epoch 1 is inside this capture's window, but the claim is held by the first one. The start
    // is skipped with a printed notice and does not throw.
    other.startForEpoch(1);
    EXPECT_FALSE(other.isActive());
    touch(controlDir / "capture-new.nsys-rep", "new");
    // Cumulative epoch 12 is only the first of the two epochs in the window, so the stop is not
    // due until 13.
    capture.stopAfterEpochIfDue(12);
    EXPECT_TRUE(capture.isActive());
    capture.stopAfterEpochIfDue(13);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(capture.isActive());
    EXPECT_FALSE(nsightSystemsCaptureClaimedForProcess().load());
    const fs::path report = scratch / "out" / "epochs0.nsys-rep";
    EXPECT_TRUE(fs::exists(report));
    // The new report is moved, not copied, while the old one stays where it was.
    EXPECT_FALSE(fs::exists(controlDir / "capture-new.nsys-rep"));
    EXPECT_TRUE(fs::exists(controlDir / "capture-old.nsys-rep"));
    EXPECT_NE(printed.find("Vexa: Nsight Systems capture started at training-phase epoch 2 (cumulative epoch 12); report "
                           "will be written to '" + report.string() + "'.\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Vexa: Nsight profile request for training-phase epoch 1 ignored because another Trainer is "
                           "currently using the process-wide profiling session.\n"),
              std::string::npos);
    EXPECT_NE(printed.find("Vexa: Nsight Systems capture stopped after training-phase epoch 3 and the finalized report is "
                           "ready at '" + report.string() + "'. Training continues normally.\n"),
              std::string::npos);
    // A consumed capture is never tried again.
    other.startForEpoch(1);
    // The claim is free again by now, so it is the earlier ignored start that used up this window.
    EXPECT_FALSE(other.isActive());
}

TEST_F(NsightCapture, TwoNewReportsAreLeftInPlace) {
    NsightSystemsEpochCapture capture(requestWith({{1, 1}}), false);
    testing::internal::CaptureStderr();
    capture.startForEpoch(1);
    touch(controlDir / "capture-a.nsys-rep");
    touch(controlDir / "capture-b.nsys-rep");
    // Stops at once, without asking whether an epoch is due, and tells of a problem on stderr
    // instead of throwing. With two new files there is no way to know which one belongs to this
    // capture, so neither is moved.
    capture.stopNoThrow();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("found 2 newly created capture-*.nsys-rep files in '" + controlDir.string() +
                           "' instead of exactly one. Training will continue and the profiler files will be preserved.\n"),
              std::string::npos)
        << printed;
    // The claim is given back even though no report was published; otherwise later captures in the
    // process would be shut out.
    EXPECT_FALSE(nsightSystemsCaptureClaimedForProcess().load());
    EXPECT_TRUE(fs::exists(controlDir / "capture-a.nsys-rep"));
}

TEST_F(NsightCapture, AReportOnAnotherFileSystemIsCopiedAndPublishedByRename) {
    int renames = 0;
    auto crossDevice = [&](const fs::path &from, const fs::path &to, std::error_code &error) {
        if (++renames == 1) {
            // EXDEV is what a rename between two file systems reports. It is handed back through
            // the error code, as fs::rename does in this form, and makes the capture fall back to
            // copying.
            error = std::error_code(EXDEV, std::generic_category());
            return;
        }
        // A rename inside one directory stays on one file system, so the report appears under its
        // final name complete, never half copied.
        EXPECT_EQ(to.parent_path(), from.parent_path()) << "the copy must be published from beside the destination";
        EXPECT_NE(from.filename().string().find(".epochs0.nsys-rep.vexa-nsys-tmp-"), std::string::npos) << from;
        fs::rename(from, to, error);
    };
    NsightSystemsEpochCapture capture(requestWith({{1, 1}}), false, crossDevice);
    testing::internal::CaptureStderr();
    capture.startForEpoch(1);
    touch(controlDir / "capture-1.nsys-rep", "payload");
    capture.stopNoThrow();
    const std::string printed = testing::internal::GetCapturedStderr();
    // One failed direct move plus one publish of the finished copy.
    EXPECT_EQ(renames, 2);
    const fs::path report = scratch / "out" / "epochs0.nsys-rep";
    std::ifstream published(report);
    std::string text((std::istreambuf_iterator<char>(published)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "payload");
    EXPECT_FALSE(fs::exists(controlDir / "capture-1.nsys-rep"));
    // The report is the single entry in the directory, so the temporary copy has not been left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator()), 1);
    EXPECT_NE(printed.find("the finalized report is ready"), std::string::npos) << printed;
}

TEST_F(NsightCapture, ADestinationThatAppearedIsNeverOverwritten) {
    NsightSystemsEpochCapture capture(requestWith({{1, 1}}), false);
    testing::internal::CaptureStderr();
    capture.startForEpoch(1);
    touch(controlDir / "capture-1.nsys-rep");
    // The destination is created after the constructor has already found the path free, so only a
    // second check at publishing time can notice it.
    fs::create_directories(scratch / "out");
    touch(scratch / "out" / "epochs0.nsys-rep", "someone else's");
    capture.stopNoThrow();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("could not relocate the report to '" + (scratch / "out" / "epochs0.nsys-rep").string() +
                           "': refusing to overwrite existing destination"),
              std::string::npos)
        << printed;
    // The raw report stays in the control directory, so the refused move loses no data.
    EXPECT_TRUE(fs::exists(controlDir / "capture-1.nsys-rep"));
    EXPECT_FALSE(nsightSystemsCaptureClaimedForProcess().load());
}

// The name needs the prefix and the ending, and the text between them may be empty. The entry must
// also be a file or a link that leads to one: a directory and a dangling link are dropped in spite
// of matching names.
TEST(ListNsightSystemsRawReports, KeepsOnlyCaptureReportFilesAndLinksToThem) {
    std::string pattern = (fs::temp_directory_path() / "vexa_nsys_list_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    touch(dir / "capture-1.nsys-rep");
    touch(dir / "capture-.nsys-rep");
    touch(dir / "capture-2.nsys-rep.tmp");
    touch(dir / "other-3.nsys-rep");
    fs::create_directories(dir / "capture-dir.nsys-rep");
    fs::create_symlink(dir / "capture-1.nsys-rep", dir / "capture-link.nsys-rep");
    fs::create_symlink(dir / "missing", dir / "capture-dangling.nsys-rep");
    std::error_code error;
    const std::set<fs::path> reports = listNsightSystemsRawReports(dir, error);
    EXPECT_FALSE(error);
    // The link is listed under its own path, not its target's. Comparing sets keeps the order of
    // directory iteration out of the result.
    EXPECT_EQ(reports, (std::set<fs::path>{dir / "capture-.nsys-rep", dir / "capture-1.nsys-rep", dir / "capture-link.nsys-rep"}));
    // A directory that cannot be read is reported through the error code, not by an exception.
    listNsightSystemsRawReports(dir / "absent", error);
    EXPECT_TRUE(error);
    fs::remove_all(dir);
}

}  // namespace
