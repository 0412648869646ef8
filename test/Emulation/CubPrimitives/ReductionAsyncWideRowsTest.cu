// The staged wide-row reductions against the host fold at every input offset, width, layout and
// input type (AsyncRowReductionCheck.h).
#include "AsyncRowReductionCheck.h"

#include <gtest/gtest.h>

#include <random>

using namespace AsyncRowReductionCheck;

TEST(AsyncRowReduction, WideRowsMatchTheHostFoldAtEveryOffsetAndWidth) {
    std::mt19937 random(4602);
    everyTypeAndOffset<Family::Wide, 2>(11, 60, 33, random);
    everyTypeAndOffset<Family::Wide, 4>(11, 30, 100, random);
    everyTypeAndOffset<Family::Wide, 8>(9, 20, 255, random);
    everyTypeAndOffset<Family::Wide, 16>(9, 12, 511, random);
    checkAgainstHostFold<float, Family::Wide, 16, Operation::Minimum>(3, 9, 257, 8, true, random);
}

