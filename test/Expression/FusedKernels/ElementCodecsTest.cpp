// The host codecs of the narrow floating types round as the device does. Host references round
// their intermediates through them, so a value no narrow type holds exactly (a tiny projection, a
// tie) must land where the device puts it; a tiny value once came back as bits of some large number.
#include "ElementCodecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using VexaImplementation::DataType;

struct RoundingCase {
    DataType type;
    double value, expected;
};

TEST(ElementCodecs, NarrowFloatsRoundToNearestEvenLikeTheDevice) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<RoundingCase> cases = {
        {DataType::FP16, 1e-5, 168 * 0x1p-24},             // subnormal, nearest multiple of 2^-24
        {DataType::FP16, -3e-8, -0x1p-24},                 // the smallest subnormal, sign kept
        {DataType::FP16, 0x1p-25, 0.0},                    // half the smallest subnormal ties to zero
        {DataType::FP16, 6.1e-5, 1023 * 0x1p-24},          // just below the smallest normal
        {DataType::FP16, 0.3, 0.300048828125},             // rounds up, not truncated
        {DataType::FP16, 1 + 0x1p-11, 1.0},                // tie to the even neighbour below
        {DataType::FP16, 1 + 3 * 0x1p-11, 1 + 0x1p-9},     // tie to the even neighbour above
        {DataType::FP16, 65519.0, 65504.0},
        {DataType::FP16, 65520.0, infinity},
        {DataType::FP16, -1e6, -infinity},
        {DataType::BF16, 0.3, 0.30078125},
        {DataType::BF16, 1 + 0x1p-8, 1.0},
        {DataType::BF16, 1 + 3 * 0x1p-8, 1 + 0x1p-6},
    };
    for (const RoundingCase &c : cases) {
        const std::vector<double> decoded = VexaTest::decodeElements(c.type, VexaTest::encodeElements(c.type, {c.value}));
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], c.expected) << (c.type == DataType::FP16 ? "fp16 of " : "bf16 of ") << c.value;
    }
    for (DataType type : {DataType::FP16, DataType::BF16})
        EXPECT_TRUE(std::isnan(VexaTest::decodeElements(type, VexaTest::encodeElements(type, {std::nan("")}))[0]));
}

}  // namespace
