// The staged grouped-row reductions against the host fold at every input offset, width and input
// type (AsyncRowReductionCheck.h).
#include "AsyncRowReductionCheck.h"

#include <gtest/gtest.h>

#include <random>

using namespace AsyncRowReductionCheck;

TEST(AsyncRowReduction, GroupedRowsMatchTheHostFoldAtEveryOffsetAndWidth) {
    std::mt19937 random(4603);
    everyTypeAndOffset<Family::Grouped, 2>(5, 9, 600, random);
    everyTypeAndOffset<Family::Grouped, 4>(3, 7, 2047, random);
    everyTypeAndOffset<Family::Grouped, 8>(2, 5, 4095, random);
    checkAgainstHostFold<__half, Family::Grouped, 2, Operation::Maximum>(5, 9, 513, 2, false, random);
}

