// Ragged causal conv1d stages stamped from expressions: the packed input enters the padded region
// through one pack stage, its tail is zeroed, the convolution runs on the padded form and its result
// is unpacked only where it leaves; run against a host reference over batches of changing widths,
// each with the work it accounts for.
// An element-wise stage marked to run padded reads the convolution's padded result directly.
#include "RaggedConv1dTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausalBackward.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>

namespace {

using namespace RaggedConv1dTest;
using VexaTest::thrownText;

// Counts stages of one kind wherever they stand in the plan. Tests that care about the order of
// stages compare kindsOf instead.
size_t countKindRaggedConv1dStages(const StampedExecutionPlan &plan, Kind kind) {
    const auto &stages = plan.getStages();
    return static_cast<size_t>(std::count_if(stages.begin(), stages.end(), [&](const auto &s) { return s.kind == kind; }));
}

/// What every ragged conv1d stage reports after a run over `active` values at its batch's width: one
/// prepared plan per width of its family, a workspace address exactly when it has a workspace, and
/// reserved storage holding at least the padded operands it names.
void expectDiagnosticOfTheLastRun(const RaggedConv1dDiagnostic &d, uint64_t active, uint64_t paddedInputBytes,
                                  uint64_t paddedOutputBytes) {
    EXPECT_EQ(d.activeValueCount, active);
    EXPECT_EQ(d.paddedInputBytes, paddedInputBytes);
    EXPECT_EQ(d.paddedOutputBytes, paddedOutputBytes);
    // This is a lower bound, because the reservation may hold more than the two padded operands at
    // the width of this run. A stage whose result is dense passes 0 for the padded output, as the
    // filter gradient does.
    EXPECT_GE(d.reservedStorageBytes, paddedInputBytes + paddedOutputBytes);
    EXPECT_GT(d.widthFamilySize, 0u);
    EXPECT_EQ(d.prebuiltPlanCount, d.widthFamilySize);
    EXPECT_EQ(d.workspaceAddress != 0, d.workspaceBytes != 0);
}

/// What a ragged conv1d stage of these fp32 tests accounts for a batch of `active` values over all
/// its rows: 2 * active * C_out * C_in/G * R FLOPs, and the bytes of both channel tensors and the
/// filter; an empty batch moves the filter alone when `filterMovesWhenEmpty`, else nothing.
template <typename Stage>
void expectAccounting(const Stage &stage, uint64_t active, uint64_t outChannels, uint64_t filterElements,
                      bool filterMovesWhenEmpty) {
    // filterElements is already C_out * C_in/G * R, so no channel count appears here. The batch
    // {0, 1, 5} with the 36-element filter of the grouped test has 6 active values and gives 2 * 6
    // * 36 = 432 FLOPs.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(kRows), 2 * active * filterElements);
    // For 6 active values, 4 input channels, 6 output channels and 36 filter elements this is (6 *
    // 10 + 36) * 4 = 384 bytes, at 4 bytes per fp32 value. With no active values, the same filter
    // counts 36 * 4 = 144 bytes or nothing, depending on the flag.
    const uint64_t bytes = active == 0 ? (filterMovesWhenEmpty ? filterElements * 4 : 0)
                                       : (active * (kIn + outChannels) + filterElements) * 4;
    EXPECT_EQ(stage.runtimeLogicalByteCount(kRows), bytes);
}

// Returns the first stage of the kind and dereferences the search result directly, so the plan
// must contain one. Callers check beforehand that the count is one.
const StampedExecutionStage &onlyStageOf(const StampedExecutionPlan &plan, Kind kind) {
    const auto &stages = plan.getStages();
    return *std::find_if(stages.begin(), stages.end(), [&](const auto &s) { return s.kind == kind; });
}

TEST(RaggedConv1dStages, GroupedDilatedCausalConvolutionFollowsEachBatch) {
    // Each of the two groups maps 2 input channels to 3 output channels. Three taps at dilation 2
    // reach back (3 - 1) * 2 = 4 positions, so a row of length 1 uses only its last tap, while
    // position 4 of a row of 5 uses all three.
    constexpr uint64_t kOut = 6, kWidth = 3, kDilation = 2, kGroups = 2;
    const RaggedExpression y =
        raggedInput().causalConv1d(Expression::input("w"), kOut, kWidth, kDilation, std::nullopt, std::nullopt, kGroups);
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y.getValues()}}), 0);

    // The filter is laid out as [C_out, C_in / G, R], here 6 * 2 * 3 = 36 values. The reference
    // indexes the flat vector in that order, so the host values and the device tensor must keep
    // the same layout.
    const std::vector<double> ws = randomValues(kOut * (kIn / kGroups) * kWidth, 3);
    const Tensor offsets(VexaTest::gpu0(), kPartition.getOffsetsDescriptor());
    // The plan is stamped once while this small batch is published, and the loop below then
    // publishes other batches into the same offsets tensor. Nothing in the plan may therefore
    // depend on the row lengths seen at stamping.
    publish(offsets, {1, 1, 1});
    std::vector<double> xs = randomValues(kCapacity * kIn, 4);
    // All 16 slots are filled, not just the active ones. Neighbouring rows lie next to each other
    // in this packed tensor, so a convolution reaching back across a row's start would pick up
    // another row's values and miss the reference.
    const Tensor xt = deviceValues(DataType::FP32, {kCapacity, kIn}, xs);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp(
        {{"x.values", xt}, {"x.offsets", offsets}, {"w", deviceValues(DataType::FP32, {kOut, kIn / kGroups, kWidth}, ws)}},
        stream);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::PaddedRaggedPack), 1u);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::SanitizePaddedRaggedTail), 1u);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::RaggedConv1dCausal), 1u);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::PaddedRaggedUnpack), 1u);

    // Rows of length 0, 1 and odd; the widest row; a narrower batch after a wider one.
    for (const std::vector<uint64_t> &lengths :
         std::vector<std::vector<uint64_t>>{{0, 1, 5}, {7, 3, 2}, {0, 0, 0}, {2, 1, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        // publish writes the offsets to the device and sets the host copy as well, so it has to
        // come before run. For {0, 1, 5} it returns {0, 0, 1, 6}, whose last entry is the active
        // value count.
        const std::vector<uint64_t> host = publish(offsets, lengths);
        plan.run();
        const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
        // The reference holds only host.back() * kOut values, so the output's slots past the
        // active count are not compared. For {0, 0, 0} it is empty, and the accounting below is
        // what that batch checks.
        const std::vector<double> expected = causalConvReference(xs, ws, host, kOut, kWidth, kDilation, kGroups);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
        expectAccounting(*onlyStageOf(plan, Kind::RaggedConv1dCausal).ragged_conv1d_causal, host.back(), kOut,
                         ws.size(), false);
    }
    // The last batch {2, 1, 1}: four values at a width of at least two, fp32 on both sides.
    const RaggedConv1dDiagnostic d = onlyStageOf(plan, Kind::RaggedConv1dCausal).ragged_conv1d_causal->diagnostic();
    // The longest row of the last batch has 2 values, but the stage may pick a wider width from
    // its family, hence a lower bound. The byte counts are then derived from the width it reports:
    // at width 2 they would be 3 * 4 * 2 * 4 = 96 in and 3 * 6 * 2 * 4 = 144 out.
    EXPECT_GE(d.selectedWidth, 2u);
    expectDiagnosticOfTheLastRun(d, 4, kRows * kIn * d.selectedWidth * 4, kRows * kOut * d.selectedWidth * 4);
}

}  // namespace

namespace {

// Holds one ragged input and two filters of the same shape, so tests can chain convolutions or run
// them side by side. Members are initialised in declaration order: each host vector must stay
// above the tensor built from it, because the tensors read xs, ws and vs.
class RaggedConv1dPlans : public ::testing::Test {
   protected:
    Stream stream{0};
    Tensor offsets{VexaTest::gpu0(), kPartition.getOffsetsDescriptor()};
    std::vector<double> xs = randomValues(kCapacity * kIn, 11);
    std::vector<double> ws = randomValues(kIn * kIn * 2, 12);
    std::vector<double> vs = randomValues(kIn * kIn * 2, 13);
    Tensor xt = deviceValues(DataType::FP32, {kCapacity, kIn}, xs);
    Tensor wt = deviceValues(DataType::FP32, {kIn, kIn, 2}, ws);
    Tensor vt = deviceValues(DataType::FP32, {kIn, kIn, 2}, vs);

    // Compiles the outputs and stamps them with a batch already published. The equation is a
    // temporary that is gone when this returns, so the plan is run without it. Pass readsV = false
    // when no output uses "v", so that the inputs hold just the names the equation reads.
    StampedExecutionPlan stamp(std::initializer_list<std::pair<std::string, Expression>> outputs,
                               const std::unordered_map<std::string, Tensor> &preallocated = {}, bool readsV = true) {
        publish(offsets, {2, 0, 3});
        std::unordered_map<std::string, Tensor> inputs{{"x.values", xt}, {"x.offsets", offsets}, {"w", wt}};
        if (readsV)
            inputs.emplace("v", vt);
        return FusedEquation::compile(VexaTest::outputsOf(outputs), 0).stamp(inputs, stream, {}, preallocated);
    }
};

TEST_F(RaggedConv1dPlans, AConvolutionOfAConvolutionReadsThePaddedResultWithoutUnpacking) {
    // The first convolution keeps kIn output channels, so its result has the channel count the
    // second one expects and both filters can be [4, 4, 2].
    const RaggedExpression h = raggedInput().causalConv1d(Expression::input("w"), kIn, 2, 1);
    StampedExecutionPlan plan = stamp({{"y", h.causalConv1d(Expression::input("v"), kIn, 2, 1).getValues()}});
    // The second convolution reads the first's padded output: its tail is zeroed, nothing is packed
    // again, and only the public output is unpacked.
    EXPECT_EQ(kindsOf(plan), (std::vector<Kind>{Kind::PaddedRaggedPack, Kind::SanitizePaddedRaggedTail,
                                                Kind::RaggedConv1dCausal, Kind::SanitizePaddedRaggedTail,
                                                Kind::RaggedConv1dCausal, Kind::PaddedRaggedUnpack}));
    for (const std::vector<uint64_t> &lengths : std::vector<std::vector<uint64_t>>{{2, 0, 3}, {7, 1, 4}}) {
        const std::vector<uint64_t> host = publish(offsets, lengths);
        plan.run();
        std::vector<double> first = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
        // The first reference result covers only active values, 20 of them for {2, 0, 3}, and is
        // extended to the 64 of a full packed input. The added zeros do not affect the second
        // reference, whose indices stay inside the rows.
        first.resize(kCapacity * kIn, 0.0);
        const std::vector<double> expected = causalConvReference(first, vs, host, kIn, 2, 1, 1);
        const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
    }
}

TEST_F(RaggedConv1dPlans, TwoConvolutionsOfOnePackedInputShareItsPackAndTailStages) {
    const RaggedExpression x = raggedInput();
    // Both convolutions are built from the same expression x with the same offsets, which is what
    // lets them read one padded copy. Each result leaves as its own public output and therefore
    // needs its own unpack stage.
    StampedExecutionPlan plan = stamp({{"y", x.causalConv1d(Expression::input("w"), kIn, 2, 1).getValues()},
                                       {"z", x.causalConv1d(Expression::input("v"), kIn, 2, 1).getValues()}});
    const std::vector<Kind> kinds = kindsOf(plan);
    // Counts are checked instead of the full sequence, so the test does not fix the order in which
    // the two independent convolutions and their unpack stages run.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::PaddedRaggedPack), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::SanitizePaddedRaggedTail), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::RaggedConv1dCausal), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::PaddedRaggedUnpack), 2);
    const std::vector<uint64_t> host = publish(offsets, {3, 3, 1});
    plan.run();
    const std::vector<double> y = hostValues(plan.getOutputs().at("y")), z = hostValues(plan.getOutputs().at("z"));
    const std::vector<double> expectedY = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
    const std::vector<double> expectedZ = causalConvReference(xs, vs, host, kIn, 2, 1, 1);
    // Both outputs have kIn channels over the same rows, so one loop bound serves both: 7 active
    // values of 4 channels, or 28 entries each. Different filters make swapped outputs show up as
    // mismatches.
    for (size_t i = 0; i < expectedY.size(); ++i) {
        ASSERT_NEAR(y[i], expectedY[i], 1e-4) << i;
        ASSERT_NEAR(z[i], expectedZ[i], 1e-4) << i;
    }
}

TEST_F(RaggedConv1dPlans, APreallocatedOutputReceivesTheUnpackedResultOrIsRefused) {
    const Expression y = raggedInput().causalConv1d(Expression::input("w"), kIn, 2, 1).getValues();
    // A preallocated output must have the full packed capacity, [16, 4], whatever the batch's
    // active count. The same tensor then serves every batch the partition allows.
    const Tensor caller(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {kCapacity, kIn}));
    StampedExecutionPlan plan = stamp({{"y", y}}, {{"y", caller}}, false);
    EXPECT_EQ(plan.getOutputs().at("y"), caller);
    const std::vector<uint64_t> host = publish(offsets, {1, 2, 3});
    plan.run();
    const std::vector<double> expected = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
    // Reads the caller's own tensor instead of the plan's output, which shows that the unpack
    // stage wrote into that storage.
    const std::vector<double> actual = hostValues(caller);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;

    // The public output is the extent marker over the convolution's padded result, which re-labels it.
    const std::string refused = "Preallocated padded-ragged exit tensor does not match the logical packed layout.";
    // The shape is right here and only the data type differs. The next case keeps fp32 and
    // shortens the capacity from 16 to 15, so each property is shown to be refused by itself, with
    // the same message.
    EXPECT_EQ(thrownText([&] { stamp({{"y", y}}, {{"y", VexaTest::gpuTensor(DataType::FP16, {kCapacity, kIn})}}, false); }),
              refused);
    EXPECT_EQ(thrownText([&] { stamp({{"y", y}}, {{"y", VexaTest::gpuTensor(DataType::FP32, {kCapacity - 1, kIn})}}, false); }),
              refused);
}

}  // namespace

namespace {

TEST(RaggedConv1dStages, GradientsOfAGroupedCausalConvolutionFollowEachBatch) {
    constexpr uint64_t kOut = 6, kWidth = 3, kDilation = 2, kGroups = 2;
    const PhysicalOutputs forward = VexaTest::outputsOf(
        {{"y", raggedInput()
                   .causalConv1d(Expression::input("w"), kOut, kWidth, kDilation, std::nullopt, std::nullopt, kGroups)
                   .getValues()}});
    // Asking for both gradients in one equation lets the two backward stages share the padded dy.
    // The forward convolution is not an output here, so dy is supplied as an input along with x, w
    // and the offsets.
    const FusedEquation backward = backwardEquationOf(forward, {"x.values", "w"});
    const std::vector<double> xs = randomValues(kCapacity * kIn, 21);
    const std::vector<double> ws = randomValues(kOut * (kIn / kGroups) * kWidth, 22);
    const std::vector<double> dys = randomValues(kCapacity * kOut, 23);
    const Tensor offsets(VexaTest::gpu0(), kPartition.getOffsetsDescriptor());
    publish(offsets, {1, 1, 1});
    Stream stream(0);
    StampedExecutionPlan plan = backward.stamp({{"x.values", deviceValues(DataType::FP32, {kCapacity, kIn}, xs)},
                                                {"x.offsets", offsets},
                                                {"w", deviceValues(DataType::FP32, {kOut, kIn / kGroups, kWidth}, ws)},
                                                {"dy", deviceValues(DataType::FP32, {kCapacity, kOut}, dys)}},
                                               stream);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::RaggedConv1dCausalBackwardData), 1u);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::RaggedConv1dCausalBackwardFilter), 1u);
    // dy enters the padded region once for both gradients, and x once for the filter gradient.
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::PaddedRaggedPack), 2u);
    EXPECT_EQ(countKindRaggedConv1dStages(plan, Kind::SanitizePaddedRaggedTail), 2u);

    // The all-empty batch comes last on purpose: the diagnostics after the loop describe the most
    // recent run and are checked against an active count of 0.
    for (const std::vector<uint64_t> &lengths :
         std::vector<std::vector<uint64_t>>{{0, 1, 5}, {7, 3, 2}, {2, 0, 1}, {0, 0, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        const std::vector<uint64_t> host = publish(offsets, lengths);
        plan.run();
        const Conv1dGradients expected = causalConvGradients(xs, ws, dys, host, kOut, kWidth, kDilation, kGroups);
        const std::vector<double> dx = hostValues(plan.getOutputs().at("x.values_grad"));
        const std::vector<double> dw = hostValues(plan.getOutputs().at("w_grad"));
        for (size_t i = 0; i < expected.dx.size(); ++i)
            ASSERT_NEAR(dx[i], expected.dx[i], 1e-4) << i;
        // dW is dense and does not shrink with the batch, so its size must match exactly, while dx
        // is compared only over the active values. For the empty batch the reference is 36 zeros,
        // so the stage must still write the gradient; values left from {2, 0, 1} would fail.
        ASSERT_EQ(dw.size(), expected.dw.size());
        for (size_t i = 0; i < expected.dw.size(); ++i)
            ASSERT_NEAR(dw[i], expected.dw[i], 1e-4) << i;
        expectAccounting(*onlyStageOf(plan, Kind::RaggedConv1dCausalBackwardData).ragged_conv1d_causal_backward_data,
                         host.back(), kOut, ws.size(), false);
        // The filter gradient uses the same sums as the data gradient, since x, dy and the
        // filter-shaped tensor are moved either way. It differs for an empty batch, where its 36
        // zeros are still written and count as 144 bytes.
        expectAccounting(*onlyStageOf(plan, Kind::RaggedConv1dCausalBackwardFilter).ragged_conv1d_causal_backward_filter,
                         host.back(), kOut, ws.size(), true);
    }
    // The last batch was all empty; both gradients still report the width they ran at.
    const RaggedConv1dDiagnostic data =
        onlyStageOf(plan, Kind::RaggedConv1dCausalBackwardData).ragged_conv1d_causal_backward_data->diagnostic();
    const RaggedConv1dDiagnostic filter =
        onlyStageOf(plan, Kind::RaggedConv1dCausalBackwardFilter).ragged_conv1d_causal_backward_filter->diagnostic();
    const uint64_t width = data.selectedWidth;
    EXPECT_EQ(filter.selectedWidth, width);
    // The data gradient takes padded dy with kOut channels and produces padded dx with kIn, the
    // reverse of the forward stage.
    expectDiagnosticOfTheLastRun(data, 0, kRows * kOut * width * 4, kRows * kIn * width * 4);
    // The filter gradient reads both dy and x in padded form, so its input has kOut + kIn = 10
    // channels, or 3 * 10 * 4 = 120 bytes per unit of width. Its result is dense, so it reports no
    // padded output.
    expectDiagnosticOfTheLastRun(filter, 0, kRows * (kOut + kIn) * width * 4, 0);
}

TEST(RaggedConv1dStages, APreallocatedFilterGradientMustHaveTheGroupedLayout) {
    const PhysicalOutputs forward = VexaTest::outputsOf(
        {{"y", raggedInput().causalConv1d(Expression::input("w"), 2, 3, 1, std::nullopt, std::nullopt, 2).getValues()}});
    const Tensor offsets(VexaTest::gpu0(), kPartition.getOffsetsDescriptor());
    publish(offsets, {1, 2, 3});
    // Builds and stamps a fresh backward equation for w alone, with dW as the requested output. No
    // plan is run in this test, so only the shapes and types of the operands matter, not their
    // contents.
    const auto stampWith = [&](const Tensor &dW) {
        return backwardEquationOf(forward, {"w"}).stamp({{"x.values", VexaTest::gpuTensor(DataType::FP32, {kCapacity, kIn})},
                                                         {"x.offsets", offsets},
                                                         {"w", VexaTest::gpuTensor(DataType::FP32, {2, kIn / 2, 3})},
                                                         {"dy", VexaTest::gpuTensor(DataType::FP32, {kCapacity, 2})}},
                                                        Stream(0), {}, {{"w_grad", dW}});
    };
    // [C_out, C_in, R] over two groups is refused (the gradient is [C_out, C_in / G, R]) before the stage.
    EXPECT_EQ(thrownText([&] { stampWith(VexaTest::gpuTensor(DataType::FP32, {2, kIn, 3})); }),
              "Requested output shape [2, 4, 3] does not match the output shape the equation computes, [2, 2, 3].");
    // This tensor has the grouped shape [2, 2, 3], so it passes the shape check that stopped the
    // previous one. The fp16 type is then refused with the backward-filter message.
    EXPECT_EQ(thrownText([&] { stampWith(VexaTest::gpuTensor(DataType::FP16, {2, kIn / 2, 3})); }),
              "Preallocated ragged Conv1D backward-filter output does not match dense dW layout.");
    const Tensor dW = VexaTest::gpuTensor(DataType::FP32, {2, kIn / 2, 3});
    EXPECT_EQ(stampWith(dW).getOutputs().at("w_grad"), dW);
}

}  // namespace

namespace {

/// The index of the first fused stage of `compiled` that computes something.
size_t firstComputingFusedStage(const CompiledOutputs &compiled) {
    // A multiplication is taken as the sign of a computing stage, so fused stages without one are
    // skipped. The tests that use this multiply by "g" in their element-wise function, which makes
    // that stage findable.
    for (size_t index = 0; index < compiled.stages.size(); ++index) {
        const CompiledExecutionStage &stage = compiled.stages[index];
        if (stage.kind == CompiledExecutionStageKind::FusedKernel &&
            std::any_of(stage.expr.nodes.begin(), stage.expr.nodes.end(),
                        [](const ExprNode &node) { return node.op == ExprOp::MUL; }))
            return index;
    }
    // The stage count stands for "not found"; the caller checks that the index is below it before
    // using it.
    return compiled.stages.size();
}

class MarkedPointwisePlans : public ::testing::Test {
   protected:
    Tensor offsets{VexaTest::gpu0(), kPartition.getOffsetsDescriptor()};
    std::vector<double> xs = randomValues(kCapacity * kIn, 41), ws = randomValues(kIn * kIn * 2, 42),
                        gains = randomValues(kIn, 43), shifts = randomValues(kIn, 44), us = randomValues(kCapacity * kIn, 45),
                        columns = randomValues(kCapacity, 46);
    // A pool of operands from which each test names the ones its equation reads. "g" as [4] and
    // "h" as [1, 4] are two forms of a per-channel operand, "s" is a single value, "u" has the
    // packed ragged layout and "column" has one value per packed position. The host vectors above
    // must be declared first, as these tensors are built from them.
    FusedEquation::TensorMap available{{"x.values", deviceValues(DataType::FP32, {kCapacity, kIn}, xs)},
                                    {"x.offsets", offsets},
                                    {"w", deviceValues(DataType::FP32, {kIn, kIn, 2}, ws)},
                                    {"g", deviceValues(DataType::FP32, {kIn}, gains)},
                                    {"h", deviceValues(DataType::FP32, {1, kIn}, shifts)},
                                    {"s", deviceValues(DataType::FP32, {1}, {0.5})},
                                    {"u", deviceValues(DataType::FP32, {kCapacity, kIn}, us)},
                                    {"column", deviceValues(DataType::FP32, {kCapacity, 1}, columns)}};

    /// The equation of `output` with its element-wise stage over the convolution's result marked to
    /// run padded, as the compiler marks stages between padded stages.
    StampedExecutionPlan stampMarked(const FusedEquation &equation, const std::vector<std::string> &operands) {
        publish(offsets, {2, 0, 3});
        FusedEquation::TensorMap inputs;
        for (const std::string &name : operands)
            inputs.emplace(name, available.at(name));
        // The marks below are written into the compiled object returned here, and the stamp call
        // at the end has to pick up that same object. It is therefore given the same equation and
        // the same inputs.
        const std::shared_ptr<CompiledOutputs> compiled = equation.compileForInputs(inputs, {}, {});
        const auto conv = std::find_if(compiled->stages.begin(), compiled->stages.end(), [](const auto &stage) {
            return stage.kind == CompiledExecutionStageKind::RaggedConv1dCausal;
        });
        EXPECT_NE(conv, compiled->stages.end());
        // The convolution's third input is its offsets. Their value id ties the marked stage to
        // the same row partition as the convolution it reads from.
        const uint32_t offsetsId = conv->inputValueIds[2];
        const size_t pointwise = firstComputingFusedStage(*compiled);
        EXPECT_LT(pointwise, compiled->stages.size());
        // The mark has two parts: this entry names the offsets the stage runs under, keyed by its
        // index among the compiled stages. The next one gives its output the same padded
        // representation as the convolution's result, which fits because the element-wise function
        // keeps the rows and the 4 channels.
        compiled->paddedRaggedStageOffsets[static_cast<uint32_t>(pointwise)] = offsetsId;
        compiled->paddedRaggedRepresentations[paddedRaggedRepresentationKey(
            compiled->stages[pointwise].outputs[0].valueId, offsetsId)] =
            compiled->paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(conv->outputs[0].valueId, offsetsId));
        return equation.stamp(inputs, Stream(0));
    }

    /// conv(x) * g + h * s per packed position, for the batch of `host` offsets.
    std::vector<double> expected(const std::vector<uint64_t> &host) const {
        std::vector<double> y = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
        // Packed values are stored position by position, so i % kIn is the channel: i = 6 is
        // position 1, channel 2, and uses gains[2] and shifts[2]. The factor 0.5 is the value of
        // "s".
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = y[i] * gains[i % kIn] + shifts[i % kIn] * 0.5;
        return y;
    }
};

TEST_F(MarkedPointwisePlans, AMarkedStageRunsOnThePaddedResultWithPerChannelAndUniformOperands) {
    const RaggedExpression h = raggedInput().causalConv1d(Expression::input("w"), kIn, 2, 1);
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", h.mapValues([](const Expression &v) {
                                         return v * Expression::input("g") + Expression::input("h") * Expression::input("s");
                                     }).getValues()}}),
        0);
    StampedExecutionPlan plan = stampMarked(equation, {"x.values", "x.offsets", "w", "g", "h", "s"});
    // Nothing is unpacked between the convolution and the element-wise stage.
    EXPECT_EQ(kindsOf(plan), (std::vector<Kind>{Kind::PaddedRaggedPack, Kind::SanitizePaddedRaggedTail,
                                                   Kind::RaggedConv1dCausal, Kind::PaddedRaggedPointwise,
                                                   Kind::PaddedRaggedUnpack}));
    // The batches grow to the widest row of 7, then drop to no values at all, and {1, 1, 1} checks
    // that the plan still computes correctly after an empty run.
    for (const std::vector<uint64_t> &lengths :
         std::vector<std::vector<uint64_t>>{{2, 0, 3}, {7, 1, 4}, {0, 0, 0}, {1, 1, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        const std::vector<uint64_t> host = publish(offsets, lengths);
        plan.run();
        const std::vector<double> want = expected(host);
        const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(actual[i], want[i], 1e-4) << i;
    }
}

TEST_F(MarkedPointwisePlans, APackedOperandOfTheRaggedLayoutEntersThroughOnePackStage) {
    const RaggedExpression h = raggedInput().causalConv1d(Expression::input("w"), kIn, 2, 1);
    // "u" has the shape [16, 4] of the packed values, one entry per position and channel. It
    // cannot be broadcast over the padded result and has to be brought into the same padded layout
    // first.
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", h.mapValues([](const Expression &v) {
                                         return v * Expression::input("g") + Expression::input("u");
                                     }).getValues()}}),
        0);
    StampedExecutionPlan plan = stampMarked(equation, {"x.values", "x.offsets", "w", "g", "u"});
    // The pack of "u" has no tail stage after it. An element-wise stage combines each position
    // only with itself, so whatever lies in the padding cannot reach an active value.
    EXPECT_EQ(kindsOf(plan), (std::vector<Kind>{Kind::PaddedRaggedPack, Kind::SanitizePaddedRaggedTail,
                                                   Kind::RaggedConv1dCausal, Kind::PaddedRaggedPack,
                                                   Kind::PaddedRaggedPointwise, Kind::PaddedRaggedUnpack}));
    // The second batch sums to 7 + 7 + 2 = 16, the full capacity, with two rows at the maximum
    // length. Every slot of the packed output is compared in that run.
    for (const std::vector<uint64_t> &lengths : std::vector<std::vector<uint64_t>>{{3, 0, 2}, {7, 7, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        const std::vector<uint64_t> host = publish(offsets, lengths);
        plan.run();
        const std::vector<double> conv = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
        const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
        for (size_t i = 0; i < conv.size(); ++i)
            ASSERT_NEAR(actual[i], conv[i] * gains[i % kIn] + us[i], 1e-4) << i;
    }
}

TEST_F(MarkedPointwisePlans, AStageWithAnOperandOfAnotherShapeFallsBackToTheFusedKernel) {
    // A [rows, 1] operand is neither the ragged layout, a per-channel vector nor a single value.
    const RaggedExpression h = raggedInput().causalConv1d(Expression::input("w"), kIn, 2, 1);
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", h.mapValues([](const Expression &v) {
                                         return v * Expression::input("g") * Expression::input("column");
                                     }).getValues()}}),
        0);
    // The stage is marked exactly as in the other tests, so the fallback is decided when the plan
    // is stamped, from the operand shapes, and not by a missing mark.
    StampedExecutionPlan plan = stampMarked(equation, {"x.values", "x.offsets", "w", "g", "column"});
    const std::vector<Kind> kinds = kindsOf(plan);
    // Both counts matter: no padded element-wise stage may appear, and the one fused kernel must
    // take over its work. The result below then shows that it reads correctly unpacked values.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::PaddedRaggedPointwise), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::FusedKernel), 1);
    const std::vector<uint64_t> host = publish(offsets, {2, 5, 1});
    plan.run();
    const std::vector<double> conv = causalConvReference(xs, ws, host, kIn, 2, 1, 1);
    const std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
    // "column" holds one value per packed position, so it is indexed by i / kIn while the gain is
    // indexed by channel: i = 6 uses gains[2] and columns[1].
    for (size_t i = 0; i < conv.size(); ++i)
        ASSERT_NEAR(actual[i], conv[i] * gains[i % kIn] * columns[i / kIn], 1e-4) << i;
}

}  // namespace
