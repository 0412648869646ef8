// The emulated NVRTC: compiling the generated sources, the compile cache, option handling and
// compile errors.
#include "Emulation/Rtc/RtcTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Rtc/RtcCompiler.h"
#include "Rtc/RtcFiles.h"
#include "Rtc/RtcImage.h"
#include "Rtc/RtcOptions.h"
#include "Rtc/RtcToolchain.h"

#include <chrono>
#include <filesystem>
#include <latch>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using VexaTest::compileProgram;
using VexaTest::libraryCompileOptions;

// A source nobody compiled before, so that its first build cannot come from the cache.
std::string freshSource() {
    // The process id separates processes that run at the same time, and the clock separates calls
    // within one process. Both go into a comment on the first line, so the text, and with it the
    // cache key, changes while the kernel stays the same.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "// build " + std::to_string(::getpid()) + "-" + std::to_string(now) +
           "\nextern \"C\" __global__ void k(int *out) { out[0] = 7; }\n";
}

class EmulatedNvrtcSources : public ::testing::TestWithParam<VexaTest::RtcTestSource> {};

TEST_P(EmulatedNvrtcSources, CompileToAnImageNamingEveryEntry) {
    const VexaTest::CompileResult result = compileProgram(GetParam().source, libraryCompileOptions());
    ASSERT_EQ(result.status, NVRTC_SUCCESS) << result.log;
    // Filled in by the decoder when it refuses the image, and printed if the next assertion fails.
    std::string reason;
    const auto image = VexaEmulation::decodeRtcImage(result.ltoir.data(), result.ltoir.size(), reason);
    ASSERT_TRUE(image.has_value()) << reason;
    EXPECT_EQ(image->kind, VexaEmulation::RtcImageKind::CompiledProgram);
    EXPECT_EQ(image->architecture, 89u);
    // Compares the whole list, so a missing entry, an extra one or a different order fails.
    EXPECT_EQ(image->entryNames, GetParam().kernelNames);
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(GeneratedSources, EmulatedNvrtcSources, ::testing::ValuesIn(VexaTest::allRtcTestSources()),
                         [](const auto &info) { return info.param.label; });

TEST(EmulatedNvrtc, SecondCompileOfTheSameProgramComesFromTheCache) {
    const std::string source = freshSource();
    // The counter covers the whole process, and other tests add to it, so the checks below compare
    // against this starting value.
    const uint64_t before = VexaEmulation::rtcHostCompilationCount();
    const VexaTest::CompileResult first = compileProgram(source, libraryCompileOptions());
    ASSERT_EQ(first.status, NVRTC_SUCCESS) << first.log;
    EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 1);

    const VexaTest::CompileResult second = compileProgram(source, libraryCompileOptions());
    ASSERT_EQ(second.status, NVRTC_SUCCESS);
    EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 1) << "the cached image was not used";
    EXPECT_EQ(second.ltoir, first.ltoir);

    // Everything that changes the binary is part of the key.
    std::vector<std::string> withMacro = libraryCompileOptions();
    // One more macro gives a new key even though the source does not use it. The count goes from
    // before + 1 to before + 2, and the changed architecture below takes it to before + 3.
    withMacro.push_back("-DVEXA_TEST_MACRO=2");
    ASSERT_EQ(compileProgram(source, withMacro).status, NVRTC_SUCCESS);
    EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 2);
    std::vector<std::string> otherArchitecture = libraryCompileOptions();
    // Replaces the first option, so this relies on the architecture coming first in the library's
    // list.
    otherArchitecture[0] = "--gpu-architecture=compute_86";
    ASSERT_EQ(compileProgram(source, otherArchitecture).status, NVRTC_SUCCESS);
    EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 3);
}

TEST(EmulatedNvrtc, ConcurrentCompilesOfOneProgramAgree) {
    const std::string source = freshSource();
    constexpr int threadCount = 4;
    // Sized before the threads start. Each thread then writes its own element, so no lock is
    // needed and no element moves.
    std::vector<VexaTest::CompileResult> results(threadCount);
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all four have arrived. Without it the first could finish
            // early and the others would just read its image from the cache.
            start.arrive_and_wait();
            results[t] = compileProgram(source, libraryCompileOptions());
        });
    }
    // The threads use locals of this test by reference, so they must all end before the first
    // assertion that could leave the function.
    for (std::thread &thread : threads) thread.join();
    for (const VexaTest::CompileResult &result : results) {
        ASSERT_EQ(result.status, NVRTC_SUCCESS) << result.log;
        EXPECT_EQ(result.ltoir, results.front().ltoir);
    }
}

TEST(EmulatedNvrtc, CompileErrorsCarryTheCompilerLogUnderTheProgramName) {
    const VexaTest::CompileResult result =
        compileProgram("extern \"C\" __global__ void k(float *a) {\n    a[0] = undefined_value;\n}\n",
                       libraryCompileOptions(), "fused.cu");
    EXPECT_EQ(result.status, NVRTC_ERROR_COMPILATION);
    EXPECT_NE(result.log.find("fused.cu:2:"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("undefined_value"), std::string::npos) << result.log;
    // Nothing of the private scratch directory leaks into the log.
    EXPECT_EQ(result.log.find(VexaEmulation::rtcCacheDirectory()), std::string::npos) << result.log;
    EXPECT_TRUE(result.ltoir.empty());
}

struct OptionCase {
    const char *label;
    std::vector<std::string> options;
    nvrtcResult status;
    const char *logText;  // expected in the log, or null
    bool producesLtoir;
};

// GoogleTest finds this function by argument lookup and prints the label for a failing case, where
// it would otherwise print the raw bytes of the struct.
void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.label; }

class EmulatedNvrtcOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EmulatedNvrtcOptions, AreHonouredOrRejectedLikeNvrtc) {
    const OptionCase &c = GetParam();
    const VexaTest::CompileResult result =
        compileProgram("extern \"C\" __global__ void k(float *a, int i) { a[i] = 1.0f; }", c.options);
    EXPECT_EQ(result.status, c.status) << nvrtcGetErrorString(result.status) << "\n" << result.log;
    if (c.logText != nullptr) EXPECT_NE(result.log.find(c.logText), std::string::npos) << result.log;
    // Checked apart from the status, because success does not imply LTO-IR: without -dlto a
    // program compiles and yields none.
    EXPECT_EQ(!result.ltoir.empty(), c.producesLtoir);
}

// The rejected cases expect the log to quote the option at fault, so that they cannot pass because
// of some other error. Where such a case also has -dlto, the missing LTO-IR is due to the
// rejection and not to a missing request.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatedNvrtcOptions,
    ::testing::Values(
        OptionCase{"LibraryOptions", libraryCompileOptions(), NVRTC_SUCCESS, nullptr, true},
        OptionCase{"FastMathAndIncludePath",
                   {"-arch=sm_89", "-dlto", "--use_fast_math", "--include-path=/usr/local/cuda/include", "-lineinfo"},
                   NVRTC_SUCCESS, nullptr, true},
        OptionCase{"WithoutDltoNoLtoir", {"--gpu-architecture=compute_89"}, NVRTC_SUCCESS, nullptr, false},
        OptionCase{"Cxx23Rejected",
                   {"--gpu-architecture=compute_89", "-dlto", "--std=c++23"},
                   NVRTC_ERROR_INVALID_OPTION, "invalid value for --std(-std)", false},
        OptionCase{"BundledHeadersRejected",
                   {"--gpu-architecture=compute_89", "-dlto", "--use-bundled-headers=/tmp"},
                   NVRTC_ERROR_INVALID_OPTION, "unrecognized option --use-bundled-headers=/tmp found", false},
        OptionCase{"OldArchitectureRejected", {"--gpu-architecture=compute_52", "-dlto"}, NVRTC_ERROR_INVALID_OPTION,
                   "invalid value for --gpu-architecture(-arch)", false},
        OptionCase{"FlushToZeroRejected", {"-arch=compute_89", "-dlto", "-ftz=true"}, NVRTC_ERROR_INVALID_OPTION,
                   "-ftz=true", false},
        OptionCase{"BadBooleanRejected", {"-arch=compute_89", "-fmad=maybe"}, NVRTC_ERROR_INVALID_OPTION,
                   "invalid value for --fmad(-fmad)", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(EmulatedNvrtc, ProgramHeadersAreIncludableButConfinedToTheProgram) {
    VexaTest::useTestCompileCache();
    const char *source = "#include \"detail/scale.h\"\nextern \"C\" __global__ void k(float *a) { a[0] = scale(a[0]); }";
    const char *headers[] = {"__device__ inline float scale(float x) { return 3.0f * x; }\n"};
    const char *goodNames[] = {"detail/scale.h"};
    const char *badNames[] = {"../scale.h"};
    const std::vector<std::string> options = libraryCompileOptions();
    // Points into the strings of options, which must therefore stay unchanged until the last
    // compile.
    std::vector<const char *> pointers;
    for (const std::string &option : options) pointers.push_back(option.c_str());

    // The source and the header text are the same in both rounds; the name under which the header
    // is registered is what differs.
    for (const char **names : {goodNames, badNames}) {
        nvrtcProgram program = nullptr;
        ASSERT_EQ(nvrtcCreateProgram(&program, source, "fused.cu", 1, headers, names), NVRTC_SUCCESS);
        const nvrtcResult status = nvrtcCompileProgram(program, static_cast<int>(pointers.size()), pointers.data());
        // Compares the addresses of the two arrays to tell which round this is. A name that climbs
        // out with ".." is accepted when the program is created and refused when it is compiled.
        EXPECT_EQ(status, names == goodNames ? NVRTC_SUCCESS : NVRTC_ERROR_INVALID_INPUT) << names[0];
        EXPECT_EQ(nvrtcDestroyProgram(&program), NVRTC_SUCCESS);
    }
}

TEST(EmulatedNvrtc, InvalidHandlesAndArgumentsAreRejected) {
    nvrtcProgram program = nullptr;
    EXPECT_EQ(nvrtcCreateProgram(&program, nullptr, "fused.cu", 0, nullptr, nullptr), NVRTC_ERROR_INVALID_INPUT);
    // An empty source and a missing program name are both allowed; a null source, as above, is
    // not.
    ASSERT_EQ(nvrtcCreateProgram(&program, "", nullptr, 0, nullptr, nullptr), NVRTC_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(nvrtcGetProgramLogSize(program, &size), NVRTC_SUCCESS);
    EXPECT_EQ(size, 1u) << "an empty log is one terminating zero";
    EXPECT_EQ(nvrtcGetLTOIRSize(program, &size), NVRTC_SUCCESS);
    EXPECT_EQ(size, 0u) << "no LTO-IR before compilation";
    // Destroying a program sets the variable passed in to null. The copy keeps the old handle,
    // which must then be recognised as no longer valid.
    nvrtcProgram copy = program;
    EXPECT_EQ(nvrtcDestroyProgram(&program), NVRTC_SUCCESS);
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(nvrtcDestroyProgram(&copy), NVRTC_ERROR_INVALID_PROGRAM);
    EXPECT_EQ(nvrtcCompileProgram(copy, 0, nullptr), NVRTC_ERROR_INVALID_PROGRAM);
    EXPECT_STREQ(nvrtcGetErrorString(NVRTC_ERROR_COMPILATION), "NVRTC_ERROR_COMPILATION");
    EXPECT_STREQ(nvrtcGetErrorString(static_cast<nvrtcResult>(99)), "NVRTC_ERROR unknown");
}

TEST(EmulatedNvrtc, RefusesACacheDirectoryOtherUsersCanWrite) {
    VexaTest::useTestCompileCache();
    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned.
    const std::string saved = std::getenv("VEXA_EMULATION_RTC_CACHE_DIR");
    const std::string shared = saved + "-shared-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // mkdir applies the process's umask to its mode, so the permissions for other users have to be
    // set by a separate chmod.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", shared.c_str(), 1);
    const VexaTest::CompileResult result = compileProgram(freshSource(), libraryCompileOptions());
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", saved.c_str(), 1);
    // The environment is restored and the directory removed before the results are checked, so a
    // failure here leaves nothing behind for later tests.
    std::filesystem::remove_all(shared);
    EXPECT_EQ(result.status, NVRTC_ERROR_BUILTIN_OPERATION_FAILURE);
    EXPECT_NE(result.log.find("is not private to this user"), std::string::npos) << result.log;
}

/// In a child process: waits until the pipe `start` has no writer left, so that several children
/// begin together.
void waitForTheStart(const int (&start)[2]) {
    ::close(start[1]);
    char byte;
    // No byte is ever sent: read blocks while a write end is open anywhere and returns 0 once the
    // last is closed. Each child inherits a write end of its own, so it has to close that first or
    // it would wait for itself forever.
    while (::read(start[0], &byte, 1) > 0) {
    }
}

/// Prepares the prelude under `root` in a child process; its exit status says whether that worked.
pid_t preparePreludeInChild(const std::string &root, const int (&start)[2]) {
    const pid_t child = ::fork();
    // The parent returns at once with the child's id. The rest runs in the child, which leaves
    // through _exit and so never returns into the test.
    if (child != 0) return child;
    waitForTheStart(start);
    VexaEmulation::RtcPrelude prelude;
    std::string error;
    // The steps are joined by &&, so a failure to create the directory skips the prelude and
    // leaves its own message in error.
    const bool prepared = VexaEmulation::ensurePrivateDirectory(root + "/tmp", error) &&
                          VexaEmulation::prepareRtcPrelude(
                              root,
                              VexaEmulation::rtcCommonArguments(
                                  VexaEmulation::translateNvrtcOptions(libraryCompileOptions()).codeGenerationArguments),
                              prelude, error);
    // The parent sees the exit status only, so the reason is printed here. stderr is not buffered,
    // which matters because _exit does not flush streams.
    if (!prepared) std::fprintf(stderr, "%s\n", error.c_str());
    ::_exit(prepared ? 0 : 1);
}

bool childrenSucceeded(const std::vector<pid_t> &children) {
    bool all = true;
    for (const pid_t child : children) {
        int status = 0;
        // The wait comes first and the earlier result last, so each child is still waited for
        // after another has failed. A child killed by a signal counts as failed, because WIFEXITED
        // is then false.
        all = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    return all;
}

/// The content of the file `path`.
std::string fileContent(const std::filesystem::path &path) {
    // A file that cannot be opened reads as an empty string, so callers need a check of their own
    // that there was content.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/// A compile cache of a test's own: `root` under a private directory `base` in the temporary
/// directory, removed with it at the end.
struct FreshCache {
    explicit FreshCache(const std::string &name)
        : base(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
          root((base / "cache").string()) {
        // An earlier run with the same process id may have left its directory behind, and its
        // entries would make the cache anything but fresh.
        std::filesystem::remove_all(base);
        // A constructor cannot use ASSERT, so the outcome is kept, and each test checks it before
        // using the cache.
        created = VexaEmulation::ensurePrivateDirectory(root, error);
    }
    // Forked children leave through _exit, which runs no destructors for the test's locals.
    // Otherwise the first child to finish would delete the cache that the others are using.
    ~FreshCache() { std::filesystem::remove_all(base); }
    // Must be declared before root: members are initialised in the order of declaration, and root
    // is built from base.
    const std::filesystem::path base;
    const std::string root;
    std::string error;
    bool created = false;
};

/// Compiles each of `sources` in a child process with the compile cache at `root`, writing the
/// image of source s to `results`/<child>-<s>; its exit status says whether every compile worked.
pid_t compileInChild(const std::string &root, const std::vector<std::string> &sources,
                     const std::filesystem::path &results, int child, const int (&start)[2]) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The variable is set after this, in the child, so the parent's environment keeps its own
    // cache directory.
    waitForTheStart(start);
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", root.c_str(), 1);
    bool compiled = true;
    for (size_t s = 0; s < sources.size(); ++s) {
        const VexaTest::CompileResult result = compileProgram(sources[s], libraryCompileOptions());
        if (result.status != NVRTC_SUCCESS) std::fprintf(stderr, "%s\n", result.log.c_str());
        compiled = compiled && result.status == NVRTC_SUCCESS;
        // Child 2 writes its image of the second source to "2-1". The stream is a temporary, so
        // the file is flushed and closed at the end of the statement, before _exit.
        std::ofstream(results / (std::to_string(child) + "-" + std::to_string(s)), std::ios::binary)
            .write(result.ltoir.data(), static_cast<std::streamsize>(result.ltoir.size()));
    }
    ::_exit(compiled ? 0 : 1);
}

// Processes that compile the same programs at once into one fresh cache (its prelude too) all
// succeed with the same images, and what they published is whole: a later compile finds it.
TEST(EmulatedNvrtc, ProcessesCompilingTogetherIntoAFreshCacheAgree) {
    const FreshCache cache("vexa-cache-race");
    ASSERT_TRUE(cache.created) << cache.error;
    const std::string &root = cache.root;
    const std::filesystem::path &base = cache.base;
    // The second program also has another entry, so the two differ in more than the comment on
    // their first line.
    const std::vector<std::string> sources = {freshSource(), freshSource() + "extern \"C\" __global__ void j() {}\n"};
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    constexpr int childCount = 4;
    std::vector<pid_t> children;
    // The children wait on the pipe while the parent still holds its write end. They are released
    // together once the parent closes it, after the last fork.
    for (int c = 0; c < childCount; ++c) children.push_back(compileInChild(root, sources, base, c, pipeEnds));
    ::close(pipeEnds[1]);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(childrenSucceeded(children));
    for (size_t s = 0; s < sources.size(); ++s) {
        const std::string first = fileContent(base / ("0-" + std::to_string(s)));
        std::string reason;
        // The other children are compared with this image. Decoding it first rules out that all
        // the files agree because they are all empty or cut short.
        EXPECT_TRUE(VexaEmulation::decodeRtcImage(first.data(), first.size(), reason).has_value()) << reason;
        for (int c = 1; c < childCount; ++c)
            EXPECT_EQ(fileContent(base / (std::to_string(c) + "-" + std::to_string(s))), first) << "child " << c;
    }

    const std::string saved = std::getenv("VEXA_EMULATION_RTC_CACHE_DIR");
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", root.c_str(), 1);
    // The children counted their compiles in their own copies of the counter. An unchanged value
    // here therefore means that both programs came from the entries the children published.
    const uint64_t before = VexaEmulation::rtcHostCompilationCount();
    for (const std::string &source : sources) EXPECT_EQ(compileProgram(source, libraryCompileOptions()).status, NVRTC_SUCCESS);
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", saved.c_str(), 1);
    EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before) << "the published entries were not found whole";
}

// A damaged cache entry is a miss: the program is built again, with the same image and log as at
// first, and the rebuilt entry serves the next compile. What the entry holds besides the image (its
// key, the compiler's log) is checked as well as the image.
TEST(EmulatedNvrtc, ADamagedCacheEntryIsRebuilt) {
    // The warning gives a successful build a log with known text, so the test can tell whether the
    // log is kept and checked too.
    const std::string source = freshSource() + "#warning \"vexa-cache-log-marker\"\n";
    const VexaTest::CompileResult first = compileProgram(source, libraryCompileOptions());
    ASSERT_EQ(first.status, NVRTC_SUCCESS) << first.log;
    ASSERT_NE(first.log.find("vexa-cache-log-marker"), std::string::npos) << first.log;
    // The first line holds the process id and the time, so it picks out this program's entry among
    // those of other tests. This works because an entry contains the source text.
    const std::string build = source.substr(0, source.find('\n'));
    std::filesystem::path entry;
    for (const auto &file : std::filesystem::directory_iterator(VexaEmulation::rtcCacheDirectory() + "/modules"))
        if (file.path().extension() == ".entry" && fileContent(file.path()).find(build) != std::string::npos)
            entry = file.path();
    ASSERT_FALSE(entry.empty()) << "no cache entry holds the program";

    // Each damage aims at another part of the entry. The marker also occurs in the stored source,
    // so the change to the log takes the last occurrence. The change to the image hits the 64th
    // byte from the end.
    const struct {
        const char *what;
        void (*damage)(std::string &);
    } cases[] = {
        {"truncated", [](std::string &content) { content.resize(content.size() / 2); }},
        {"a byte of the log changed", [](std::string &content) { content[content.rfind("vexa-cache-log-marker")] ^= 1; }},
        {"a byte of the image changed", [](std::string &content) { content[content.size() - 64] ^= 1; }},
        {"not an entry", [](std::string &content) { content = "not an entry"; }},
    };
    for (const auto &c : cases) {
        // Read again for each case, because the previous round has replaced the damaged entry with
        // a rebuilt one. Each case therefore starts from a whole entry.
        std::string content = fileContent(entry);
        c.damage(content);
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << content;
        const uint64_t before = VexaEmulation::rtcHostCompilationCount();
        const VexaTest::CompileResult again = compileProgram(source, libraryCompileOptions());
        ASSERT_EQ(again.status, NVRTC_SUCCESS) << c.what << ": " << again.log;
        EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 1) << c.what << ": the damaged entry was used";
        EXPECT_EQ(again.ltoir, first.ltoir) << c.what;
        EXPECT_EQ(again.log, first.log) << c.what;
        // The second compile must leave the count at before + 1, which shows that the rebuild was
        // also written back to the cache.
        ASSERT_EQ(compileProgram(source, libraryCompileOptions()).status, NVRTC_SUCCESS);
        EXPECT_EQ(VexaEmulation::rtcHostCompilationCount(), before + 1) << c.what << ": the rebuilt entry was not used";
    }
}

// A process that finds the precompiled prelude damaged builds it again rather than compile against it.
TEST(EmulatedNvrtc, ADamagedPrecompiledPreludeIsRebuilt) {
    const FreshCache cache("vexa-prelude-damage");
    ASSERT_TRUE(cache.created) << cache.error;
    const std::string &root = cache.root;
    const std::filesystem::path &base = cache.base;
    // Each compile runs in a new process, which has to start from the files on disk and not from
    // what an earlier compile kept in memory.
    const auto compileOnce = [&](const std::string &source) {
        int pipeEnds[2];
        // ASSERT would not compile here, because it returns without a value and this lambda
        // returns a bool.
        EXPECT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = compileInChild(root, {source}, base, 0, pipeEnds);
        ::close(pipeEnds[1]);
        ::close(pipeEnds[0]);
        return childrenSucceeded({child});
    };
    ASSERT_TRUE(compileOnce(freshSource()));
    size_t damaged = 0;
    for (const auto &file : std::filesystem::recursive_directory_iterator(root + "/prelude")) {
        // These are the usual extensions of precompiled headers for Clang and for GCC, so the test
        // works with either compiler.
        if (file.path().extension() != ".pch" && file.path().extension() != ".gch") continue;
        std::filesystem::resize_file(file.path(), std::filesystem::file_size(file.path()) / 2);
        ++damaged;
    }
    // Without this check the test would also pass if no precompiled file had been found and
    // nothing damaged.
    ASSERT_EQ(damaged, 1u);
    // Uses a new source, since the first one would be served from the module cache without
    // touching the prelude.
    EXPECT_TRUE(compileOnce(freshSource()));
}

// Processes that find a stale precompiled prelude all build a new one and replace it at once; each
// must end up with the published one (unlocked, one could move away what another had just put
// there while a third still checked it).
TEST(EmulatedNvrtc, ProcessesReplacingAStalePreludeTogetherAllGetTheNewOne) {
    const std::string root = std::filesystem::temp_directory_path().string() + "/vexa-prelude-race-" +
                             std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::string error;
    ASSERT_TRUE(VexaEmulation::ensurePrivateDirectory(root, error)) << error;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A single child publishes the first prelude, so the race below starts from one known
    // directory.
    const pid_t first = preparePreludeInChild(root, pipeEnds);
    ::close(pipeEnds[1]);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(childrenSucceeded({first}));

    // Made stale: its recorded version no longer matches the files it was built from.
    std::vector<std::filesystem::path> published;
    for (const auto &entry : std::filesystem::directory_iterator(root + "/prelude"))
        if (entry.is_directory()) published.push_back(entry.path());
    ASSERT_EQ(published.size(), 1u);
    // Only the recorded version changes, while the precompiled files stay whole. Each child must
    // therefore notice the mismatch itself.
    std::ofstream(published.front() / "version", std::ios::trunc) << "stale";

    // The first pipe is closed at both ends, so the second group needs a new one to wait on.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 6; ++c) children.push_back(preparePreludeInChild(root, pipeEnds));
    ::close(pipeEnds[1]);
    ::close(pipeEnds[0]);
    // Not fatal, so that the directory is still removed when a child has failed.
    EXPECT_TRUE(childrenSucceeded(children));
    std::filesystem::remove_all(root);
}

}  // namespace
