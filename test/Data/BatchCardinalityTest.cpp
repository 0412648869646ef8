// The valid examples of a batch under the exact and the wrapped tail: the last batch of an epoch,
// batch numbers past it, and the capacities the sessions refuse.
#include "DeepLearning/Implementation/Data/BatchCardinality.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Checks the count at both ends of its range, then each refusal by the text of the condition that
// failed.
TEST(BatchCardinality, ValidExamplesOfEachBatch) {
    struct Case {
        uint64_t batchNum, numExamples, capacity, valid;
    };
    // With ten examples by four, batch 2 starts at example 8 and has two left. Eight by four
    // divides evenly, so its last batch is full, not empty. The last case uses the largest
    // capacity that fits in 32 bits.
    const Case cases[] = {{0, 10, 4, 4}, {1, 10, 4, 4}, {2, 10, 4, 2}, {0, 1, 4, 1}, {1, 8, 4, 4},
                          {0, 5, 4294967295ull, 5}};
    for (const Case &c : cases)
        EXPECT_EQ(validExamplesForBatch(c.batchNum, c.numExamples, c.capacity), c.valid)
            << c.batchNum << " of " << c.numExamples << " by " << c.capacity;
    EXPECT_EQ(fullBatchValidExampleCount(4294967295ull), 4294967295ull);

    struct Refusal {
        uint64_t batchNum, numExamples, capacity;
        const char *condition;
    };
    // The last valid number is (numExamples - 1) / batchCapacity: 9 / 4 = 2 for ten examples and 7
    // / 4 = 1 for eight, so batch 2 of eight is refused although 8 / 4 is 2. A zero capacity has
    // to be caught before that division.
    const Refusal refusals[] = {{3, 10, 4, "batchNum <= (numExamples - 1) / batchCapacity"},
                                {2, 8, 4, "batchNum <= (numExamples - 1) / batchCapacity"},
                                {0, 0, 4, "numExamples >= 1"},
                                {0, 10, 0, "batchCapacity >= 1"},
                                {0, 10, 4294967296ull, "batchCapacity <= std::numeric_limits<uint32_t>::max()"}};
    for (const Refusal &r : refusals)
        EXPECT_TRUE(isFailedCheck(thrownText([&] { validExamplesForBatch(r.batchNum, r.numExamples, r.capacity); }),
                                  r.condition))
            << r.condition;
    // The full-batch count has the same capacity limits, though it takes no batch number or
    // example count.
    EXPECT_TRUE(isFailedCheck(thrownText([] { fullBatchValidExampleCount(0); }), "batchCapacity >= 1"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { fullBatchValidExampleCount(4294967296ull); }),
                              "batchCapacity <= std::numeric_limits<uint32_t>::max()"));
}

}  // namespace
