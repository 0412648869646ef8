/*
 * Checks the host-side copy of row offsets that is attached to an offsets tensor's memory.
 * Publishing offsets through a runtime validates them, derives the active value count and the
 * longest row, and makes the result visible to other handles on the same memory. Reading with a
 * require method before a publication throws, whereas the IfAvailable lookups return an empty
 * optional. Partition identity is tracked separately from this shared state: propagation carries
 * the identity to another tensor, and a new identity can be given to memory already in use.
 */
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Support/ThrownText.h"
#include "RaggedRuntime/Placements.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

namespace {

// The reads and the republication that need host state all fail with this one text when nothing
// has been published.
const char *const kNothingBound = "RowPartitionRuntime has no authoritative host row partition bound for this batch.";

// Bundles a descriptor, a matching offsets tensor and a runtime over both. The tensor is in host
// memory, and nothing is published until a test calls setHostOffsets. A per-row limit of 0 means
// that no limit is set.
struct RowPartitionRuntimePartition {
    explicit RowPartitionRuntimePartition(uint64_t batchSize, uint64_t maxTotalValues = 16,
                                          uint64_t maxValuesPerRow = 0)
        : descriptor(batchSize, maxTotalValues, maxValuesPerRow, DataType::UINT64),
          offsets(hostPlacement(), descriptor.getOffsetsDescriptor()),
          runtime(offsets, descriptor) {}

    // Members are initialized in declaration order: the descriptor supplies the shape of the
    // offsets tensor, and both are needed to build the runtime, so this order must be kept.
    RowPartitionDescriptor descriptor;
    Tensor offsets;
    RowPartitionRuntime runtime;
};

}  // namespace

TEST(RowPartitionRuntimeHostState, PublicationDerivesCountsAndEveryHandleSeesIt) {
    RowPartitionRuntimePartition p(3);
    EXPECT_FALSE(p.runtime.hasHostOffsets());
    EXPECT_EQ(p.runtime.getHostActiveValueCountIfAvailable(), std::nullopt);
    EXPECT_EQ(VexaTest::thrownText([&] { p.runtime.requireHostOffsets(); }), kNothingBound);
    EXPECT_EQ(VexaTest::thrownText([&] { p.runtime.requireHostActiveValueCount(); }), kNothingBound);
    EXPECT_EQ(VexaTest::thrownText([&] { p.runtime.requireHostMaxActiveRowLength(); }), kNothingBound);
    // Republishing to another handle needs a state to copy, so it is refused even though the
    // target is a valid tensor.
    EXPECT_EQ(VexaTest::thrownText([&] { p.runtime.publishHostStateTo(Tensor(p.offsets)); }), kNothingBound);

    p.runtime.setHostOffsets({0, 3, 3, 7});
    EXPECT_EQ(p.runtime.requireHostOffsets(), (std::vector<uint64_t>{0, 3, 3, 7}));
    EXPECT_EQ(p.runtime.requireHostActiveValueCount(), 7u);
    // The offsets {0, 3, 3, 7} describe rows of 3, 0 and 4 values, so the longest has 4 and the
    // last offset gives the total of 7.
    EXPECT_EQ(p.runtime.requireHostMaxActiveRowLength(), 4u);
    // Row 3 is allowed in a batch of 3 because there is one more offset than rows; it returns the
    // end of the last row.
    EXPECT_EQ(p.runtime.requireHostOffset(3), 7u);
    EXPECT_EQ(p.runtime.requireHostOffset(1), 3u);
    // Nothing registered, so the optional counts are absent.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostNonEmptyRowCountIfAvailable(p.offsets), std::nullopt);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostSumSquaredRowLengthsIfAvailable(p.offsets), std::nullopt);

    // Copies and alias views share the backing memory, so they see the same state.
    Tensor copy = p.offsets;
    const Tensor view = p.offsets.aliasView({2}, {1}, 1);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(copy), 7u);
    // The row index counts from the start of the partition and not of the view. Although the view
    // begins at element 1, row 2 yields offset 3; counting from the view would have yielded 7.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostOffsetIfAvailable(view, 2), 3u);
    EXPECT_TRUE(RowPartitionRuntime::hasPublishedHostState(view));
    // Another offsets tensor of the same shape sees nothing.
    Partition other(3);
    EXPECT_FALSE(RowPartitionRuntime::hasPublishedHostState(other.offsets));
    EXPECT_FALSE(other.runtime.hasHostOffsets());
    EXPECT_FALSE(other.runtime.sharesRuntimeStateWith(p.runtime));
    EXPECT_FALSE(other.runtime.sharesPartitionWith(p.runtime));

    // The empty optional stands for a missing publication only. With a state present, a row past
    // its 4 offsets is a failed check.
    EXPECT_TRUE(VexaTest::isFailedCheck(
        VexaTest::thrownText([&] { RowPartitionRuntime::getPublishedHostOffsetIfAvailable(copy, 4); }),
        "row < state->offsets.size()"));
    EXPECT_TRUE(VexaTest::isFailedCheck(
        VexaTest::thrownText([&] { RowPartitionRuntime::hasPublishedHostState(Tensor()); }), "carrier.isInitialized()"));
}

TEST(RowPartitionRuntimeHostState, RefusedOffsetsLeaveThePreviousStateInPlace) {
    struct Case {
        std::vector<uint64_t> offsets;
        std::string condition;
    };
    // With 3 rows, a total limit of 12 and a row limit of 5, each list is meant to break one rule.
    // {0, 6, 6, 6} stays within the total but has a row of 6, while {0, 5, 10, 13} has rows of at
    // most 5 but ends above 12.
    const Case cases[] = {
        {{0, 5, 4, 6}, "hostOffsets[row] <= hostOffsets[row + 1]"},
        {{1, 2, 3, 4}, "hostOffsets.front() == 0"},
        {{0, 1, 2}, "hostOffsets.size() == batchSize + 1"},
        {{0, 6, 6, 6}, "rowLength <= descriptor.getMaxValuesPerRow()"},
        {{0, 5, 10, 13}, "hostOffsets.back() <= descriptor.getMaxTotalValues()"},
    };
    RowPartitionRuntimePartition p(3, 12, 5);
    p.runtime.setHostOffsets({0, 3, 3, 7});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] { p.runtime.setHostOffsets(c.offsets); }),
                                            c.condition));
        // Reading back after each refusal shows that the offsets are checked before the stored
        // state is replaced, so a failed call cannot leave a partly updated batch.
        EXPECT_EQ(p.runtime.requireHostOffsets(), (std::vector<uint64_t>{0, 3, 3, 7}));
    }
    // The offsets are acceptable here, so the refusal comes from the identity: 0 is not accepted
    // as a partition id.
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] {
                                            RowPartitionRuntime::publishValidatedHostState(p.offsets, p.descriptor, 0,
                                                                                           {0, 1, 2, 3});
                                        }),
                                        "rowPartitionId != 0"));
}

TEST(RowPartitionRuntimeHostState, EmptyBatchAndRowBounds) {
    RowPartitionRuntimePartition empty(0);
    // A batch of zero rows still needs its leading zero. Publishing it counts as a state, so the
    // reads return 0 instead of throwing.
    empty.runtime.setHostOffsets({0});
    EXPECT_EQ(empty.runtime.requireHostActiveValueCount(), 0u);
    EXPECT_EQ(empty.runtime.requireHostMaxActiveRowLength(), 0u);

    RowPartitionRuntimePartition p(3);
    // The row is checked against the batch size first, so this holds with nothing published too.
    try {
        // Catching std::out_of_range by type pins the exception class as well as the text. The
        // failure line after the call is needed because the test would otherwise pass when nothing
        // is thrown.
        p.runtime.requireHostOffset(4);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "RowPartitionRuntime host offset row is outside [0, batch_size].");
    }
    // Row 3 is within bounds for this batch, so the call gets past the range check and fails on
    // the missing publication.
    EXPECT_EQ(VexaTest::thrownText([&] { p.runtime.requireHostOffset(3); }), kNothingBound);
}

TEST(RowPartitionRuntimeHostState, PropagationCopiesTheStateUnderTheDestinationsNextGeneration) {
    RowPartitionRuntimePartition source(3);
    RowPartitionRuntimePartition destination(3);
    // Propagating from a source without a state does not throw and does not create one on the
    // destination.
    RowPartitionRuntime::propagateHostState(source.offsets, destination.offsets);
    EXPECT_FALSE(destination.runtime.hasHostOffsets());

    source.runtime.setHostOffsets({0, 1, 1, 2});
    // The destination gets different offsets of its own first, so the next check proves that
    // propagation replaces an existing state and does not just fill an empty one.
    destination.runtime.setHostOffsets({0, 2, 2, 2});
    RowPartitionRuntime::propagateHostState(source.offsets, destination.offsets);
    EXPECT_EQ(destination.runtime.requireHostOffsets(), (std::vector<uint64_t>{0, 1, 1, 2}));
    // The identity travels with the state: a runtime made from the destination is the source's partition.
    const RowPartitionRuntime carried = RowPartitionRuntime::fromHostStateCarrier(destination.offsets, 16);
    EXPECT_TRUE(carried.sharesPartitionWith(source.runtime));
    // The two kinds of sharing separate here: the partition identity came from the source, but the
    // state is the one held by the destination's memory.
    EXPECT_TRUE(carried.sharesRuntimeStateWith(destination.runtime));
    EXPECT_TRUE(VexaTest::isFailedCheck(
        VexaTest::thrownText([&] { RowPartitionRuntime::propagateHostState(source.offsets, Tensor()); }),
        "destinationCarrier.isInitialized()"));
}

TEST(RowPartitionRuntimeIdentity, CarrierRuntimesAndExplicitIdentities) {
    RowPartitionRuntimePartition p(2, 8);
    // A carrier must already hold a publication, whether the shape is given as a descriptor or as
    // batch size and capacity. The form with the capacity alone has its own message because it
    // reads the batch size from the published offsets.
    EXPECT_EQ(VexaTest::thrownText([&] { RowPartitionRuntime::fromHostStateCarrier(p.offsets, p.descriptor); }),
              "RowPartitionRuntime host-state carrier has no authoritative host row partition publication.");
    EXPECT_EQ(VexaTest::thrownText([&] { RowPartitionRuntime::fromHostStateCarrier(p.offsets, 2, 8); }),
              "RowPartitionRuntime host-state carrier has no authoritative host row partition publication.");
    EXPECT_EQ(VexaTest::thrownText([&] { RowPartitionRuntime::fromHostStateCarrier(p.offsets, 8); }),
              "RowPartitionRuntime host-state carrier has no authoritative offsets from which to infer batch size.");

    p.runtime.setHostOffsets({0, 2, 5});
    // The batch size of 2 is inferred from the 3 published offsets; the argument 8 is the total
    // capacity.
    const RowPartitionRuntime hostOnly = RowPartitionRuntime::fromHostStateCarrier(p.offsets, 8);
    EXPECT_EQ(hostOnly.getBatchSize(), 2u);
    EXPECT_EQ(hostOnly.getRowPartitionId(), p.runtime.getRowPartitionId());
    EXPECT_EQ(hostOnly.requireHostOffsets(), (std::vector<uint64_t>{0, 2, 5}));
    EXPECT_TRUE(hostOnly.sharesRuntimeStateWith(p.runtime));
    EXPECT_TRUE(hostOnly.describesSamePartition(p.runtime));
    // The carrier is used only to find the host state. It is not adopted as the runtime's offsets
    // tensor, so asking for one throws.
    EXPECT_EQ(VexaTest::thrownText([&] { hostOnly.getOffsets(); }),
              "RowPartitionRuntime has no device offsets representation.");
    // A state that does not fit the descriptor fails at once.
    EXPECT_TRUE(VexaTest::isFailedCheck(
        VexaTest::thrownText([&] { RowPartitionRuntime::fromHostStateCarrier(p.offsets, 3, 8); }),
        "hostOffsets.size() == getBatchSize() + 1"));

    // Copies of one offsets tensor share partition and state; another identity shares only the state.
    const RowPartitionRuntime sameTensor(Tensor(p.offsets), p.descriptor);
    EXPECT_TRUE(sameTensor.describesSamePartition(p.runtime));
    EXPECT_TRUE(sameTensor.sharesRuntimeStateWith(p.runtime));
    // This call publishes {0, 1, 4} on the memory that p also uses. It therefore replaces {0, 2,
    // 5} for p as well, although the two runtimes now carry different partition ids.
    const RowPartitionRuntime renamed =
        RowPartitionRuntime::fromOffsetsAndHostState(p.offsets, p.descriptor, 987654321, {0, 1, 4});
    EXPECT_FALSE(renamed.sharesPartitionWith(p.runtime));
    EXPECT_TRUE(renamed.sharesRuntimeStateWith(p.runtime));
    EXPECT_EQ(p.runtime.requireHostOffsets(), (std::vector<uint64_t>{0, 1, 4}));
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] {
                                            RowPartitionRuntime::fromOffsetsAndHostState(p.offsets, p.descriptor, 0,
                                                                                         {0, 1, 4});
                                        }),
                                        "rowPartitionId != 0"));

    const RowPartitionRuntime uninitialized;
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] { uninitialized.getBatchSize(); }), "initialized"));
    // The fixture set no per-row limit, and the getter refuses to answer in that case instead of
    // returning the 0 that stands for none.
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] { p.runtime.getMaxValuesPerRow(); }),
                                        "hasMaxValuesPerRow()"));
}
