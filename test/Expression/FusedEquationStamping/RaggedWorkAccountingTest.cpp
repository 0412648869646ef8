// The work a stamped plan reports for a fused stage over a ragged extent follows the active values
// of each batch's row partition.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;

// y = x * w + 1 over up to 6 packed values of 2 channels in 3 rows: x fp32 [6, 2] marked ragged, a
// per-channel w fp32 [2].
TEST(RaggedWorkAccounting, CountsFollowTheActiveValuesOfEachBatch) {
    const Expression x = Expression::input("x"), w = Expression::input("w"), offsets = Expression::input("offsets");
    const Expression ragged = x.withRaggedRuntimeExtent(offsets, 3, 6, 2, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", ragged * w + 1.0}}), 0);
    const RowPartitionDescriptor partition(3, 6, 6, DataType::UINT64);
    const Tensor offsetsTensor(VexaTest::gpu0(), partition.getOffsetsDescriptor());
    Stream stream(0);
    const StampedExecutionPlan plan = equation.stamp(
        {{"x", VexaTest::gpuTensor(DataType::FP32, {6, 2})}, {"w", VexaTest::gpuTensor(DataType::FP32, {2})},
         {"offsets", offsetsTensor}},
        stream);
    ASSERT_EQ(plan.getStages().size(), 1u);
    const StampedExecutionStage &stage = plan.getStages().front();
    ASSERT_TRUE(stage.flop_accounting.has_value());
    ASSERT_TRUE(stage.runtime_flop_accounting.has_value());
    ASSERT_TRUE(stage.runtime_byte_accounting.has_value());
    EXPECT_EQ(stage.runtime_byte_accounting->carrier, offsetsTensor);

    // Before a batch publishes its partition the plan reports the stamped capacity: two flops per
    // element, and no fixed byte count for a stage over an extent.
    EXPECT_EQ(plan.logicalFlopCount(0), 24u);
    EXPECT_EQ(plan.logicalByteCount(0), 0u);

    // Per active value: 2 products and 2 sums; x and y 8 bytes each. Fixed: w and the one offset
    // the kernel loads, 8 bytes each.
    const auto flops = [](uint64_t active) { return 4 * active; };
    const auto bytes = [](uint64_t active) { return active == 0 ? 0 : 16 * active + 16; };
    RowPartitionRuntime(offsetsTensor, partition).setHostOffsets({0, 2, 3, 5});
    EXPECT_EQ(plan.logicalFlopCount(0), flops(5));
    EXPECT_EQ(plan.logicalByteCount(0), bytes(5));
    // The first valid example holds 2 values; a count past the batch falls back to the capacity.
    EXPECT_EQ(plan.logicalFlopCount(1), flops(2));
    EXPECT_EQ(plan.logicalByteCount(1), bytes(2));
    EXPECT_EQ(plan.logicalFlopCount(3), flops(5));
    EXPECT_EQ(plan.logicalFlopCount(4), 24u);

    // The next batch is full, then empty.
    RowPartitionRuntime(offsetsTensor, partition).setHostOffsets({0, 2, 4, 6});
    EXPECT_EQ(plan.logicalFlopCount(0), flops(6));
    EXPECT_EQ(plan.logicalByteCount(0), bytes(6));
    RowPartitionRuntime(offsetsTensor, partition).setHostOffsets({0, 0, 0, 0});
    EXPECT_EQ(plan.logicalFlopCount(0), 0u);
    EXPECT_EQ(plan.logicalByteCount(0), 0u);
}

}  // namespace
