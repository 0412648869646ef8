// The padded pointwise stage: one prepared equation per width, the width and population handed on to
// the outputs, and the refusals of inputs that disagree.
#include "FusedKernelStages.h"
#include "FusedKernelTestSupport.h"

#include "Support/DeviceTensors.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;

// Construction refusals are std::invalid_argument, run refusals std::runtime_error: both are read here.
template <typename Action>
std::string failureText(Action &&action) {
    try {
        action();
    } catch (const std::exception &failure) {
        return failure.what();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a text mismatch.
    return "<no exception>";
}

// Sequences are built for width 4; the tests then select smaller or equal widths from it.
constexpr uint64_t kBatch = 2, kChannels = 3, kReserved = 4;
// Access of y = x * c + s + g: x padded, c per channel, s a runtime scalar, g one value.
const std::vector<PaddedRaggedPointwiseInputAccess> kAccess = {0, 1, 2, 2};

CompiledPaddedRaggedSequenceLayout layout() {
    return {static_cast<uint32_t>(DataType::FP32), static_cast<uint32_t>(DataType::UINT32), kBatch, 8, kReserved,
            kChannels};
}

// Sequences made from the same offsets tensor share one row partition. Passing another tensor,
// even one with equal contents, makes a sequence the stage treats as foreign.
std::shared_ptr<PaddedRaggedSequence> sequence(const Tensor &offsets) {
    return std::make_shared<PaddedRaggedSequence>(makeStructuralPaddedPlan(layout(), kReserved), offsets,
                                                  VexaTest::gpu0(), kReserved);
}

// Stands in for the step that picks a batch's width. The structural plan is built from layout and
// width alone, so the active value count is filled in before the sequence takes the plan.
void selectWidth(PaddedRaggedSequence &padded, uint64_t width, uint64_t active) {
    PaddedRaggedSequencePlan plan = makeStructuralPaddedPlan(layout(), width);
    plan.activeValueCount = active;
    padded.reconfigure(plan);
}

// Members initialise in declaration order, so offsets must stay ahead of x and y, which are both
// built from it and therefore share a partition.
struct Fixture {
    // Two rows of 2 and 1 values, 3 active in total, which is the population most tests select.
    Tensor offsets = VexaTest::deviceTensor(DataType::UINT32, {kBatch + 1}, std::vector<uint32_t>{0, 2, 3});
    Tensor channelGain = VexaTest::deviceTensor(DataType::FP32, {kChannels}, std::vector<float>{10, 100, 1000});
    Tensor bias = VexaTest::deviceTensor(DataType::FP32, {1}, std::vector<float>{0.5f});
    std::shared_ptr<PaddedRaggedSequence> x = sequence(offsets), y = sequence(offsets);
    std::shared_ptr<CompiledEquation> compiled = EquationCompiler::compilePaddedRaggedPointwiseStage(
        VexaTest::paddedStage(), VexaTest::signatureOf(0, 4), kAccess, kBatch, kChannels);

    // Builds a stage prepared for the widths in family. Each slot is either a padded sequence with
    // an empty tensor as its binding, or a null sequence with a real binding. A second sequence
    // replaces the bias in slot 3. The 0.0f for s is a placeholder that the value given to runOn
    // replaces.
    std::unique_ptr<StampedPaddedRaggedPointwise> stage(std::vector<uint64_t> family,
                                                        std::shared_ptr<PaddedRaggedSequence> second = nullptr) {
        std::vector<std::shared_ptr<PaddedRaggedSequence>> inputs = {x, nullptr, nullptr, nullptr};
        std::vector<RuntimeInput> bindings = {Tensor(), channelGain, 0.0f, bias};
        if (second != nullptr) {
            inputs[3] = second;
            bindings[3] = Tensor();
        }
        return std::make_unique<StampedPaddedRaggedPointwise>(compiled, std::vector<std::string>{"x", "c", "s", "g"},
                                                              kAccess, bindings, inputs,
                                                              std::vector<std::shared_ptr<PaddedRaggedSequence>>{y},
                                                              std::move(family), Stream(0));
    }
};

TEST(StampedPaddedRaggedPointwise, RunsAtEachBatchWidthAndHandsItOnToTheOutput) {
    Fixture f;
    // The family is unsorted and repeats 4, which construction must accept.
    const auto stage = f.stage({4, 2, 4});
    EXPECT_EQ(stage->runtimeScalarNames(), (std::unordered_set<std::string>{"s"}));
    EXPECT_EQ(stage->gpuNum(), 0u);
    for (const uint64_t width : {2u, 4u}) {
        // Just the input is reconfigured; the output must receive its width and population from
        // runOn, as the plan checks below confirm.
        selectWidth(*f.x, width, 3);
        // 12 elements at width 2 and 24 at width 4.
        const uint64_t count = kBatch * kChannels * width;
        std::vector<float> x(count);
        for (size_t i = 0; i < count; ++i)
            x[i] = static_cast<float>(i) - 3.0f;
        ASSERT_EQ(cudaMemcpy(f.x->paddedTensorForWidth(width).getMemPtr<void>(), x.data(), count * 4,
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
        Stream stream(0);
        stage->runOn(stream, {{"s", -1.0f}});
        EXPECT_EQ(f.y->getPlan().widthCapacity, width);
        EXPECT_EQ(f.y->getPlan().activeValueCount, 3u);
        EXPECT_EQ(f.y->getPlan().paddedElementCount, count);
        const std::vector<float> y = VexaTest::readTensor<float>(f.y->paddedTensorForWidth(width));
        // At width 2, element 5 holds 2 and lies in channel 2, giving 2 * 1000 - 1 + 0.5 = 1999.5.
        // At width 4, element 13 holds 10 and is in channel 0 of the second batch row, giving
        // 99.5.
        const float gain[3] = {10, 100, 1000};
        // Every position is written, tails included: element i lies in channel (i / W) mod C.
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(y[i], x[i] * gain[(i / width) % kChannels] - 1.0f + 0.5f) << "W=" << width << " i=" << i;
    }
    // Both calls must refer to the same object, so capture hands out the invocation already
    // prepared for the selected width instead of a fresh one.
    EXPECT_EQ(&stage->currentInvocationForCapture(), &stage->currentInvocationForCapture());
}

TEST(StampedPaddedRaggedPointwise, AllEmptyBatchLaunchesNothingButStillChecksScalarNames) {
    Fixture f;
    const auto stage = f.stage({2, 4});
    // Gives the output a non-empty plan first, so that its change to width 0 can be seen.
    selectWidth(*f.y, 4, 3);
    selectWidth(*f.x, 0, 0);
    Stream stream(0);
    EXPECT_EQ(failureText([&] { stage->runOn(stream); }),
              "Missing value for runtime scalar in all-empty padded-ragged pointwise execution: s");
    EXPECT_EQ(f.y->getPlan().widthCapacity, 0u) << "outputs follow the inputs before the scalars are checked";
    // The required s is present here, so the refusal is about the extra name t.
    EXPECT_EQ(failureText([&] { stage->runOn(stream, {{"s", 1.0f}, {"t", 2.0f}}); }),
              "Unexpected runtime scalar override for all-empty padded-ragged pointwise execution: t");
    EXPECT_NO_THROW(stage->runOn(stream, {{"s", 1.0f}}));
    // Width 0 has no prepared equation to hand out, so capture must throw where runOn simply
    // returns.
    EXPECT_EQ(failureText([&] { stage->currentInvocationForCapture(); }),
              "Conditional capture of a padded-ragged pointwise stage requires a non-empty selected width.");
    // With a width, the prepared equation's own check refuses a run without scalars.
    selectWidth(*f.x, 2, 3);
    EXPECT_EQ(failureText([&] { stage->runOn(stream); }),
              "StampedEquation::runOn requires runtime scalar values. Call run(runtime_scalars).");
}

TEST(StampedPaddedRaggedPointwise, RefusesInconsistentInputsAndWidths) {
    Fixture f;
    EXPECT_EQ(failureText([&] { f.stage({}); }),
              "StampedPaddedRaggedPointwise requires a non-empty placement-time width family.");
    // Zero is a legal selection at run time, meaning an all-empty batch, but not a width to
    // prepare an equation for.
    EXPECT_EQ(failureText([&] { f.stage({4, 0}); }),
              "StampedPaddedRaggedPointwise width family must contain only positive capacities.");
    EXPECT_EQ(failureText([&] {
                  // Slot 0 is bound to a plain tensor and all sequences are null, leaving nothing
                  // to take the width and partition from.
                  StampedPaddedRaggedPointwise(f.compiled, {"x", "c", "s", "g"}, kAccess,
                                               {f.channelGain, f.channelGain, 0.0f, f.bias},
                                               {nullptr, nullptr, nullptr, nullptr}, {f.y}, {2}, Stream(0));
              }),
              "StampedPaddedRaggedPointwise requires at least one padded value input.");
    EXPECT_EQ(failureText([&] {
                  // Names, bindings and sequences shrink to three slots while the access list and
                  // the compiled equation keep four.
                  StampedPaddedRaggedPointwise(f.compiled, {"x", "c", "s"}, kAccess, {Tensor(), f.channelGain, 0.0f},
                                               {f.x, nullptr, nullptr}, {f.y}, {2}, Stream(0));
              }),
              "StampedPaddedRaggedPointwise received inconsistent compiled/input metadata.");

    Stream stream(0);
    const auto stage = f.stage({2, 4});
    // Width 3 fits the reserved 4 but is not in the family {2, 4}; runOn must refuse it instead of
    // rounding up to 4.
    selectWidth(*f.x, 3, 3);
    EXPECT_EQ(failureText([&] { stage->runOn(stream, {{"s", 1.0f}}); }),
              "T8B padded-ragged pointwise selected a runtime W that was not pre-stamped at placement.");
    // Width 2 is prepared, but two rows of width 2 hold at most 4 values, fewer than the 5
    // claimed.
    selectWidth(*f.x, 2, 5);
    EXPECT_EQ(failureText([&] { stage->runOn(stream, {{"s", 1.0f}}); }),
              "Padded-ragged pointwise active_value_count exceeds B * selected_width_capacity.");

    // Equal offsets in another tensor are another row partition.
    const Tensor equalOffsets = VexaTest::deviceTensor(DataType::UINT32, {kBatch + 1}, std::vector<uint32_t>{0, 2, 3});
    const auto other = sequence(equalOffsets);
    const auto twoInputs = f.stage({2}, other);
    // Both inputs get the same width and population, so the offsets tensor is the one thing left
    // to differ.
    selectWidth(*f.x, 2, 3);
    selectWidth(*other, 2, 3);
    EXPECT_EQ(failureText([&] { twoInputs->runOn(stream, {{"s", 1.0f}}); }),
              "T8B padded-ragged pointwise inputs must share one row partition, channel width, active population, "
              "and selected W.");
    // Construction accepts an output from another partition; the mismatch is found when the stage
    // runs. The input still has width 2 with 3 active values from above, so the earlier checks
    // pass.
    const auto foreignOutput = StampedPaddedRaggedPointwise(
        f.compiled, {"x", "c", "s", "g"}, kAccess, {Tensor(), f.channelGain, 0.0f, f.bias}, {f.x, nullptr, nullptr, nullptr},
        {other}, {2}, Stream(0));
    EXPECT_EQ(failureText([&] { foreignOutput.runOn(stream, {{"s", 1.0f}}); }),
              "T8B padded-ragged pointwise output does not preserve the input row partition/layout.");
}

}  // namespace
