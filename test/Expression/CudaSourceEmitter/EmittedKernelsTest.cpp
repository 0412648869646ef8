// Representative emitted kernels: their text is the one the installed NVRTC compiles for sm_89
// (test/RealNvrtc), and the emulated platform runs them to the host reference. Also the two-lane
// spelling of every operation that has one, and rotary embedding over broadcast inputs.
#include "EmittedGoldenSources.h"
#include "EmitterTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/Expression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// Builds the launch argument list, in which each entry is the address of a pointer value rather
// than the pointer itself. The entries point into the caller's vector, so it must stay alive and
// must not grow before the launch. The loop variable is a reference for the same reason: the
// address of a copy would dangle.
std::vector<void *> argumentsOf(std::vector<void *> &pointers) {
    std::vector<void *> arguments;
    for (void *&pointer : pointers)
        arguments.push_back(&pointer);
    return arguments;
}

// Checks one scalar kernel in two steps: its text must equal the golden source, then the compiled
// kernel runs on four elements and each of its six outputs is checked. The text check is an
// ASSERT, so nothing is compiled or launched from a source that differs.
TEST(EmittedKernels, ScalarKernelSpellsNonFiniteConstantsIntegersAndFp8) {
    const std::string source = CudaSourceEmitter::emitScalarFlat(VexaTest::scalarGoldenStage(), "fused_kernel", true);
    ASSERT_EQ(source, VexaTest::scalarEmitterSource().source);
    const auto compiled = VexaTest::compileSource(source, "fused_kernel");
    // All four values are exact in half precision, so the references computed from xs describe the
    // very inputs the kernel sees.
    const std::vector<float> xs = {0.0f, 1.5f, -2.0f, 0.125f};
    std::vector<uint16_t> x;
    for (float v : xs)
        x.push_back(VexaTest::halfBits(v));
    // The pairs n / m cover the corners of integer division: a dividend that float cannot hold,
    // the smallest int over -1, a zero divisor, and a negative quotient with a remainder.
    const std::vector<int32_t> n = {2147483647, -2147483647 - 1, 16777217, 7}, m = {2, -1, 0, -2};
    VexaTest::DeviceBuffer bx(0, x), bn(0, n), bm(0, m), o0(0, std::vector<float>(4)), o1(0, std::vector<float>(4)),
        o2(0, std::vector<float>(4)), o3(0, std::vector<int32_t>(4)), o4(0, std::vector<uint16_t>(4)),
        o5(0, std::vector<uint8_t>(4));
    // The order here is the kernel's parameter order: three inputs, then six outputs. The element
    // count is appended last, after argumentsOf has taken the addresses.
    std::vector<void *> pointers = {bx.pointer, bn.pointer, bm.pointer, o0.pointer, o1.pointer,
                                    o2.pointer, o3.pointer, o4.pointer, o5.pointer};
    std::vector<void *> arguments = argumentsOf(pointers);
    uint32_t count = 4;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, 4), CUDA_SUCCESS);
    // Infinity times x gives NaN for 0, +inf for 1.5 and -inf for -2. NaN compares unequal even to
    // itself, hence isnan instead of EXPECT_EQ.
    const std::vector<float> product = o0.read<float>(), sum = o1.read<float>(), nan = o2.read<float>();
    EXPECT_TRUE(std::isnan(product[0])) << "0 * inf";
    EXPECT_EQ(product[1], INFINITY);
    EXPECT_EQ(product[2], -INFINITY);
    // These two outputs do not depend on the finite x: each element must be -inf in one and NaN in
    // the other.
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(sum[i], -INFINITY);
        EXPECT_TRUE(std::isnan(nan[i]));
    }
    // 2147483647 / 2 is 1073741823, where a detour through float would round the dividend up and
    // give 1073741824. The smallest int over -1 wraps back to itself, division by zero yields 0,
    // and 7 / -2 truncates toward zero to -3 instead of flooring to -4.
    EXPECT_EQ(o3.read<int32_t>(), (std::vector<int32_t>{1073741823, -2147483647 - 1, 0, -3}));
    // The comparison result is stored as a half 1 or 0. tanh of 0, -2 and 0.125 lies below 0.25
    // and gives 1, while tanh(1.5) is about 0.905 and gives 0.
    const std::vector<uint16_t> below = o4.read<uint16_t>();
    for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_EQ(VexaTest::halfToFloat(below[i]), std::tanh(xs[i]) < 0.25 ? 1.0f : 0.0f) << xs[i];
    // The fp8 output is compared as raw bytes, so the encoding has to match bit for bit, with no
    // tolerance.
    EXPECT_EQ(o5.read<uint8_t>(), (std::vector<uint8_t>{0x00, 0x3c, 0xc0, 0x20}));
}

// Swaps the last two axes of a [2, 3, 4] input and adds b, which has one value per output row.
// With only four elements in b, a read at the flat output index would run past its end from index
// 4 on.
TEST(EmittedKernels, IndexMappedTransposeReadsTheBroadcastInputAtItsOwnOffset) {
    const VexaTest::TransposeGolden golden = VexaTest::transposeGoldenStage();
    const std::string source = VexaTest::transposeKernel(golden);
    ASSERT_EQ(source, VexaTest::transposeEmitterSource().source);
    const auto compiled = VexaTest::compileSource(source, "transpose_kernel");
    // x counts from 0 to 23 and b is in hundreds, so a wrong sum shows which of the two inputs was
    // read at the wrong place.
    std::vector<float> x(24), b = {100, 200, 300, 400};
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(i);
    // The output has one element more than the 24 the kernel may write. It starts at -1 and must
    // still hold that afterwards, which catches a write past the end.
    VexaTest::DeviceBuffer bx(0, x), bb(0, b), out(0, std::vector<float>(25, -1.0f));
    std::vector<void *> pointers = {bx.pointer, bb.pointer, out.pointer};
    std::vector<void *> arguments = argumentsOf(pointers);
    uint32_t count = 24;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, 24), CUDA_SUCCESS);
    const std::vector<float> y = out.read<float>();
    // For batch 1, row 2, column 1 the output index is 12 + 6 + 1 = 19 and the source index is 12
    // + 4 + 2 = 18, so y[19] must be 18 + 300 = 318. Small whole numbers are exact in float, so
    // equality is required.
    for (uint32_t batch = 0; batch < 2; ++batch)
        for (uint32_t row = 0; row < 4; ++row)
            for (uint32_t col = 0; col < 3; ++col)
                EXPECT_EQ(y[batch * 12 + row * 3 + col], x[batch * 12 + col * 4 + row] + b[row]);
    EXPECT_EQ(y[24], -1.0f) << "guard";
}

// One parameter of the two-lane tests: the element type and the relative error allowed for it.
struct PairType {
    DataType dtype;
    double tolerance;
};

// Any type other than FP16 is treated as bf16 here and in widen, so a further type in the
// parameter list needs its own branch in both.
uint16_t narrowBits(DataType dtype, float value) {
    return dtype == DataType::FP16 ? VexaTest::halfBits(value) : VexaTest::bf16Bits(value);
}
float widen(DataType dtype, uint16_t bits) {
    return dtype == DataType::FP16 ? VexaTest::halfToFloat(bits) : VexaTest::bf16ToFloat(bits);
}

class EmittedVector2 : public ::testing::TestWithParam<PairType> {};

// Runs once per parameter type and compares three outputs with references computed in double.
TEST_P(EmittedVector2, GoldenKernelMatchesTheHostReference) {
    const DataType D = GetParam().dtype;
    const std::string source = VexaTest::vector2Kernel(VexaTest::vector2GoldenStage(D), D, "vector2_kernel");
    // Only the bf16 kernel has a golden text to compare with; the fp16 kernel is judged by its
    // results alone.
    if (D == DataType::BF16)
        ASSERT_EQ(source, VexaTest::vector2EmitterSource().source);
    const auto compiled = VexaTest::compileSource(source, "vector2_kernel");
    // The kernel handles two elements per thread, so the count and the launch size are in pairs
    // while the buffers and the host loops cover 2 * pairs = 18 elements.
    const uint32_t pairs = 9;
    std::vector<uint16_t> x(2 * pairs), w(2 * pairs);
    std::vector<float> xs(2 * pairs), ws(2 * pairs);
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
        // Sixteenths up to 1.125 and eighths up to 3.125 need at most five significant bits, so
        // both narrow types hold them exactly and the references start from the same inputs as the
        // kernel.
        xs[i] = (i + 1) / 16.0f;
        ws[i] = i % 3 == 0 ? xs[i] : 1.0f + i / 8.0f;  // some ties for the mask
        x[i] = narrowBits(D, xs[i]);
        w[i] = narrowBits(D, ws[i]);
    }
    VexaTest::DeviceBuffer bx(0, x), bw(0, w), o0(0, std::vector<uint16_t>(2 * pairs)),
        o1(0, std::vector<uint16_t>(2 * pairs)), o2(0, std::vector<uint16_t>(2 * pairs));
    // The scalar is passed by value, as the address of the float itself, and sits between x and w
    // in the argument list.
    float s = -1.5f;
    void *px = bx.pointer, *pw = bw.pointer, *q0 = o0.pointer, *q1 = o1.pointer, *q2 = o2.pointer;
    uint32_t count = pairs;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&px, &s, &pw, &q0, &q1, &q2, &count}, pairs), CUDA_SUCCESS);
    const std::vector<uint16_t> y = o0.read<uint16_t>(), z = o1.read<uint16_t>(), g = o2.read<uint16_t>();
    const double tolerance = GetParam().tolerance;
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
        // The lower bound of 0.5 does take effect: at i = 15 both inputs are 1, and tanh(1) * -1.5
        // + ceil(1) is about -0.14, so 0.5 is expected.
        const double expected = std::max(std::tanh(double(xs[i])) * s + std::ceil(double(ws[i])), 0.5);
        EXPECT_NEAR(widen(D, y[i]), expected, tolerance * std::fabs(expected) * 2) << i;
        const double power = std::pow(xs[i], ws[i]);
        EXPECT_NEAR(widen(D, z[i]), power, tolerance * power) << i;
        // 1, 0 and 0.5 are exact in both types, so the mask is compared without tolerance.
        // Elements where i is a multiple of 3 are ties and must give 0.5.
        EXPECT_EQ(widen(D, g[i]), xs[i] > ws[i] ? 1.0f : (xs[i] < ws[i] ? 0.0f : 0.5f)) << i;
    }
}

// Every unary operation with a two-lane spelling, and the binary ones, in one kernel per type.
TEST_P(EmittedVector2, EveryTwoLaneOperationMatchesTheHostReference) {
    const DataType D = GetParam().dtype;
    // Pairs an operation with its host reference. Unary references take a second argument and
    // ignore it, so that one function pointer type serves both kinds.
    struct Op {
        ExprOp op;
        double (*reference)(double, double);
    };
    // The ABS entry subtracts 1 in its reference because the kernel applies ABS to x - 1, not to
    // x; the two must change together.
    const std::vector<Op> ops = {
        {ExprOp::NEG, [](double a, double) { return -a; }},          {ExprOp::ABS, [](double a, double) { return std::fabs(a - 1); }},
        {ExprOp::SQRT, [](double a, double) { return std::sqrt(a); }}, {ExprOp::LOG, [](double a, double) { return std::log(a); }},
        {ExprOp::LOG2, [](double a, double) { return std::log2(a); }}, {ExprOp::LOG10, [](double a, double) { return std::log10(a); }},
        {ExprOp::EXP, [](double a, double) { return std::exp(a); }},   {ExprOp::EXP2, [](double a, double) { return std::exp2(a); }},
        {ExprOp::EXP10, [](double a, double) { return std::pow(10.0, a); }},
        {ExprOp::TANH, [](double a, double) { return std::tanh(a); }}, {ExprOp::CEIL, [](double a, double) { return std::ceil(a); }},
        {ExprOp::FLOOR, [](double a, double) { return std::floor(a); }}, {ExprOp::ROUND, [](double a, double) { return std::round(a); }},
        {ExprOp::TRUNC, [](double a, double) { return std::trunc(a); }}, {ExprOp::SIN, [](double a, double) { return std::sin(a); }},
        {ExprOp::COS, [](double a, double) { return std::cos(a); }},   {ExprOp::TAN, [](double a, double) { return std::tan(a); }},
        {ExprOp::ATAN, [](double a, double) { return std::atan(a); }}, {ExprOp::SINH, [](double a, double) { return std::sinh(a); }},
        {ExprOp::COSH, [](double a, double) { return std::cosh(a); }}, {ExprOp::ASINH, [](double a, double) { return std::asinh(a); }},
        {ExprOp::ACOSH, [](double a, double) { return std::acosh(a); }}, {ExprOp::ERF, [](double a, double) { return std::erf(a); }},
        {ExprOp::ERFC, [](double a, double) { return std::erfc(a); }}, {ExprOp::TGAMMA, [](double a, double) { return std::tgamma(a); }},
        {ExprOp::LGAMMA, [](double a, double) { return std::lgamma(a); }}, {ExprOp::EXPM1, [](double a, double) { return std::expm1(a); }},
        {ExprOp::LOG1P, [](double a, double) { return std::log1p(a); }},
        {ExprOp::NORMCDF, [](double a, double) { return 0.5 * std::erfc(-a / std::sqrt(2.0)); }},
        {ExprOp::ADD, [](double a, double b) { return a + b; }},      {ExprOp::SUB, [](double a, double b) { return a - b; }},
        {ExprOp::MUL, [](double a, double b) { return a * b; }},      {ExprOp::DIV, [](double a, double b) { return a / b; }},
        {ExprOp::MIN, [](double a, double b) { return std::min(a, b); }}, {ExprOp::MAX, [](double a, double b) { return std::max(a, b); }},
    };
    StageBuilder builder;
    const uint32_t x = builder.input("x", D), w = builder.input("w", D);
    const uint32_t one = builder.scalar(1.0);
    // Adds a node that both computes and stores in the tested type. Leaving out rhs marks the node
    // as unary.
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode) {
        ExprNode e;
        e.op = op;
        e.lhs = lhs;
        e.rhs = rhs;
        e.output_dtype = D;
        e.compute_dtype = D;
        return builder.add(e);
    };
    const uint32_t shifted = node(ExprOp::SUB, x, one);
    // Outputs are declared in table order under one shared name, so position alone ties output o
    // to ops[o]. The buffers and the final check rely on that order.
    for (const Op &op : ops) {
        const uint32_t operand = op.op == ExprOp::ABS ? shifted : x;
        builder.output("o", Expression::isBinaryOp(op.op) ? node(op.op, x, w) : node(op.op, operand));
    }
    const std::string source = VexaTest::vector2Kernel(builder.stage, D, "vector2_kernel");
    const auto compiled = VexaTest::compileSource(source, "vector2_kernel");
    const uint32_t pairs = 16;
    std::vector<uint16_t> xb(2 * pairs), wb(2 * pairs);
    std::vector<double> xs(2 * pairs), ws(2 * pairs);
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
        // The inputs are exact in both types. x overtakes w between i = 21 (2.3125 against
        // 2.34375) and i = 22 (2.375 against 2.3125), so MIN and MAX have to pick each operand in
        // turn.
        xs[i] = 1.0 + i / 16.0;  // in [1, 3): every function is defined
        ws[i] = 3.0 - i / 32.0;
        xb[i] = narrowBits(D, static_cast<float>(xs[i]));
        wb[i] = narrowBits(D, static_cast<float>(ws[i]));
    }
    VexaTest::DeviceBuffer bx(0, xb), bw(0, wb);
    std::vector<std::unique_ptr<VexaTest::DeviceBuffer>> outs;
    std::vector<void *> pointers = {bx.pointer, bw.pointer};
    for (size_t o = 0; o < ops.size(); ++o) {
        outs.push_back(std::make_unique<VexaTest::DeviceBuffer>(0, std::vector<uint16_t>(2 * pairs)));
        pointers.push_back(outs.back()->pointer);
    }
    // Taken only after the last output pointer is in place, since growing the vector could move
    // its elements and leave the addresses stale.
    std::vector<void *> arguments = argumentsOf(pointers);
    uint32_t count = pairs;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, pairs), CUDA_SUCCESS) << source;
    const double tolerance = GetParam().tolerance;
    for (size_t o = 0; o < ops.size(); ++o) {
        const std::vector<uint16_t> result = outs[o]->read<uint16_t>();
        for (uint32_t i = 0; i < 2 * pairs; ++i) {
            const double expected = ops[o].reference(xs[i], ws[i]);
            // The error bound is relative but never shrinks below that of 0.25. Without the floor,
            // log(1) = 0 would allow no error at all; with it, fp16 gets 5e-4 and bf16 gets 4e-3.
            EXPECT_NEAR(widen(D, result[i]), expected, tolerance * std::max(std::fabs(expected), 0.25))
                << opName(ops[o].op) << " of " << xs[i] << ", " << ws[i];
        }
    }
}

// Each tolerance is about four times the type's rounding error: 2^-11 for the 11 significant bits
// of fp16 and 2^-8 for the 8 bits of bf16.
INSTANTIATE_TEST_SUITE_P(PairTypes, EmittedVector2,
                         ::testing::Values(PairType{DataType::FP16, 2e-3}, PairType{DataType::BF16, 1.6e-2}),
                         [](const ::testing::TestParamInfo<PairType> &info) {
                             // The type name becomes the suffix of the test name, which GoogleTest
                             // requires to be unique within the suite.
                             return TensorDescriptor::getElementTypeName(info.param.dtype);
                         });

// Rotary embedding of v = x * s + b over [2, 2, 3, 8] (batch, heads, sequence, head dimension):
// b [8] is broadcast over batch, heads and sequence, s [2, 2, 3, 1] along the head dimension. The
// partner element's inputs are read at their own offsets, so neither broadcast input is read past
// its end.
TEST(EmittedKernels, RotaryEmbeddingReadsBroadcastPartnersAtTheirOwnOffsets) {
    StageBuilder builder;
    const uint32_t x = builder.input("x"), s = builder.input("s"), b = builder.input("b");
    // The rotated operand is a computed value and not an input, so the kernel must evaluate the
    // product and the sum a second time at the partner element.
    const uint32_t v = builder.op(ExprOp::ADD, builder.op(ExprOp::MUL, x, s), b);
    ExprNode rope;
    rope.op = ExprOp::ROPE;
    rope.lhs = v;
    rope.rope_base = 100.0;
    rope.output_dtype = DataType::FP32;
    rope.compute_dtype = DataType::FP32;
    builder.output("y", builder.add(rope));
    const PhysicalExpression &expr = builder.stage.expr;

    const std::vector<uint64_t> dims = {2, 2, 3, 8};
    SpecializedBroadcastGroup group;
    group.numel = 96;
    group.outputDims = dims;
    group.outputIndices = {0};
    group.usedInputs = {0, 1, 2};
    group.nodeDims = std::vector<std::vector<uint64_t>>(expr.nodes.size(), dims);
    // Each row gives an axis extent, its stride in the output, and its stride in x, s and b, with
    // 0 where that input is broadcast. Index 61 is batch 1, head 0, position 1, element 5, which
    // gives offsets 48 + 8 + 5 = 61 in x, 6 + 1 = 7 in s and 5 in b.
    group.axes = {{2, 48, {48, 6, 0}}, {2, 24, {24, 3, 0}}, {3, 8, {8, 1, 0}}, {8, 1, {1, 0, 1}}};
    std::ostringstream out;
    out << "extern \"C\" __global__ void rope_kernel(const float *__restrict__ in0, const float *__restrict__ in1, "
           "const float *__restrict__ in2, float *__restrict__ out0, unsigned int numel) {\n"
           "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
           "    if (idx >= numel) return;\n"
           "    unsigned int in0_offset = 0U;\n    unsigned int in1_offset = 0U;\n    unsigned int in2_offset = 0U;\n";
    emitSpecializedBroadcastOffsetMath(out, group, {0, 1, 2}, "idx", "", "    ", true);
    for (size_t a = 0; a < dims.size(); ++a)
        out << "    const unsigned long long out_dim_" << a << " = " << dims[a] << "ULL;\n";
    // Walks the nodes the output needs in dependency order, so each temporary is defined before it
    // is used. Nodes that need no definition of their own are skipped.
    for (uint32_t i : orderedRequiredNodesForGroup(builder.stage, {0})) {
        if (shouldEmitScalarNodeDefinition(expr, i))
            emitScalarNode(out, expr, i, true, "    ", &group);
    }
    out << "    out0[idx] = t" << builder.stage.outputs[0].node << ";\n}\n";
    const std::string source = out.str();
    // Results alone might not reveal a wrong load, so the text must also show that s is read for
    // the partner through an offset of its own.
    EXPECT_THAT(source, ::testing::HasSubstr("in1[rope_peer_in1_offset]"));
    const auto compiled = VexaTest::compileSource(source, "rope_kernel");

    std::vector<float> xs(96), ss(12), bs(8);
    for (size_t i = 0; i < xs.size(); ++i)
        xs[i] = std::sin(0.37f * i);
    for (size_t i = 0; i < ss.size(); ++i)
        ss[i] = 1.0f + 0.125f * i;
    for (size_t i = 0; i < bs.size(); ++i)
        bs[i] = 0.5f * i - 1.0f;
    VexaTest::DeviceBuffer bx(0, xs), bss(0, ss), bb(0, bs), result(0, std::vector<float>(96));
    std::vector<void *> pointers = {bx.pointer, bss.pointer, bb.pointer, result.pointer};
    std::vector<void *> arguments = argumentsOf(pointers);
    uint32_t count = 96;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, 96), CUDA_SUCCESS) << source;
    const std::vector<float> y = result.read<float>();
    // Host version of v at a flat index: s changes once per eight elements and b repeats every
    // eight, matching the strides given to the group.
    const auto value = [&](size_t i) { return double(xs[i]) * ss[i / 8] + bs[i % 8]; };
    for (size_t i = 0; i < 96; ++i) {
        // Element d pairs with d + 4, half the head dimension away, and not with its neighbour.
        // For i = 13, d is 5, the position is 1, the pair is 1 and the partner is 9, with an angle
        // of 100^(-0.25), about 0.316.
        const size_t d = i % 8, position = (i / 8) % 3;
        const bool first = d < 4;
        const size_t pair = first ? d : d - 4;
        const size_t partner = first ? i + 4 : i - 4;
        const double theta = position * std::pow(100.0, -2.0 * pair / 8.0);
        const double expected = first ? value(i) * std::cos(theta) - value(partner) * std::sin(theta)
                                      : value(partner) * std::sin(theta) + value(i) * std::cos(theta);
        EXPECT_NEAR(y[i], expected, 1e-4) << i;
    }
}

}  // namespace
