// RMS-norm backward stages: dense and packed gradients stamped from the backward equation of an RMS
// norm, linked to the forward plan's state and matched against a host reference; the packed stage
// shares the tail stages of x and dy; unlinked, stale and mismatched states are refused before
// anything runs; the stamp function's and the handler's refusals.
#include "DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/FusedEquation/BackwardEquationConfig.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

constexpr uint64_t kRmsNormBackwardStagesHidden = 32;
// Added to the mean square before the root, in the reference as in the expression. Both have to
// use the same value for the comparisons to hold.
constexpr double kRmsNormBackwardStagesEpsilon = 1e-5;

// dx has one entry per element of the rows covered; dw has one per channel, summed over those
// rows.
struct Gradients {
    std::vector<double> dx, dw;
};

/// dx and dw of y = x / rms(x) * w for the first `rows` rows.
Gradients rmsNormGradients(const std::vector<double> &x, const std::vector<double> &w, const std::vector<double> &dy,
                           uint64_t rows) {
    Gradients g{std::vector<double>(rows * kRmsNormBackwardStagesHidden),
                std::vector<double>(kRmsNormBackwardStagesHidden)};
    for (uint64_t r = 0; r < rows; ++r) {
        // Both sums run over the whole row before any gradient is written, because each dx element
        // depends on every channel through the row's norm.
        double squares = 0, dot = 0;
        for (uint64_t i = 0; i < kRmsNormBackwardStagesHidden; ++i) {
            squares += x[r * kRmsNormBackwardStagesHidden + i] * x[r * kRmsNormBackwardStagesHidden + i];
            dot += w[i] * dy[r * kRmsNormBackwardStagesHidden + i] * x[r * kRmsNormBackwardStagesHidden + i];
        }
        const double inverse = 1.0 / std::sqrt(squares / kRmsNormBackwardStagesHidden + kRmsNormBackwardStagesEpsilon);
        for (uint64_t i = 0; i < kRmsNormBackwardStagesHidden; ++i) {
            const uint64_t e = r * kRmsNormBackwardStagesHidden + i;
            // With y_i = w_i * x_i * inverse, the derivative of inverse by x_e is -inverse^3 * x_e
            // / hidden. The first term is the direct path through x_e; the second gathers what x_e
            // does to all outputs of its row, which is where dot comes from.
            g.dx[e] = inverse * w[i] * dy[e] - inverse * inverse * inverse * x[e] * dot / kRmsNormBackwardStagesHidden;
            // dw accumulates across rows, so a row wrongly included or left out changes every
            // channel whose x and dy are non-zero. That makes it the sensitive check for packed
            // batches.
            g.dw[i] += dy[e] * x[e] * inverse;
        }
    }
    return g;
}

// Compares just the first `count` elements, so `actual` may be longer, as with a packed gradient
// of full capacity. `expected` must hold at least `count`. The bound is tol near zero and grows
// with the expected magnitude.
void expectNear(const std::vector<double> &actual, const std::vector<double> &expected, size_t count, double tol) {
    for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(actual[i], expected[i], tol * (1.0 + std::fabs(expected[i]))) << i;
}

size_t countKindRmsNormBackwardStages(const StampedExecutionPlan &plan, StampedExecutionStageKind kind) {
    size_t count = 0;
    for (const auto &stage : plan.getStages()) count += stage.kind == kind;
    return count;
}

/// The backward equation of `forward`'s output "y" with upstream gradient "dy", rebuilt from the
/// forward for each bound shape.
FusedEquation backwardEquationOf(const PhysicalOutputs &forward, const std::vector<std::string> &wrt) {
    // The config keeps the forward outputs, the names to differentiate by and the gradient name,
    // so the equation can build its backward form once shapes are known. The template below is
    // given the same names; "dy" in both must match the input name used when stamping.
    BackwardEquationConfig config;
    config.forwardOutputs = forward;
    config.wrtNames = wrt;
    config.upstreamGradientNames = std::unordered_map<std::string, std::string>{{"y", "dy"}};
    const PhysicalOutputs templ =
        buildDeferredShapeBackwardOutputsTemplate(forward, wrt, UpstreamInputNameMap{{"y", "dy"}}, false);
    // The signature is built from the template's input count, with the same device 0 and the same
    // false flag as the constructor arguments before it.
    return FusedEquation(templ, 0, false,
                         FusedEquation::buildSignature(uint32_t(templ.expression->inputs.size()), 0, false), config,
                         {}, {}, {}, {});
}

// Returns the first such stage of the plan. The reference points into that plan's stage, so the
// plan has to outlive its use.
const StampedRmsNormBackward &backwardStageOf(const StampedExecutionPlan &plan) {
    for (const auto &stage : plan.getStages())
        if (stage.kind == StampedExecutionStageKind::RmsNormBackward) return *stage.rms_norm_backward;
    throw std::runtime_error("no RMS-norm backward stage");
}

TEST(RmsNormBackwardStages, DenseGradientsFromTheLinkedForwardState) {
    const PhysicalOutputs forward =
        VexaTest::outputsOf({{"y", Expression::rmsNorm(Expression::input("x"), Expression::input("w"),
                                                       kRmsNormBackwardStagesHidden, kRmsNormBackwardStagesEpsilon)}});
    const uint64_t rows = 5;
    const FusedEquation forwardEquation = FusedEquation::compile(forward, 0);
    const FusedEquation backwardEquation = backwardEquationOf(forward, {"x", "w"});
    const std::vector<double> xs = randomValues(rows * kRmsNormBackwardStagesHidden, 1, DataType::FP32, -2, 2);
    const std::vector<double> ws = randomValues(kRmsNormBackwardStagesHidden, 2, DataType::FP32, 0.5, 1.5);
    const Tensor x = deviceValues(DataType::FP32, {rows, kRmsNormBackwardStagesHidden}, xs),
                 w = deviceValues(DataType::FP32, {kRmsNormBackwardStagesHidden}, ws);
    Stream stream(0);
    // Forward and backward are stamped with the same x and w tensors. Linking depends on this, as
    // the last check of the test shows with another x.
    StampedExecutionPlan forwardPlan = forwardEquation.stamp({{"x", x}, {"w", w}}, stream);
    // This plan serves the refusals only; the gradients compared below come from plans stamped
    // inside the loop.
    StampedExecutionPlan backwardPlan =
        backwardEquation.stamp({{"x", x},
                                {"w", w},
                                {"dy", deviceValues(DataType::FP32, {rows, kRmsNormBackwardStagesHidden},
                                                    randomValues(rows * kRmsNormBackwardStagesHidden, 3))}},
                               stream);
    ASSERT_EQ(countKindRmsNormBackwardStages(backwardPlan, StampedExecutionStageKind::RmsNormBackward), 1u);
    // Unlinked, the stage refuses to run.
    EXPECT_EQ(thrownText([&] { backwardPlan.run(); }),
              "RMSNorm backward is not linked to its matching retained real-forward state; forward replay is not a "
              "supported correctness path.");
    const StampedRmsNorm &forwardStage = *forwardPlan.getStages().at(0).rms_norm;
    // Preparing the forward for training is a side effect of linking: the flag is false here and
    // true right after the link, before anything has run.
    EXPECT_FALSE(forwardStage.isPreparedForTraining());
    backwardPlan.linkRmsNormBackwardStatesFrom(forwardPlan);
    EXPECT_TRUE(forwardStage.isPreparedForTraining());
    // Both stages must hold the same state object, since a forward run can only reach the backward
    // through it.
    EXPECT_EQ(backwardStageOf(backwardPlan).getForwardState(), forwardStage.getForwardState());
    // Linked but before any forward run, the state is not valid yet.
    EXPECT_EQ(thrownText([&] { backwardPlan.run(); }),
              "Dense RMSNorm backward requires retained cuDNN state produced by its matching real forward, but that "
              "forward state is invalid.");

    // Each pass stamps a new backward plan and links it to the one forward plan, so a second link
    // to an already prepared forward is covered too.
    for (const uint32_t seed : {3u, 4u}) {
        const std::vector<double> dys = randomValues(rows * kRmsNormBackwardStagesHidden, seed);
        StampedExecutionPlan gradients = backwardEquation.stamp(
            {{"x", x}, {"w", w}, {"dy", deviceValues(DataType::FP32, {rows, kRmsNormBackwardStagesHidden}, dys)}},
            stream);
        gradients.linkRmsNormBackwardStatesFrom(forwardPlan);
        // The forward has to run before the gradients, as it fills the state they read; the
        // refusal above shows what happens in the other order.
        forwardPlan.run();
        gradients.run();
        const Gradients expected = rmsNormGradients(xs, ws, dys, rows);
        // Gradient outputs are named after the input with "_grad" appended.
        expectNear(hostValues(gradients.getOutputs().at("x_grad")), expected.dx, rows * kRmsNormBackwardStagesHidden,
                   1e-4);
        expectNear(hostValues(gradients.getOutputs().at("w_grad")), expected.dw, kRmsNormBackwardStagesHidden, 1e-4);
    }
    // The forward's own output is still right in training form.
    const std::vector<double> y = hostValues(forwardPlan.getOutputs().at("y"));
    // Checks element 0 of row 0 against the formula, so only the squares of the first 32 values
    // are needed.
    double squares = 0;
    for (uint64_t i = 0; i < kRmsNormBackwardStagesHidden; ++i)
        squares += xs[i] * xs[i];
    EXPECT_NEAR(y[0], xs[0] / std::sqrt(squares / kRmsNormBackwardStagesHidden + kRmsNormBackwardStagesEpsilon) * ws[0],
                1e-5);

    // A forward plan over another x serves nothing.
    const Tensor otherX = deviceValues(DataType::FP32, {rows, kRmsNormBackwardStagesHidden}, xs);
    // otherX holds the same numbers as x in a separate tensor, so the refusal shows that matching
    // goes by the bound tensor and not by its contents.
    StampedExecutionPlan otherForward = forwardEquation.stamp({{"x", otherX}, {"w", w}}, stream);
    EXPECT_EQ(thrownText([&] { backwardPlan.linkRmsNormBackwardStatesFrom(otherForward); }),
              "RMSNorm backward stage could not find a matching forward RMSNorm state provider in the linked forward "
              "plan.");
}

// Packed rows: the backward plan zeroes x's and dy's rows past the batch up to the bucket through one
// shared tail stage each, and a batch other than the forward's is refused.
TEST(RmsNormBackwardStages, PackedGradientsFollowTheForwardBatch) {
    // A partition of 2 ragged rows with room for 16 packed values, each a vector of 32 channels
    // that is normalized on its own.
    const uint64_t capacity = 16;
    const RowPartitionDescriptor partition(2, capacity, 0, DataType::UINT32);
    const RaggedExpression rx = RaggedExpression::input(
        "x",
        RaggedTensorDescriptor(TensorDescriptor(DataType::FP32, {capacity, kRmsNormBackwardStagesHidden}), partition));
    // The ragged input appears in the equation as two plain inputs, "x.values" and "x.offsets",
    // which is why these names are used when stamping.
    const PhysicalOutputs forward =
        VexaTest::outputsOf({{"y", rx.rmsNorm(Expression::input("w"), kRmsNormBackwardStagesEpsilon).getValues()}});
    const FusedEquation forwardEquation = FusedEquation::compile(forward, 0);
    // Differentiates by the values and the scale only; the offsets are integers and get no
    // gradient.
    const FusedEquation backwardEquation = backwardEquationOf(forward, {"x.values", "w"});
    const std::vector<double> xs = randomValues(capacity * kRmsNormBackwardStagesHidden, 5, DataType::FP32, -2, 2);
    const std::vector<double> ws = randomValues(kRmsNormBackwardStagesHidden, 6, DataType::FP32, 0.5, 1.5);
    const std::vector<double> dys = randomValues(capacity * kRmsNormBackwardStagesHidden, 7);
    const Tensor x = deviceValues(DataType::FP32, {capacity, kRmsNormBackwardStagesHidden}, xs),
                 w = deviceValues(DataType::FP32, {kRmsNormBackwardStagesHidden}, ws);
    const Tensor dy = deviceValues(DataType::FP32, {capacity, kRmsNormBackwardStagesHidden}, dys);
    // Ragged rows of 3 and 2 values: 5 of the 16 packed vectors are active. Both plans bind this
    // same tensor and so follow the same published batch.
    const Tensor offsets = boundOffsets(partition, {0, 3, 5});
    Stream stream(0);
    StampedExecutionPlan forwardPlan = forwardEquation.stamp({{"x.values", x}, {"x.offsets", offsets}, {"w", w}}, stream);
    StampedExecutionPlan backwardPlan =
        backwardEquation.stamp({{"x.values", x}, {"x.offsets", offsets}, {"w", w}, {"dy", dy}}, stream);
    ASSERT_EQ(countKindRmsNormBackwardStages(backwardPlan, StampedExecutionStageKind::RmsNormBackward), 1u);
    EXPECT_EQ(countKindRmsNormBackwardStages(backwardPlan, StampedExecutionStageKind::SanitizePackedTail), 2u);
    backwardPlan.linkRmsNormBackwardStatesFrom(forwardPlan);
    forwardPlan.run();
    backwardPlan.run();
    // dScale sums over every row the bucket of 8 reads: rows 5-7 of x and dy hold values the tail
    // stages must zero first.
    const uint64_t active = 5;
    // The reference covers the 5 active vectors only. Had the tail been left as it was, vectors
    // 5-7 would add to the device's dw and the comparison of w_grad would fail.
    const Gradients expected = rmsNormGradients(xs, ws, dys, active);
    expectNear(hostValues(backwardPlan.getOutputs().at("x.values_grad")), expected.dx,
               active * kRmsNormBackwardStagesHidden, 1e-4);
    expectNear(hostValues(backwardPlan.getOutputs().at("w_grad")), expected.dw, kRmsNormBackwardStagesHidden, 1e-4);
    // 12 * 5 * 32 = 1920: the count follows the 5 active vectors, not the bucket of 8 or the
    // capacity of 16.
    EXPECT_EQ(backwardStageOf(backwardPlan).runtimeLogicalFlopCount(2), 12 * active * kRmsNormBackwardStagesHidden);

    // The next batch has 4 active values while the forward state still holds the batch of 5.
    RowPartitionRuntime(offsets, partition).setHostOffsets({0, 2, 4});
    // Runs the backward stage alone, without the forward or the tail stages, so the state still
    // describes the 5-value batch when the stage compares it with the 4 values now published.
    EXPECT_EQ(thrownText([&] { backwardStageOf(backwardPlan).run(); }),
              "Packed-row RMSNorm backward requires retained cuDNN state from the matching real forward at the current "
              "logical/bucket extent.");
}

// A capacity of 0 gives the dense form, with a batch size of 0 as well; any other capacity gives
// the packed form over 2 ragged rows.
std::shared_ptr<CompiledRmsNormBackward> compiledBackward(uint64_t capacity = 0) {
    auto compiled = std::make_shared<CompiledRmsNormBackward>();
    compiled->normalizedFeatureCount = kRmsNormBackwardStagesHidden;
    compiled->packedRowCapacity = capacity;
    compiled->raggedBatchSize = capacity == 0 ? 0 : 2;
    compiled->epsilon = kRmsNormBackwardStagesEpsilon;
    compiled->graphName = "vexa_expr_rms_norm_backward";
    return compiled;
}

TEST(RmsNormBackwardStages, StampAndDescriptorRefusals) {
    // As it only adds 1, this equation takes no part in the normalization; it provides the object
    // whose stampRmsNormBackward is called.
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + 1.0}}), 0);
    Stream stream(0);
    // These tensors are used for their shapes and types only; nothing in this test runs a stage,
    // so their contents do not matter.
    const Tensor x = VexaTest::gpuTensor(DataType::FP32, {4, kRmsNormBackwardStagesHidden}),
                 w = VexaTest::gpuTensor(DataType::FP32, {kRmsNormBackwardStagesHidden});
    const Tensor dy = VexaTest::gpuTensor(DataType::FP32, {4, kRmsNormBackwardStagesHidden});
    // The braced pair is the preallocation list, dX first and dScale second, here with both slots
    // left empty.
    EXPECT_EQ(thrownText([&] { equation.stampRmsNormBackward(nullptr, x, w, dy, {{}, {}}, stream, std::nullopt, nullptr, false); }),
              "stampRmsNormBackward requires non-null compiled stage.");
    EXPECT_EQ(thrownText([&] { equation.stampRmsNormBackward(compiledBackward(), x, w, dy, {{}}, stream, std::nullopt, nullptr, false); }),
              "stampRmsNormBackward expects semantic dX/dScale preallocation slots.");
    // The record is compiled for 16 packed rows, but the call binds no row partition, so the two
    // sides disagree.
    EXPECT_EQ(thrownText([&] { equation.stampRmsNormBackward(compiledBackward(16), x, w, dy, {{}, {}}, stream, std::nullopt, nullptr, true); }),
              "RMSNorm backward row-partition binding does not match the compiled packed-row contract.");
    // {2, 64} has the same 128 elements as the needed {4, 32}, so the refusal must come from the
    // dimensions and not from the size.
    EXPECT_EQ(thrownText([&] {
                  equation.stampRmsNormBackward(
                      compiledBackward(), x, w, dy,
                      {VexaTest::gpuTensor(DataType::FP32, {2, 2 * kRmsNormBackwardStagesHidden}), {}}, stream,
                      std::nullopt, nullptr, false);
              }),
              "Preallocated RMSNorm backward dX tensor is incompatible.");
    // Here the shape is right and the type is wrong: bf16 for an fp32 stage.
    EXPECT_EQ(thrownText([&] {
                  equation.stampRmsNormBackward(
                      compiledBackward(), x, w, dy,
                      {{}, VexaTest::gpuTensor(DataType::BF16, {kRmsNormBackwardStagesHidden})}, stream, std::nullopt,
                      nullptr, false);
              }),
              "Preallocated RMSNorm backward dScale tensor is incompatible.");
    const auto compiled = compiledBackward();
    // descriptorFor takes x, scale, dy, dx and dscale in that order. The {32, 1} dscale has the
    // right element count but rank 2, so a check of the count alone would let it through.
    EXPECT_EQ(thrownText([&] {
                  compiled->descriptorFor(x, w, dy, x,
                                          VexaTest::gpuTensor(DataType::FP32, {kRmsNormBackwardStagesHidden, 1}));
              }),
              "Vexa RMSNorm backward stage requires rank-1 scale/dscale tensors matching hidden size.");
    // dy has 3 rows against the 4 of x and dx. Passing x as dx and w as dscale keeps the other
    // arguments valid, so only dy can cause the refusal.
    EXPECT_EQ(
        thrownText([&] {
            compiled->descriptorFor(x, w, VexaTest::gpuTensor(DataType::FP32, {3, kRmsNormBackwardStagesHidden}), x, w);
        }),
        "Vexa RMSNorm backward stage requires rank-2 x/dy/dx tensors with identical dimensions.");
    // The dimensions agree this time and only the type of dy differs, so the shape check passes
    // and the type check is reached.
    EXPECT_EQ(
        thrownText([&] {
            compiled->descriptorFor(x, w, VexaTest::gpuTensor(DataType::BF16, {4, kRmsNormBackwardStagesHidden}), x, w);
        }),
        "Vexa RMSNorm backward tensor dtype does not match the compiled descriptor.");
    // RMSNORM is the forward operation; this record answers for the outputs of the backward one
    // only.
    EXPECT_EQ(thrownText([&] { compiled->outputDTypeFor(ExprOp::RMSNORM); }),
              "CompiledRmsNormBackward::outputDTypeFor received a non-RMSNorm-backward op.");
    // A stage that is never linked gives false for an empty provider and keeps no state.
    StampedRmsNormBackward stage(
        compiled, x, w, dy, VexaTest::gpuTensor(DataType::FP32, {4, kRmsNormBackwardStagesHidden}),
        VexaTest::gpuTensor(DataType::FP32, {kRmsNormBackwardStagesHidden}), stream, std::nullopt, nullptr, false);
    // An absent provider is reported through the return value rather than by throwing, unlike the
    // plan-level link, which throws when it finds no match.
    EXPECT_FALSE(stage.tryLinkForwardStateFrom(nullptr));
    EXPECT_EQ(stage.getForwardState(), nullptr);
    // The cuDNN plan selection is already there after construction, although the stage was neither
    // linked nor run.
    EXPECT_EQ(stage.backwardPlanSelections().size(), 1u);
}

}  // namespace
