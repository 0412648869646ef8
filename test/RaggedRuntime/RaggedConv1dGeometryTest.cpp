/*
 * Checks the integer arithmetic that turns the row lengths of a ragged batch into 1D convolution
 * output sizes. A geometry built by one of its factories feeds the functions that derive output
 * offsets and capacities. The second test covers the family of widths that a row length is rounded
 * up to, and the padding of the causal spatial record. Refusals are compared by their full
 * exception text, so rewording a message breaks these tests.
 */
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"
#include "Utilities/TensorOperations/Ragged/RaggedConv1dGeometry.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::thrownText;

namespace {

using Offsets = std::vector<uint64_t>;
using Pair = std::pair<uint64_t, uint64_t>;

}  // namespace

TEST(RaggedConv1dGeometry, RowLengthsPaddingAndOutputOffsets) {
    // The arguments are kernel width, stride and dilation: the kernel spans (3 - 1) * 2 + 1 = 5
    // inputs, and the 4 padding positions all go before the row.
    const RaggedConv1dGeometry causal = RaggedConv1dGeometry::causal(3, 1, 2);
    EXPECT_EQ(causal.effectiveKernelWidth(), 5u);
    EXPECT_EQ(causal.resolvedPadding(7), (Pair{4, 0}));
    EXPECT_TRUE(causal.preservesRowLengths());
    EXPECT_EQ(deriveRaggedConv1dOutputOffsets(Offsets{0, 3, 3, 10}, causal), (Offsets{0, 3, 3, 10}));

    const RaggedConv1dGeometry valid = RaggedConv1dGeometry::valid(3, 1, 1);
    EXPECT_EQ(valid.outputLength(2), 0u);
    EXPECT_EQ(valid.outputLength(5), 3u);
    EXPECT_FALSE(valid.preservesRowLengths());
    // Each row is convolved on its own: length 2 is shorter than the kernel and gives 0, length 5
    // gives 5 - 3 + 1 = 3, so the running sum is {0, 0, 3}.
    EXPECT_EQ(deriveRaggedConv1dOutputOffsets(Offsets{0, 2, 7}, valid), (Offsets{0, 0, 3}));

    const RaggedConv1dGeometry same = RaggedConv1dGeometry::sameUpper(4, 2, 1);
    EXPECT_EQ(same.outputLength(5), 3u);
    // Three outputs at stride 2 span (3 - 1) * 2 + 4 = 8 inputs, 3 more than the row has; the odd
    // padding position goes after the row.
    EXPECT_EQ(same.resolvedPadding(5), (Pair{1, 2}));
    EXPECT_EQ(same.outputLength(0), 0u);
    EXPECT_TRUE(RaggedConv1dGeometry::explicitPadding(3, 1, 1, 1, 1).preservesRowLengths());
    // Four rows of at most 5 values give 3 outputs per row and 4 * 3 = 12 in total.
    EXPECT_EQ(deriveRaggedConv1dOutputCapacity(4, 5, same), (Pair{3, 12}));

    const struct {
        Offsets offsets;
        const char *message;
    } refused[] = {
        {{0, 5, 4}, "Ragged Conv1D input offsets must be monotonically non-decreasing."},
        {{1, 5}, "Ragged Conv1D input offsets must begin at zero."},
        {{}, "Ragged Conv1D input offsets must contain at least the leading zero."},
    };
    for (const auto &c : refused)
        EXPECT_EQ(thrownText([&] { deriveRaggedConv1dOutputOffsets(c.offsets, causal); }), c.message);

    // Writing a field directly bypasses the factory's checks, so validate() has to catch the
    // contradiction.
    RaggedConv1dGeometry handBuilt = valid;
    handBuilt.paddingBefore = 1;
    EXPECT_EQ(thrownText([&] { handBuilt.validate(); }),
              "Ragged Conv1D non-explicit padding modes cannot carry explicit padding values.");
    EXPECT_EQ(thrownText([] { RaggedConv1dGeometry::valid(0, 1, 1); }), "Ragged Conv1D kernel_width must be positive.");
    EXPECT_EQ(thrownText([] { RaggedConv1dGeometry::valid(3, 0, 1); }), "Ragged Conv1D stride must be positive.");
    EXPECT_EQ(thrownText([] { RaggedConv1dGeometry::valid(1ull << 62, 1, 8); }),
              "Ragged Conv1D effective kernel width overflows uint64_t.");
}

TEST(RaggedConv1dGeometry, WidthFamiliesAndTheCausalSpatialRecord) {
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(5), (Offsets{5}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(100), (Offsets{8, 16, 32, 64, 100}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(128), (Offsets{8, 16, 32, 64, 128}));
    // Capacities double up to 128, then grow by 32 up to 256 and by 64 up to 512; the exact limit
    // closes the list.
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(200), (Offsets{8, 16, 32, 64, 128, 160, 192, 200}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(512),
              (Offsets{8, 16, 32, 64, 128, 160, 192, 224, 256, 320, 384, 448, 512}));
    const Offsets family = makeRaggedConv1dWidthCapacities(128);
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(33, family), 64u);
    EXPECT_EQ(thrownText([&] { chooseRaggedConv1dWidthCapacity(129, family); }),
              "Ragged Conv1D max_active_row_length exceeds the placement-time max_values_per_row capacity family.");
    // A batch without active values needs no capacity, so even an empty family is accepted.
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(0, {}), 0u);

    EXPECT_EQ(ConvolutionSpatial1d::causal(1, 1, 7).pre_padding, 0);
    // The padding is (2 - 1) * 2147483647, the largest int32_t; a kernel width of 3 doubles it and
    // is refused.
    EXPECT_EQ(ConvolutionSpatial1d::causal(2, 1, 2147483647).pre_padding, 2147483647);
    EXPECT_EQ(thrownText([] { ConvolutionSpatial1d::causal(3, 1, 2147483647); }),
              "ConvolutionSpatial1d padding exceeds int32_t range.");
    EXPECT_EQ(thrownText([] { ConvolutionSpatial1d::causal(0, 1, 1); }), "ConvolutionSpatial1d kernel_width must be positive.");
}
