/*
 * Checks what the GPU memory diagnostics print and remember: byte formatting, the environment
 * switch, the per-thread allocation label, placement sessions and device snapshots. Tests that
 * depend on the switch create a DiagnosticsSwitch first, so the variable is set before a session
 * is built or a request is reported, and put back afterwards. Printed lines are collected through
 * gtest's stdout capture. Sessions live in an inner block because their summaries appear when the
 * session ends, which must happen before the captured text is fetched.
 */
#include "Utilities/Common/GpuMemoryDiagnostics.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace VexaImplementation;
using VexaTest::contains;
using VexaTest::startsWith;

namespace {

// Sets VEXA_MEMORY_DIAGNOSTICS for one test and restores the previous value.
class DiagnosticsSwitch {
   public:
    explicit DiagnosticsSwitch(const char *value) {
        // The old value is copied into a string before the variable changes, because a later
        // setenv or unsetenv may invalidate the pointer that getenv returned.
        if (const char *old = std::getenv("VEXA_MEMORY_DIAGNOSTICS"))
            previous = old;
        // A null value removes the variable, while an empty string leaves it set with no
        // characters; the tests need both states.
        if (value == nullptr)
            unsetenv("VEXA_MEMORY_DIAGNOSTICS");
        else
            setenv("VEXA_MEMORY_DIAGNOSTICS", value, 1);
    }
    ~DiagnosticsSwitch() {
        // A variable that was absent before is removed again instead of being set to empty, so
        // later tests see the same environment as before.
        if (previous.has_value())
            setenv("VEXA_MEMORY_DIAGNOSTICS", previous->c_str(), 1);
        else
            unsetenv("VEXA_MEMORY_DIAGNOSTICS");
    }

   private:
    // Holds no value if the variable was unset; a variable set to an empty string is still stored
    // as a value.
    std::optional<std::string> previous;
};

// Splits text at newlines. A final newline adds no extra entry and empty text gives an empty
// vector, so the size equals the number of printed lines.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

}  // namespace

TEST(GpuMemoryDiagnostics, FormatsByteCounts) {
    // The cases sit on both sides of the unit changes. 1048575 bytes is still shown in KiB
    // although it rounds to 1024.00, so the unit is chosen before rounding. GiB is the largest
    // unit: UINT64_MAX is about 2^64 / 2^30 = 17179869184 GiB.
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0 B (0.00 B)"},
        {1023, "1023 B (1023.00 B)"},
        {1024, "1024 B (1.00 KiB)"},
        {1536, "1536 B (1.50 KiB)"},
        {1048575, "1048575 B (1024.00 KiB)"},
        {1048576, "1048576 B (1.00 MiB)"},
        {1073741824, "1073741824 B (1.00 GiB)"},
        {2147483648ull, "2147483648 B (2.00 GiB)"},
        {UINT64_MAX, "18446744073709551615 B (17179869184.00 GiB)"},
    };
    for (const auto &[bytes, expected] : cases)
        EXPECT_EQ(formatGpuMemoryBytes(bytes), expected);
}

TEST(GpuMemoryDiagnostics, SwitchFollowsTheEnvironmentAtEveryCall) {
    // Unset, empty and exactly "0" mean off. Other text means on, including "false" and "00", so
    // the value is not parsed as a boolean or a number.
    const std::pair<const char *, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"false", true}, {"00", true}, {"yes", true}};
    for (const auto &[value, enabled] : cases) {
        // The guard is rebuilt in each pass, so a result cached from the first call would fail the
        // later cases.
        DiagnosticsSwitch diagnostics(value);
        EXPECT_EQ(gpuMemoryDiagnosticsEnabled(), enabled) << (value ? value : "<unset>");
    }
}

TEST(GpuMemoryDiagnostics, AllocationContextsNestPerThread) {
    EXPECT_EQ(currentGpuAllocationContext(), "");
    {
        ScopedGpuAllocationContext outer("outer");
        {
            ScopedGpuAllocationContext inner("inner");
            EXPECT_EQ(currentGpuAllocationContext(), "inner");
            // The starting text differs from the expected empty label, so the check fails if the
            // thread never stores a result.
            std::string otherThread = "<unset>";
            // Joining at once makes it safe to capture the local by reference and to read it on
            // the next line.
            std::thread([&] { otherThread = currentGpuAllocationContext(); }).join();
            EXPECT_EQ(otherThread, "");
        }
        EXPECT_EQ(currentGpuAllocationContext(), "outer");
    }
    EXPECT_EQ(currentGpuAllocationContext(), "");
}

TEST(GpuMemoryDiagnostics, SessionWithTheSwitchOffOnlyLabelsAllocations) {
    // The cast gives the braced list a single element type; a bare nullptr next to string literals
    // would stop the type from being deduced.
    for (const char *value : {static_cast<const char *>(nullptr), "", "0"}) {
        DiagnosticsSwitch diagnostics(value);
        // An enclosing label shows that the session puts back the previous label when it ends,
        // instead of clearing it.
        ScopedGpuAllocationContext outer("before");
        testing::internal::CaptureStdout();
        {
            GpuMemoryDiagnosticsPlacementSession session("network=n batch_size=4 mode=training", {0});
            EXPECT_EQ(currentGpuAllocationContext(), "network=n batch_size=4 mode=training");
            reportGpuWorkspaceAllocationRequest("layernorm_physical", 0, 4096, "detail");
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(currentGpuAllocationContext(), "before");
    }
}

TEST(GpuMemoryDiagnostics, SessionPrintsStartSummaryAndCategoryLines) {
    // The session below names GPUs 0 and 1, so both must exist.
    if (VexaTest::gpuCount() < 2)
        GTEST_SKIP() << "needs two GPUs";
    DiagnosticsSwitch diagnostics("false");
    testing::internal::CaptureStdout();
    {
        // The GPU list is unsorted and holds 1 twice, yet the output is expected to have one start
        // line and one summary line per distinct GPU, in ascending order.
        GpuMemoryDiagnosticsPlacementSession session("net \"a\\b\"", {1, 0, 1});
        reportGpuWorkspaceAllocationRequest("rmsnorm_physical", 0, 1536, "say \"hi\"");
        reportGpuWorkspaceAllocationRequest("layernorm_physical", 1, 1024, "");
        reportGpuWorkspaceAllocationRequest("layernorm_physical", 1, 2048, "");
        // A request of zero bytes prints no line and is left out of the counts and totals below.
        reportGpuWorkspaceAllocationRequest("ignored", 0, 0, "zero bytes");
    }
    const std::vector<std::string> output = lines(testing::internal::GetCapturedStdout());
    // The context and the detail are escaped; the category is printed as given.
    const std::string context = "context=\"net \\\"a\\\\b\\\"\"";
    // Free and total memory differ between machines and runs, so these amounts are matched by
    // shape and not by value.
    const std::string memory = "[0-9]+ B \\([0-9]+\\.[0-9]{2} (B|KiB|MiB|GiB)\\)";
    // Nine lines: two starts, three allocations, two GPU summaries and two category summaries.
    ASSERT_EQ(output.size(), 9u);
    EXPECT_PRED2(startsWith, output[0], "INFO Vexa GPU memory placement start: " + context + " gpu=0 free=");
    EXPECT_PRED2(startsWith, output[1], "INFO Vexa GPU memory placement start: " + context + " gpu=1 free=");
    // In the raw string, two backslashes match one printed backslash, so the detail must appear
    // with its inner quotes escaped.
    EXPECT_TRUE(std::regex_match(output[2], std::regex("INFO Vexa GPU workspace allocation: category=rmsnorm_physical "
                                                       "gpu=0 requested=1536 B \\(1\\.50 KiB\\) free_before=" +
                                                       memory + " total=" + memory + R"( detail="say \\"hi\\"")")))
        << output[2];
    EXPECT_PRED2(startsWith, output[3],
                 "INFO Vexa GPU workspace allocation: category=layernorm_physical gpu=1 requested=1024 B (1.00 KiB) ");
    EXPECT_PRED2(startsWith, output[4],
                 "INFO Vexa GPU workspace allocation: category=layernorm_physical gpu=1 requested=2048 B (2.00 KiB) ");
    // Request counts and totals cover the whole session and not one GPU: both lines show 3
    // requests and 1536 + 1024 + 2048 = 4608 bytes, although GPU 0 received just one of them. The
    // net figure may be negative, since free memory can grow during the session.
    for (int gpu = 0; gpu < 2; ++gpu) {
        const std::string &line = output[5 + gpu];
        const std::string prefix = "INFO Vexa GPU memory placement summary: " + context + " gpu=" + std::to_string(gpu);
        EXPECT_PRED2(startsWith, line, prefix);
        EXPECT_TRUE(std::regex_match(line.substr(prefix.size()),
                                     std::regex(" free_start=" + memory + " free_end=" + memory +
                                                " net_allocated_bytes=-?[0-9]+ workspace_request_count=3 "
                                                "workspace_requested=4608 B \\(4\\.50 KiB\\)")))
            << line;
    }
    // Categories come out in name order, so layernorm_physical precedes rmsnorm_physical although
    // it was reported later. Its total is 1024 + 2048 = 3072 and its largest single request is
    // 2048.
    EXPECT_EQ(output[7], "INFO Vexa GPU workspace category summary: " + context +
                             " category=layernorm_physical count=2 requested_total=3072 B (3.00 KiB) max_single=2048 B "
                             "(2.00 KiB)");
    EXPECT_EQ(output[8], "INFO Vexa GPU workspace category summary: " + context +
                             " category=rmsnorm_physical count=1 requested_total=1536 B (1.50 KiB) max_single=1536 B "
                             "(1.50 KiB)");
}

TEST(GpuMemoryDiagnostics, NestedSessionsCollectTheirOwnRequests) {
    DiagnosticsSwitch diagnostics("1");
    testing::internal::CaptureStdout();
    {
        // A request counts for the innermost live session alone: the outer one totals 100 + 300 =
        // 400 and never sees the 200 of the inner one.
        GpuMemoryDiagnosticsPlacementSession outer("outer", {0});
        reportGpuWorkspaceAllocationRequest("a", 0, 100, "");
        {
            GpuMemoryDiagnosticsPlacementSession inner("inner", {0});
            EXPECT_EQ(currentGpuAllocationContext(), "inner");
            reportGpuWorkspaceAllocationRequest("b", 0, 200, "");
        }
        EXPECT_EQ(currentGpuAllocationContext(), "outer");
        reportGpuWorkspaceAllocationRequest("a", 0, 300, "");
    }
    const std::vector<std::string> output = lines(testing::internal::GetCapturedStdout());
    std::vector<std::string> categories;
    // Just the category lines are kept, as the others contain memory amounts that vary. The inner
    // session ends first, so its line is expected first.
    for (const std::string &line : output)
        if (startsWith(line, "INFO Vexa GPU workspace category summary: "))
            categories.push_back(line.substr(line.find("context=")));
    EXPECT_EQ(categories, (std::vector<std::string>{
                              "context=\"inner\" category=b count=1 requested_total=200 B (200.00 B) max_single=200 B (200.00 B)",
                              "context=\"outer\" category=a count=2 requested_total=400 B (400.00 B) max_single=300 B (300.00 B)"}));
}

TEST(GpuMemoryDiagnostics, RequestsPrintWithoutASession) {
    DiagnosticsSwitch diagnostics("1");
    testing::internal::CaptureStdout();
    // A request needs the switch but no session: its line is printed at once, with no summary to
    // follow.
    reportGpuWorkspaceAllocationRequest("solo", 0, 64, "no session");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_PRED2(startsWith, output, "INFO Vexa GPU workspace allocation: category=solo gpu=0 requested=64 B (64.00 B) ");
    EXPECT_PRED2(contains, output, " detail=\"no session\"\n");
}

TEST(GpuMemoryDiagnostics, SnapshotOfAMissingGpuIsInvalidAndLeavesNoError) {
    const int before = VexaTest::currentGpu();
    // GPU indices start at 0, so the GPU count is the first index with no device behind it.
    const GpuMemorySnapshot missing = queryGpuMemorySnapshot(VexaTest::gpuCount());
    EXPECT_FALSE(missing.valid);
    EXPECT_EQ(missing.freeBytes, 0u);
    EXPECT_EQ(missing.totalBytes, 0u);
    // CUDA keeps the last error until it is read, so an error left behind by the failed query
    // would surface in some unrelated later check.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(VexaTest::currentGpu(), before);

    const GpuMemorySnapshot present = queryGpuMemorySnapshot(0);
    EXPECT_TRUE(present.valid);
    EXPECT_GT(present.totalBytes, 0u);
    EXPECT_LE(present.freeBytes, present.totalBytes);
}
