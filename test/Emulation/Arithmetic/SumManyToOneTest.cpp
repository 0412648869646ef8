// Batch summations: each item reduced to one value (with invert and accumulate) and the items added
// element by element, for the four type pairs and odd sizes, against host references.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Arithmetic/SumManyToOne.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::fromFloat;
using ArithmeticTest::GuardedArray;
using ArithmeticTest::toFloat;
using VexaTest::thrownText;

namespace {

// Compares two batch summations on the device with sums computed on the host. Both read a source
// laid out item after item: one reduces each item to a single value, the other adds the items
// position by position. Template helpers sweep sizes and flags for one source and destination type
// pair, and the tests call them for the four fp16 and fp32 pairs. Separate tests cover the
// reciprocal of a zero total and the counts that must be refused.
class SumManyToOneTest : public ArithmeticTest::StreamOnGpu0 {};

/// Small integers (0..3) so every partial sum is exact in fp32 and the totals below 2048 exact in fp16.
template <typename A>
std::vector<A> batchValues(uint32_t elements, uint32_t batch) {
    std::vector<A> values(static_cast<size_t>(elements) * batch);
    // The values cycle 1, 2, 3, 0. The largest item total in these tests is 768 from 511 elements,
    // plus an initial value of at most 4, so it stays within the exact fp16 range.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = fromFloat<A>(static_cast<float>((i * 5 + 1) % 4));
    return values;
}

template <typename A, typename B>
void checkManyToOne(Stream &stream) {
    for (uint32_t elements : {1u, 31u, 255u, 257u, 511u}) {
        for (uint32_t batch : {1u, 3u}) {
            // Bit 0 selects invert and bit 1 accumulate, so mode 3 is both.
            for (int mode = 0; mode < 4; ++mode) {
                const bool invert = (mode & 1) != 0;
                const bool accumulate = (mode & 2) != 0;
                const std::vector<A> source = batchValues<A>(elements, batch);
                std::vector<B> initial(batch);
                // Nonzero and different for each item (2, 3, 4), so an old value wrongly kept when
                // accumulate is off, or taken from another item, changes the result.
                for (uint32_t b = 0; b < batch; ++b)
                    initial[b] = fromFloat<B>(static_cast<float>(b + 2));
                // Fresh arrays for each mode: the launch overwrites the destination, which
                // accumulate also reads as input.
                GuardedArray<A> sourceArray(source);
                GuardedArray<B> destination(initial);
                launchSumManyToOne<A, B>(sourceArray.data(), destination.data(), elements, batch, invert, accumulate,
                                         stream);
                stream.synchronize();
                const std::vector<B> result = destination.values();
                for (uint32_t b = 0; b < batch; ++b) {
                    // The old destination value joins the sum before any inversion. With one
                    // element, item 0 and mode 3, the total is 2 + 1 = 3 and the result 1/3, not 2
                    // + 1/1.
                    double total = accumulate ? toFloat(initial[b]) : 0.0;
                    for (uint32_t i = 0; i < elements; ++i)
                        total += toFloat(source[static_cast<size_t>(b) * elements + i]);
                    const float expected = invert ? 1.0f / static_cast<float>(total) : static_cast<float>(total);
                    // The reciprocal is rounded to fp32 and then to B, so the expected value takes
                    // the same trip through B before the exact comparison.
                    EXPECT_EQ(toFloat(result[b]), toFloat(fromFloat<B>(expected)))
                        << "elements " << elements << " batch " << batch << " item " << b << " invert " << invert
                        << " accumulate " << accumulate;
                }
                EXPECT_TRUE(destination.guardsIntact());
            }
        }
    }
}

template <typename A, typename B>
void checkBatch(Stream &stream) {
    for (uint32_t elements : {1u, 255u, 257u, 513u}) {
        for (uint32_t batch : {1u, 4u}) {
            for (bool accumulate : {false, true}) {
                const std::vector<A> source = batchValues<A>(elements, batch);
                std::vector<B> initial(elements);
                // The initial values repeat every 3 positions and the source every 4, so the two
                // patterns do not move in step.
                for (uint32_t i = 0; i < elements; ++i)
                    initial[i] = fromFloat<B>(static_cast<float>(i % 3));
                GuardedArray<A> sourceArray(source);
                GuardedArray<B> destination(initial);
                launchSumBatch<A, B>(sourceArray.data(), destination.data(), elements, batch, accumulate, stream);
                stream.synchronize();
                const std::vector<B> result = destination.values();
                // Mismatches are counted so that a bad case gives one failure message instead of
                // one per element.
                size_t wrong = 0;
                for (uint32_t i = 0; i < elements; ++i) {
                    // For 257 elements, 4 items and position 1, the source indices 1, 258, 515 and
                    // 772 hold 2, 3, 0 and 1. Their sum is 6, or 7 with the initial value 1.
                    double total = accumulate ? toFloat(initial[i]) : 0.0;
                    for (uint32_t b = 0; b < batch; ++b)
                        total += toFloat(source[static_cast<size_t>(b) * elements + i]);
                    // Totals reach at most 4 * 3 + 2 = 14, exact in fp16 and fp32, so no rounding
                    // through B is needed here.
                    wrong += toFloat(result[i]) != static_cast<float>(total);
                }
                EXPECT_EQ(wrong, 0u) << "elements " << elements << " batch " << batch << " accumulate " << accumulate;
                EXPECT_TRUE(destination.guardsIntact());
            }
        }
    }
}

TEST_F(SumManyToOneTest, ItemsReduceToOneValueForEveryTypePair) {
    checkManyToOne<__half, __half>(stream);
    checkManyToOne<__half, float>(stream);
    checkManyToOne<float, float>(stream);
    checkManyToOne<float, __half>(stream);
}

TEST_F(SumManyToOneTest, InvertingAZeroTotalGivesInfinity) {
    GuardedArray<float> source(std::vector<float>(300, 0.0f));
    // Accumulate is off, so the 5.0 must be ignored; if it were added, the result would be 0.2
    // instead of infinity.
    GuardedArray<float> destination(std::vector<float>{5.0f, 5.0f});
    launchSumManyToOne<float, float>(source.data(), destination.data(), 150, 2, true, false, stream);
    stream.synchronize();
    const std::vector<float> result = destination.values();
    // The sign is checked too, because a total of negative zero would give negative infinity.
    EXPECT_TRUE(std::isinf(result[0]) && result[0] > 0);
    EXPECT_TRUE(std::isinf(result[1]) && result[1] > 0);
}

TEST_F(SumManyToOneTest, BatchesAddElementByElementForEveryTypePair) {
    checkBatch<__half, __half>(stream);
    checkBatch<__half, float>(stream);
    checkBatch<float, float>(stream);
    checkBatch<float, __half>(stream);
}

TEST_F(SumManyToOneTest, CountsAreCheckedBeforeAnyLaunch) {
    // Four elements are enough because every call below must throw before a kernel reads or writes
    // them.
    GuardedArray<float> source(4), destination(4);
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { launchSumManyToOne<float, float>(source.data(), destination.data(), 0, 1, false, false, stream); }),
        "numElementsPerBatchItem > 0"));
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { launchSumManyToOne<float, float>(source.data(), destination.data(), 1, 0, false, false, stream); }),
        "batchSize > 0"));
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { launchSumBatch<float, float>(source.data(), destination.data(), 0, 1, false, stream); }),
        "numElementsPerBatchItem > 0"));
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { launchSumBatch<float, float>(source.data(), destination.data(), 1, 0, false, stream); }),
        "batchSize > 0"));
    // One block per item: a batch above the grid's x limit is refused instead of failing to launch.
    EXPECT_EQ(thrownText([&] {
                  // 3000000000 fits in uint32_t but exceeds 2147483647, so the count has to be
                  // compared before it is narrowed to a signed grid dimension.
                  launchSumManyToOne<float, float>(source.data(), destination.data(), 1, 3000000000u, false, false, stream);
              }),
              "launchSumManyToOne needs 3000000000 blocks for the batch items, above the CUDA grid limit of 2147483647 "
              "in x.");
    EXPECT_TRUE(destination.guardsIntact());
}

}  // namespace
