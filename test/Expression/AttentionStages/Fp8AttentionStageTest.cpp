// FP8 attention from a fused equation: the stamped stage binds the FP8 descale, scale and amax
// tensors and runs the FP8 forward plan, whose output matches a float64 reference of the dequantised
// operands.
#include "AttentionStageSupport.h"

#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace VexaImplementation;
using namespace AttentionStageTest;

// The vector is taken by value, so the caller's stored values stay as they are. It serves both
// directions: multiplying operands by their descale factor and the output by the inverse of its
// scale.
std::vector<double> scaled(std::vector<double> values, double factor) {
    for (double &value : values) value *= factor;
    return values;
}

}  // namespace

TEST(Fp8AttentionStage, StampedFp8ForwardMatchesTheDequantisedReference) {
    const uint64_t b = 1, h = 2, sq = 8, skv = 12, d = 16;
    // A fixed seed makes the operands, and so the rounding met by the comparison, the same in each
    // run.
    std::mt19937 random(5);
    std::vector<double> qs, ks, vs;
    const Tensor q = randomTensor(DataType::FP8_E4M3, {b, h, sq, d}, random, qs, 4.0);
    const Tensor k = randomTensor(DataType::FP8_E4M3, {b, h, skv, d}, random, ks, 4.0);
    const Tensor v = randomTensor(DataType::FP8_E4M3, {b, h, skv, d}, random, vs, 4.0);
    // descale_s and scale_s are inverses (0.5 * 2.0 = 1), so scaling the probabilities cancels out
    // in the real result. The amax tensors start at -1, which no absolute maximum can equal, so
    // the checks at the end fail if the stage leaves them untouched.
    const std::vector<std::pair<const char *, float>> scalars{{"descale_q", 0.5f}, {"descale_k", 0.25f}, {"descale_v", 2.0f},
                                                              {"descale_s", 0.5f}, {"scale_s", 2.0f},    {"scale_o", 8.0f},
                                                              {"amax_s", -1.0f},   {"amax_o", -1.0f}};
    // The keys must match the input names used in the expression below, since stamping binds
    // tensors by name.
    FusedEquation::TensorMap inputs{{"q", q}, {"k", k}, {"v", v}};
    for (const auto &[name, value] : scalars)
        inputs.emplace(name, VexaTest::deviceTensor(DataType::FP32, {1, 1, 1, 1}, std::vector<float>{value}));

    AttentionOptions options;
    options.mask_kind = AttentionMaskKind::Causal;
    const auto in = [](const char *name) { return Expression::input(name); };
    const PhysicalOutputs forward =
        Expression::outputs({{"y", Expression::scaledDotProductAttentionFp8Forward(in("q"), in("k"), in("v"), in("descale_q"), in("descale_k"),
                                                                                   in("descale_v"), in("descale_s"), in("scale_s"), in("scale_o"),
                                                                                   in("amax_s"), in("amax_o"), options)}})
            .physicalOutputs();
    Stream stream(0);
    StampedExecutionPlan plan = FusedEquation::compile(forward, 0).stamp(inputs, stream);
    plan.run();
    const Tensor y = plan.getOutputs().at("y");
    ASSERT_EQ(y.getDataType(), DataType::FP8_E4M3);

    // These factors repeat descale_q, descale_k and descale_v from the table above and must change
    // with them.
    const std::vector<double> realQ = scaled(qs, 0.5), realK = scaled(ks, 0.25), realV = scaled(vs, 2.0);
    // The score scale 0.25 is 1 / sqrt(16) for d = 16. The empty fourth argument leaves out the
    // upstream gradient, as only the output is compared.
    const Reference expected = referenceAttention({&realQ, b, h, sq, d, false}, {&realK, b, h, skv, d, false},
                                                  {&realV, b, h, skv, d, false}, {}, 0.25, true);
    // The stored output carries scale_o = 8, so dividing by 8 brings it back to real units.
    const std::vector<double> actual = scaled(hostValues(y), 1.0 / 8.0);
    // The peak is in real units, before scale_o, and amax_o is expected in the same units.
    double peak = 0.0;
    for (double value : expected.o) peak = std::max(peak, std::fabs(value));
    // E4M3 keeps three mantissa bits, so rounding to nearest is off by at most 1/16 of the value:
    // between the neighbours 1.0 and 1.125 the error is at most 0.0625. The term with the peak
    // covers elements near zero, where a relative bound would be too tight.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected.o[i], 0.0625 * std::fabs(expected.o[i]) + 1e-3 * peak) << "element " << i;
    // The stage writes the absolute maxima into the tensors it was given.
    EXPECT_NEAR(hostValues(inputs.at("amax_o"))[0], peak, 1e-5 * peak);
    // The largest entry of a softmax is positive and at most 1, which bounds amax_s without
    // computing it in the reference.
    const double amaxS = hostValues(inputs.at("amax_s"))[0];
    EXPECT_GT(amaxS, 0.0);
    EXPECT_LE(amaxS, 1.0);
}
