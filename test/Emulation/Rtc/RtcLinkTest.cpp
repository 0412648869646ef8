// The emulated nvJitLink: options, inputs and the order of calls, answered with nvJitLink's codes.
#include "Emulation/Rtc/RtcTestSupport.h"

#include "Rtc/RtcImage.h"


namespace {

// LTO-IR of a small program for compute_89, built once.
const std::vector<char> &programLtoir() {
    // The first caller compiles and later calls get the same vector. The status check is non-fatal
    // and is reported in whichever test calls first; the bytes are kept even then, so a broken
    // compile also shows up in the tests that link them.
    static const std::vector<char> ltoir = [] {
        const VexaTest::CompileResult compiled = VexaTest::compileProgram(
            "extern \"C\" __global__ void k(int *out) { out[0] = 1; }", VexaTest::libraryCompileOptions());
        EXPECT_EQ(compiled.status, NVRTC_SUCCESS) << compiled.log;
        return compiled.ltoir;
    }();
    return ltoir;
}

std::string errorLog(nvJitLinkHandle linker) {
    size_t size = 0;
    EXPECT_EQ(nvJitLinkGetErrorLogSize(linker, &size), NVJITLINK_SUCCESS);
    std::string log(size, '\0');
    if (size > 0) EXPECT_EQ(nvJitLinkGetErrorLog(linker, log.data()), NVJITLINK_SUCCESS);
    // Building the result from c_str() cuts it at the first NUL, so a terminator counted in the
    // reported size does not stay in the string and a comparison with "" works.
    return log.c_str();
}

TEST(EmulatedNvJitLink, CreateChecksItsOptions) {
    const struct {
        std::vector<const char *> options;
        nvJitLinkResult expected;
    } cases[] = {
        {{"-arch=sm_89", "-lto", "-O3"}, NVJITLINK_SUCCESS},
        {{"-lto", "-O3"}, NVJITLINK_ERROR_MISSING_ARCH},
        {{"-arch=sm_89", "-lto", "-bogus"}, NVJITLINK_ERROR_UNRECOGNIZED_OPTION},
        {{"-arch=sm_5", "-lto"}, NVJITLINK_ERROR_UNRECOGNIZED_ARCH},
        {{"-arch=compute_89", "-lto"}, NVJITLINK_ERROR_UNRECOGNIZED_ARCH},
    };
    for (const auto &c : cases) {
        nvJitLinkHandle linker = nullptr;
        // The row is const, while nvJitLinkCreate takes a non-const array of option pointers,
        // hence the copy.
        std::vector<const char *> options = c.options;
        EXPECT_EQ(nvJitLinkCreate(&linker, static_cast<uint32_t>(options.size()), options.data()), c.expected)
            << c.options[0] << " " << c.options[1];
        // A handle must come back exactly when creation succeeds; a rejected option list leaves
        // the null set above.
        EXPECT_EQ(linker != nullptr, c.expected == NVJITLINK_SUCCESS);
        if (linker != nullptr) EXPECT_EQ(nvJitLinkDestroy(&linker), NVJITLINK_SUCCESS);
        // Holds on both paths: a failed create never set the handle, and a successful destroy
        // resets it to null.
        EXPECT_EQ(linker, nullptr);
    }
}

enum class Inputs { Program, ProgramTwice, Garbage, LinkedModule };

// Each inner vector becomes one nvJitLinkAddData call, in order. LinkedModule takes the program
// through a complete link first, so a finished image is then offered as if it were LTO-IR.
std::vector<std::vector<char>> inputsOf(Inputs inputs) {
    switch (inputs) {
        case Inputs::Program: return {programLtoir()};
        case Inputs::ProgramTwice: return {programLtoir(), programLtoir()};
        case Inputs::Garbage: return {std::vector<char>(300, 'x')};
        case Inputs::LinkedModule: return {VexaTest::linkProgram(programLtoir())};
    }
    return {};
}

// lastAdd is the code expected from the final add of the row. logText is a fragment looked for in
// the error log of failing rows; rows that succeed leave it empty and require an empty log
// instead.
struct InputCase {
    const char *label;
    const char *architecture;
    bool lto;
    Inputs inputs;
    nvJitLinkResult lastAdd;
    const char *logText;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const InputCase &c, std::ostream *out) { *out << c.label; }

class EmulatedNvJitLinkInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(EmulatedNvJitLinkInputs, AreCheckedWhenAdded) {
    const InputCase &c = GetParam();
    std::vector<const char *> options = {c.architecture};
    if (c.lto) options.push_back("-lto");
    nvJitLinkHandle linker = nullptr;
    // Creation has to succeed in each row, even without -lto or with an older target: those
    // mistakes come to light when the input is added.
    ASSERT_EQ(nvJitLinkCreate(&linker, static_cast<uint32_t>(options.size()), options.data()), NVJITLINK_SUCCESS);
    nvJitLinkResult added = NVJITLINK_SUCCESS;
    for (const std::vector<char> &input : inputsOf(c.inputs)) {
        // The code is overwritten on each round, so for ProgramTwice the value compared below is
        // that of the second add.
        added = nvJitLinkAddData(linker, NVJITLINK_INPUT_LTOIR, input.data(), input.size(), "fused.ltoir");
    }
    EXPECT_EQ(added, c.lastAdd);
    size_t size = 0;
    if (c.lastAdd == NVJITLINK_SUCCESS) {
        EXPECT_EQ(nvJitLinkGetLinkedCubinSize(linker, &size), NVJITLINK_ERROR_INTERNAL) << "nothing is linked yet";
        EXPECT_EQ(nvJitLinkComplete(linker), NVJITLINK_SUCCESS);
        EXPECT_EQ(nvJitLinkGetLinkedCubinSize(linker, &size), NVJITLINK_SUCCESS);
        std::vector<char> cubin(size);
        EXPECT_EQ(nvJitLinkGetLinkedCubin(linker, cubin.data()), NVJITLINK_SUCCESS);
        std::string reason;
        // Decoding the cubin shows that the link produced a real module image and not just a
        // buffer of the right size.
        const auto image = VexaEmulation::decodeRtcImage(cubin.data(), cubin.size(), reason);
        ASSERT_TRUE(image.has_value()) << reason;
        EXPECT_EQ(image->kind, VexaEmulation::RtcImageKind::LinkedModule);
        EXPECT_EQ(errorLog(linker), "");
    } else {
        EXPECT_NE(errorLog(linker).find(c.logText), std::string::npos) << errorLog(linker);
        // The link reports this one code whichever code the add returned, and afterwards there is
        // still no cubin to ask for.
        EXPECT_EQ(nvJitLinkComplete(linker), NVJITLINK_ERROR_NVVM_COMPILE) << "a failed input fails the link";
        EXPECT_EQ(nvJitLinkGetLinkedCubinSize(linker, &size), NVJITLINK_ERROR_INTERNAL);
    }
    EXPECT_EQ(nvJitLinkDestroy(&linker), NVJITLINK_SUCCESS);
}

// The program's LTO-IR targets compute_89, so sm_90 can take it while sm_86 is older than the
// input and refuses it. Labels double as test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatedNvJitLinkInputs,
    ::testing::Values(
        InputCase{"Program", "-arch=sm_89", true, Inputs::Program, NVJITLINK_SUCCESS, ""},
        InputCase{"NewerTargetAccepted", "-arch=sm_90", true, Inputs::Program,
                  NVJITLINK_SUCCESS, ""},
        InputCase{"WithoutLto", "-arch=sm_89", false, Inputs::Program,
                  NVJITLINK_ERROR_LTO_NOT_ENABLED, "without LTO enabled (-lto)"},
        InputCase{"OlderTarget", "-arch=sm_86", true, Inputs::Program,
                  NVJITLINK_ERROR_ARCH_MISMATCH, "LTOIR arch newer than target arch"},
        InputCase{"Garbage", "-arch=sm_89", true, Inputs::Garbage,
                  NVJITLINK_ERROR_INCORRECT_INPUT_TYPE, "does not match type NVJITLINK_INPUT_LTOIR: fused.ltoir"},
        InputCase{"LinkedModuleIsNotLtoir", "-arch=sm_89", true, Inputs::LinkedModule,
                  NVJITLINK_ERROR_INCORRECT_INPUT_TYPE, "linked module"},
        InputCase{"TwoPrograms", "-arch=sm_89", true, Inputs::ProgramTwice,
                  NVJITLINK_ERROR_INVALID_INPUT, "one LTO-IR input per module"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(EmulatedNvJitLink, CompletingWithoutInputFails) {
    nvJitLinkHandle linker = nullptr;
    const char *options[] = {"-arch=sm_89", "-lto"};
    ASSERT_EQ(nvJitLinkCreate(&linker, 2, options), NVJITLINK_SUCCESS);
    EXPECT_EQ(nvJitLinkAddData(linker, NVJITLINK_INPUT_LTOIR, nullptr, 10, "x"), NVJITLINK_ERROR_NULL_INPUT);
    // The null input above was refused despite its size of 10, so the linker still holds nothing
    // to link.
    EXPECT_EQ(nvJitLinkComplete(linker), NVJITLINK_ERROR_NVVM_COMPILE);
    // Destroying through linker nulls that variable, so the old handle value is kept here to offer
    // it a second time.
    nvJitLinkHandle copy = linker;
    EXPECT_EQ(nvJitLinkDestroy(&linker), NVJITLINK_SUCCESS);
    EXPECT_EQ(nvJitLinkDestroy(&copy), NVJITLINK_ERROR_INVALID_INPUT) << "a destroyed handle is no longer valid";
}

}  // namespace
