/*
 * Exercises padded ragged sequence planning and storage on a two-row partition, comparing computed
 * sizes and exact error texts. A partition with published host offsets goes into the prepare
 * function, which yields a plan. The plan and the partition's offsets then build a sequence, which
 * later plans may reconfigure. Error checks match whole messages, so rewording one in the library
 * breaks these tests.
 */
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"

#include "RaggedRuntime/Placements.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::gpuPlacement;
using VexaTest::thrownText;

namespace {

/// A partition of two rows (at most 5 values each) with `host` published.
RowPartitionRuntime partitionWith(const std::vector<uint64_t> &host, DataType offsets = DataType::UINT32,
                                  uint64_t maxValuesPerRow = 5) {
    const RowPartitionDescriptor descriptor(2, 10, maxValuesPerRow, offsets);
    RowPartitionRuntime partition(Tensor(gpuPlacement(), descriptor.getOffsetsDescriptor()), descriptor);
    // Offsets are cumulative: {0, 2, 5} gives row lengths 2 and 3, so 5 active values. Preparation
    // needs these host values to find the longest row.
    partition.setHostOffsets(host);
    return partition;
}

}  // namespace

TEST(PaddedRaggedSequencePlan, PreparationChecksTheBatchAgainstTheWidth) {
    const RowPartitionRuntime partition = partitionWith({0, 2, 5});
    const PaddedRaggedSequencePlan plan = preparePaddedRaggedSequencePlan(partition, 3, DataType::FP16, 5);
    // With 2 rows, 3 channels and width 5, the padded count is 2 * 3 * 5 = 30, or 60 bytes at two
    // bytes per FP16. Logical elements skip padding: 5 * 3 = 15. Padding capacity is 10 - 5 = 5
    // values, not multiplied by channels.
    EXPECT_EQ(plan.activeValueCount, 5u);
    EXPECT_EQ(plan.paddedElementCount, 30u);
    EXPECT_EQ(plan.valueBytes, 60u);
    EXPECT_EQ(plan.logicalValueElements(), 15u);
    EXPECT_EQ(plan.paddingValueCapacity(), 5u);
    // Width 2 fails because the second row holds 3 values.
    EXPECT_EQ(thrownText([&] { preparePaddedRaggedSequencePlan(partition, 3, DataType::FP16, 2); }),
              "Padded ragged width capacity is smaller than max_active_row_length.");
    EXPECT_EQ(thrownText([&] { preparePaddedRaggedSequencePlan(partition, 0, DataType::FP16, 5); }),
              "Padded ragged sequence requires channels > 0.");
    // A per-row maximum of 0 counts as absent metadata.
    EXPECT_EQ(thrownText([] { preparePaddedRaggedSequencePlan(partitionWith({0, 2, 5}, DataType::UINT32, 0), 1,
                                                               DataType::FP32, 5); }),
              "Padded ragged sequence requires max_values_per_row structural metadata.");
    EXPECT_EQ(thrownText([] { preparePaddedRaggedSequencePlan(RowPartitionRuntime(), 1, DataType::FP32, 5); }),
              "preparePaddedRaggedSequencePlan requires an initialized row partition.");

    PaddedRaggedSequencePlan crowded = plan;
    // 11 active values exceed the capacity of 10, so the subtraction must throw rather than wrap
    // around as unsigned.
    crowded.activeValueCount = 11;
    EXPECT_EQ(thrownText([&] { crowded.paddingValueCapacity(); }),
              "PaddedRaggedSequencePlan capacity is smaller than its active population.");
}

TEST(PaddedRaggedSequencePlan, ReconfigureAndViews) {
    const RowPartitionRuntime partition = partitionWith({0, 2, 5});
    const PaddedRaggedSequencePlan plan = preparePaddedRaggedSequencePlan(partition, 3, DataType::FP32, 5);
    // The final 8 reserves width beyond the plan's 5, leaving room for later reconfiguration.
    PaddedRaggedSequence sequence(plan, partition.getOffsets(), gpuPlacement(), 8);
    const Tensor view = sequence.paddedTensor();
    EXPECT_EQ(view.getDimensions(), (std::vector<uint64_t>{2, 3, 1, 5}));
    // Strides follow the active width 5, not the reserved 8: one row spans 3 * 1 * 5 = 15
    // elements.
    EXPECT_EQ(view.getStridesElements(), (std::vector<uint64_t>{15, 5, 5, 1}));
    EXPECT_EQ(view.getStorageElementOffset(), 0u);

    PaddedRaggedSequencePlan other = plan;
    other.channels = 4;
    EXPECT_EQ(thrownText([&] { sequence.reconfigure(other); }),
              "PaddedRaggedSequence::reconfigure cannot change the static representation contract.");
    PaddedRaggedSequencePlan wide = plan;
    wide.widthCapacity = 9;
    EXPECT_EQ(thrownText([&] { sequence.reconfigure(wide); }),
              "PaddedRaggedSequence::reconfigure width exceeds reserved storage.");
    // Both rejected calls must leave the earlier plan in place.
    EXPECT_EQ(sequence.getPlan(), plan);

    // An all-empty batch has width 0: nothing to view, and a pack enqueues nothing.
    PaddedRaggedSequencePlan empty = preparePaddedRaggedSequencePlan(partitionWith({0, 0, 0}), 3, DataType::FP32, 0);
    EXPECT_EQ(empty.paddedElementCount, 0u);
    // Accepted because channels and data type are unchanged and width 0 fits the reservation.
    sequence.reconfigure(empty);
    EXPECT_EQ(thrownText([&] { sequence.paddedTensor(); }),
              "PaddedRaggedSequence has no dense tensor for an all-empty width-0 batch.");
    Stream stream(0);
    Tensor packed(gpuPlacement(), TensorDescriptor(DataType::FP32, {10, 3}));
    EXPECT_NO_THROW(sequence.packFrom(packed, stream));
    // Four channels against the plan's three: the shape is checked even when the batch is empty.
    Tensor wrong(gpuPlacement(), TensorDescriptor(DataType::FP32, {10, 4}));
    EXPECT_EQ(thrownText([&] { sequence.unpackTo(wrong, stream); }),
              "PaddedRaggedSequence::unpackTo packed values do not match the prepared plan.");
}
