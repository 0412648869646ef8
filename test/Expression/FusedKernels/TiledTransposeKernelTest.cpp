// The tiled-transpose fused kernel: y = x * 2 + w computed over [B, R, C] and stored as [B, C, R],
// on shapes whose rows and columns end inside tiles, on views inside larger tensors, and on a batch
// count that needs the z dimension of the grid.
#include "ElementCodecs.h"
#include "FusedKernelStages.h"
#include "FusedKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using namespace VexaTest;

struct TransposeCase {
    DataType input, output, compute;
    // Text only the intended form of the kernel holds (its pair arithmetic, its lane order), so that
    // the values checked are the ones that form computes; empty for the lane-by-lane forms.
    const char *form = "";
};

std::string caseName(const TransposeCase &c) {
    return TensorDescriptor::getElementTypeName(c.input) + "_to_" + TensorDescriptor::getElementTypeName(c.output) +
           "_in_" + TensorDescriptor::getElementTypeName(c.compute);
}

void PrintTo(const TransposeCase &c, std::ostream *out) { *out << caseName(c); }

class TiledTransposeKernel : public ::testing::TestWithParam<TransposeCase> {};

void checkTransposed(const std::shared_ptr<CompiledEquation> &compiled, const TransposeCase &c, uint64_t B,
                     uint64_t R, uint64_t C, uint64_t offset) {
    const uint64_t n = B * R * C;
    std::vector<double> x(n), w(n);
    for (uint64_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>((i * 7) % 31);
        w[i] = static_cast<double>((i * 3) % 17);
    }
    const uint32_t inBytes = VexaTest::elementBytesOf(c.input), outBytes = VexaTest::elementBytesOf(c.output);
    VexaTest::GuardedTensor tx(c.input, inBytes, VexaTest::encodeElements(c.input, x), offset, 5, {B, R, C});
    VexaTest::GuardedTensor tw(c.input, inBytes, VexaTest::encodeElements(c.input, w), offset, 5, {B, R, C});
    VexaTest::GuardedTensor ty(c.output, outBytes, std::vector<uint8_t>(n * outBytes, 0x5A), offset, 5, {B, C, R});
    VexaTest::runAndWait(compiled, {tx.view, tw.view}, {ty.view});
    const std::vector<double> y = VexaTest::decodeElements(c.output, ty.read());
    const std::vector<double> stored[2] = {VexaTest::decodeElements(c.input, VexaTest::encodeElements(c.input, x)),
                                           VexaTest::decodeElements(c.input, VexaTest::encodeElements(c.input, w))};
    size_t wrong = 0;
    for (uint64_t b = 0; b < B; ++b)
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t col = 0; col < C; ++col) {
                const uint64_t source = (b * R + r) * C + col, target = (b * C + col) * R + r;
                // The inputs as stored; an fp8 result is rounded to its 3-bit mantissa.
                const double expected = stored[0][source] * 2 + stored[1][source];
                const double tolerance = c.output == DataType::FP8_E4M3 ? expected / 16 : 0.0;
                if (std::fabs(y[target] - expected) > tolerance && ++wrong <= 3)
                    ADD_FAILURE() << "[" << b << ", " << r << ", " << col << "]: " << y[target] << " vs " << expected;
            }
    EXPECT_EQ(wrong, 0u) << "[" << B << ", " << R << ", " << C << "] at offset " << offset;
}

TEST_P(TiledTransposeKernel, WritesEveryMatrixTransposedAndNothingElse) {
    const TransposeCase c = GetParam();
    const PhysicalExecutionStage stage = transposedStage(c.input, c.output, c.compute);
    EXPECT_THAT(CudaSourceEmitter::emitFlat(stage, "fused_kernel", true), ::testing::HasSubstr(c.form));
    const auto compiled = VexaTest::compileStage(stage);
    EXPECT_EQ(compiled->launchKind, 3);
    // Narrow outputs pack 2 (fp16) or 4 (fp8) scalars per tile word, unless the input is of another
    // width, whose line form keeps one scalar per word.
    const bool narrow16 = c.output == DataType::FP16 || c.output == DataType::BF16;
    const uint32_t pack = c.input != c.output ? 1 : narrow16 ? 2 : c.output == DataType::FP8_E4M3 ? 4 : 1;
    EXPECT_EQ(compiled->tiledTransposePackScalars, pack);
    for (const uint64_t offset : {0ull, 1ull}) {
        checkTransposed(compiled, c, 1, 1, 1, offset);
        checkTransposed(compiled, c, 1, 33, 65, offset);
        checkTransposed(compiled, c, 2, 31, 70, offset);
        checkTransposed(compiled, c, 3, 64, 32, offset);
    }
}

// The pair forms: one float2 or half2 pair per fp16/bf16 word, two per fp8 word.
constexpr const char *kFloat2Pairs = "float2 t4_tp0 = make_float2(t3_tp0.x + t1_tp0.x";
constexpr const char *kFp8Float2Pairs = "output_word.pairs[PAIR] = vexa_to_fp8x2_e4m3_satfinite(t4_tp1)";
constexpr const char *kFp8HalfPairs = "output_word.pairs[PAIR] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t4_tp1))";
// The line form's lanes: rotated for a 16-bit input, one block per lane of an fp8 input.
constexpr const char *kRotatedLanes = "LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U))";
constexpr const char *kFp8Lanes = "const unsigned int LANE = 3U;";

INSTANTIATE_TEST_SUITE_P(Types, TiledTransposeKernel,
                         ::testing::Values(TransposeCase{DataType::FP32, DataType::FP32, DataType::FP32},
                                           TransposeCase{DataType::FP16, DataType::FP16, DataType::FP16, "half2 t"},
                                           TransposeCase{DataType::FP16, DataType::FP16, DataType::FP32, kFloat2Pairs},
                                           TransposeCase{DataType::BF16, DataType::BF16, DataType::FP32, kFloat2Pairs},
                                           TransposeCase{DataType::FP16, DataType::FP32, DataType::FP32, kRotatedLanes},
                                           TransposeCase{DataType::FP32, DataType::FP16, DataType::FP32},
                                           TransposeCase{DataType::FP16, DataType::FP8_E4M3, DataType::FP16,
                                                         kRotatedLanes},
                                           TransposeCase{DataType::FP8_E4M3, DataType::FP16, DataType::FP16, kFp8Lanes},
                                           TransposeCase{DataType::UINT8, DataType::UINT8, DataType::UINT8},
                                           TransposeCase{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP16,
                                                         kFp8HalfPairs},
                                           TransposeCase{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32,
                                                         kFp8Float2Pairs}),
                         [](const ::testing::TestParamInfo<TransposeCase> &info) { return caseName(info.param); });

TEST(TiledTransposeKernelLaunch, BatchTimesRowTilesBeyond65535UsesTheZDimension) {
    // 70000 matrices of one element: 70000 row tiles over y = 65535 and z = 2.
    const TransposeCase c{DataType::FP32, DataType::FP32, DataType::FP32};
    const auto compiled = VexaTest::compileStage(transposedStage(c.input, c.output, c.compute));
    checkTransposed(compiled, c, 70000, 1, 1, 0);
}

TEST(TiledTransposeKernelLaunch, RefusesEightByteOutputsAndMismatchedShapes) {
    const PhysicalExecutionStage wide = transposedStage(DataType::INT64, DataType::INT64, DataType::INT64);
    EXPECT_EQ(VexaTest::thrownText([&] { CudaSourceEmitter::emitFlat(wide, "fused_kernel", true); }),
              "Tiled transpose shared-memory swizzle currently supports output scalar storage types up to 32 bits.");
    const auto compiled = VexaTest::compileStage(transposedStage(DataType::FP32, DataType::FP32, DataType::FP32));
    const Tensor x(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 4, 3}));
    const Tensor small(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 4, 2}));
    const Tensor y(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 3, 4}));
    const Tensor flat(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {24}));
    Stream stream(0);
    EXPECT_EQ(VexaTest::thrownText([&] { EquationRunner::run(compiled, {x, small}, {y}, stream); }),
              "Input tensor at slot 1 holds 16 elements, but the fused kernel reads 24.");
    EXPECT_EQ(VexaTest::thrownText([&] { EquationRunner::run(compiled, {x, x}, {flat}, stream); }),
              "Fused tiled-transpose launch requires rank >= 2 outputs.");
}

}  // namespace
