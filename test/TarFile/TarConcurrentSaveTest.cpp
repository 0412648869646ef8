// Two processes saving one archive over and over while a third opens and reads it: a save is
// refused while the other runs, and the reader always finds one whole archive.
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>

using namespace vexa_file;
using VexaImplementation::Tensor;

namespace {

constexpr int filesPerSave = 4;
constexpr uint64_t largestFileBytes = 65536;
constexpr int savesPerWriter = 12;
const std::string refusalText = "is in progress";

std::vector<uint8_t> generationContent(uint32_t generation, int file) {
    return VexaTest::patternBytes(largestFileBytes - uint64_t(file) * 1000, generation * 8 + uint32_t(file));
}

/// An archive whose files all belong to `generation`; the file "generation" names it.
void saveTaggedGeneration(const std::filesystem::path &directory, uint32_t generation, uint64_t maxShardBytes) {
    TarWriter writer("net", maxShardBytes, largestFileBytes);
    std::vector<uint8_t> tag(sizeof(generation));
    std::memcpy(tag.data(), &generation, sizeof(generation));
    writer.addArchiveFile("generation", VexaTest::hostBytes(tag));
    for (int f = 0; f < filesPerSave; ++f)
        writer.addArchiveFile("f" + std::to_string(f), VexaTest::hostBytes(generationContent(generation, f)));
    writer.createArchive(directory, true);
}

/// Opens the archive and reads every file; the generation it holds, or throws what is wrong.
uint32_t readWholeArchive(const std::filesystem::path &directory) {
    TarReader reader("net", directory);
    Tensor tag = VexaTest::hostBytes(std::vector<uint8_t>(sizeof(uint32_t)));
    reader.readFile("generation", tag);
    uint32_t generation = 0;
    std::memcpy(&generation, tag.getMemPtr<void>(), sizeof(generation));
    for (int f = 0; f < filesPerSave; ++f) {
        const std::vector<uint8_t> expected = generationContent(generation, f);
        Tensor back = VexaTest::hostBytes(std::vector<uint8_t>(expected.size()));
        reader.readFile("f" + std::to_string(f), back);
        if (VexaTest::tensorBytes(back) != expected)
            throw std::runtime_error("file f" + std::to_string(f) + " is not of generation " + std::to_string(generation));
    }
    return generation;
}

}  // namespace

// The writer side, run as a separate process by the test below; skipped otherwise. It saves until
// it has saved `savesPerWriter` times, and fails on any failure but the refusalText.
TEST(TarConcurrentSave, WriterChild) {
    const char *directory = std::getenv("VEXA_TAR_CONCURRENT_DIRECTORY");
    if (directory == nullptr)
        GTEST_SKIP() << "runs only as a writer process of TarConcurrentSave";
    const uint32_t writer = uint32_t(std::stoul(std::getenv("VEXA_TAR_CONCURRENT_WRITER")));
    const uint64_t maxShardBytes = std::stoull(std::getenv("VEXA_TAR_CONCURRENT_SHARD_BYTES"));
    int saved = 0, refused = 0;
    for (uint32_t attempt = 0; saved < savesPerWriter && attempt < 100000; ++attempt) {
        try {
            saveTaggedGeneration(directory, writer * 100000 + attempt, maxShardBytes);
            ++saved;
        } catch (const std::exception &error) {
            ASSERT_NE(std::string(error.what()).find(refusalText), std::string::npos) << error.what();
            ++refused;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    EXPECT_EQ(saved, savesPerWriter);
    std::fprintf(stderr, "writer %u: %d saves, %d refused\n", writer, saved, refused);
}

// On a one-shard and a two-shard archive: both writers' saves either complete or are refused as
// concurrent, and every time the reader opens the archive it reads one generation, whole.
TEST(TarConcurrentSave, TwoSavingProcessesAndAPollingReader) {
    for (const uint64_t maxShardBytes : {uint64_t(1) << 30, uint64_t(3) * largestFileBytes}) {
        SCOPED_TRACE("maximum shard bytes " + std::to_string(maxShardBytes));
        VexaTest::ScratchDirectory directory;
        saveTaggedGeneration(directory.path, 0, maxShardBytes);
        ASSERT_EQ(TarReader("net", directory.path).getNumShards(), maxShardBytes == largestFileBytes * 3 ? 2u : 1u);

        std::vector<pid_t> writers;
        for (int writer = 1; writer <= 2; ++writer)
            writers.push_back(VexaTest::spawnTestChild(
                "TarConcurrentSave.WriterChild", {"VEXA_TAR_CONCURRENT_DIRECTORY=" + directory.path.string(),
                                                  "VEXA_TAR_CONCURRENT_WRITER=" + std::to_string(writer),
                                                  "VEXA_TAR_CONCURRENT_SHARD_BYTES=" + std::to_string(maxShardBytes)}));
        int polls = 0, failures = 0;
        std::string firstFailure;
        std::set<uint32_t> seen;
        std::vector<std::optional<int>> exits(writers.size());
        while (std::any_of(exits.begin(), exits.end(), [](const std::optional<int> &exit) { return !exit; })) {
            try {
                seen.insert(readWholeArchive(directory.path));
            } catch (const std::exception &error) {
                if (failures++ == 0)
                    firstFailure = error.what();
            }
            ++polls;
            for (size_t w = 0; w < writers.size(); ++w) {
                int status = 0;
                if (!exits[w] && waitpid(writers[w], &status, WNOHANG) == writers[w])
                    exits[w] = status;
            }
        }
        for (const std::optional<int> &exit : exits)
            EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << "a writer failed (its output is above)";
        EXPECT_EQ(failures, 0) << "of " << polls << " reads; the first: " << firstFailure;
        EXPECT_GE(seen.size(), 2u) << "the reader saw the archive change";
        EXPECT_NO_THROW(readWholeArchive(directory.path));
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(directory.path))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names.size(), maxShardBytes == largestFileBytes * 3 ? 2u : 1u) << "files left behind";
    }
}
