// Element-wise stages over ragged causal convolutions, compiled from ragged expressions and stamped to
// run on the padded form: a stage reading a convolution's result, a stage over a packed input that a
// convolution then reads, and two such stages with a convolution between them, against host
// references over batches whose widths change, with rows of length 0, 1 and odd; and the work the
// padded stage reports for each batch.
#include "RaggedConv1dTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <cmath>
#include <functional>

namespace {

using namespace RaggedConv1dTest;

const std::vector<std::vector<uint64_t>> kBatches{{2, 0, 3}, {7, 1, 4}, {0, 0, 0}, {1, 1, 1}, {5, 7, 3}};

class RaggedPointwisePlans : public ::testing::Test {
   protected:
    Tensor offsets{VexaTest::gpu0(), kPartition.getOffsetsDescriptor()};
    std::vector<double> xs = randomValues(kCapacity * kIn, 51), ws = randomValues(kIn * kIn * 2, 52),
                        vs = randomValues(kIn * kIn * 2, 53), gains = randomValues(kIn, 54),
                        us = randomValues(kCapacity * kIn, 55);
    FusedEquation::TensorMap available{{"x.values", deviceValues(DataType::FP32, {kCapacity, kIn}, xs)},
                                       {"x.offsets", offsets},
                                       {"w", deviceValues(DataType::FP32, {kIn, kIn, 2}, ws)},
                                       {"v", deviceValues(DataType::FP32, {kIn, kIn, 2}, vs)},
                                       {"g", deviceValues(DataType::FP32, {kIn}, gains)},
                                       {"h", deviceValues(DataType::FP32, {1, kIn}, randomValues(kIn, 56))},
                                       {"s", deviceValues(DataType::FP32, {1}, {0.5})},
                                       {"u", deviceValues(DataType::FP32, {kCapacity, kIn}, us)}};
    const RaggedExpression x = raggedInput();

    RaggedExpression conv(const RaggedExpression &input, const char *filter = "w") const {
        return input.causalConv1d(Expression::input(filter), kIn, 2, 1);
    }

    /// The plan of `y`, stamped with the inputs it reads.
    StampedExecutionPlan stamp(const Expression &y) {
        publish(offsets, {2, 0, 3});
        const PhysicalOutputs outputs = VexaTest::outputsOf({{"y", y}});
        FusedEquation::TensorMap inputs;
        for (const NamedInput &input : outputs.expression->inputs)
            inputs.emplace(input.name, available.at(input.name));
        return FusedEquation::compile(outputs, 0).stamp(inputs, Stream(0));
    }

    /// Runs `plan` over every batch of kBatches and compares "y" with `reference` of the batch's
    /// host offsets.
    void expectEachBatch(StampedExecutionPlan &plan,
                         const std::function<std::vector<double>(const std::vector<uint64_t> &)> &reference,
                         double tolerance = 1e-4) {
        for (const std::vector<uint64_t> &lengths : kBatches) {
            SCOPED_TRACE(::testing::PrintToString(lengths));
            const std::vector<uint64_t> host = publish(offsets, lengths);
            plan.run();
            const std::vector<double> expected = reference(host);
            const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(actual[i], expected[i], tolerance) << i;
        }
    }

    std::vector<double> convOf(const std::vector<double> &input, const std::vector<double> &filter,
                               const std::vector<uint64_t> &host) const {
        return causalConvReference(input, filter, host, kIn, 2, 1, 1);
    }
};

TEST_F(RaggedPointwisePlans, AStageOverAConvolutionRunsOnItsPaddedResult) {
    const std::vector<Kind> direct{Kind::PaddedRaggedPack, Kind::SanitizePaddedRaggedTail, Kind::RaggedConv1dCausal,
                                   Kind::PaddedRaggedPointwise, Kind::PaddedRaggedUnpack};
    std::vector<Kind> packedOperand = direct;
    packedOperand.insert(packedOperand.begin() + 3, Kind::PaddedRaggedPack);
    struct Case {
        const char *name;
        RaggedExpression y;
        std::vector<Kind> kinds;
        /// The value at packed element i from the convolution's value there.
        std::function<double(double, size_t)> reference;
        double tolerance = 1e-4;
    };
    const RaggedExpression h = conv(x);
    const std::vector<Case> cases{
        {"exp", h.exp(), direct, [](double c, size_t) { return std::exp(c); }},
        // The stage reads fp32 padded values and writes fp16 ones.
        {"narrowing cast", h.cast(DataType::FP16), direct, [](double c, size_t) { return c; }, 1e-3},
        {"per-channel gain",
         h.mapValues([](const Expression &v) { return v * Expression::input("g"); }), direct,
         [&](double c, size_t i) { return c * gains[i % kIn]; }},
        // x is packed once for the convolution and once read padded by the sum.
        {"sum with the input", h + x, direct, [&](double c, size_t i) { return c + xs[i]; }},
        // u has the packed layout of the rows and enters the padded form through its own pack stage.
        {"sum with a packed operand",
         h.mapValues([](const Expression &v) { return v + Expression::input("u"); }), packedOperand,
         [&](double c, size_t i) { return c + us[i]; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StampedExecutionPlan plan = stamp(c.y.getValues());
        EXPECT_EQ(kindsOf(plan), c.kinds);
        expectEachBatch(plan, [&](const std::vector<uint64_t> &host) {
            std::vector<double> y = convOf(xs, ws, host);
            for (size_t i = 0; i < y.size(); ++i)
                y[i] = c.reference(y[i], i);
            return y;
        }, c.tolerance);
    }
}

TEST_F(RaggedPointwisePlans, AStageOverThePackedInputOfAConvolutionPacksItOnce) {
    StampedExecutionPlan plan = stamp(conv(x.exp()).getValues());
    ASSERT_EQ(kindsOf(plan), (std::vector<Kind>{Kind::PaddedRaggedPack, Kind::PaddedRaggedPointwise,
                                                Kind::SanitizePaddedRaggedTail, Kind::RaggedConv1dCausal,
                                                Kind::PaddedRaggedUnpack}));
    EXPECT_EQ(plan.getStages()[1].dependency_stage_indices, std::vector<uint32_t>{0});
    std::vector<double> exps(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        exps[i] = std::exp(xs[i]);
    expectEachBatch(plan, [&](const std::vector<uint64_t> &host) { return convOf(exps, ws, host); });
    // The stage does not read the row offsets itself; its accounting still follows them: one exp per
    // channel of the last batch's 15 values.
    ASSERT_TRUE(plan.getStages()[1].runtime_flop_accounting.has_value());
    EXPECT_EQ(plan.getStages()[1].runtime_flop_accounting->runtimeLogicalFlopCount(0), 15 * kIn);
}

TEST_F(RaggedPointwisePlans, TwoStagesWithAConvolutionBetweenThemStayPadded) {
    StampedExecutionPlan plan = stamp(conv(conv(x).exp(), "v").relu().getValues());
    EXPECT_EQ(kindsOf(plan), (std::vector<Kind>{Kind::PaddedRaggedPack, Kind::SanitizePaddedRaggedTail,
                                                Kind::RaggedConv1dCausal, Kind::PaddedRaggedPointwise,
                                                Kind::SanitizePaddedRaggedTail, Kind::RaggedConv1dCausal,
                                                Kind::PaddedRaggedPointwise, Kind::PaddedRaggedUnpack}));
    expectEachBatch(plan, [&](const std::vector<uint64_t> &host) {
        std::vector<double> first = convOf(xs, ws, host);
        for (double &value : first)
            value = std::exp(value);
        first.resize(kCapacity * kIn, 0.0);
        std::vector<double> second = convOf(first, vs, host);
        for (double &value : second)
            value = std::max(value, 0.0);
        return second;
    });
}

TEST_F(RaggedPointwisePlans, ThePaddedStageCountsTheWorkOfTheActiveValues) {
    // Per active value: a product and a sum per channel, reading the convolution's value and writing
    // one; fixed: h * s, and reading g, h, s and the row offsets.
    const Expression y = conv(x)
                             .mapValues([](const Expression &v) {
                                 return v * Expression::input("g") + Expression::input("h") * Expression::input("s");
                             })
                             .getValues();
    StampedExecutionPlan plan = stamp(y);
    ASSERT_EQ(kindsOf(plan)[3], Kind::PaddedRaggedPointwise);
    const StampedExecutionStage &stage = plan.getStages()[3];
    ASSERT_TRUE(stage.flop_accounting.has_value());
    ASSERT_TRUE(stage.runtime_flop_accounting.has_value());
    ASSERT_TRUE(stage.runtime_byte_accounting.has_value());
    EXPECT_EQ(stage.logical_flop_count, 2 * kCapacity * kIn + kIn) << "the whole stamped batch";
    for (const std::vector<uint64_t> &lengths : kBatches) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        publish(offsets, lengths);
        const uint64_t active = lengths[0] + lengths[1] + lengths[2];
        const uint64_t flops = active == 0 ? 0 : 2 * active * kIn + kIn;
        const uint64_t bytes = active == 0 ? 0 : 8 * active * kIn + 4 * (kIn + kIn + 1 + kRows + 1);
        EXPECT_EQ(stage.flop_accounting->runtimeLogicalFlopCount(0), flops);
        EXPECT_EQ(stage.runtime_flop_accounting->runtimeLogicalFlopCount(0), flops);
        EXPECT_EQ(stage.runtime_byte_accounting->runtimeLogicalByteCount(0), bytes);
        // The first row alone.
        EXPECT_EQ(stage.runtime_flop_accounting->runtimeLogicalFlopCount(1),
                  lengths[0] == 0 ? 0 : 2 * lengths[0] * kIn + kIn);
    }
}

}  // namespace
