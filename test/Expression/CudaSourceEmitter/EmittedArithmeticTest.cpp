// Every scalar operation the emitter spells, in every compute type it supports, computes on the
// device what a host reference in double computes: one multi-output flat kernel per type.
#include "EmitterTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/Expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// Newton's iteration on erf(x) - y starting at 0, with 2/sqrt(pi) * exp(-x * x) as the derivative
// of erf. For y = 0.5 the first step gives 0.443 and later ones settle near 0.477. The count is
// fixed, with no convergence test, so y must stay inside (-1, 1); at 1 the root is infinite.
double erfinvReference(double y) {
    double x = 0;
    for (int i = 0; i < 60; ++i)
        x -= (std::erf(x) - y) / (2 / std::sqrt(M_PI) * std::exp(-x * x));
    return x;
}

// Uses digamma(x) = digamma(x + 1) - 1/x to raise x to at least 20, then sums the asymptotic
// series there. From x = 1.5 the loop subtracts 19 terms and ends at 20.5. It expects a positive
// x, since 0 or a negative integer would divide by zero on the way up.
double digammaReference(double x) {
    double result = 0;
    for (; x < 20; x += 1)
        result -= 1 / x;
    // The first term left out of the series is about 1 / (240 x^8), below 2e-13 once x has reached
    // 20, far under the tolerances used here.
    const double inv2 = 1 / (x * x);
    return result + std::log(x) - 0.5 / x - inv2 * (1.0 / 12 - inv2 * (1.0 / 120 - inv2 / 252));
}

// Which input feeds the operation: x and y in (0, 1), w in (1, 3).
enum class Operand { X, W };

struct FloatOp {
    ExprOp op;
    Operand operand;  // of a unary operation
    // Called with the chosen operand first and y second; the wrappers for unary operations drop
    // the second argument.
    std::function<double(double, double)> reference;
};

// The order of this table is the order of the kernel's outputs, so entry o describes output buffer
// o. References for ABS, LNOT, LAND and LOR subtract 0.5 themselves, because the test feeds those
// nodes centred operands while calling the reference with plain x and y.
std::vector<FloatOp> floatOps() {
    using O = Operand;
    // The plain function pointer parameter picks the double overload of std::sin and its like,
    // which a std::function parameter could not resolve. Lambdas without captures convert to it as
    // well.
    const auto u = [](ExprOp op, O operand, double (*f)(double)) {
        return FloatOp{op, operand, [f](double a, double) { return f(a); }};
    };
    const auto b = [](ExprOp op, std::function<double(double, double)> f) { return FloatOp{op, O::X, f}; };
    // Gradient masks are 1 where the chosen side wins, 0 where it loses and 0.5 on a tie. With a =
    // 0.25 and c = 0.5, mask(true) gives 1 and mask(false) gives 0.
    const auto mask = [](bool leftWinsWhenLess) {
        return [leftWinsWhenLess](double a, double c) {
            if (a == c)
                return 0.5;
            return ((a < c) == leftWinsWhenLess) ? 1.0 : 0.0;
        };
    };
    return {
        u(ExprOp::NEG, O::X, [](double a) { return -a; }), u(ExprOp::ABS, O::X, [](double a) { return std::fabs(a - 0.5); }),
        u(ExprOp::CEIL, O::W, std::ceil), u(ExprOp::FLOOR, O::W, std::floor), u(ExprOp::ROUND, O::W, std::round),
        u(ExprOp::TRUNC, O::W, std::trunc), u(ExprOp::SIN, O::X, std::sin), u(ExprOp::COS, O::X, std::cos),
        u(ExprOp::TAN, O::X, std::tan), u(ExprOp::ASIN, O::X, std::asin), u(ExprOp::ACOS, O::X, std::acos),
        u(ExprOp::ATAN, O::W, std::atan), u(ExprOp::SINH, O::X, std::sinh), u(ExprOp::COSH, O::X, std::cosh),
        u(ExprOp::ASINH, O::W, std::asinh), u(ExprOp::ACOSH, O::W, std::acosh), u(ExprOp::ATANH, O::X, std::atanh),
        u(ExprOp::ERF, O::X, std::erf), u(ExprOp::ERFC, O::X, std::erfc),
        u(ExprOp::ERFCX, O::X, [](double a) { return std::exp(a * a) * std::erfc(a); }),
        u(ExprOp::ERFINV, O::X, erfinvReference), u(ExprOp::ERFCINV, O::X, [](double a) { return erfinvReference(1 - a); }),
        u(ExprOp::TGAMMA, O::W, std::tgamma), u(ExprOp::LGAMMA, O::W, std::lgamma), u(ExprOp::DIGAMMA, O::W, digammaReference),
        u(ExprOp::EXP, O::X, std::exp), u(ExprOp::EXPM1, O::X, std::expm1), u(ExprOp::EXP2, O::X, std::exp2),
        u(ExprOp::EXP10, O::X, [](double a) { return std::pow(10.0, a); }), u(ExprOp::LOG, O::W, std::log),
        u(ExprOp::LOG1P, O::X, std::log1p), u(ExprOp::LOG2, O::W, std::log2), u(ExprOp::LOG10, O::W, std::log10),
        u(ExprOp::SQRT, O::W, std::sqrt), u(ExprOp::TANH, O::X, std::tanh),
        u(ExprOp::NORMCDF, O::X, [](double a) { return 0.5 * std::erfc(-a / std::sqrt(2.0)); }),
        u(ExprOp::LNOT, O::X, [](double a) { return a == 0.5 ? 1.0 : 0.0; }),
        b(ExprOp::ADD, [](double a, double c) { return a + c; }), b(ExprOp::SUB, [](double a, double c) { return a - c; }),
        b(ExprOp::MUL, [](double a, double c) { return a * c; }), b(ExprOp::DIV, [](double a, double c) { return a / c; }),
        b(ExprOp::POW, [](double a, double c) { return std::pow(a, c); }),
        b(ExprOp::MIN, [](double a, double c) { return std::min(a, c); }),
        b(ExprOp::MAX, [](double a, double c) { return std::max(a, c); }),
        b(ExprOp::EQ, [](double a, double c) { return a == c ? 1.0 : 0.0; }),
        b(ExprOp::NE, [](double a, double c) { return a != c ? 1.0 : 0.0; }),
        b(ExprOp::LT, [](double a, double c) { return a < c ? 1.0 : 0.0; }),
        b(ExprOp::LE, [](double a, double c) { return a <= c ? 1.0 : 0.0; }),
        b(ExprOp::GT, [](double a, double c) { return a > c ? 1.0 : 0.0; }),
        b(ExprOp::GE, [](double a, double c) { return a >= c ? 1.0 : 0.0; }),
        b(ExprOp::LAND, [](double a, double c) { return (a - 0.5 != 0 && c != 0) ? 1.0 : 0.0; }),
        b(ExprOp::LOR, [](double a, double c) { return (a - 0.5 != 0 || c - 0.5 != 0) ? 1.0 : 0.0; }),
        b(ExprOp::MIN_GL, mask(true)), b(ExprOp::MAX_GR, mask(true)), b(ExprOp::MIN_GR, mask(false)),
        b(ExprOp::MAX_GL, mask(false)),
    };
}

bool isBinary(ExprOp op) { return Expression::isBinaryOp(op); }

struct FloatType {
    DataType dtype;
    // Relative error allowed, turned into an absolute bound for expected values smaller than 0.25
    // in magnitude.
    double tolerance;
    // Must be the storage size of dtype, as buffer sizes and the guard position are computed from
    // it.
    uint32_t bytes;
};

class EmittedFloatArithmetic : public ::testing::TestWithParam<FloatType> {};

// x = k/64, y a permutation of x with some equal pairs, w = 1 + 2x: exact in every type here.
TEST_P(EmittedFloatArithmetic, EveryOperationMatchesTheHostReference) {
    const FloatType type = GetParam();
    const DataType D = type.dtype;
    StageBuilder builder;
    // The order of declaration here fixes the parameter order of the kernel, which the pointers
    // list further down has to follow.
    const uint32_t x = builder.input("x", D), y = builder.input("y", D), w = builder.input("w", D);
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode) {
        ExprNode n;
        n.op = op;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = D;
        n.compute_dtype = D;
        return builder.add(n);
    };
    const uint32_t half = builder.scalar(0.5);
    // Gives the constant the type under test, like the nodes that consume it; 0.5 is exact in all
    // three types.
    builder.stage.expr.nodes[half].output_dtype = D;
    // Centring makes ABS see negative operands and gives the logical operations a zero to test: x
    // - 0.5 is exactly 0 at x = 32/64. The subtraction is exact, since the result is again a small
    // multiple of 1/64.
    const uint32_t centred = node(ExprOp::SUB, x, half);
    const uint32_t yCentred = node(ExprOp::SUB, y, half);
    const std::vector<FloatOp> ops = floatOps();
    for (const FloatOp &op : ops) {
        uint32_t value;
        if (op.op == ExprOp::ABS || op.op == ExprOp::LNOT)
            value = node(op.op, centred);
        else if (op.op == ExprOp::LAND)
            value = node(op.op, centred, y);
        else if (op.op == ExprOp::LOR)
            value = node(op.op, centred, yCentred);
        else if (isBinary(op.op))
            value = node(op.op, x, y);
        else
            value = node(op.op, op.operand == Operand::W ? w : x);
        // Outputs are added in table order and later found by position; the node index serves to
        // keep their names apart.
        builder.output("o" + std::to_string(value), value);
    }
    const std::string source = CudaSourceEmitter::emitFlat(builder.stage, "fused_kernel", true);
    const auto compiled = VexaTest::compileSource(source, "fused_kernel");

    // With 61 elements x runs from 2/64 to 62/64 and w from 1.0625 to 2.9375. That keeps atanh,
    // erfinv and erfcinv off their poles, and acosh and the logarithms within their domains.
    const uint32_t numel = 61;
    std::vector<double> xs(numel), ys(numel), ws(numel);
    for (uint32_t i = 0; i < numel; ++i) {
        xs[i] = (i + 2) / 64.0;
        // 61 is prime, so i * 7 modulo 61 takes each value once and y is a reordering of x. At i =
        // 0 both are 2/64, which exercises the tie cases of the comparisons and masks.
        ys[i] = ((i * 7) % numel + 2) / 64.0;
        ws[i] = 1 + 2 * xs[i];
    }
    const auto encode = [&](const std::vector<double> &values) {
        std::vector<uint8_t> bytes(values.size() * type.bytes);
        for (size_t i = 0; i < values.size(); ++i) {
            const float f = static_cast<float>(values[i]);
            if (D == DataType::FP32)
                std::memcpy(&bytes[i * 4], &f, 4);
            else {
                const uint16_t bits = D == DataType::FP16 ? VexaTest::halfBits(f) : VexaTest::bf16Bits(f);
                std::memcpy(&bytes[i * 2], &bits, 2);
            }
        }
        return bytes;
    };
    const auto decode = [&](const std::vector<uint8_t> &bytes, size_t i) -> double {
        if (D == DataType::FP32) {
            float f;
            std::memcpy(&f, &bytes[i * 4], 4);
            return f;
        }
        uint16_t bits;
        std::memcpy(&bits, &bytes[i * 2], 2);
        return D == DataType::FP16 ? VexaTest::halfToFloat(bits) : VexaTest::bf16ToFloat(bits);
    };
    VexaTest::DeviceBuffer bx(0, encode(xs)), by(0, encode(ys)), bw(0, encode(ws));
    std::vector<std::unique_ptr<VexaTest::DeviceBuffer>> outs;
    std::vector<void *> pointers = {bx.pointer, by.pointer, bw.pointer};
    for (size_t o = 0; o < ops.size(); ++o) {
        // One spare element follows the results, and everything is prefilled with 0xee so that a
        // write past the end can be noticed.
        outs.push_back(std::make_unique<VexaTest::DeviceBuffer>(0, std::vector<uint8_t>((numel + 1) * type.bytes, 0xee)));
        pointers.push_back(outs.back()->pointer);
    }
    std::vector<void *> arguments;
    // A CUDA launch takes the address of each argument value, so the loop binds by reference to
    // get addresses inside the vector. Growing pointers after this would leave them dangling.
    for (void *&pointer : pointers)
        arguments.push_back(&pointer);
    uint32_t count = numel;
    arguments.push_back(&count);
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, numel), CUDA_SUCCESS) << source;

    for (size_t o = 0; o < ops.size(); ++o) {
        const std::vector<uint8_t> result = outs[o]->read<uint8_t>();
        for (uint32_t i = 0; i < numel; ++i) {
            // Mirrors how the graph was wired: binary operations read x as their left operand,
            // whatever the operand field says.
            const double a = ops[o].operand == Operand::W && !isBinary(ops[o].op) ? ws[i] : xs[i];
            const double expected = ops[o].reference(a, ys[i]);
            const double got = decode(result, i);
            // The 0.25 floor keeps the bound from vanishing near zero. SUB expects 0 at i = 0,
            // where fp16 still gets 2e-3 * 0.25 = 5e-4.
            EXPECT_NEAR(got, expected, type.tolerance * std::max(std::fabs(expected), 0.25))
                << opName(ops[o].op) << " at " << i << " of " << a << ", " << ys[i];
        }
        EXPECT_EQ(result[numel * type.bytes], 0xee) << "guard after output of " << opName(ops[o].op);
    }
}

// The tolerances follow the precision of the types: about two units of relative spacing for fp16
// (2^-10) and bf16 (2^-7), and some 34 for fp32 (2^-23).
INSTANTIATE_TEST_SUITE_P(ComputeTypes, EmittedFloatArithmetic,
                         ::testing::Values(FloatType{DataType::FP32, 4e-6, 4}, FloatType{DataType::FP16, 2e-3, 2},
                                           FloatType{DataType::BF16, 1.6e-2, 2}),
                         [](const ::testing::TestParamInfo<FloatType> &info) {
                             return TensorDescriptor::getElementTypeName(info.param.dtype);
                         });

}  // namespace
