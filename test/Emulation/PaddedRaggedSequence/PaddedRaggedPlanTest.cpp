// Launch plans of the padded ragged pack, unpack and tail zeroing: path choice, grid and block sizes at
// their thresholds, the 32-bit flags, and the refusals of bad extents and types.
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Asks the planners for launch plans with chosen extents and types, then compares the returned
// fields, or the thrown text, with literal numbers. Nothing is launched here. Single-channel packs
// come first, then tiled plans, tail zeroing and refusals; the tests share no mutable state, so
// their order does not matter. Many extents sit right at a limit or one past it, so a changed
// divisor, rounding or comparison shows up as a wrong number.
constexpr uint64_t k2to32 = 1ull << 32;

// The expected rows per block match the smaller of 8192 / row bytes and rows / 64, each rounded
// down to a power of two, with a minimum of 1. For 1000 rows of 400 bytes that is 20 -> 16 against
// 15 -> 8, so 8 wins.
TEST(PaddedRaggedPlan, DirectCopyRowsPerBlockFollowsRowBytesAndRowCount) {
    struct Case {
        uint64_t rows, maxLength;
        DataType type;
        uint32_t rowsPerBlock, blocks;
    };
    // Block counts round up, as in 100000 / 256 = 390.6 -> 391, and stop at 65535. The pairs
    // 127/128 and 16383/16384 stand on either side of a step in the row-count cap.
    const Case cases[] = {
        {1000, 100, DataType::FP32, 8, 125},      // 400-byte rows cap 16; 1000 rows cap 8
        {100000, 8, DataType::FP32, 256, 391},    // 32-byte rows, many rows
        {100000, 33, DataType::INT8, 128, 782},   // 33-byte rows
        {100000, 1024, DataType::FP32, 2, 50000}, // 4096-byte rows
        {100000, 4097, DataType::UINT8, 1, 65535},// above 4096 bytes: one row per block, grid capped
        {127, 1, DataType::FP16, 1, 127},
        {128, 1, DataType::FP16, 2, 64},
        {16383, 1, DataType::FP16, 128, 128},
        {16384, 1, DataType::FP16, 256, 64},
        {1, 3, DataType::FP64, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.maxLength));
        const PaddedRaggedPackLaunchPlan plan =
            preparePaddedRaggedPackLaunchPlan(c.rows, 5000, 1, c.maxLength, c.type, DataType::UINT32);
        EXPECT_TRUE(plan.useChannelOneDirectCopy);
        EXPECT_EQ(plan.rowsPerBlock, c.rowsPerBlock);
        EXPECT_EQ(plan.directCopyBlockCount, c.blocks);
        EXPECT_EQ(plan.rowBytes, c.maxLength * plan.elementBytes);
        // The tile fields belong to the other path and must stay zero; summing these unsigned
        // fields tests all three at once.
        EXPECT_EQ(plan.channelTileCount + plan.lengthTileCount + plan.rowGridDimension, 0u);
        EXPECT_TRUE(plan.rowCountFitsUint32 && plan.rowBytesFitUint32 && plan.elementCountsFitUint32);
    }
}

TEST(PaddedRaggedPlan, TiledGridAndFlags) {
    // Both 33 and 35 just exceed one tile of 32, so each takes two tiles, while 70000 rows run
    // into the 65535 grid limit.
    PaddedRaggedPackLaunchPlan plan = preparePaddedRaggedPackLaunchPlan(70000, 900, 33, 35, DataType::BF16,
                                                                        DataType::UINT64);
    EXPECT_FALSE(plan.useChannelOneDirectCopy);
    EXPECT_EQ(plan.channelTileCount, 2u);
    EXPECT_EQ(plan.lengthTileCount, 2u);
    EXPECT_EQ(plan.rowGridDimension, 65535u);
    EXPECT_EQ(plan.paddedElementCount, 70000ull * 33 * 35);
    EXPECT_EQ(plan.packedBytes, 900ull * 33 * 2);
    EXPECT_TRUE(plan.extentsFitUint32 && plan.elementCountsFitUint32);
    // The direct-copy fields stay zero on this path, elementBytes included, even though
    // packedBytes already counts two bytes per value.
    EXPECT_EQ(plan.elementBytes + plan.rowBytes + plan.rowsPerBlock + plan.directCopyBlockCount, 0u);
    // Pack and unpack must agree on the whole plan, so a geometry change in one planner has to
    // reach the other.
    EXPECT_EQ(plan, preparePaddedRaggedUnpackLaunchPlan(70000, 900, 33, 35, DataType::BF16, DataType::UINT64));

    // 65535 tiles of 32 cover 2097120 channels; one channel more would need a 65536th tile, and
    // the count is capped instead.
    plan = preparePaddedRaggedPackLaunchPlan(2, 10, 2097121, 1, DataType::INT8, DataType::UINT32);
    EXPECT_EQ(plan.channelTileCount, 65535u);
    // Element counts beyond 32 bits with 32-bit extents, and a 2^32-row batch.
    plan = preparePaddedRaggedPackLaunchPlan(1 << 20, 10, 2, 4096, DataType::FP32, DataType::UINT32);
    // 2^20 * 2 * 4096 is 2^33 elements although each extent is small, so this flag says nothing
    // about the products.
    EXPECT_TRUE(plan.extentsFitUint32);
    EXPECT_FALSE(plan.elementCountsFitUint32);
    plan = preparePaddedRaggedPackLaunchPlan(k2to32, 10, 1, 1, DataType::FP32, DataType::UINT64);
    EXPECT_FALSE(plan.rowCountFitsUint32 || plan.extentsFitUint32 || plan.elementCountsFitUint32);
    // 2^32 - 1 is the last row count that fits, one below the refused value above.
    plan = preparePaddedRaggedPackLaunchPlan(k2to32 - 1, 10, 1, 1, DataType::FP32, DataType::UINT64);
    EXPECT_TRUE(plan.rowCountFitsUint32 && plan.extentsFitUint32);

    // Nothing to do: the packed counts are still filled, no geometry.
    plan = preparePaddedRaggedPackLaunchPlan(3, 7, 1, 0, DataType::FP32, DataType::UINT32);
    EXPECT_EQ(plan.packedBytes, 28u);
    // The extents 3, 1 and 0 would fit in 32 bits, yet the flag stays false: with zero length it
    // is not computed, so false does not imply a large extent.
    EXPECT_FALSE(plan.useChannelOneDirectCopy || plan.extentsFitUint32);
    EXPECT_EQ(plan.rowsPerBlock + plan.directCopyBlockCount + plan.channelTileCount, 0u);
}

TEST(PaddedRaggedPlan, TailZeroLanesAndBlocks) {
    struct Case {
        uint64_t channels, maxLength;
        DataType type;
        uint32_t lanes, laneShift, channelsPerBlock, threads, channelBlocks;
    };
    // Lanes match stripe bytes / 32 rounded up to a power of two, at most 256: 100 bytes give 3.1
    // -> 4. Channels per block are then 256 / lanes, limited by the channel count, and threads are
    // their product but at least 32, so 3 * 4 = 12 becomes 32. Channel blocks round up: 1000 / 128
    // -> 8.
    const Case cases[] = {
        {3, 25, DataType::FP32, 4, 2, 3, 32, 1},         // 100-byte stripes
        {5, 5000, DataType::FP32, 256, 8, 1, 256, 5},    // 20000 bytes: lanes capped at 256
        {1000, 8, DataType::FP32, 1, 0, 256, 256, 4},    // 32 bytes: one lane
        {1000, 33, DataType::INT8, 2, 1, 128, 256, 8},   // 33 bytes: two lanes
        {2, 1024, DataType::FP64, 256, 8, 1, 256, 2},    // 8192 bytes: 256 blocks of 32
        {1, 3, DataType::FP16, 1, 0, 1, 32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.maxLength));
        const PaddedRaggedTailZeroLaunchPlan plan =
            preparePaddedRaggedTailZeroLaunchPlan(70000, c.channels, c.maxLength, c.type, DataType::UINT32);
        EXPECT_EQ(plan.lanesPerChannel, c.lanes);
        EXPECT_EQ(plan.laneShift, c.laneShift);
        EXPECT_EQ(plan.channelsPerBlock, c.channelsPerBlock);
        EXPECT_EQ(plan.threadsPerBlock, c.threads);
        EXPECT_EQ(plan.channelBlockCount, c.channelBlocks);
        EXPECT_EQ(plan.rowGridDimension, 65535u);
        EXPECT_EQ(plan.stripeBytes, c.maxLength * plan.elementBytes);
    }
    // With zero length the element size and its shift (8 = 1 << 3) are still filled, while the
    // stripe, lane, thread and block fields stay zero.
    const PaddedRaggedTailZeroLaunchPlan empty =
        preparePaddedRaggedTailZeroLaunchPlan(2, 3, 0, DataType::FP64, DataType::UINT64);
    EXPECT_EQ(empty.elementBytes, 8u);
    EXPECT_EQ(empty.elementShift, 3u);
    EXPECT_EQ(empty.stripeBytes + empty.lanesPerChannel + empty.threadsPerBlock + empty.channelBlockCount, 0u);
}

TEST(PaddedRaggedPlan, RefusesBadExtentsAndTypes) {
    const uint64_t big = 1ull << 32, max = ~0ull;
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The arguments are captured by value because the returned closure runs later, inside
    // thrownText, after this lambda's parameters are gone.
    auto pack = [](uint64_t rows, uint64_t total, uint64_t channels, uint64_t length, DataType value,
                   DataType offsets) {
        return [=] { preparePaddedRaggedPackLaunchPlan(rows, total, channels, length, value, offsets); };
    };
    auto tail = [](uint64_t rows, uint64_t channels, uint64_t length, DataType value, DataType offsets) {
        return [=] { preparePaddedRaggedTailZeroLaunchPlan(rows, channels, length, value, offsets); };
    };
    const std::string packExtents = "Padded ragged pack planning requires nonzero batch and channel extents.";
    const std::string tailExtents = "Padded ragged tail-zero planning requires nonzero batch and channel extents.";
    // The row count 2^64 - 1 gets the same refusal as zero; adding one to it wraps to zero. 2^32 *
    // 2^16 * 2^16 is 2^64 and overflows as an element count, whereas 2^31 rows give 2^63 elements,
    // which fit until multiplied by 8 bytes. The TF32 and INT64 case has two bad types and expects
    // the offsets message, so offsets are checked before the element size.
    const Case cases[] = {
        {pack(0, 1, 1, 1, DataType::FP32, DataType::UINT32), packExtents},
        {pack(max, 1, 1, 1, DataType::FP32, DataType::UINT32), packExtents},
        {pack(1, 1, 0, 1, DataType::FP32, DataType::UINT32), packExtents},
        {pack(1, 1, 1, 1, DataType::TF32, DataType::INT64), "Padded ragged pack offsets must use UINT32 or UINT64."},
        {pack(1, big, 1, 1, DataType::FP32, DataType::UINT32),
         "Padded ragged pack offset dtype cannot represent max_total_values."},
        {pack(big, 1, 1u << 16, 1u << 16, DataType::FP32, DataType::UINT64),
         "Padded ragged pack geometry overflows uint64_t."},
        {pack(1ull << 31, 1, 1u << 16, 1u << 16, DataType::FP64, DataType::UINT64),
         "Padded ragged pack geometry overflows uint64_t."},  // bytes overflow, elements fit
        {tail(0, 1, 1, DataType::FP32, DataType::UINT32), tailExtents},
        {tail(1, 0, 1, DataType::FP32, DataType::UINT32), tailExtents},
        {tail(1, 1, 1, DataType::FP32, DataType::UINT16), "Padded ragged tail-zero offsets must use UINT32 or UINT64."},
        {tail(big, 1u << 16, 1u << 16, DataType::FP32, DataType::UINT32),
         "Padded ragged tail-zero geometry overflows uint64_t."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.call), c.message);
    // A value type without an element size fails in the size lookup, not with a ragged message.
    EXPECT_EQ(thrownText(pack(1, 1, 1, 1, DataType::TF32, DataType::UINT32)).rfind("Padded ragged", 0),
              std::string::npos);
    // 2^32 - 1 is the largest total that UINT32 offsets can represent; 2^32 needs UINT64. Zero
    // total and zero length are accepted, unlike zero rows or channels.
    EXPECT_NO_THROW(preparePaddedRaggedPackLaunchPlan(1, big - 1, 1, 1, DataType::FP32, DataType::UINT32));
    EXPECT_NO_THROW(preparePaddedRaggedPackLaunchPlan(1, big, 1, 1, DataType::FP32, DataType::UINT64));
    EXPECT_NO_THROW(preparePaddedRaggedPackLaunchPlan(1, 0, 1, 0, DataType::BOOLEAN, DataType::UINT64));
}

}  // namespace
