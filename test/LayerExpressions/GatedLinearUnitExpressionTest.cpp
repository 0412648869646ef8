// The gated linear unit's stamped expression against a host reference, and its refusals.
#include "LayerExpressionTestSupport.h"

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitExpression.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace VexaImplementation;
using namespace LayerExpressionTest;
using VexaTest::thrownText;

// The reference for the gate half alone; the caller multiplies the result by the value half. Kinds
// 0 to 4 are sigmoid, ReLU, exact GELU, SiLU and identity.
double hostGate(uint32_t kind, double g) {
    switch (kind) {
        case 0: return 1.0 / (1.0 + std::exp(-g));
        case 1: return std::max(g, 0.0);
        // The normal distribution function written as 0.5 * erfc(-g / sqrt(2)), which stays
        // accurate for strongly negative g, where 1 + erf would cancel.
        case 2: return g * 0.5 * std::erfc(-g / std::sqrt(2.0));
        case 3: return g / (1.0 + std::exp(-g));
        // Kind 4 lands here, and so would any kind added later, so a new one needs its own case
        // before the loop over all kinds can check it.
        default: return g;
    }
}

TEST(GatedLinearUnitExpression, EveryKindMatchesTheHostReference) {
    Stream stream(0);
    const std::vector<float> x = pattern(48);
    for (uint32_t kind = 0; kind < Vexa::kGatedLinearUnitKindCount; ++kind) {
        SCOPED_TRACE(kind);
        const DynamicExpression expression = Vexa::buildGatedLinearUnitExpression(kind, VexaTest::gpu0());
        const DynamicExpressionBuild build = expression.build({{"feature_input", fp32({8, 6}, x)}}, {}, stream);
        const std::vector<float> y = runPrimary(build, stream);
        // The last dimension is halved, so [8, 6] gives 8 * 3 = 24 values. The assertion stops the
        // test before the loops index a shorter vector.
        ASSERT_EQ(y.size(), 24u);
        for (size_t row = 0; row < 8; ++row)
            for (size_t j = 0; j < 3; ++j) {
                // The first half of each row holds the values and the second half their gates:
                // column j pairs with column j + 3, so row 0 multiplies x[0] by the gate of x[3].
                const double value = x[row * 6 + j], gate = x[row * 6 + j + 3];
                const float got = y[row * 3 + j];
                if (kind == 1 && gate < 0)
                    EXPECT_EQ(got, 0.0f) << row << "," << j;  // exactly zero, not a tiny residue
                else
                    EXPECT_NEAR(got, value * hostGate(kind, gate), 1e-5) << row << "," << j;
            }
    }
}

// The smallest legal split, one value and one gate per row. Kind 4 leaves the gate as it is, so
// the results are 3 * 4 = 12 and -1 * 5 = -5, small integers that floats hold exactly.
TEST(GatedLinearUnitExpression, LastDimensionTwoGivesOne) {
    Stream stream(0);
    const DynamicExpressionBuild build = Vexa::buildGatedLinearUnitExpression(4, VexaTest::gpu0())
                                             .build({{"feature_input", fp32({2, 2}, {3, 4, -1, 5})}}, {}, stream);
    EXPECT_EQ(runPrimary(build, stream), (std::vector<float>{12, -5}));
}

TEST(GatedLinearUnitExpression, RefusalsComeBeforeCompilation) {
    Stream stream(0);
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    // A valid input for the cases whose fault lies in the kind, the placement or the output.
    const Tensor good = fp32({8, 6}, pattern(48));
    struct Case {
        uint32_t kind;
        Tensor input;
        TensorMap outputs;
        TensorPlacement placement;
        std::string message;
    };
    // Widths 1 and 5 are both odd and cannot be split. For the [8, 6] input the output must be [8,
    // 3], so an output shaped like the input is refused, and the last two cases use [8, 3] to get
    // past that check to type and placement.
    const std::vector<Case> cases{
        {0, good, {}, cpu, "GatedLinearUnitActivation feature input placement does not match the layer placement."},
        {0, fp32({6}, pattern(6)), {}, VexaTest::gpu0(),
         "GatedLinearUnitActivation requires a physical feature input with batch plus at least one feature dimension."},
        {0, fp32({4, 1}, pattern(4)), {}, VexaTest::gpu0(),
         "GatedLinearUnitActivation physical final feature dimension must be non-zero and even."},
        {0, fp32({2, 5}, pattern(10)), {}, VexaTest::gpu0(),
         "GatedLinearUnitActivation physical final feature dimension must be non-zero and even."},
        {5, good, {}, VexaTest::gpu0(), "Unsupported gated linear unit activation kind."},
        {0, good, {{"feature_output", fp32({8, 6}, pattern(48))}}, VexaTest::gpu0(),
         "GatedLinearUnitActivation feature output dimensions do not match the physical input split."},
        {0, good, {{"feature_output", Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, {8, 3}))}},
         VexaTest::gpu0(), "GatedLinearUnitActivation feature output dtype does not match the feature input dtype."},
        {0, good, {{"feature_output", Tensor(cpu, TensorDescriptor(DataType::FP32, {8, 3}))}}, VexaTest::gpu0(),
         "GatedLinearUnitActivation feature output placement does not match the layer placement."},
    };
    for (const Case &c : cases) {
        RecordingCompiler compiler;
        // Created outside the captured call, so even the unsupported kind 5 has to be accepted
        // here and refused by build().
        const DynamicExpression expression = Vexa::buildGatedLinearUnitExpression(c.kind, c.placement, compiler.function());
        EXPECT_EQ(thrownText([&] { expression.build({{"feature_input", c.input}}, c.outputs, stream); }), c.message);
        EXPECT_EQ(*compiler.calls, 0) << c.message;
    }
}

}  // namespace
