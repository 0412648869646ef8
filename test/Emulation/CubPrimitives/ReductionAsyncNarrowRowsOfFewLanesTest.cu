// The staged narrow-row reductions of widths 2 and 1 against the host fold at every input offset,
// layout and input type (AsyncRowReductionCheck.h); the wider ones are ReductionAsyncNarrowRowsTest.cu.
#include "AsyncRowReductionCheck.h"

#include <gtest/gtest.h>

#include <random>

using namespace AsyncRowReductionCheck;

TEST(AsyncRowReduction, NarrowRowsMatchTheHostFoldAtEveryOffsetForWidths2And1) {
    std::mt19937 random(4605);
    everyTypeAndOffset<Family::Narrow, 2>(13, 300, 16, random);
    everyTypeAndOffset<Family::Narrow, 1>(13, 300, 31, random);
    checkAgainstHostFold<float, Family::Narrow, 1, Operation::SumOfMagnitudes>(9, 40, 17, 4, true, random);
}
