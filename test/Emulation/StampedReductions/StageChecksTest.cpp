// The stamped scan, segmented-broadcast and min/max backward stages and their stamp functions on
// their own: what each refuses, the plan a scan picks, ties in a min/max backward, and the work
// counts the segmented stages report from a published row partition.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedReduceMinMaxBackward.h"
#include "Utilities/Expression/StampedEquation/StampedScanStages.h"
#include "Utilities/Expression/StampedEquation/StampedSegmentedBroadcast.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::gpuTensor;
using VexaTest::thrownText;

// Three rows of 4 elements are spread over up to 10 packed rows. The stage is built but not run;
// what is tested is how its counts follow the published offsets and what its constructor refuses.
TEST(StageChecks, SegmentedBroadcastStageChecksAndWorkCounts) {
    Stream stream(0);
    const RowPartitionDescriptor descriptor(3, 10, 10, DataType::UINT32);
    Tensor offsets(VexaTest::gpu0(), descriptor.getOffsetsDescriptor());
    auto compiled = std::make_shared<CompiledSegmentedBroadcast>();
    // Equals the leading extent of the output and the capacity given to the partition. The
    // published offsets end at 9, so one output row stays inactive and must not be counted.
    compiled->maxActiveValues = 10;
    compiled->elementsPerValue = 4;
    const Tensor values = gpuTensor(DataType::FP32, {3, 4}), output = gpuTensor(DataType::FP32, {10, 4});

    const StampedSegmentedBroadcast stage(compiled, values, offsets, output, stream);
    EXPECT_EQ(stage.runtimeLogicalFlopCount(0), std::nullopt);
    EXPECT_EQ(stage.runtimeLogicalByteCount(0), std::nullopt);
    RowPartitionRuntime(offsets, descriptor).setHostOffsets({0, 2, 5, 9});
    // A plain broadcast counts one operation per active output element: 9 * 4 = 36, not 10 * 4.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(0), 9u * 4);
    // The first two rows end at offset 5, so 5 packed rows of 4 elements are covered.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(2), 5u * 4);
    // Asking for more rows than the 3 in the partition gives no count.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(4), std::nullopt);
    // Two rows: their 2 x 4 values read, the 5 x 4 elements they cover written.
    EXPECT_EQ(stage.runtimeLogicalByteCount(2), (2u * 4 + 5u * 4) * 4);
    // Normalizing by row length doubles the work per element, 2 * 9 * 4 = 72. The new stage uses
    // the offsets tensor that already has its partition published, so it can answer at once.
    auto normalized = std::make_shared<CompiledSegmentedBroadcast>(*compiled);
    normalized->normalizeByLength = true;
    EXPECT_EQ(StampedSegmentedBroadcast(normalized, values, offsets, output, stream).runtimeLogicalFlopCount(0), 2u * 9 * 4);

    // Offsets stay valid throughout; the plan, the input and the output are the parts a case can
    // vary.
    const auto refusal = [&](std::shared_ptr<CompiledSegmentedBroadcast> plan, const Tensor &in, const Tensor &out) {
        return thrownText([&] { StampedSegmentedBroadcast(plan, in, offsets, out, stream); });
    };
    EXPECT_EQ(refusal(nullptr, values, output), "StampedSegmentedBroadcast requires a compiled descriptor.");
    EXPECT_EQ(refusal(compiled, gpuTensor(DataType::FP16, {3, 4}), output),
              "StampedSegmentedBroadcast tensor dtypes do not match the compiled descriptor.");
    // The leading extent of 10 is right and the trailing one is 2 instead of 4, so this is refused
    // for the shape of the output.
    EXPECT_EQ(refusal(compiled, values, gpuTensor(DataType::FP32, {10, 2})),
              "StampedSegmentedBroadcast output shape does not match [max_output_values,D...].");
    // Input and output agree with each other on 4 trailing elements, so the shape check passes and
    // the mismatch lies in the descriptor alone.
    auto wide = std::make_shared<CompiledSegmentedBroadcast>(*compiled);
    wide->elementsPerValue = 3;
    EXPECT_EQ(refusal(wide, values, output), "StampedSegmentedBroadcast elements-per-value metadata does not match tensor shapes.");
}

// Constructs scan stages without running them. The first part reads which plan the constructor
// picked from the shape, the rest collects its refusals.
TEST(StageChecks, ScanStagePlansAndRefusals) {
    Stream stream(0);
    auto sum = std::make_shared<CompiledScan>();
    sum->scanOp = ScanOp::Sum;
    sum->scanMode = ScanMode::Inclusive;
    sum->scanAxis = std::numeric_limits<uint64_t>::max();
    const Tensor column = gpuTensor(DataType::FP32, {4, 1}), row = gpuTensor(DataType::FP32, {1, 7});
    // Same descriptor, different shapes: four rows of one element take the uniform-rows plan,
    // while a single row of seven does not.
    EXPECT_TRUE(StampedScan(sum, column, gpuTensor(DataType::FP32, {4, 1}), stream).runsUniformRows());
    EXPECT_FALSE(StampedScan(sum, row, gpuTensor(DataType::FP32, {1, 7}), stream).runsUniformRows());
    // A dense scan reports no counts.
    EXPECT_EQ(StampedScan(sum, row, gpuTensor(DataType::FP32, {1, 7}), stream).runtimeLogicalFlopCount(0), std::nullopt);

    // The copy keeps the mode and axis of the sum scan. Descriptor and output tensor both say
    // INT32, so they agree with each other and the refusal is about the type itself.
    auto argMax = std::make_shared<CompiledScan>(*sum);
    argMax->scanOp = ScanOp::ArgMax;
    argMax->outputDType = DataType::INT32;
    EXPECT_EQ(thrownText([&] { StampedScan(argMax, row, gpuTensor(DataType::INT32, {1, 7}), stream); }),
              "Expression arg scan output dtype must be UINT32.");
    EXPECT_EQ(thrownText([&] { StampedScan(nullptr, row, row, stream); }), "StampedScan requires a compiled scan descriptor.");
    // The descriptor is not marked segmented, so passing an offsets tensor at all is a mismatch,
    // even one with a plausible length.
    EXPECT_EQ(thrownText([&] { StampedScan(sum, row, row, stream, gpuTensor(DataType::UINT32, {2})); }),
              "StampedScan segmented-offset input does not match the compiled scan descriptor.");
    // The output has the same 7 elements but one dimension instead of two, which shows that
    // dimensions are compared and not element counts.
    EXPECT_EQ(thrownText([&] { StampedScan(sum, row, gpuTensor(DataType::FP32, {7}), stream); }),
              "Expression scan output shape must match input shape.");
}

// The stamp functions do not depend on the equation they are called on.
const FusedEquation &anyEquation() {
    // A function-local static is compiled on the first call and then shared, so the tests that
    // need an equation pay for one compilation and the returned reference stays valid between
    // them.
    static const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") * 2.0}}), 0);
    return equation;
}

// When several elements equal the maximum, the whole gradient must go to exactly one of them. The
// test does not fix which one, since it checks the number of winners and the sum over the tied
// positions.
TEST(StageChecks, DenseReduceMinMaxBackwardGivesTiesToOneWinner) {
    Stream stream(0);
    auto compiled = std::make_shared<CompiledReduceMinMaxBackward>();
    compiled->op = ExprOp::RMAX_BW;
    compiled->reductionAxes = {1};
    // Row 0 has its maximum 5 at columns 1 and 2; row 1 is 7 everywhere, so all four columns tie.
    Tensor input = deviceValues(DataType::FP32, {2, 4}, {1, 5, 5, 2, 7, 7, 7, 7});
    // The grad may keep the reduced axis as a singleton or drop it.
    for (const std::vector<uint64_t> gradDims : {std::vector<uint64_t>{2, 1}, std::vector<uint64_t>{2}}) {
        // Both gradients are nonzero, which is what lets a nonzero output element identify a
        // winner below.
        Tensor grad = deviceValues(DataType::FP32, gradDims, {3, -2});
        // This overload takes no output tensor, so the result is fetched from the stage
        // afterwards.
        auto stage = anyEquation().stampReduceMinMaxBackward(compiled, input, grad, stream);
        EXPECT_EQ(stage->runtimeLogicalFlopCount(0), std::nullopt);
        stage->run();
        const std::vector<double> dx = hostValues(stage->getOutput());
        for (size_t row = 0; row < 2; ++row) {
            int winners = 0;
            for (size_t c = 0; c < 4; ++c)
                winners += dx[row * 4 + c] != 0.0;
            EXPECT_EQ(winners, 1) << row;
        }
        // Row 0 may come out as {0, 3, 0, 0} or {0, 0, 3, 0}; both sum to 3. An even split into
        // 1.5 + 1.5 would pass this line too, but the winner count above rules it out.
        EXPECT_EQ(dx[1] + dx[2], 3.0);
        EXPECT_EQ(dx[4] + dx[5] + dx[6] + dx[7], -2.0);
    }

    Tensor grad = gpuTensor(DataType::FP32, {2, 1});
    // Uses the overload that also accepts offsets and a preallocated output, so those two can be
    // wrong as well.
    const auto refusal = [&](const std::shared_ptr<CompiledReduceMinMaxBackward> &plan, Tensor &in, Tensor &g,
                             const std::optional<Tensor> &offsets, const std::optional<Tensor> &out) {
        return thrownText([&] { anyEquation().stampReduceMinMaxBackward(plan, in, g, offsets, out, stream); });
    };
    // Reducing axis 1 of a [2, 4] input leaves 2 elements, so the gradient may be [2] or [2, 1].
    // Four elements would match the axis that was reduced away.
    Tensor wrongGrad = gpuTensor(DataType::FP32, {4});
    Tensor halfInput = gpuTensor(DataType::FP16, {2, 4});
    EXPECT_EQ(refusal(nullptr, input, grad, std::nullopt, std::nullopt),
              "stampReduceMinMaxBackward requires non-null compiled stage.");
    EXPECT_EQ(refusal(compiled, halfInput, grad, std::nullopt, std::nullopt),
              "Runtime reduce-min/max-backward input dtype does not match the compiled reduction input dtype.");
    EXPECT_EQ(refusal(compiled, input, wrongGrad, std::nullopt, std::nullopt),
              "Grad-output tensor dimensions are incompatible with reduce-min/max-backward stage.");
    // Three offsets would describe the two rows correctly; they are refused because the descriptor
    // is a dense one.
    EXPECT_EQ(refusal(compiled, input, grad, gpuTensor(DataType::UINT32, {3}), std::nullopt),
              "Dense reduce-min/max backward does not accept row-partition offsets.");
    // The transposed shape has the same 8 elements, so a check on size alone would let it through.
    EXPECT_EQ(refusal(compiled, input, grad, std::nullopt, gpuTensor(DataType::FP32, {4, 2})),
              "Preallocated reduce-min/max-backward output tensor dimensions do not match the input dimensions.");

    // The stage constructor takes an already built arg reduction, so one is made here for the same
    // op, axis and input. That allows a winner tensor of the wrong type to be handed in, which the
    // stamp function gives no way to do.
    const std::shared_ptr<BuiltReduction> built = StampedEquation::buildReduction(
        ExprOp::RMAX, {1}, {}, DataType::FP32, DataType::FP32, DataType::FP32, ReductionResultKind::Arg, input, 0);
    EXPECT_EQ(thrownText([&] {
                  StampedReduceMinMaxBackward(built, input, grad, gpuTensor(DataType::FP32, {2, 4}),
                                              gpuTensor(DataType::INT64, {2, 1}), stream);
              }),
              "StampedReduceMinMaxBackward requires UINT32 local winner indices.");
}

// Input [6, 4] in rows [0, 2), [2, 5), [5, 6) of a 3-row batch: the trailing extents agree (24 / 6 = 12 / 3).
TEST(StageChecks, SegmentedReduceMinMaxBackwardChecksAndWorkCounts) {
    // Stamps one valid stage for the counts, then changes one tensor or descriptor at a time for
    // the refusals. Nothing is run on the device.
    Stream stream(0);
    auto compiled = std::make_shared<CompiledReduceMinMaxBackward>();
    compiled->op = ExprOp::SEG_REDUCE_MAX_BW;
    compiled->segmented = true;
    compiled->offsetsDType = DataType::UINT32;
    const RowPartitionDescriptor descriptor(3, 6, 6, DataType::UINT32);
    Tensor offsets(VexaTest::gpu0(), descriptor.getOffsetsDescriptor());
    Tensor input = gpuTensor(DataType::FP32, {6, 4}), grad = gpuTensor(DataType::FP32, {3, 4});
    // No output is supplied, and the call has no parameter for the winner indices; the stage
    // provides both.
    auto stage = anyEquation().stampReduceMinMaxBackward(compiled, input, grad, offsets, std::nullopt, stream);
    EXPECT_EQ(stage->getWinners().getDataType(), DataType::UINT32);
    EXPECT_EQ(stage->runtimeLogicalFlopCount(0), std::nullopt);
    RowPartitionRuntime(offsets, descriptor).setHostOffsets({0, 2, 5, 6});
    // Two operations per active input element, 2 * 6 * 4 = 48. All 6 packed rows are active in
    // this partition.
    EXPECT_EQ(stage->runtimeLogicalFlopCount(0), 2u * 6 * 4);
    // The terms follow the shapes of input, gradient and output: (24 + 12 + 24) * 4 = 240 bytes.
    // The 3 x 4 winner indices are not part of the count.
    EXPECT_EQ(stage->runtimeLogicalByteCount(0), (6u * 4 + 3u * 4 + 6u * 4) * 4);

    // The tensors are taken by value so that cases can pass temporaries; the helper in the dense
    // test takes references and needs named tensors.
    const auto refusal = [&](const std::shared_ptr<CompiledReduceMinMaxBackward> &plan, Tensor in, Tensor g,
                             const std::optional<Tensor> &rowOffsets) {
        return thrownText([&] { anyEquation().stampReduceMinMaxBackward(plan, in, g, rowOffsets, std::nullopt, stream); });
    };
    EXPECT_EQ(refusal(compiled, input, grad, std::nullopt), "Segmented reduce-min/max backward requires row-partition offsets.");
    // Four offsets are the right length for 3 rows, so only the dtype is wrong.
    EXPECT_EQ(refusal(compiled, input, grad, gpuTensor(DataType::UINT64, {4})),
              "Runtime segmented reduce-min/max-backward offsets dtype does not match compiled dtype.");
    // N rows need N + 1 offsets, so a single offset describes zero rows and contradicts the 3 rows
    // of the gradient.
    EXPECT_EQ(refusal(compiled, input, grad, gpuTensor(DataType::UINT32, {1})),
              "Segmented reduce-min/max backward received inconsistent batch dimensions.");
    // The same message from the other side: the offsets describe 3 rows and the gradient has 4.
    EXPECT_EQ(refusal(compiled, input, gpuTensor(DataType::FP32, {4, 4}), offsets),
              "Segmented reduce-min/max backward received inconsistent batch dimensions.");
    // The batch agrees at 3 rows, but the gradient has 6 / 3 = 2 elements per row against 24 / 6 =
    // 4 in the input.
    EXPECT_EQ(refusal(compiled, input, gpuTensor(DataType::FP32, {3, 2}), offsets),
              "Segmented reduce-min/max backward input and upstream gradient trailing extents must match.");
    // All three dtypes change together and the tensors follow, so the descriptor checks pass and
    // the backend's own limit on the input type is reached.
    auto doubles = std::make_shared<CompiledReduceMinMaxBackward>(*compiled);
    doubles->inputDType = doubles->gradDType = doubles->outputDType = DataType::FP64;
    EXPECT_EQ(refusal(doubles, gpuTensor(DataType::FP64, {6, 4}), gpuTensor(DataType::FP64, {3, 4}), offsets),
              "Segmented reduce-min/max backward input dtype is not supported by the CUB arg-reduction backend.");
    // Goes through the constructor because the winner tensor can be chosen there. Its shape [3, 4]
    // matches the gradient, leaving UINT16 as the reason for the refusal.
    EXPECT_EQ(thrownText([&] {
                  StampedReduceMinMaxBackward(CubArgReductionOp::ArgMax, input, grad, gpuTensor(DataType::FP32, {6, 4}),
                                              gpuTensor(DataType::UINT16, {3, 4}), offsets, stream);
              }),
              "Segmented reduce-min/max backward requires UINT32/UINT64 winner indices shaped like the upstream gradient.");
}

// Keeps one valid set of tensors and varies the descriptor, the gradient or the offsets, so each
// message can be traced to a single change.
TEST(StageChecks, ScanMinMaxBackwardRefusals) {
    Stream stream(0);
    auto compiled = std::make_shared<CompiledScanMinMaxBackward>();
    compiled->scanOp = ScanOp::Max;
    compiled->scanMode = ScanMode::Inclusive;
    compiled->scanAxis = std::numeric_limits<uint64_t>::max();
    Tensor input = gpuTensor(DataType::FP32, {2, 5}), grad = gpuTensor(DataType::FP32, {2, 5});
    Tensor gradInput = gpuTensor(DataType::FP32, {2, 5}), shortGrad = gpuTensor(DataType::FP32, {2, 4});
    const auto refusal = [&](const std::shared_ptr<CompiledScanMinMaxBackward> &plan, Tensor &g,
                             const std::optional<Tensor> &offsets) {
        return thrownText([&] { anyEquation().stampScanMinMaxBackward(plan, input, g, offsets, gradInput, stream); });
    };
    EXPECT_EQ(refusal(compiled, grad, std::nullopt), "");
    EXPECT_EQ(refusal(nullptr, grad, std::nullopt), "stampScanMinMaxBackward requires non-null compiled stage.");
    // A copy that differs in the op alone: a sum scan has no winning element to send the gradient
    // to.
    auto sum = std::make_shared<CompiledScanMinMaxBackward>(*compiled);
    sum->scanOp = ScanOp::Sum;
    EXPECT_EQ(refusal(sum, grad, std::nullopt), "stampScanMinMaxBackward supports only min/max scans.");
    // The gradient is one element short along the scanned rows, 4 instead of 5; it must match the
    // input dimension by dimension.
    EXPECT_EQ(refusal(compiled, shortGrad, std::nullopt), "Scan-min/max-backward grad/output dimensions must match input dimensions.");
    // The length would fit two rows, but this descriptor is not segmented, so the presence of
    // offsets is already the mismatch.
    EXPECT_EQ(refusal(compiled, grad, gpuTensor(DataType::UINT32, {3})),
              "Scan-min/max-backward segmented-offset presence does not match compiled descriptor.");
}

// Rows of lengths [3, 0, 5, 1] over 11 packed values: 9 active.
TEST(StageChecks, SegmentedScanStagesCountThePublishedActiveValues) {
    Stream stream(0);
    const RowPartitionDescriptor descriptor(4, 11, 11, DataType::UINT32);
    Tensor offsets(VexaTest::gpu0(), descriptor.getOffsetsDescriptor());
    auto scan = std::make_shared<CompiledScan>();
    scan->scanOp = ScanOp::Sum;
    scan->segmented = true;
    scan->offsetsDType = DataType::UINT32;
    Tensor input = gpuTensor(DataType::FP32, {11});
    // Both stages in this test are given the same offsets tensor, so a single publication further
    // down supplies the counts of the forward and the backward scan.
    const StampedScan stage(scan, input, gpuTensor(DataType::FP32, {11}), stream, offsets);
    auto compiled = std::make_shared<CompiledScanMinMaxBackward>();
    compiled->scanOp = ScanOp::Max;
    compiled->segmented = true;
    compiled->offsetsDType = DataType::UINT32;
    Tensor grad = gpuTensor(DataType::FP32, {11}), gradInput = gpuTensor(DataType::FP32, {11});
    auto backward = anyEquation().stampScanMinMaxBackward(compiled, input, grad, offsets, gradInput, stream);
    // Until offsets are published the number of active values is unknown, and the stages say so
    // instead of falling back to the capacity of 11.
    EXPECT_EQ(stage.runtimeLogicalElementCount(0), std::nullopt);
    EXPECT_EQ(backward->runtimeLogicalFlopCount(0), std::nullopt);

    RowPartitionRuntime(offsets, descriptor).setHostOffsets({0, 3, 3, 8, 9});
    // One operation per active value. The two packed values past the last offset are left out, so
    // the result is 9 and not 11.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(0), 9u);
    // The first two rows have lengths 3 and 0, and the offset after them is 3.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(2), 3u);
    // One FP32 value read and one written per active value: 9 * 8 = 72 bytes.
    EXPECT_EQ(stage.runtimeLogicalByteCount(0), 9u * (4 + 4));
    // The backward stage is counted at 4 operations per active value, 36 in total.
    EXPECT_EQ(backward->runtimeLogicalFlopCount(0), 4u * 9);
    // Three FP32 tensors take part, input, gradient and result, which makes 12 bytes per active
    // value and 108 in total.
    EXPECT_EQ(backward->runtimeLogicalByteCount(0), 9u * (4 + 4 + 4));
}

}  // namespace
