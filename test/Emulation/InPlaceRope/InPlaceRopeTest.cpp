// Grouped in-place rotary embedding against a host rotation in double, for each frequency scaling,
// partial rotary widths, both pair layouts and two tensors at once; refusals.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Expression/InPlaceRopeKernel.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>

#include <cmath>
#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Checks the grouped in-place rotary kernel by uploading seeded random data, rotating it on the
// device and comparing each downloaded element with `hostRope`, which computes the same rotation
// one pair at a time. The host keeps its own copy of the input, because the kernel overwrites the
// tensor it is given. Options start from `bshd` and each case edits a fresh copy. The last test
// runs no comparison: it pins the exact refusal messages.
TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

RotaryPositionEmbeddingOptions bshd() {
    RotaryPositionEmbeddingOptions o;
    o.sequence_axis = 1;
    o.head_dim_axis = 3;
    return o;
}

/// The host rotation of a packed [B, S, H, D] fp32 array, in double.
std::vector<float> hostRope(std::vector<float> x, uint64_t B, uint64_t S, uint64_t H, uint64_t D,
                            const RotaryPositionEmbeddingOptions &o) {
    // A `rotary_dim` of zero means the full head width. Otherwise elements from `d` up to `D` are
    // never touched: with `rotary_dim` 4 and `D` 8, elements 4 to 7 of each row pass through
    // unchanged.
    const uint64_t d = o.rotary_dim ? o.rotary_dim : D, half = d / 2;
    const double original = double(o.original_max_position_embeddings), twoPi = 2 * M_PI;
    for (uint64_t row = 0; row < B * S * H; ++row)
        for (uint64_t j = 0; j < half; ++j) {
            // Dividing by `H` drops the head and the remainder by `S` drops the batch: with S = 5
            // and H = 3, row 17 gives 17 / 3 = 5, then position 0, the first token of the second
            // batch. The sum is formed in double, so a negative offset works.
            double position = double(o.position_offset) + double((row / H) % S);
            if (o.scaling_kind == RotaryScalingKind::Linear)
                position /= o.scaling_factor;
            double freq = std::pow(o.base, -2.0 * j / d);
            if (o.scaling_kind == RotaryScalingKind::Llama3) {
                // `w` is the wavelength in positions. Long wavelengths get the full division by
                // the scaling factor, short ones stay as they are, and those between are blended.
                const double w = twoPi / freq;
                if (w > original / o.llama3_low_freq_factor)
                    freq /= o.scaling_factor;
                else if (w >= original / o.llama3_high_freq_factor) {
                    // Runs from 0 at the long-wavelength bound to 1 at the short one, so the
                    // blended frequency meets both neighbouring branches without a jump.
                    const double smooth = (original / w - o.llama3_low_freq_factor) /
                                          (o.llama3_high_freq_factor - o.llama3_low_freq_factor);
                    freq = (1 - smooth) * freq / o.scaling_factor + smooth * freq;
                }
            }
            const double theta = position * freq, factor = o.attention_factor.value_or(1.0);
            // The inverse flips only the sine. The attention factor scales both terms in either
            // direction, so an inverse undoes a forward rotation only when the factor is 1.
            const double c = std::cos(theta) * factor, s = std::sin(theta) * factor * (o.inverse ? -1 : 1);
            // With j = 1 and d = 8 the pair is elements 2 and 3 when interleaved, 1 and 5
            // otherwise. The split layout offsets by half of `d`, not of `D`.
            const uint64_t first = row * D + (o.interleaved ? 2 * j : j);
            const uint64_t peer = o.interleaved ? first + 1 : row * D + j + half;
            // Both values are read before either is written, since the second result still needs
            // the old first element.
            const double a = x[first], b = x[peer];
            x[first] = float(a * c - b * s);
            x[peer] = float(b * c + a * s);
        }
    return x;
}

// The copy size comes from `values` alone, so it must hold exactly the product of `dims` elements.
// The check is non-fatal because fatal gtest assertions need a function returning void.
Tensor upload(std::vector<uint64_t> dims, const std::vector<float> &values) {
    Tensor tensor(gpu(), TensorDescriptor(DataType::FP32, dims));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * 4, cudaMemcpyDefault), cudaSuccess);
    return tensor;
}
std::vector<float> download(const Tensor &tensor) {
    // The launch may still be running on its stream, so wait for it before reading the result.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * 4, cudaMemcpyDefault), cudaSuccess);
    return out;
}
std::vector<float> randomValues(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<float> v(n);
    for (float &x : v)
        x = std::uniform_real_distribution<float>(-1, 1)(generator);
    return v;
}

class InPlaceRopeTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Drains pending host cleanups while `stream` still exists, as gtest destroys the fixture only
    // after this returns.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(InPlaceRopeTest, MatchesAHostRotationForEachScalingAndLayout) {
    struct Case {
        const char *name;
        RotaryPositionEmbeddingOptions options;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, auto edit) {
        RotaryPositionEmbeddingOptions o = bshd();
        edit(o);
        cases.push_back({name, o});
    };
    add("none", [](auto &) {});
    add("partial rotary width", [](auto &o) { o.rotary_dim = 4; });
    add("interleaved", [](auto &o) { o.interleaved = true; });
    // With five positions, the offset of -3 covers positions -3 to 1, so angles of both signs and
    // zero occur.
    add("inverse with offset", [](auto &o) { o.inverse = true, o.position_offset = -3; });
    add("linear", [](auto &o) { o.scaling_kind = RotaryScalingKind::Linear, o.scaling_factor = 2.0; });
    add("llama3", [](auto &o) {
        o.scaling_kind = RotaryScalingKind::Llama3, o.scaling_factor = 8.0, o.original_max_position_embeddings = 16;
    });
    add("attention factor", [](auto &o) { o.attention_factor = 0.5; });
    // All four sizes differ, so mixing up two axes changes the result.
    constexpr uint64_t B = 2, S = 5, H = 3, D = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> input = randomValues(B * S * H * D, 3);
        std::vector<Tensor> tensors{upload({B, S, H, D}, input)};
        runGroupedInPlaceRotaryPositionEmbedding(tensors, {c.options}, stream);
        const std::vector<float> expected = hostRope(input, B, S, H, D, c.options);
        const std::vector<float> result = download(tensors[0]);
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_NEAR(result[i], expected[i], 2e-5f) << i;
    }
}

TEST_F(InPlaceRopeTest, RotatesTwoTensorsOfDifferentShapesInOneLaunch) {
    // The tensors differ in sequence length and head count but share the head width 6, which gives
    // three pairs per row.
    const std::vector<float> q = randomValues(1 * 7 * 4 * 6, 5), k = randomValues(1 * 3 * 2 * 6, 6);
    std::vector<Tensor> tensors{upload({1, 7, 4, 6}, q), upload({1, 3, 2, 6}, k)};
    const RotaryPositionEmbeddingOptions o = bshd();
    runGroupedInPlaceRotaryPositionEmbedding(tensors, {o, o}, stream);
    const std::vector<float> qExpected = hostRope(q, 1, 7, 4, 6, o), kExpected = hostRope(k, 1, 3, 2, 6, o);
    const std::vector<float> qResult = download(tensors[0]), kResult = download(tensors[1]);
    for (size_t i = 0; i < q.size(); ++i)
        ASSERT_NEAR(qResult[i], qExpected[i], 2e-5f);
    for (size_t i = 0; i < k.size(); ++i)
        ASSERT_NEAR(kResult[i], kExpected[i], 2e-5f);
    // bf16 rounds the fp32 rotation once.
    std::vector<__nv_bfloat16> halfValues;
    for (float v : q)
        halfValues.push_back(__float2bfloat16(v));
    Tensor bf(gpu(), TensorDescriptor(DataType::BF16, {1, 7, 4, 6}));
    ASSERT_EQ(cudaMemcpy(bf.getMemPtr<void>(), halfValues.data(), halfValues.size() * 2, cudaMemcpyDefault), cudaSuccess);
    std::vector<Tensor> bfTensors{bf};
    runGroupedInPlaceRotaryPositionEmbedding(bfTensors, {o}, stream);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<__nv_bfloat16> bfResult(halfValues.size());
    ASSERT_EQ(cudaMemcpy(bfResult.data(), bf.getMemPtr<void>(), bfResult.size() * 2, cudaMemcpyDefault), cudaSuccess);
    // The expectation starts from the values as rounded to bf16, so the input's rounding does not
    // count as kernel error.
    std::vector<float> rounded;
    for (__nv_bfloat16 v : halfValues)
        rounded.push_back(__bfloat162float(v));
    const std::vector<float> bfExpected = hostRope(rounded, 1, 7, 4, 6, o);
    // Results can reach about 1.41 in magnitude, where bf16 values lie 1/128 apart; rounding alone
    // may therefore cost about 0.004.
    for (size_t i = 0; i < q.size(); ++i)
        ASSERT_NEAR(__bfloat162float(bfResult[i]), bfExpected[i], 1e-2f);
}

TEST_F(InPlaceRopeTest, RefusesWhatItCannotRotateSafely) {
    Tensor q = upload({1, 2, 2, 4}, randomValues(16, 1));
    Tensor base = upload({1, 2, 2, 8}, randomValues(32, 2));
    const RotaryPositionEmbeddingOptions o = bshd();
    RotaryPositionEmbeddingOptions longRope = o, shifted = o, odd = o;
    longRope.scaling_kind = RotaryScalingKind::LongRope;
    shifted.position_offset = 1;
    // Below the head width of 4 and non-zero, so only the evenness rule is broken.
    odd.rotary_dim = 3;
    auto run = [&](std::vector<Tensor> tensors, std::vector<RotaryPositionEmbeddingOptions> options) {
        return thrownText([&] { runGroupedInPlaceRotaryPositionEmbedding(tensors, options, stream); });
    };
    // The view takes the first 4 of every 8 elements in `base`. Its strides are those of the wider
    // tensor; dense ones would be 16, 8, 4, 1.
    EXPECT_EQ(run({q, base.aliasView({1, 2, 2, 4}, {32, 16, 8, 1}, 0)}, {o, o}),
              "In-place RoPE currently supports dense BSHD tensors only.");
    EXPECT_EQ(run({q, q}, {o, o}), "Grouped in-place RoPE tensors must not share storage.");
    EXPECT_EQ(run({q}, {longRope}),
              "In-place RoPE does not support LongRoPE factor lists; use out-of-place RoPE materialization.");
    // Both tensors are dense and separate, and the options differ only in the position offset.
    EXPECT_EQ(run({q, base}, {o, shifted}), "Grouped in-place RoPE requires identical RoPE options for all tensors.");
    EXPECT_EQ(run({q}, {odd}), "In-place RoPE rotary_dim must be even, non-zero, and <= head_dim.");
    EXPECT_EQ(run({}, {}), "Grouped in-place RoPE currently supports one or two tensors.");
}

}  // namespace
