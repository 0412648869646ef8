// Logical work counts: the checked helpers, the active values of a published row partition, the
// ragged accountings, and the order in which a plan takes each stage's count.
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausal.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
// Checks how logical flops and bytes are counted, from the overflow-checked helpers up to the
// totals of a plan. Offsets bound to a tensor on the host give the number of active values, the
// ragged accountings turn that number into flops or bytes, and a plan sums its stages. Several
// tests share the batch of publishedCarrier, so their numbers follow from its offsets. A ragged
// count that is unknown or too large comes back empty, while the checked helpers and the plan
// totals throw on overflow.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

/// A UINT64 offsets tensor of a 3-row batch whose host offsets [0, 3, 3, 7] are bound.
Tensor publishedCarrier() {
    const RowPartitionDescriptor descriptor(3, 10, 10, DataType::UINT64);
    Tensor offsets(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), descriptor.getOffsetsDescriptor());
    // Three rows need four offsets. The row lengths are 3, 0 and 4, so 7 of the 10 possible values
    // are active, and the empty middle row makes the counts for one and two rows equal.
    RowPartitionRuntime(offsets, descriptor).setHostOffsets({0, 3, 3, 7});
    return offsets;
}

TEST(StampedWorkAccounting, CheckedArithmeticAndElementBytes) {
    // A zero factor is a valid product of 0, even beside the largest value.
    EXPECT_EQ(raggedFlopCheckedMul(0, kMax, "x"), 0u);
    // Half the maximum plus one is 2^63, and doubling it gives 2^64, one more than the type can
    // hold. The label passed in becomes the end of the message.
    EXPECT_EQ(thrownText([] { raggedFlopCheckedMul(kMax / 2 + 1, 2, "lhs rows"); }), "FLOP count overflow in lhs rows.");
    EXPECT_EQ(thrownText([] { raggedFlopCheckedAdd(kMax, 1, "sum"); }), "FLOP count overflow in sum.");
    // BF16 takes 2 bytes per element, so 5 elements make 10 bytes.
    EXPECT_EQ(logicalTensorBytesForElements(5, DataType::BF16, "x"), 10u);
    EXPECT_EQ(logicalTensorBytesForElements(0, DataType::FP64, "x"), 0u);
    EXPECT_EQ(thrownText([] { logicalTensorBytesForElements(kMax, DataType::FP32, "bytes"); }),
              "FLOP count overflow in bytes.");
    // This type has no element size to multiply by, so even a single element is refused.
    EXPECT_THROW(logicalTensorBytesForElements(1, DataType::TF32, "x"), std::logic_error);
}

TEST(StampedWorkAccounting, ActiveValuesOfThePublishedPartition) {
    const Tensor carrier = publishedCarrier();
    // The last argument is the number of valid examples. Zero stands for the whole batch and gives
    // the same 7 as asking for all 3 rows.
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 10, 0), 7u);
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 10, 3), 7u);
    // The count is the offset at the end of the valid rows: offset 1 is 3, and offset 2 is still 3
    // because the second row is empty.
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 10, 1), 3u);
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 10, 2), 3u);
    // Four valid examples exceed the 3 rows of the batch, so the result is empty instead of the
    // count for 3.
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 10, 4), std::nullopt);
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 6, 0), std::nullopt);  // never clamped
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 0, 10, 0), std::nullopt);
    EXPECT_EQ(runtimeRaggedActiveValueCount(carrier, 3, 0, 0), std::nullopt);
    // The shape fits 3 rows, but no host offsets are bound, so the count is unknown.
    const Tensor unpublished(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT64, {4}));
    EXPECT_EQ(runtimeRaggedActiveValueCount(unpublished, 3, 10, 0), std::nullopt);
    EXPECT_EQ(runtimeRaggedActiveValueCount(Tensor(), 3, 10, 0), std::nullopt);
}

TEST(StampedWorkAccounting, RaggedAccountingsScaleWithActiveValues) {
    // 2 flops per value plus a fixed 5: the whole batch gives 7 x 2 + 5 = 19, and one valid
    // example gives 3 x 2 + 5 = 11.
    RuntimeRaggedFusedFlopAccounting flops{publishedCarrier(), 3, 10, 2, 5};
    EXPECT_EQ(flops.runtimeLogicalFlopCount(0), 19u);
    EXPECT_EQ(flops.runtimeLogicalFlopCount(1), 11u);
    // 7 times the largest value overflows; the accounting reports no count, where the checked
    // helpers above would throw.
    flops.countPerValue = kMax;
    EXPECT_EQ(flops.runtimeLogicalFlopCount(0), std::nullopt);

    // No active value gives 0, not the fixed part.
    const RowPartitionDescriptor descriptor(2, 10, 10, DataType::UINT64);
    Tensor empty(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), descriptor.getOffsetsDescriptor());
    // Two empty rows are still a published batch, so the result is a known 0 and not an empty one.
    RowPartitionRuntime(empty, descriptor).setHostOffsets({0, 0, 0});
    const RuntimeRaggedFusedByteAccounting bytes{empty, 2, 10, 8, 64};
    EXPECT_EQ(bytes.runtimeLogicalByteCount(0), 0u);
}

/// A ragged conv1d of one fp32 channel and kernel width 1 over the 3 rows of `offsets`: it counts 2
/// flops and 12 bytes per active value plus 4 filter bytes, and nothing without a published batch.
std::shared_ptr<StampedRaggedConv1dCausal> conv1dOver(const Tensor &offsets, const Stream &stream) {
    const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);
    auto compiled = std::make_shared<CompiledRaggedConv1dCausal>();
    compiled->offsetsDType = DataType::UINT64;
    // The row count and value limits agree with the partition bound by publishedCarrier, so a
    // published batch can be counted and an unpublished one of the same shape cannot.
    compiled->batchSize = 3;
    compiled->maxActiveValues = 10;
    compiled->maxValuesPerRow = 10;
    compiled->inputChannels = compiled->outputChannels = compiled->kernelWidth = 1;
    const CompiledPaddedRaggedSequenceLayout layout{static_cast<uint32_t>(DataType::FP32),
                                                    static_cast<uint32_t>(DataType::UINT64), 3, 10, 10, 1};
    compiled->inputLayout = compiled->outputLayout = layout;
    const CompiledPaddedRaggedValueRepresentation representation{0, layout, makeRaggedConv1dWidthCapacities(10)};
    return std::make_shared<StampedRaggedConv1dCausal>(
        compiled, makePaddedRaggedSequence(representation, offsets, gpu0),
        Tensor(gpu0, TensorDescriptor(DataType::FP32, {1, 1, 1})), offsets,
        makePaddedRaggedSequence(representation, offsets, gpu0), stream);
}

TEST(StampedWorkAccounting, PlanTakesTheFirstCountEachStageKnows) {
    Stream stream(0);
    const Tensor carrier = publishedCarrier();  // 3 values in the first row, 7 in all
    const Tensor unpublished(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT64, {4}));

    struct Case {
        const char *name;
        StampedExecutionStage stage;
        uint64_t numValidExamples;
        uint64_t flops;
        uint64_t bytes;
    };
    // A single stage gathers count sources from case to case, and each case stores a copy of it.
    // Older sources therefore stay present while a new one is tried, so the order of these
    // assignments is what proves the precedence.
    std::vector<Case> cases;
    StampedExecutionStage stage;
    stage.logical_flop_count = 11;
    stage.logical_byte_count = 12;
    cases.push_back({"fixed counts", stage, 1, 11, 12});
    // One valid example is requested, yet this accounting uses all 7 active values: 7 x 2 + 1 =
    // 15. Counting the first row alone would give 7.
    stage.flop_accounting = RuntimeRaggedFusedFlopAccounting{carrier, 3, 10, 2, 1};
    cases.push_back({"whole-batch ragged flops before the fixed count", stage, 1, 15, 12});
    stage.flop_count_override = 13;
    cases.push_back({"exact flops before the whole-batch accounting", stage, 1, 13, 12});
    stage.kind = StampedExecutionStageKind::RaggedConv1dCausal;
    // Without bound offsets the operation cannot count, so the plan falls back to the exact 13
    // flops and the fixed 12 bytes.
    stage.ragged_conv1d_causal = conv1dOver(unpublished, stream);
    cases.push_back({"the operation knows no count", stage, 0, 13, 12});
    // The first two rows hold 3 active values. At 2 flops each that is 6, and 28 bytes is 3 x 8
    // plus 4 for the filter. Both win over the 13 and 12 still set on the stage.
    stage.ragged_conv1d_causal = conv1dOver(carrier, stream);
    cases.push_back({"the operation's own counts before the fixed ones", stage, 2, 6, 28});
    // One valid example has 3 active values, giving 3 x 3 = 9 flops and 3 x 5 = 15 bytes, ahead of
    // what the operation itself would report.
    stage.runtime_flop_accounting = RuntimeRaggedFusedFlopAccounting{carrier, 3, 10, 3, 0};
    stage.runtime_byte_accounting = RuntimeRaggedFusedByteAccounting{carrier, 3, 10, 5, 0};
    cases.push_back({"ragged runtime accountings first", stage, 1, 9, 15});
    // A fresh stage, free of the sources gathered above; its byte count is left at the default,
    // hence the expected 0.
    StampedExecutionStage uncounted;
    uncounted.kind = StampedExecutionStageKind::DependencyBarrier;
    uncounted.logical_flop_count = 6;
    cases.push_back({"kinds that do not count use the record", uncounted, 1, 6, 0});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With a single stage, the plan's total is exactly that stage's count.
        const StampedExecutionPlan plan({c.stage}, {}, stream);
        EXPECT_EQ(plan.logicalFlopCount(c.numValidExamples), c.flops);
        EXPECT_EQ(plan.logicalByteCount(c.numValidExamples), c.bytes);
    }

    // The largest value is a valid count for one stage. Adding the 11 flops or 12 bytes of the
    // second stage would wrap to a small number, so both totals throw.
    StampedExecutionStage huge;
    huge.logical_flop_count = kMax;
    huge.logical_byte_count = kMax;
    const StampedExecutionPlan plan({huge, cases[0].stage}, {}, stream);
    EXPECT_EQ(thrownText([&] { plan.logicalFlopCount(0); }), "StampedExecutionPlan::logicalFlopCount overflow.");
    EXPECT_EQ(thrownText([&] { plan.logicalByteCount(0); }), "StampedExecutionPlan::logicalByteCount overflow.");
}

}  // namespace
