// Op tags, literals, two-lane math texts and the take-along-axis index arithmetic, including the
// range check of gathered indices on a running kernel.
#include "CompiledEquationTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Pins the text fragments that kernel sources are built from by exact comparison, then shows on
// running kernels that gathered indices are range checked. takeAlongAxisNode and gatherStatements
// produce the index statements for the text checks. runGather compiles the shared gather source
// once per device and launches it over a fixed input, so that the launch status tells whether the
// range check fired.
TEST(EmitterTextHelpers, OpTagsCoverEveryFusableAndStageOperation) {
    const std::vector<std::pair<uint16_t, const char *>> tags = {
        {3, "IN"},      {4, "RSC"},          {5, "TRSC"},         {6, "F"},      {64, "VIEW_BW"},
        {68, "TAKE"},   {93, "SEG_SCAN_MIN_BW"}, {108, "EMBEDDING_LOOKUP"}, {111, "SEG_REDUCE_SUM"},
        {114, "RAGGED_EXTENT"}, {118, "SEG_BROADCAST"}, {124, "RAGGED_SOFTMAX_BACKWARD"}};
    // Casting raw numbers pins the enum values together with their tags, so renumbering an ExprOp
    // fails here even when its tag text stays the same.
    for (const auto &[code, tag] : tags)
        EXPECT_STREQ(fusedOpTag(static_cast<ExprOp>(code)), tag) << code;
    // 109 falls between the tagged codes 108 and 111, and 125 is one past the last listed code,
    // 124.
    for (const uint16_t code : {0, 2, 109, 125, 4000})
        EXPECT_EQ(thrownText([&] { fusedOpTag(static_cast<ExprOp>(code)); }),
                  "Unsupported ExprOp tag, value: " + std::to_string(code));
}

TEST(EmitterTextHelpers, Literals) {
    EXPECT_EQ(emitUnsignedLiteral(0, true), "0U");
    EXPECT_EQ(emitUnsignedLiteral(4294967295ULL, true), "4294967295U");
    // 4294967296 is one past the largest 32-bit value, so the literal widens to ULL although the
    // 32-bit form was asked for.
    EXPECT_EQ(emitUnsignedLiteral(4294967296ULL, true), "4294967296ULL");
    EXPECT_EQ(emitUnsignedLiteral(8, false), "8ULL");
    // Whole numbers keep a .0 because 1f is not a valid C++ literal. 123456789012 is cut to nine
    // significant digits, which is enough to identify a float.
    const std::vector<std::pair<double, const char *>> floats = {
        {1.0, "1.0f"}, {2.0, "2.0f"}, {0.5, "0.5f"}, {0.1, "0.1f"}, {-3.0, "-3.0f"}, {1e-10, "1e-10f"},
        {123456789012.0, "1.23456789e+11f"}, {1e20, "1e+20f"}};
    for (const auto &[value, text] : floats)
        EXPECT_EQ(emitScalarFpLiteral(value), text) << value;
    // Non-finite constants have no literal: they are written as bit patterns.
    EXPECT_EQ(emitScalarFpLiteral(std::numeric_limits<double>::infinity()), "__int_as_float(0x7f800000)");
    EXPECT_EQ(emitScalarFpLiteral(-std::numeric_limits<double>::infinity()), "(-__int_as_float(0x7f800000))");
    EXPECT_EQ(emitScalarFpLiteral(std::nan("")), "__int_as_float(0x7fffffff)");
}

TEST(EmitterTextHelpers, TwoLaneMathTexts) {
    EXPECT_EQ(emitVector2Neg("v"), "__hneg2(v)");
    EXPECT_EQ(emitVector2Abs("v", DataType::BF16), "__hmax2(v, __hneg2(v))");
    EXPECT_EQ(emitVector2Exp("v"), "h2exp(v)");
    EXPECT_EQ(emitVector2Exp2("v"), "h2exp2(v)");
    EXPECT_EQ(emitVector2Exp10("v"), "h2exp10(v)");
    EXPECT_EQ(emitVector2Ln("v"), "h2log(v)");
    EXPECT_EQ(emitVector2Log2("v"), "h2log2(v)");
    EXPECT_EQ(emitVector2Log10("v"), "h2log10(v)");
    EXPECT_EQ(emitVector2Sqrt("v", DataType::BF16), "h2sqrt(v)");
}

// The axis is stored unsigned, so a negative axis arrives as its two's complement: ~0 stands for
// -1.
ExprNode takeAlongAxisNode(uint64_t axisEntry) {
    ExprNode node;
    node.op = ExprOp::TAKE_ALONG_AXIS;
    node.reduction_axes = {axisEntry};
    return node;
}

std::string gatherStatements(const ExprNode &node, const std::vector<uint64_t> &inputDims,
                             const std::vector<uint64_t> &indicesDims) {
    std::ostringstream out;
    EXPECT_EQ(emitTakeAlongAxisSourceIndexForDomain(out, node, inputDims, indicesDims, "idx", "g", "src", "    "), "src");
    return out.str();
}

TEST(EmitterTextHelpers, TakeAlongAxisDecomposesTheIndexAndChecksTheGatheredOne) {
    EXPECT_EQ(gatherStatements(takeAlongAxisNode(1), {4, 6}, {4, 3}), VexaTest::takeAlongAxisIndexStatements());
    // Axis -1 is the last axis; a power-of-two stride is a shift.
    const std::string last = gatherStatements(takeAlongAxisNode(~uint64_t{0}), {2, 4, 8}, {2, 4, 5});
    // The check is a negated conjunction so that NaN traps too: its comparisons with NaN are
    // false, and the negation makes the condition true.
    EXPECT_NE(last.find("if (!(src_gathered_2 >= 0.0 && src_gathered_2 < 8.0)) __trap();"), std::string::npos) << last;
    // Strides come from the input dimensions {2, 4, 8}, giving 32, 8 and 1, hence shifts by 5 and
    // 3. The index tensor's own strides would be 20 and 5.
    EXPECT_NE(last.find("src += (src_coord_1 << 3);"), std::string::npos) << last;
    EXPECT_NE(last.find("src += (src_coord_0 << 5);"), std::string::npos) << last;

    struct Case {
        uint64_t axis;
        std::vector<uint64_t> input, indices;
        const char *message;
    };
    // In the last row the zero sits on the gather axis, where the two sizes may differ, so the
    // dimension match cannot refuse it and the zero-size check has to.
    const std::vector<Case> cases = {
        {0, {}, {}, "take_along_axis requires non-scalar input and indices tensors."},
        {0, {2, 3}, {2}, "take_along_axis input and indices tensors must have the same rank."},
        {3, {2, 3, 4}, {2, 3, 4}, "take_along_axis axis is out of range for the input rank."},
        {1, {2, 3}, {3, 3}, "take_along_axis input and indices dimensions must match except along the gather axis."},
        {1, {2, 3}, {2, 0}, "take_along_axis does not support zero-sized dimensions."},
    };
    for (const Case &c : cases) {
        std::ostringstream out;
        EXPECT_EQ(thrownText([&] {
                      emitTakeAlongAxisSourceIndexForDomain(out, takeAlongAxisNode(c.axis), c.input, c.indices, "idx",
                                                            "g", "src", "");
                  }),
                  c.message);
    }
}

// Runs the gather kernel on `device` over input [4, 6] (value 100 * row + column) and indices [4, 3].
CUresult runGather(int device, const std::vector<float> &indices, std::vector<float> &out) {
    const EquationSignature signature = VexaTest::signatureOf(device);
    ensureCudaContextCurrent(device);
    // Compiled kernels are kept for the life of the process, one per device number, so device must
    // be 0 to 4 here.
    static std::shared_ptr<CompiledEquation> compiled[5];
    if (compiled[device] == nullptr) {
        const std::vector<char> cubin = EquationCompiler::linkToCubin(
            EquationCompiler::compileToLtoIr(VexaTest::takeAlongAxisSource().source, "gather_kernel", signature),
            signature);
        compiled[device] = EquationCompiler::loadCubin(EquationCacheKey{}, cubin, "gather_kernel", {}, {}, {}, device);
    }
    std::vector<float> input(24);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 6; ++column)
            input[row * 6 + column] = static_cast<float>(100 * row + column);
    // The result starts at -1, a value the input never holds, so an element the kernel skipped
    // would show.
    VexaTest::DeviceBuffer in(device, input), idx(device, indices), result(device, std::vector<float>(12, -1.0f));
    void *p0 = in.pointer, *p1 = idx.pointer, *q = result.pointer;
    uint32_t numel = 12;
    const CUresult status = VexaTest::launchAndWait(device, compiled[device]->kernel, {&p0, &p1, &q, &numel}, numel);
    if (status == CUDA_SUCCESS)
        out = result.read<float>();
    // After a failed launch, out still holds whatever it held before the call.
    return status;
}

TEST(EmitterTextHelpers, GatheredIndicesOutsideTheirAxisFailTheLaunch) {
    std::vector<float> out;
    std::vector<float> indices = {5, 0, 2, 1, 1, 1, 0, 3, 4, 5, 5, 5};
    ASSERT_EQ(runGather(0, indices, out), CUDA_SUCCESS);
    // i / 3 is the row: element 7 has row 2 and index 3, so 203 is expected.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], 100.0f * (i / 3) + indices[i]) << i;
    // Too large, negative and NaN, each on a device of its own: a kernel fault is sticky on its device.
    const std::vector<std::pair<int, float>> faults = {{2, 6.0f}, {3, -1.0f}, {4, std::nanf("")}};
    for (const auto &[device, bad] : faults) {
        // Element 7 is replaced in a fresh copy, so one bad index among twelve has to fail the
        // launch. The largest valid column is 5, which makes 6 the first one out of range.
        std::vector<float> faulty = indices;
        faulty[7] = bad;
        EXPECT_EQ(runGather(device, faulty, out), CUDA_ERROR_LAUNCH_FAILED) << bad;
    }
}

}  // namespace
