// Integer operations compute in their own type (exactly beyond 2^24, wrapping modulo 2^bits,
// dividing by zero to 0), and fp8 storage converts as the formats define: e4m3 saturates, e5m2
// overflows to infinity.
#include "EmitterTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/Expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// The host reference works from bytes and isSigned alone, so both must agree with dtype.
struct IntegerType {
    DataType dtype;
    uint32_t bytes;
    bool isSigned;
};

// The value of `raw` as the integer type: truncated to its width and sign-extended when signed.
int64_t narrow(uint64_t raw, const IntegerType &type) {
    const uint32_t bits = type.bytes * 8;
    // Handled apart because shifting a 64-bit value by 64 is undefined. A uint64 above the int64
    // maximum comes back negative here with its bits intact, which is why less() and DIV cast back
    // to unsigned.
    if (bits == 64)
        return static_cast<int64_t>(raw);
    raw &= (uint64_t{1} << bits) - 1;
    // Fills the upper bits with ones when the sign bit is set. The byte 0xf9 becomes -7 as int8
    // but stays 249 as uint8.
    if (type.isSigned && (raw >> (bits - 1)) != 0)
        return static_cast<int64_t>(raw | ~((uint64_t{1} << bits) - 1));
    return static_cast<int64_t>(raw);
}

// Unsigned values travel as int64_t bit patterns, so the largest uint64 looks like -1 and would
// sort below 0 without the casts.
bool less(int64_t a, int64_t b, const IntegerType &type) {
    return type.isSigned ? a < b : static_cast<uint64_t>(a) < static_cast<uint64_t>(b);
}

struct IntegerOp {
    ExprOp op;
    // Returns raw 64-bit results that may exceed the type's width; the caller narrows them, and
    // that truncation is what produces the wraparound.
    std::function<uint64_t(int64_t, int64_t, const IntegerType &)> reference;
};

// Sums, differences, products and negations are done in uint64_t, where overflow is defined and
// the low bits match those of the narrow type. For int8, 127 + 3 gives 130, which narrows to -126.
std::vector<IntegerOp> integerOps() {
    return {
        {ExprOp::ADD, [](int64_t a, int64_t b, const IntegerType &) { return uint64_t(a) + uint64_t(b); }},
        {ExprOp::SUB, [](int64_t a, int64_t b, const IntegerType &) { return uint64_t(a) - uint64_t(b); }},
        {ExprOp::MUL, [](int64_t a, int64_t b, const IntegerType &) { return uint64_t(a) * uint64_t(b); }},
        {ExprOp::DIV,
         [](int64_t a, int64_t b, const IntegerType &t) -> uint64_t {
             // Zero is the result expected from the device, and the early return also keeps the
             // host from dividing by zero.
             if (b == 0)
                 return 0;
             // Dividing the smallest int64 by -1 overflows on the host, so that divisor becomes a
             // wrapping negation, which returns the smallest value unchanged.
             if (t.isSigned)
                 return b == -1 ? uint64_t(0) - uint64_t(a) : uint64_t(a / b);
             return uint64_t(a) / uint64_t(b);
         }},
        {ExprOp::MIN, [](int64_t a, int64_t b, const IntegerType &t) { return uint64_t(less(a, b, t) ? a : b); }},
        {ExprOp::MAX, [](int64_t a, int64_t b, const IntegerType &t) { return uint64_t(less(b, a, t) ? a : b); }},
        {ExprOp::NEG, [](int64_t a, int64_t, const IntegerType &) { return uint64_t(0) - uint64_t(a); }},
        {ExprOp::ABS,
         [](int64_t a, int64_t, const IntegerType &t) { return t.isSigned && a < 0 ? uint64_t(0) - uint64_t(a) : uint64_t(a); }},
        {ExprOp::FLOOR, [](int64_t a, int64_t, const IntegerType &) { return uint64_t(a); }},
        {ExprOp::LT, [](int64_t a, int64_t b, const IntegerType &t) { return uint64_t(less(a, b, t)); }},
        {ExprOp::EQ, [](int64_t a, int64_t b, const IntegerType &) { return uint64_t(a == b); }},
        {ExprOp::MAX_GL,
         [](int64_t a, int64_t b, const IntegerType &t) { return uint64_t(less(b, a, t) ? 1 : 0); }},
    };
}

class EmittedIntegerArithmetic : public ::testing::TestWithParam<IntegerType> {};

TEST_P(EmittedIntegerArithmetic, OperationsComputeInTheIntegerType) {
    const IntegerType type = GetParam();
    StageBuilder builder;
    const uint32_t a = builder.input("a", type.dtype), b = builder.input("b", type.dtype);
    const std::vector<IntegerOp> ops = integerOps();
    for (const IntegerOp &op : ops) {
        ExprNode n;
        n.op = op.op;
        n.lhs = a;
        // Unary operations leave the right operand unset; their references receive b anyway and
        // ignore it.
        n.rhs = Expression::isBinaryOp(op.op) ? b : kNoExprNode;
        n.output_dtype = type.dtype;
        n.compute_dtype = type.dtype;
        // All outputs share one name, so results are matched to operations by position in ops.
        builder.output("o", builder.add(n));
    }
    const auto compiled = VexaTest::compileSource(CudaSourceEmitter::emitFlat(builder.stage, "fused_kernel", true),
                                                  "fused_kernel");

    // Extremes, small values and values that fp32 cannot hold (2^24 + 1 and beyond), in all pairs.
    const uint64_t top = type.bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (type.bytes * 8)) - 1;
    // Twelve seeds give 144 ordered pairs, among them zero divisors and the smallest signed value
    // over -1. Narrowing maps top >> 1 and its successor to the two signed extremes, 127 and -128
    // for int8. The wide seeds fold into small ones in narrow types: 16777217 becomes 1 in both 8
    // and 16 bits.
    const std::vector<uint64_t> seeds = {0,           1,           2,          3,        uint64_t(-1), uint64_t(-7),
                                         top >> 1,    (top >> 1) + 1, 16777217, 50331651, 0x123456789abcdefULL, 100};
    std::vector<int64_t> as, bs;
    for (uint64_t p : seeds) {
        for (uint64_t q : seeds) {
            as.push_back(narrow(p, type));
            bs.push_back(narrow(q, type));
        }
    }
    const uint32_t numel = static_cast<uint32_t>(as.size());
    const auto encode = [&](const std::vector<int64_t> &values) {
        std::vector<uint8_t> bytes(values.size() * type.bytes);
        for (size_t i = 0; i < values.size(); ++i)
            std::memcpy(&bytes[i * type.bytes], &values[i], type.bytes);  // little-endian low bytes
        return bytes;
    };
    VexaTest::DeviceBuffer ba(0, encode(as)), bb(0, encode(bs));
    std::vector<std::unique_ptr<VexaTest::DeviceBuffer>> outs;
    std::vector<void *> pointers = {ba.pointer, bb.pointer};
    for (size_t o = 0; o < ops.size(); ++o) {
        // The 0xee fill means an element the kernel leaves unwritten does not read back as a
        // plausible 0.
        outs.push_back(std::make_unique<VexaTest::DeviceBuffer>(0, std::vector<uint8_t>(numel * type.bytes, 0xee)));
        pointers.push_back(outs.back()->pointer);
    }
    std::vector<void *> arguments;
    // Binding by reference stores the addresses of the vector's own elements, so pointers must
    // keep its size until the launch is done.
    for (void *&pointer : pointers)
        arguments.push_back(&pointer);
    uint32_t count = numel;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, numel), CUDA_SUCCESS);
    for (size_t o = 0; o < ops.size(); ++o) {
        const std::vector<uint8_t> result = outs[o]->read<uint8_t>();
        for (uint32_t i = 0; i < numel; ++i) {
            // Starts from zero because the copy fills just the low type.bytes bytes, leaving the
            // rest untouched.
            uint64_t raw = 0;
            std::memcpy(&raw, &result[i * type.bytes], type.bytes);
            // Both sides go through narrow(), so they are compared as values of the type: 100 +
            // 100 in int8 is expected to be -56.
            EXPECT_EQ(narrow(raw, type), narrow(ops[o].reference(as[i], bs[i], type), type))
                << opName(ops[o].op) << " of " << as[i] << " and " << bs[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IntegerTypes, EmittedIntegerArithmetic,
                         ::testing::Values(IntegerType{DataType::INT8, 1, true}, IntegerType{DataType::INT16, 2, true},
                                           IntegerType{DataType::INT32, 4, true}, IntegerType{DataType::INT64, 8, true},
                                           IntegerType{DataType::UINT8, 1, false}, IntegerType{DataType::UINT16, 2, false},
                                           IntegerType{DataType::UINT32, 4, false},
                                           IntegerType{DataType::UINT64, 8, false}),
                         [](const ::testing::TestParamInfo<IntegerType> &info) {
                             return TensorDescriptor::getElementTypeName(info.param.dtype);
                         });

// Decodes the bits by hand, giving the test a host view of fp8 that does not depend on the emitted
// conversions.
float fp8ToFloat(uint8_t bits, bool e4m3) {
    const int mantissaBits = e4m3 ? 3 : 2, bias = e4m3 ? 7 : 15;
    const int exponent = (bits & 0x7f) >> mantissaBits, mantissa = bits & ((1 << mantissaBits) - 1);
    const float sign = (bits & 0x80) ? -1.0f : 1.0f;
    // In e4m3 the all-ones pattern is NaN and there is no infinity, so exponent 15 still holds
    // finite values: 0x7e is 1.75 * 2^8 = 448.
    if (e4m3 && (bits & 0x7f) == 0x7f)
        return std::nanf("");
    if (!e4m3 && exponent == 31)
        return mantissa == 0 ? sign * std::numeric_limits<float>::infinity() : std::nanf("");
    // Subnormals have no implicit leading one and use the exponent of the smallest normal value.
    // The e4m3 byte 0x01 is 2^(1 - 7 - 3) = 2^-9, and a zero mantissa gives a signed zero.
    if (exponent == 0)
        return sign * std::ldexp(float(mantissa), 1 - bias - mantissaBits);
    return sign * std::ldexp(1.0f + float(mantissa) / (1 << mantissaBits), exponent - bias);
}

TEST(EmittedFp8Storage, E4m3SaturatesE5m2OverflowsAndBothReadBack) {
    StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP32);
    const uint32_t q = builder.input("q", DataType::FP8_E4M3);
    // The operand keeps its own storage type, so one CAST helper covers both directions: fp32 into
    // fp8, and fp8 back to fp32.
    const auto cast = [&](uint32_t operand, DataType out, DataType compute) {
        ExprNode n;
        n.op = ExprOp::CAST;
        n.lhs = operand;
        n.output_dtype = out;
        n.compute_dtype = compute;
        return builder.add(n);
    };
    builder.output("e4m3", cast(x, DataType::FP8_E4M3, DataType::FP32));
    builder.output("e5m2", cast(x, DataType::FP8_E5M2, DataType::FP32));
    builder.output("back", cast(q, DataType::FP32, DataType::FP32));
    const std::string source = CudaSourceEmitter::emitFlat(builder.stage, "fused_kernel", true);
    const auto compiled = VexaTest::compileSource(source, "fused_kernel");

    // The values surround the format limits: 448 is the largest finite e4m3 value and 57344 (1.75
    // * 2^15) the largest finite e5m2 one.
    const std::vector<float> xs = {1.0f, -2.5f, 448.0f, 1000.0f, -1e6f, 57344.0f, 1e6f, 0.0f};
    // As e4m3 these bytes are 1, 2, 448, -448, the smallest subnormal, 0, -0 and NaN.
    const std::vector<uint8_t> qs = {0x38, 0x40, 0x7e, 0xfe, 0x01, 0x00, 0x80, 0x7f};
    VexaTest::DeviceBuffer bx(0, xs), bq(0, qs), o0(0, std::vector<uint8_t>(8)), o1(0, std::vector<uint8_t>(8)),
        o2(0, std::vector<float>(8));
    // Inputs come first, then outputs in the order they were added, with the element count last.
    void *p[] = {bx.pointer, bq.pointer, o0.pointer, o1.pointer, o2.pointer};
    uint32_t count = 8;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p[0], &p[1], &p[2], &p[3], &p[4], &count}, 8), CUDA_SUCCESS);
    const std::vector<float> e4m3 = {1.0f, -2.5f, 448.0f, 448.0f, -448.0f, 448.0f, 448.0f, 0.0f};
    // 1000 lies between the e5m2 neighbours 896 and 1024 and rounds to the nearer, 1024.
    const std::vector<float> e5m2 = {1.0f, -2.5f, 448.0f, 1024.0f, -INFINITY, 57344.0f, INFINITY, 0.0f};
    const std::vector<uint8_t> r0 = o0.read<uint8_t>(), r1 = o1.read<uint8_t>();
    const std::vector<float> r2 = o2.read<float>();
    // One index serves both directions, so xs and qs must have equal length, matching the eight
    // elements launched.
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(fp8ToFloat(r0[i], true), e4m3[i]) << "e4m3 of " << xs[i];
        EXPECT_EQ(fp8ToFloat(r1[i], false), e5m2[i]) << "e5m2 of " << xs[i];
        const float expected = fp8ToFloat(qs[i], true);
        // NaN never compares equal to itself, so EXPECT_EQ would fail on a correct result.
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(r2[i]));
        else
            EXPECT_EQ(r2[i], expected) << "fp32 of e4m3 bits " << int(qs[i]);
    }
}

}  // namespace
