#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Support/ThrownText.h"
#include "RaggedRuntime/Placements.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

namespace {

using Runtime = RowPartitionRuntime;

/// A partition over host offsets whose runtime publishes row lengths.
struct Partition {
    explicit Partition(uint64_t batchSize)
        : descriptor(batchSize, uint64_t{1} << 40, 0, DataType::UINT64),
          offsets(hostPlacement(), descriptor.getOffsetsDescriptor()),
          runtime(offsets, descriptor) {}

    void publishLengths(const std::vector<uint64_t> &lengths) const {
        std::vector<uint64_t> host{0};
        for (const uint64_t length : lengths)
            host.push_back(host.back() + length);
        runtime.setHostOffsets(host);
    }

    RowPartitionDescriptor descriptor;
    Tensor offsets;
    RowPartitionRuntime runtime;
};

std::vector<std::optional<uint64_t>> nonEmptyPrefixes(const Tensor &carrier, uint64_t rows) {
    std::vector<std::optional<uint64_t>> prefixes;
    for (uint64_t k = 0; k <= rows; ++k)
        prefixes.push_back(Runtime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(carrier, k));
    return prefixes;
}

std::vector<std::optional<uint64_t>> pairPrefixes(const Tensor &a, const Tensor &b, uint64_t rows) {
    std::vector<std::optional<uint64_t>> prefixes;
    for (uint64_t k = 0; k <= rows; ++k)
        prefixes.push_back(Runtime::getPublishedHostRowLengthProductSumForPrefixIfAvailable(a, b, k));
    return prefixes;
}

using Prefixes = std::vector<std::optional<uint64_t>>;

}  // namespace

TEST(RowPartitionLogicalWork, NonEmptyRowCountsWhicheverComesFirst) {
    // Registered before anything is published: the next publication fills the table.
    Partition before(3);
    Runtime::registerLogicalWorkNonEmptyRowCount(before.offsets);
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(before.offsets, 0), std::nullopt);
    before.runtime.setHostOffsets({0, 3, 3, 7});
    EXPECT_EQ(nonEmptyPrefixes(before.offsets, 3), (Prefixes{0, 1, 1, 2}));
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountIfAvailable(before.offsets), 2u);
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(before.offsets, 4), std::nullopt);

    // Registered after the publication: available at once, through any handle on the memory.
    Partition after(3);
    after.runtime.setHostOffsets({0, 0, 2, 2});
    Runtime::registerLogicalWorkNonEmptyRowCount(Tensor(after.offsets));
    EXPECT_EQ(nonEmptyPrefixes(after.offsets, 3), (Prefixes{0, 0, 1, 1}));
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountIfAvailable(after.offsets), 1u);

    // A propagated state keeps the source's whole-batch count but its prefixes wait for a publication.
    RowPartitionRuntime::propagateHostState(before.offsets, after.offsets);
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountIfAvailable(after.offsets), 2u);
    EXPECT_EQ(Runtime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(after.offsets, 2), std::nullopt);
    after.publishLengths({1, 1, 1});
    EXPECT_EQ(nonEmptyPrefixes(after.offsets, 3), (Prefixes{0, 1, 2, 3}));

    // Registration never throws, even for an uninitialized carrier; the prefix lookup checks it.
    Runtime::registerLogicalWorkNonEmptyRowCount(Tensor());
    EXPECT_TRUE(VexaTest::isFailedCheck(
        VexaTest::thrownText([] { Runtime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(Tensor(), 0); }),
        "carrier.isInitialized()"));
}

TEST(RowPartitionLogicalWork, SumOfSquaresOfOnePartition) {
    Partition p(3);
    Runtime::registerLogicalWorkRowPartitionPair(p.offsets, Tensor(p.offsets));
    p.runtime.setHostOffsets({0, 3, 3, 7});
    EXPECT_EQ(Runtime::getPublishedHostSumSquaredRowLengthsIfAvailable(p.offsets), 25u);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(p.offsets, p.offsets), 25u);
    EXPECT_EQ(pairPrefixes(p.offsets, p.offsets, 3), (Prefixes{0, 9, 9, 25}));

    // A row of 2^32 values overflows the square: absent, never wrapped.
    p.publishLengths({1, uint64_t{1} << 32, 0});
    EXPECT_EQ(Runtime::getPublishedHostSumSquaredRowLengthsIfAvailable(p.offsets), std::nullopt);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(p.offsets, p.offsets), std::nullopt);
    EXPECT_EQ(pairPrefixes(p.offsets, p.offsets, 3), (Prefixes(4, std::nullopt)));

    // Registered after publication: computed at once.
    Partition late(2);
    late.publishLengths({2, 3});
    Runtime::registerLogicalWorkRowPartitionPair(late.offsets, late.offsets);
    EXPECT_EQ(pairPrefixes(late.offsets, late.offsets, 2), (Prefixes{0, 4, 13}));
}

TEST(RowPartitionLogicalWork, PairSummariesFollowEitherSidesPublications) {
    Partition a(3);
    Partition b(3);
    a.publishLengths({2, 0, 3});
    b.publishLengths({1, 4, 2});
    Runtime::registerLogicalWorkRowPartitionPair(a.offsets, b.offsets);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, b.offsets), 8u);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(b.offsets, a.offsets), 8u);
    EXPECT_EQ(pairPrefixes(a.offsets, b.offsets, 3), (Prefixes{0, 2, 2, 8}));

    // Either side may publish next: the side that published last holds the current summary.
    a.publishLengths({1, 1, 1});
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(b.offsets, a.offsets), 7u);
    EXPECT_EQ(pairPrefixes(b.offsets, a.offsets, 3), (Prefixes{0, 1, 5, 7}));
    b.publishLengths({0, 2, 5});
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, b.offsets), 7u);
    EXPECT_EQ(pairPrefixes(a.offsets, b.offsets, 3), (Prefixes{0, 0, 2, 7}));

    // A propagation onto one side makes the pair stale until that side publishes again.
    Partition other(3);
    other.publishLengths({3, 3, 3});
    Runtime::propagateHostState(other.offsets, a.offsets);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, b.offsets), std::nullopt);
    a.publishLengths({3, 3, 3});
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, b.offsets), 21u);

    // A refused publication leaves its previous state, and what the tables say about it is never
    // wrong: the half-written shared table answers empty rather than a mix of two batches.
    EXPECT_THROW(a.runtime.setHostOffsets({0, 3, 9, 8}), std::logic_error);
    EXPECT_EQ(a.runtime.requireHostOffsets(), (std::vector<uint64_t>{0, 3, 6, 9}));
    for (uint64_t k = 0; k <= 3; ++k) {
        const std::optional<uint64_t> entry = Runtime::getPublishedHostRowLengthProductSumForPrefixIfAvailable(a.offsets, b.offsets, k);
        if (entry.has_value())
            EXPECT_EQ(*entry, (Prefixes{0, 0, 6, 21})[k].value());
    }
}

TEST(RowPartitionLogicalWork, MismatchedBatchesAndReleasedPartners) {
    Partition a(3);
    auto b = std::make_unique<Partition>(2);
    Runtime::registerLogicalWorkRowPartitionPair(a.offsets, b->offsets);
    a.publishLengths({1, 2, 3});
    b->publishLengths({1, 2});
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, b->offsets), std::nullopt);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumForPrefixIfAvailable(a.offsets, b->offsets, 1), std::nullopt);

    // A released partner is dropped at the next publication on the surviving side, never dereferenced.
    b.reset();
    EXPECT_NO_THROW(a.publishLengths({2, 2, 2}));
    Partition c(3);
    c.publishLengths({1, 1, 1});
    Runtime::registerLogicalWorkRowPartitionPair(c.offsets, a.offsets);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(a.offsets, c.offsets), 6u);
    EXPECT_EQ(Runtime::getPublishedHostRowLengthProductSumIfAvailable(Tensor(), c.offsets), std::nullopt);
}
