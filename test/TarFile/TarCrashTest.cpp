// A writer killed at random points of a save over an existing archive, or stopped at each step of
// the replacement of its shards, leaves the old archive or the new one, complete and readable.
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

using namespace vexa_file;
using VexaImplementation::Tensor;

namespace {

constexpr int numFiles = 4;

/// How one generation is cut: each of the files has `fileBytes` and is cut into `pieceBytes` pieces.
struct Layout {
    uint64_t fileBytes = uint64_t(6) << 20;
    uint64_t pieceBytes = uint64_t(4) << 20;
    uint64_t maxShardBytes = 0;
};

std::vector<uint8_t> contentOf(int generation, int file, const Layout &layout) {
    return VexaTest::patternBytes(layout.fileBytes, generation * 16 + file);
}

void saveGeneration(const std::filesystem::path &directory, int generation, const Layout &layout) {
    TarWriter writer("crash", layout.maxShardBytes, layout.pieceBytes);
    for (int f = 0; f < numFiles; ++f)
        writer.addArchiveFile("f" + std::to_string(f), VexaTest::hostBytes(contentOf(generation, f, layout)));
    writer.createArchive(directory, true);
}

/// The generation the archive in `directory` holds, when it opens and every file matches one
/// generation; otherwise the reason it does not.
std::pair<std::optional<int>, std::string> archivedGeneration(const std::filesystem::path &directory,
                                                              std::initializer_list<int> candidates,
                                                              const Layout &layout) {
    try {
        TarReader reader("crash", directory);
        std::vector<std::vector<uint8_t>> files;
        for (int f = 0; f < numFiles; ++f) {
            Tensor back = VexaTest::hostBytes(std::vector<uint8_t>(layout.fileBytes));
            reader.readFile("f" + std::to_string(f), back);
            files.push_back(VexaTest::tensorBytes(back));
        }
        for (int generation : candidates) {
            bool all = true;
            for (int f = 0; f < numFiles && all; ++f)
                all = files[f] == contentOf(generation, f, layout);
            if (all)
                return {generation, ""};
        }
        return {std::nullopt, "the files match neither generation"};
    } catch (const std::exception &error) {
        return {std::nullopt, error.what()};
    }
}

/// Starts this test program as a writer of `generation` into `directory`; with `stopAtStep`, the
/// writer kills itself before that step (counted from 0) of replacing the old archive.
pid_t startWriter(const std::filesystem::path &directory, int generation, const Layout &layout,
                  std::optional<int> stopAtStep = std::nullopt) {
    std::vector<std::string> environment = {"VEXA_TAR_CRASH_DIRECTORY=" + directory.string(),
                                            "VEXA_TAR_CRASH_GENERATION=" + std::to_string(generation),
                                            "VEXA_TAR_CRASH_FILE_BYTES=" + std::to_string(layout.fileBytes),
                                            "VEXA_TAR_CRASH_PIECE_BYTES=" + std::to_string(layout.pieceBytes),
                                            "VEXA_TAR_CRASH_SHARD_BYTES=" + std::to_string(layout.maxShardBytes)};
    if (stopAtStep)
        environment.push_back("VEXA_TAR_CRASH_STOP_AT=" + std::to_string(*stopAtStep));
    return VexaTest::spawnTestChild("TarCrash.WriterChild", environment);
}

/// Runs trials of writer processes killed after random delays and checks what each leaves.
void killWritersAtRandomPoints(const Layout &layout, int trials) {
    VexaTest::ScratchDirectory directory;
    saveGeneration(directory.path, 0, layout);

    // One uninterrupted save shows how long the delays may reach.
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(startWriter(directory.path, 1, layout), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto fullRun = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(archivedGeneration(directory.path, {1}, layout).first, std::optional<int>(1));

    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(fullRun).count() * 11 / 10);
    int current = 1;
    for (int trial = 0; trial < trials; ++trial) {
        const int next = current + 1;
        const pid_t pid = startWriter(directory.path, next, layout);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        const auto [generation, problem] = archivedGeneration(directory.path, {current, next}, layout);
        ASSERT_TRUE(generation.has_value()) << "trial " << trial << ": " << problem;
        current = *generation;
    }
}

/// For each step of replacing an archive cut as `from` by one cut as `to` (files of the same size): a writer stopped right
/// before that step leaves the old or the new archive, and a later save over what it left succeeds.
void stopWritersAtEveryReplacementStep(const Layout &from, const Layout &to) {
    for (int step = 0;; ++step) {
        SCOPED_TRACE("stopped before step " + std::to_string(step));
        VexaTest::ScratchDirectory directory;
        saveGeneration(directory.path, 0, from);
        int status = 0;
        waitpid(startWriter(directory.path, 1, to, step), &status, 0);
        const auto [generation, problem] = archivedGeneration(directory.path, {0, 1}, to);
        std::string names;
        for (const auto &entry : std::filesystem::directory_iterator(directory.path))
            names += " " + entry.path().filename().string();
        ASSERT_TRUE(generation.has_value()) << problem << "; files:" << names;
        saveGeneration(directory.path, 2, from);
        ASSERT_EQ(archivedGeneration(directory.path, {2}, from).first, std::optional<int>(2));
        for (const auto &entry : std::filesystem::directory_iterator(directory.path))
            EXPECT_EQ(entry.path().extension(), ".tar") << "left behind: " << entry.path();
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_EQ(generation, std::optional<int>(1));
            ASSERT_GT(step, 0) << "the replacement took no step";
            return;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

}  // namespace

// The writer side of the crash test, run as a separate process by it; skipped otherwise.
TEST(TarCrash, WriterChild) {
    const char *directory = std::getenv("VEXA_TAR_CRASH_DIRECTORY");
    if (directory == nullptr)
        GTEST_SKIP() << "runs only as the crash test's writer process";
    if (const char *stopAt = std::getenv("VEXA_TAR_CRASH_STOP_AT")) {
        setArchiveReplacementStepHookForTesting([remaining = std::atoi(stopAt)](const std::string &) mutable {
            if (remaining-- == 0)
                raise(SIGKILL);
        });
    }
    Layout layout;
    layout.fileBytes = std::stoull(std::getenv("VEXA_TAR_CRASH_FILE_BYTES"));
    layout.pieceBytes = std::stoull(std::getenv("VEXA_TAR_CRASH_PIECE_BYTES"));
    layout.maxShardBytes = std::stoull(std::getenv("VEXA_TAR_CRASH_SHARD_BYTES"));
    saveGeneration(directory, std::atoi(std::getenv("VEXA_TAR_CRASH_GENERATION")), layout);
}

TEST(TarCrash, KilledOneShardSaveLeavesOldOrNewArchive) { killWritersAtRandomPoints(Layout{.maxShardBytes = uint64_t(1) << 30}, 16); }

// Small files of 96 KiB in 64 KiB pieces: 8 pieces, cut into one, two or eight shards.
TEST(TarCrash, StoppedInsideTheReplacementLeavesOldOrNewArchive) {
    const Layout one{98304, 65536, uint64_t(1) << 30}, two{98304, 65536, 200000}, eight{98304, 65536, 70000};
    const std::vector<std::pair<std::string, std::pair<Layout, Layout>>> replacements = {
        {"one shard by eight", {one, eight}},
        {"eight shards by one", {eight, one}},
        {"eight shards by two", {eight, two}},
        {"two shards by eight", {two, eight}}};
    for (const auto &[label, layouts] : replacements) {
        SCOPED_TRACE(label);
        stopWritersAtEveryReplacementStep(layouts.first, layouts.second);
        if (HasFatalFailure())
            return;
    }
}
