// A writer killed at random points of a save over an existing archive leaves the old archive or the
// new one, complete and readable.
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace vexa_file;
using VexaImplementation::Tensor;

namespace {

constexpr int numFiles = 4;
constexpr uint64_t fileBytes = uint64_t(6) << 20;

std::vector<uint8_t> contentOf(int generation, int file) { return VexaTest::patternBytes(fileBytes, generation * 16 + file); }

void saveGeneration(const std::filesystem::path &directory, int generation, uint64_t maxShardBytes) {
    TarWriter writer("crash", maxShardBytes, uint64_t(4) << 20);
    for (int f = 0; f < numFiles; ++f)
        writer.addArchiveFile("f" + std::to_string(f), VexaTest::hostBytes(contentOf(generation, f)));
    writer.createArchive(directory, true);
}

/// The generation the archive in `directory` holds, when it opens and every file matches one
/// generation; otherwise the reason it does not.
std::pair<std::optional<int>, std::string> archivedGeneration(const std::filesystem::path &directory,
                                                              std::initializer_list<int> candidates) {
    try {
        TarReader reader("crash", directory);
        std::vector<std::vector<uint8_t>> files;
        for (int f = 0; f < numFiles; ++f) {
            Tensor back = VexaTest::hostBytes(std::vector<uint8_t>(fileBytes));
            reader.readFile("f" + std::to_string(f), back);
            files.push_back(VexaTest::tensorBytes(back));
        }
        for (int generation : candidates) {
            bool all = true;
            for (int f = 0; f < numFiles && all; ++f)
                all = files[f] == contentOf(generation, f);
            if (all)
                return {generation, ""};
        }
        return {std::nullopt, "the files match neither generation"};
    } catch (const std::exception &error) {
        return {std::nullopt, error.what()};
    }
}

/// Starts this test program as a writer of `generation` into `directory`.
pid_t startWriter(const std::filesystem::path &directory, int generation, uint64_t maxShardBytes) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments = {self, "--gtest_filter=TarCrash.WriterChild"};
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    environment.push_back("VEXA_TAR_CRASH_DIRECTORY=" + directory.string());
    environment.push_back("VEXA_TAR_CRASH_GENERATION=" + std::to_string(generation));
    environment.push_back("VEXA_TAR_CRASH_SHARD_BYTES=" + std::to_string(maxShardBytes));
    std::vector<char *> argv, envp;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string &variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int status = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(status, 0);
    return pid;
}

/// Runs trials of writer processes killed after random delays and checks what each leaves.
void killWritersAtRandomPoints(uint64_t maxShardBytes, int trials) {
    VexaTest::ScratchDirectory directory;
    saveGeneration(directory.path, 0, maxShardBytes);

    // One uninterrupted save shows how long the delays may reach.
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(startWriter(directory.path, 1, maxShardBytes), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto fullRun = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(archivedGeneration(directory.path, {1}).first, std::optional<int>(1));

    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(fullRun).count() * 11 / 10);
    int current = 1;
    for (int trial = 0; trial < trials; ++trial) {
        const int next = current + 1;
        const pid_t pid = startWriter(directory.path, next, maxShardBytes);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        const auto [generation, problem] = archivedGeneration(directory.path, {current, next});
        ASSERT_TRUE(generation.has_value()) << "trial " << trial << ": " << problem;
        current = *generation;
    }
}

}  // namespace

// The writer side of the crash test, run as a separate process by it; skipped otherwise.
TEST(TarCrash, WriterChild) {
    const char *directory = std::getenv("VEXA_TAR_CRASH_DIRECTORY");
    if (directory == nullptr)
        GTEST_SKIP() << "runs only as the crash test's writer process";
    saveGeneration(directory, std::atoi(std::getenv("VEXA_TAR_CRASH_GENERATION")),
                   std::stoull(std::getenv("VEXA_TAR_CRASH_SHARD_BYTES")));
}

TEST(TarCrash, KilledOneShardSaveLeavesOldOrNewArchive) { killWritersAtRandomPoints(uint64_t(1) << 30, 16); }
