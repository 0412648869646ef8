// The generated sources of the run-time compilation tests, compiled by the installed NVRTC to LTO-IR
// and linked by nvJitLink into an sm_89 cubin: what the emulated platform runs stays valid CUDA.
#include "RealNvrtc/RtcTestSources.h"

#include <gtest/gtest.h>

#include <nvJitLink.h>
#include <nvrtc.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Outcome of one compile and link. The cubin stays empty when compilation or linking fails, so its
// size is meaningful only after the status has been checked.
struct RealBuild {
    nvrtcResult compileStatus = NVRTC_SUCCESS;
    std::string log;
    std::vector<char> cubin;
};

// Compiles the source to LTO-IR, then links that into a cubin. A compile error is handed back
// through compileStatus and the log, without a test failure, so a test can expect it; a link error
// is recorded as a failure here. The checks are EXPECT rather than ASSERT because GoogleTest's
// fatal assertions need a function returning void.
RealBuild buildForSm89(const std::string &source, bool fastMath = false) {
    RealBuild build;
    nvrtcProgram program = nullptr;
    EXPECT_EQ(nvrtcCreateProgram(&program, source.c_str(), "fused.cu", 0, nullptr, nullptr), NVRTC_SUCCESS);
    // The equation compiler's own options, with the toolkit's include and CCCL folders.
    const std::vector<std::string> optionTexts = VexaTest::equationCompilerNvrtcOptions(
        {VEXA_TEST_CUDA_INCLUDE_DIR, std::string(VEXA_TEST_CUDA_INCLUDE_DIR) + "/cccl"}, fastMath);
    // These pointers borrow the strings in optionTexts, which must stay alive and unchanged until
    // nvrtcCompileProgram returns.
    std::vector<const char *> options;
    for (const std::string &option : optionTexts)
        options.push_back(option.c_str());
    build.compileStatus = nvrtcCompileProgram(program, static_cast<int>(options.size()), options.data());
    size_t logSize = 0;
    // The log is read before the status is examined, so the diagnostics of a failed compile reach
    // the caller too. The reported size includes the terminating null.
    nvrtcGetProgramLogSize(program, &logSize);
    build.log.resize(logSize);
    nvrtcGetProgramLog(program, build.log.data());
    if (build.compileStatus != NVRTC_SUCCESS) {
        nvrtcDestroyProgram(&program);
        return build;
    }
    size_t ltoSize = 0;
    EXPECT_EQ(nvrtcGetLTOIRSize(program, &ltoSize), NVRTC_SUCCESS);
    std::vector<char> ltoir(ltoSize);
    EXPECT_EQ(nvrtcGetLTOIR(program, ltoir.data()), NVRTC_SUCCESS);
    // The LTO-IR now lives in its own buffer, so the program can go before linking starts.
    nvrtcDestroyProgram(&program);

    nvJitLinkHandle linker = nullptr;
    // The count passed to nvJitLinkCreate must match this array, and -lto is needed for the linker
    // to take LTO-IR input.
    const char *linkOptions[] = {"-arch=sm_89", "-lto", "-O3"};
    EXPECT_EQ(nvJitLinkCreate(&linker, 3, linkOptions), NVJITLINK_SUCCESS);
    EXPECT_EQ(nvJitLinkAddData(linker, NVJITLINK_INPUT_LTOIR, ltoir.data(), ltoir.size(), "fused.ltoir"),
              NVJITLINK_SUCCESS);
    const nvJitLinkResult linked = nvJitLinkComplete(linker);
    if (linked != NVJITLINK_SUCCESS) {
        size_t errorSize = 0;
        nvJitLinkGetErrorLogSize(linker, &errorSize);
        std::string errorLog(errorSize, '\0');
        if (errorSize > 0) nvJitLinkGetErrorLog(linker, errorLog.data());
        ADD_FAILURE() << "nvJitLinkComplete failed with " << linked << ": " << errorLog;
    } else {
        size_t cubinSize = 0;
        EXPECT_EQ(nvJitLinkGetLinkedCubinSize(linker, &cubinSize), NVJITLINK_SUCCESS);
        build.cubin.resize(cubinSize);
        EXPECT_EQ(nvJitLinkGetLinkedCubin(linker, build.cubin.data()), NVJITLINK_SUCCESS);
    }
    nvJitLinkDestroy(&linker);
    return build;
}

// Searches raw bytes because a cubin contains zero bytes, at which a C string search would stop.
bool contains(const std::vector<char> &bytes, const std::string &text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class RealNvrtcSources : public ::testing::TestWithParam<VexaTest::RtcTestSource> {};

// Kernel names can be looked up as plain text because the listed entries have C linkage and so are
// not mangled. The size assertion comes first to keep the four-byte comparison within the buffer.
TEST_P(RealNvrtcSources, CompileToSm89CubinWithEveryEntry) {
    const VexaTest::RtcTestSource &testSource = GetParam();
    const RealBuild build = buildForSm89(testSource.source);
    ASSERT_EQ(build.compileStatus, NVRTC_SUCCESS) << build.log;
    ASSERT_GE(build.cubin.size(), 4u);
    // The literal is split because E is a hex digit and would otherwise be absorbed into the \x7f
    // escape.
    EXPECT_EQ(std::memcmp(build.cubin.data(), "\x7f" "ELF", 4), 0) << "the linked image is not an ELF cubin";
    for (const std::string &name : testSource.kernelNames) {
        EXPECT_TRUE(contains(build.cubin, name)) << "the cubin lacks the entry " << name;
    }
}

TEST(RealNvrtc, AcceptsTheFastMathOptions) {
    const RealBuild build = buildForSm89(VexaTest::flatEmitterSource().source, true);
    ASSERT_EQ(build.compileStatus, NVRTC_SUCCESS) << build.log;
    EXPECT_GE(build.cubin.size(), 4u);
}

// The label becomes part of the test name, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(GeneratedSources, RealNvrtcSources, ::testing::ValuesIn(VexaTest::allRtcTestSources()),
                         [](const auto &info) { return info.param.label; });

TEST(RealNvrtc, RejectsWhatTheEmulationRejects) {
    // The emulated NVRTC mirrors these answers of the installed one.
    nvrtcProgram program = nullptr;
    // One program serves all three compiles below; a rejected option does not prevent the next
    // attempt.
    ASSERT_EQ(nvrtcCreateProgram(&program, "extern \"C\" __global__ void k() {}", "fused.cu", 0, nullptr, nullptr),
              NVRTC_SUCCESS);
    const char *standard[] = {"--gpu-architecture=compute_89", "-dlto", "--std=c++23"};
    EXPECT_EQ(nvrtcCompileProgram(program, 3, standard), NVRTC_ERROR_INVALID_OPTION);
    const char *bundled[] = {"--gpu-architecture=compute_89", "-dlto", "--use-bundled-headers=/tmp"};
    EXPECT_EQ(nvrtcCompileProgram(program, 3, bundled), NVRTC_ERROR_INVALID_OPTION);
    // Without -dlto the compile succeeds but yields no LTO-IR, which shows as a size of zero
    // rather than an error.
    const char *noLto[] = {"--gpu-architecture=compute_89"};
    EXPECT_EQ(nvrtcCompileProgram(program, 1, noLto), NVRTC_SUCCESS);
    // Starts at 1 so that the zero expected below must have been written by the call.
    size_t ltoSize = 1;
    EXPECT_EQ(nvrtcGetLTOIRSize(program, &ltoSize), NVRTC_SUCCESS);
    EXPECT_EQ(ltoSize, 0u);
    nvrtcDestroyProgram(&program);
}

// The undefined identifier makes buildForSm89 return before linking. The log must name both the
// identifier and fused.cu, the name given to nvrtcCreateProgram.
TEST(RealNvrtc, ReportsCompileErrorsWithTheProgramName) {
    const RealBuild build = buildForSm89("extern \"C\" __global__ void k(float *a) { a[0] = undefined_value; }");
    EXPECT_EQ(build.compileStatus, NVRTC_ERROR_COMPILATION);
    EXPECT_NE(build.log.find("fused.cu"), std::string::npos) << build.log;
    EXPECT_NE(build.log.find("undefined_value"), std::string::npos) << build.log;
}

}  // namespace
