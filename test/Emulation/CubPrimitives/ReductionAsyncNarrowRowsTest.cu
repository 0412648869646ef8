// The staged narrow-row reductions of widths 16, 8 and 4 against the host fold at every input offset,
// layout and input type (AsyncRowReductionCheck.h); widths 2 and 1 are ReductionAsyncNarrowRowsOfFewLanesTest.cu.
#include "AsyncRowReductionCheck.h"

#include <gtest/gtest.h>

#include <random>

using namespace AsyncRowReductionCheck;

// 13 outer indices: a block of 8 and a partial one. 300 rows give leading rows, several stages and a
// short last stage for every type. The widths are split between two tests and units (each width
// instantiates every input type).
TEST(AsyncRowReduction, NarrowRowsMatchTheHostFoldAtEveryOffsetForWidths16To4) {
    std::mt19937 random(4601);
    everyTypeAndOffset<Family::Narrow, 16>(13, 300, 2, random);
    everyTypeAndOffset<Family::Narrow, 8>(13, 300, 3, random);
    everyTypeAndOffset<Family::Narrow, 4>(13, 300, 7, random);
}
