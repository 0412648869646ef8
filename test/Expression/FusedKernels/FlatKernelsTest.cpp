// The flat fused kernels (wide scalar, two-lane, one element per thread) run through the compiler
// and the runner against host references: counts that hit every packet tail, and views inside
// larger tensors, aligned and not, whose neighbouring elements must survive.
#include "ElementCodecs.h"
#include "FusedKernelTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// Runs small elementwise stages at several lengths and offsets and checks each output element
// against a host formula in double. A FlatCase pairs a stage body with that formula and with the
// packet shape expected of the emitter, and the one test body runs for each entry of flatCases. A
// stage is compiled once per case and reused for all placements and lengths. Inputs are encoded
// into guarded device views, and the output is read back with its guards checked, decoded and
// compared.
struct FlatCase {
    std::string name;
    DataType input;
    DataType output;
    DataType compute;
    /// Builds the stage from x, w (tensors of `input`) and a runtime scalar a.
    std::function<uint32_t(StageBuilder &, uint32_t x, uint32_t w, uint32_t a, const FlatCase &)> body;
    // Must state the same formula as body. It works in double on inputs already rounded to their
    // stored type, so the kernel's own rounding has to fit within tolerance.
    std::function<double(double x, double w, double a)> reference;
    uint32_t elementsPerThread;
    // Whether the emitter should report a flat vector storage; it also selects the value of a in
    // the test.
    bool twoLane;
    // Relative to the expected value above magnitude 1, absolute below it; 0 demands equality.
    double tolerance;
};

// Takes the stored and the computing type separately, since a case may keep fp8 but compute in
// fp16. The operands are indexes returned by the builder, so they must be added before the node
// that uses them.
uint32_t node(StageBuilder &builder, ExprOp op, uint32_t lhs, uint32_t rhs, DataType output, DataType compute) {
    ExprNode e;
    e.op = op;
    e.lhs = lhs;
    e.rhs = rhs;
    e.output_dtype = output;
    e.compute_dtype = compute;
    return builder.add(e);
}

PhysicalExecutionStage buildStage(const FlatCase &c) {
    StageBuilder builder;
    const uint32_t x = builder.input("x", c.input);
    // Declared for every case, even where the body ignores it, so one argument list x, a, w fits
    // all the stages.
    const uint32_t a = builder.input("a", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t w = builder.input("w", c.input);
    builder.output("y", c.body(builder, x, w, a, c));
    return builder.stage;
}

// y = x * a + w, or with a's value folded in for the two-lane cases (whose runtime scalars are
// widened to both lanes alike).
const auto multiplyAdd = [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t a, const FlatCase &c) {
    return node(b, ExprOp::ADD, node(b, ExprOp::MUL, x, a, c.output, c.compute), w, c.output, c.compute);
};

std::vector<FlatCase> flatCases() {
    const auto madd = [](double x, double w, double a) { return x * a + w; };
    // Tolerances grow as the mantissa shrinks: rounding to fp8 alone can be off by up to 1/16 =
    // 0.0625, hence 7e-2. Comparisons and integer results are exact and use 0.
    return {
        {"fp32_wide", DataType::FP32, DataType::FP32, DataType::FP32, multiplyAdd, madd, 8, false, 1e-6},
        {"fp16_pairs", DataType::FP16, DataType::FP16, DataType::FP16, multiplyAdd, madd, 8, true, 4e-3},
        {"bf16_pairs", DataType::BF16, DataType::BF16, DataType::BF16, multiplyAdd, madd, 8, true, 2e-2},
        {"fp8_pairs", DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP16,
         [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t, const FlatCase &c) {
             return node(b, ExprOp::ADD, node(b, ExprOp::MUL, x, w, c.output, c.compute), x, c.output, c.compute);
         },
         [](double x, double w, double) { return x * w + x; }, 16, true, 7e-2},
        {"fp16_compare_wide", DataType::FP16, DataType::FP16, DataType::FP16,
         [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t, const FlatCase &c) {
             // Same types as fp16_pairs, yet the comparison is expected to leave the two-lane form
             // while keeping 8 elements per thread.
             return node(b, ExprOp::LT, x, w, c.output, c.compute);
         },
         [](double x, double w, double) { return x < w ? 1.0 : 0.0; }, 8, false, 0},
        {"fp16_in_fp32_out", DataType::FP16, DataType::FP32, DataType::FP32,
         [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t, const FlatCase &c) {
             return node(b, ExprOp::SUB, node(b, ExprOp::EXP, x, kNoExprNode, c.output, c.compute), w, c.output,
                         c.compute);
         },
         [](double x, double w, double) { return std::exp(x) - w; }, 8, false, 1e-6},
        {"uint8_wide", DataType::UINT8, DataType::UINT8, DataType::UINT8,
         [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t, const FlatCase &c) {
             // The result wraps modulo 256: element 1 has x = 37 and w = 16, so 592 + 37 = 629 is
             // stored as 117.
             return node(b, ExprOp::ADD, node(b, ExprOp::MUL, x, w, c.output, c.compute), x, c.output, c.compute);
         },
         [](double x, double w, double) { return static_cast<double>((static_cast<int>(x) * static_cast<int>(w) +
                                                                      static_cast<int>(x)) & 0xff); },
         8, false, 0},  // the fp32 runtime-scalar slot is the widest type: two packets of four
        {"int64_to_bool_one_per_thread", DataType::INT64, DataType::BOOLEAN, DataType::INT64,
         [](StageBuilder &b, uint32_t x, uint32_t w, uint32_t, const FlatCase &c) {
             return node(b, ExprOp::LT, x, w, c.output, c.compute);
         },
         [](double x, double w, double) { return x < w ? 1.0 : 0.0; }, 1, false, 0},
    };
}

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const FlatCase &c, std::ostream *out) { *out << c.name; }

bool integral(DataType dtype) { return dtype == DataType::UINT8 || dtype == DataType::INT64; }

class FlatKernels : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatKernels, MatchTheHostReferenceOnEveryTailAndOffset) {
    const FlatCase &c = GetParam();
    PhysicalExecutionStage stage = buildStage(c);
    // -0.75 is exact in fp32, so the cast at the launch gives the kernel the same a as the
    // reference.
    const double a = c.twoLane ? 1.0 : -0.75;
    EXPECT_EQ(CudaSourceEmitter::flatElementsPerThread(stage), c.elementsPerThread);
    EXPECT_EQ(CudaSourceEmitter::getFlatVectorStorage(stage).has_value(), c.twoLane);
    const auto compiled = VexaTest::compileStage(stage);
    EXPECT_EQ(compiled->flatElementsPerThread, c.elementsPerThread);

    struct Placement {
        // Counted in elements, not bytes. Both inputs share one offset while the output has its
        // own, so {16, 1} puts the inputs on a 16-byte multiple for every type and the output off
        // it.
        uint64_t inputOffset, outputOffset;
    };
    // Aligned views, views whose every pointer is off any packet boundary, and views of four
    // elements' offset (whole 8-byte fp16 halves of a packet, but not whole 16-byte packets).
    for (const Placement placement : {Placement{0, 0}, Placement{1, 3}, Placement{16, 1}, Placement{4, 4}}) {
        // With 8 elements per thread these leave tails of 1, 7, 0, 1, 3 and 4; with 16, the 255
        // leaves 15. A count of 1 is all tail.
        for (const uint64_t n : {1ull, 255ull, 256ull, 257ull, 4099ull, 4100ull}) {
            std::vector<double> x(n), w(n);
            for (uint64_t i = 0; i < n; ++i) {
                if (integral(c.input)) {
                    // Both patterns stay below 256, so they fit uint8 as well as int64.
                    x[i] = static_cast<double>((i * 37) % 251);
                    w[i] = static_cast<double>((i * 11 + 5) % 253);
                } else {
                    // The cast to signed comes before the subtraction, as i is unsigned and 0 - 14
                    // would wrap. The values are eighths within 1.75 of zero, which even fp8 holds
                    // exactly.
                    x[i] = static_cast<double>(static_cast<int64_t>((i * 7) % 29) - 14) / 8.0;
                    w[i] = static_cast<double>(static_cast<int64_t>((i * 5) % 23) - 11) / 8.0;
                }
            }
            const uint32_t inBytes = VexaTest::elementBytesOf(c.input), outBytes = VexaTest::elementBytesOf(c.output);
            VexaTest::GuardedTensor tx(c.input, inBytes, VexaTest::encodeElements(c.input, x), placement.inputOffset, 37);
            VexaTest::GuardedTensor tw(c.input, inBytes, VexaTest::encodeElements(c.input, w), placement.inputOffset, 37);
            // Filled with 0x5A so that an element the kernel skips shows up: it decodes to 20 in
            // fp8 and 90 in bool, which no expected value there reaches.
            VexaTest::GuardedTensor ty(c.output, outBytes, std::vector<uint8_t>(n * outBytes, 0x5A),
                                       placement.outputOffset, 37);
            VexaTest::runAndWait(compiled, {tx.view, static_cast<float>(a), tw.view}, {ty.view});
            const std::vector<double> y = VexaTest::decodeElements(c.output, ty.read());
            size_t wrong = 0;
            for (uint64_t i = 0; i < n; ++i) {
                // The inputs as stored, so the reference sees what the kernel read.
                const double xs = VexaTest::decodeElements(c.input, VexaTest::encodeElements(c.input, {x[i]}))[0];
                const double ws = VexaTest::decodeElements(c.input, VexaTest::encodeElements(c.input, {w[i]}))[0];
                const double expected = c.reference(xs, ws, a);
                // The count rises only on a mismatch, because && evaluates it last. Every mismatch
                // is counted but just the first three are printed.
                if (std::fabs(y[i] - expected) > c.tolerance * std::max(1.0, std::fabs(expected)) && ++wrong <= 3)
                    ADD_FAILURE() << "element " << i << " of " << n << ": " << y[i] << " vs " << expected;
            }
            EXPECT_EQ(wrong, 0u) << n << " elements, offsets " << placement.inputOffset << "/" << placement.outputOffset;
        }
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Stages, FlatKernels, ::testing::ValuesIn(flatCases()),
                         [](const ::testing::TestParamInfo<FlatCase> &info) { return info.param.name; });

}  // namespace
