/*
 * Pins down how an ExampleIndexSet is built, read and compared. A set comes either from ranges or
 * from an explicit list of indices, and the two are held to different rules: ranges may not
 * overlap, while a list may repeat an index. Construction does the validating, so the refusal
 * tests build a temporary and compare the text that thrownText catches. The overlap check is
 * compared with a plain enumeration over small ranges, and with hand-picked cases where
 * enumeration would not reach the hard arithmetic.
 */
#include "DeepLearning/Api/Data/ExampleIndexSet.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using Vexa::ExampleIndexRange;
using Vexa::ExampleIndexSet;
using VexaTest::thrownText;

namespace {

// The brute-force answer: whether two ranges share an index.
bool shareByEnumeration(const ExampleIndexRange &a, const ExampleIndexRange &b) {
    // Puts a's indices in a set and looks up b's one by one. An empty range on either side gives
    // false. The cost grows with the counts, so this suits short ranges.
    std::set<uint64_t> indices;
    for (uint64_t i = 0; i < a.count; ++i)
        indices.insert(a.start + i * a.stride);
    for (uint64_t i = 0; i < b.count; ++i)
        if (indices.count(b.start + i * b.stride))
            return true;
    return false;
}

}  // namespace

TEST(ExampleIndexSet, RangesPositionsAndMaterialisation) {
    // The three numbers are start, count and stride: {3, 3, 10} stands for 3, 13, 23. Ranges keep
    // their listed order and are not sorted, so index 0 comes last, at position 5.
    const ExampleIndexSet set(std::vector<ExampleIndexRange>{{3, 3, 10}, {100, 2, 1}, {0, 1, 1}});
    EXPECT_TRUE(set.isRangeBacked());
    EXPECT_EQ(set.size(), 6u);
    EXPECT_EQ(set.materialize(), (std::vector<uint64_t>{3, 13, 23, 100, 101, 0}));
    const std::vector<uint64_t> expected = set.materialize();
    for (uint64_t p = 0; p < set.size(); ++p)
        EXPECT_EQ(set.at(p), expected[p]);
    EXPECT_EQ(thrownText([&] { set.at(6); }), "ExampleIndexSet position is outside the set.");
    // thrownText compares the message; the exception type needs its own check.
    EXPECT_THROW(set.at(6), std::out_of_range);
    EXPECT_THROW((ExampleIndexRange{0, 2, 1}.at(2)), std::out_of_range);
    EXPECT_EQ(thrownText([] { ExampleIndexRange{}.last(); }), "ExampleIndexRange empty ranges do not have a last index.");

    const ExampleIndexSet list(std::vector<uint64_t>{4, 4, 1});
    EXPECT_FALSE(list.isRangeBacked());
    EXPECT_EQ(list.at(1), 4u) << "an explicit list may repeat an index";
    EXPECT_EQ(thrownText([&] { list.getRanges(); }), "ExampleIndexSet is explicitly indexed rather than range-backed.");

    // A count of zero is accepted by the two factories, although an explicit range with count 0 is
    // refused below.
    for (const ExampleIndexSet &empty : {ExampleIndexSet::contiguous(5, 0), ExampleIndexSet::strided(5, 0, 3)}) {
        EXPECT_TRUE(empty.empty());
        EXPECT_TRUE(empty.isRangeBacked());
    }
    EXPECT_EQ(thrownText([] { ExampleIndexSet::strided(5, 0, 0); }), "ExampleIndexSet stride must be >= 1.");
    EXPECT_EQ(thrownText([] { ExampleIndexSet(std::vector<ExampleIndexRange>{{0, 0, 1}}); }),
              "ExampleIndexSet ranges must have count >= 1.");
    EXPECT_EQ(thrownText([] { ExampleIndexSet(std::vector<ExampleIndexRange>{{0, 1, 0}}); }),
              "ExampleIndexSet ranges must have stride >= 1.");
    // The last index would be start + 2 × 3, which is one more than 64 bits can hold, so it would
    // wrap to 0.
    EXPECT_EQ(thrownText([] { ExampleIndexSet(std::vector<ExampleIndexRange>{{~0ull - 5, 3, 3}}); }),
              "ExampleIndexRange index overflow.");
}

TEST(ExampleIndexSet, OverlappingRangesAreRefusedExactly) {
    const std::string duplicate = "ExampleIndexSet ranges must not contain duplicate row indices.";
    // Both ranges span about 0 to 9 but hold even and odd numbers, so interleaving is not overlap.
    EXPECT_NO_THROW(ExampleIndexSet(std::vector<ExampleIndexRange>{{0, 5, 2}, {1, 5, 2}}));
    // 0, 2, 4, 6, 8 and 4, 7, 10 meet at 4 alone.
    EXPECT_EQ(thrownText([&] { ExampleIndexSet(std::vector<ExampleIndexRange>{{0, 5, 2}, {4, 3, 3}}); }), duplicate);
    EXPECT_NO_THROW(ExampleIndexSet(std::vector<ExampleIndexRange>{{0, 3, 4}, {2, 10, 4}}));
    // Huge strides: the common progression's period passes 64 bits.
    EXPECT_NO_THROW(ExampleIndexSet(std::vector<ExampleIndexRange>{{1, 2, 1ull << 62}, {2, 2, (1ull << 62) + 1}}));
    EXPECT_EQ(thrownText([&] {
                  // Both ranges start at 5, so they share an index however large the strides are.
                  ExampleIndexSet(std::vector<ExampleIndexRange>{{5, 2, 1ull << 62}, {5, 2, (1ull << 62) - 1}});
              }),
              duplicate);
    // A long strided range stays open past shorter ones listed before and after it.
    EXPECT_EQ(thrownText([&] {
                  // The range {0, 100, 3} runs to 297 and contains 150 = 3 × 50. With 151 in its
                  // place, below, nothing is shared.
                  ExampleIndexSet(std::vector<ExampleIndexRange>{{150, 1, 1}, {1, 1, 1}, {0, 100, 3}, {2, 1, 1}, {4, 2, 1}});
              }),
              duplicate);
    EXPECT_NO_THROW(ExampleIndexSet(std::vector<ExampleIndexRange>{{151, 1, 1}, {1, 1, 1}, {0, 100, 3}, {2, 1, 1}, {4, 2, 1}}));
    // Against enumeration for every pair of small ranges.
    for (uint64_t startA = 0; startA < 6; ++startA)
        for (uint64_t strideA = 1; strideA < 5; ++strideA)
            for (uint64_t startB = 0; startB < 12; ++startB)
                for (uint64_t strideB = 1; strideB < 6; ++strideB)
                    for (uint64_t countB : {1ull, 3ull}) {
                        // For example, 0, 4, 8, 12 against 11, 12, 13 must be refused because of
                        // 12.
                        const ExampleIndexRange a{startA, 4, strideA}, b{startB, countB, strideB};
                        const bool refused =
                            thrownText([&] { ExampleIndexSet(std::vector<ExampleIndexRange>{a, b}); }) == duplicate;
                        ASSERT_EQ(refused, shareByEnumeration(a, b))
                            << startA << "+" << strideA << " vs " << startB << "+" << strideB << " x" << countB;
                    }
}

TEST(ExampleIndexSet, EqualityIsBySequence) {
    // Two ranges that continue each other equal one range, and equal the same list, since the
    // sequence counts and not how it is stored. Another order or a missing tail makes the sets
    // differ.
    const ExampleIndexSet split(std::vector<ExampleIndexRange>{{0, 2, 1}, {2, 2, 1}});
    EXPECT_TRUE(split == ExampleIndexSet::contiguous(0, 4));
    EXPECT_TRUE(split == ExampleIndexSet(std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(split == ExampleIndexSet(std::vector<uint64_t>{1, 0, 2, 3}));
    EXPECT_FALSE(split == ExampleIndexSet::contiguous(0, 3));
}
