// Linking a backward plan's RMS-norm backward stages to the forward RMS-norm stages that keep their
// state: the first matching provider in plan order, branch by branch inside conditionals, and the
// refusals.
#include "ConditionalTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Support/RecordingPaddedPointwise.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

constexpr uint64_t kRows = 3;
constexpr uint64_t kHidden = 8;
constexpr double kEpsilon = 1e-5;

Tensor gpuMatrix() { return VexaTest::gpuTensor(DataType::FP32, {kRows, kHidden}); }

std::shared_ptr<StampedRmsNorm> forwardNorm(const Tensor &x, const Tensor &scale, const Stream &stream,
                                            double epsilon = kEpsilon) {
    auto compiled = std::make_shared<CompiledRmsNorm>();
    compiled->normalizedFeatureCount = kHidden;
    compiled->epsilon = epsilon;
    compiled->graphName = "vexa_expr_rms_norm";
    return std::make_shared<StampedRmsNorm>(compiled, x, scale, gpuMatrix(), stream, std::nullopt, nullptr, false);
}

std::shared_ptr<StampedRmsNormBackward> backwardNorm(const Tensor &x, const Tensor &scale) {
    auto compiled = std::make_shared<CompiledRmsNormBackward>();
    compiled->normalizedFeatureCount = kHidden;
    compiled->epsilon = kEpsilon;
    compiled->dxRequested = true;
    compiled->graphName = "vexa_expr_rms_norm_backward";
    return std::make_shared<StampedRmsNormBackward>(compiled, x, scale, gpuMatrix(), gpuMatrix(),
                                                    VexaTest::gpuTensor(DataType::FP32, {kHidden}), Stream(0),
                                                    std::nullopt, nullptr, false);
}

StampedExecutionStage stageOf(const std::shared_ptr<StampedRmsNorm> &norm) {
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::RmsNorm;
    stage.rms_norm = norm;
    return stage;
}

StampedExecutionStage stageOf(const std::shared_ptr<StampedRmsNormBackward> &norm) {
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::RmsNormBackward;
    stage.rms_norm_backward = norm;
    return stage;
}

std::shared_ptr<StampedExecutionPlan> planOf(std::vector<StampedExecutionStage> stages, const Stream &stream) {
    return std::make_shared<StampedExecutionPlan>(std::move(stages), std::unordered_map<std::string, Tensor>{}, stream);
}

/// A plan of one deferred Conditional stage over `thenPlan` and `elsePlan`.
std::shared_ptr<StampedExecutionPlan> conditionalPlan(std::shared_ptr<StampedExecutionPlan> thenPlan,
                                                      std::shared_ptr<StampedExecutionPlan> elsePlan,
                                                      const Stream &stream) {
    auto conditional = std::make_shared<StampedConditional>(VexaTest::planHolding("p", VexaTest::boolean(true), stream),
                                                            std::move(thenPlan), std::move(elsePlan),
                                                            std::vector<std::string>{"y"}, stream, true);
    return planOf({StampedExecutionStage(conditional)}, stream);
}

const std::string kNoProvider =
    "RMSNorm backward stage could not find a matching forward RMSNorm state provider in the linked forward plan.";

struct Operands {
    Stream stream{0};
    std::vector<float> xs;
    Tensor x, scale;
    Operands() {
        for (uint64_t i = 0; i < kRows * kHidden; ++i)
            xs.push_back(0.25f * float(i % 7) - 0.5f);
        x = VexaTest::deviceTensor<float>(DataType::FP32, {kRows, kHidden}, xs);
        scale = VexaTest::deviceTensor<float>(DataType::FP32, {kHidden}, std::vector<float>(kHidden, 1.0f));
    }
};

// Of three forward norms the first has another epsilon; the second and third both fit, and the
// earlier one is linked. The link switches it to keep its state, so its next run writes the inverse
// RMS the backward reads.
TEST(CrossPlanLinks, RmsNormBackwardTakesTheFirstMatchingForwardState) {
    Operands operands;
    const Stream &stream = operands.stream;
    const auto otherEpsilon = forwardNorm(operands.x, operands.scale, stream, 1e-3);
    const auto first = forwardNorm(operands.x, operands.scale, stream);
    const auto second = forwardNorm(operands.x, operands.scale, stream);
    const auto forward = planOf({stageOf(otherEpsilon), stageOf(first), stageOf(second)}, stream);
    const auto backward = backwardNorm(operands.x, operands.scale);
    StampedExecutionStage barrier;
    const auto backwardPlan = planOf({barrier, stageOf(backward)}, stream);

    backwardPlan->linkRmsNormBackwardStatesFrom(*forward);
    ASSERT_NE(backward->getForwardState(), nullptr);
    EXPECT_EQ(backward->getForwardState(), first->getForwardState());
    EXPECT_TRUE(first->isPreparedForTraining());
    EXPECT_FALSE(second->isPreparedForTraining());
    EXPECT_FALSE(otherEpsilon->isPreparedForTraining());

    forward->run();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const RmsNormForwardState &state = *backward->getForwardState();
    EXPECT_TRUE(state.valid);
    const std::vector<float> inverse = VexaTest::readTensor<float>(state.invVariance);
    ASSERT_EQ(inverse.size(), kRows);
    for (uint64_t row = 0; row < kRows; ++row) {
        double squares = 0;
        for (uint64_t i = 0; i < kHidden; ++i)
            squares += double(operands.xs[row * kHidden + i]) * operands.xs[row * kHidden + i];
        EXPECT_NEAR(inverse[row], 1.0 / std::sqrt(squares / kHidden + kEpsilon), 1e-3) << row;
    }

    // Linking again, to a plan holding only the second norm, replaces the state.
    backwardPlan->linkRmsNormBackwardStatesFrom(*planOf({stageOf(second)}, stream));
    EXPECT_EQ(backward->getForwardState(), second->getForwardState());
}

TEST(CrossPlanLinks, RmsNormBackwardWithoutProviderIsRefusedAfterEarlierStagesLinked) {
    Operands operands;
    const Stream &stream = operands.stream;
    const auto provider = forwardNorm(operands.x, operands.scale, stream);
    const auto forward = planOf({stageOf(provider)}, stream);
    const auto linkable = backwardNorm(operands.x, operands.scale);
    // Same shapes, another x tensor: not what the forward normalised.
    const auto unrelated = backwardNorm(gpuMatrix(), operands.scale);
    EXPECT_EQ(thrownText([&] { planOf({stageOf(linkable), stageOf(unrelated)}, stream)->linkRmsNormBackwardStatesFrom(*forward); }),
              kNoProvider);
    EXPECT_EQ(linkable->getForwardState(), provider->getForwardState());
    EXPECT_EQ(unrelated->getForwardState(), nullptr);

    // A backward plan with nothing to link succeeds whatever the forward holds.
    const auto empty = planOf({}, stream);
    EXPECT_EQ(thrownText([&] { planOf({StampedExecutionStage()}, stream)->linkRmsNormBackwardStatesFrom(*empty); }),
              "<no exception>");
    EXPECT_EQ(thrownText([&] { planOf({stageOf(linkable)}, stream)->linkRmsNormBackwardStatesFrom(*empty); }),
              kNoProvider);
}

// A backward conditional links its then plan from the forward's then plan and its else plan from the
// forward's else plan; the forward must be a conditional plan there.
TEST(CrossPlanLinks, ConditionalBackwardPlansLinkBranchByBranch) {
    Operands operands;
    const Stream &stream = operands.stream;
    const Tensor otherX = VexaTest::deviceTensor<float>(DataType::FP32, {kRows, kHidden}, operands.xs);
    const auto thenForward = forwardNorm(operands.x, operands.scale, stream);
    const auto elseForward = forwardNorm(otherX, operands.scale, stream);
    const auto thenBackward = backwardNorm(operands.x, operands.scale);
    const auto elseBackward = backwardNorm(otherX, operands.scale);
    const auto forward = conditionalPlan(planOf({stageOf(thenForward)}, stream), planOf({stageOf(elseForward)}, stream), stream);
    const auto backward =
        conditionalPlan(planOf({stageOf(thenBackward)}, stream), planOf({stageOf(elseBackward)}, stream), stream);

    backward->linkRmsNormBackwardStatesFrom(*forward);
    EXPECT_EQ(thenBackward->getForwardState(), thenForward->getForwardState());
    EXPECT_EQ(elseBackward->getForwardState(), elseForward->getForwardState());

    // Branches swapped: the then backward finds no provider in the forward's then plan.
    const auto swapped = conditionalPlan(planOf({stageOf(elseForward)}, stream), planOf({stageOf(thenForward)}, stream), stream);
    EXPECT_EQ(thrownText([&] { backward->linkRmsNormBackwardStatesFrom(*swapped); }), kNoProvider);
    const std::string notConditional =
        "Branch-qualified retained-forward lookup requires a graph-level conditional execution plan.";
    const auto plainForward = planOf({stageOf(thenForward)}, stream);
    EXPECT_EQ(thrownText([&] { backward->linkRmsNormBackwardStatesFrom(*plainForward); }), notConditional);
    // Attention links take the same walk.
    EXPECT_EQ(thrownText([&] { backward->linkAttentionBackwardStatesFrom(*plainForward); }), notConditional);
    EXPECT_EQ(thrownText([&] { backward->linkAttentionBackwardStatesFrom(*forward); }), "<no exception>");
}

}  // namespace
