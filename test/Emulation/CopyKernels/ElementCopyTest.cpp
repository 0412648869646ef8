// The element-generic copies: the data-type dispatch, extract and pad, the index map and the
// N-into-1 map, against host references with guard bands.
#include "CopyKernelsTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Misc/ExtractPad.h"
#include "Utilities/TensorOperations/Misc/Map.h"
#include "Utilities/TensorOperations/Misc/MiscTensorOperationSupport.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace CopyKernelsTest;
using VexaImplementation::DataType;
using VexaImplementation::Stream;
using VexaTest::thrownText;

namespace {

// Runs the copies that work on whole elements of any data type and compares them with host loops.
// Each test uploads pattern bytes into a guarded source, puts strides, bounds or index maps into
// device vectors, launches on the fixture's stream, synchronizes and compares the downloaded
// destination byte for byte. Extract and pad share one helper, because they walk the same box in
// opposite directions. Most of the launch tests end with calls that must be refused, which also
// fixes the order of the data-type and pointer checks.
class ElementCopy : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = Stream(0);
    }
    Stream stream;
};

TEST(TensorDataTypeDispatch, EveryStorageCodeSelectsItsTypeAndTf32IsRefused) {
    // Pairs each accepted code with its element size in bytes; the lambda below returns sizeof of
    // the type that the dispatch picked.
    const std::pair<DataType, size_t> sizes[] = {
        {DataType::FP16, 2},  {DataType::FP32, 4},   {DataType::FP64, 8},     {DataType::INT8, 1},
        {DataType::INT16, 2}, {DataType::INT32, 4},  {DataType::INT64, 8},    {DataType::UINT8, 1},
        {DataType::UINT16, 2}, {DataType::UINT32, 4}, {DataType::UINT64, 8},  {DataType::BOOLEAN, 1},
        {DataType::FP8_E4M3, 1}, {DataType::FP8_E5M2, 1}, {DataType::BF16, 2}};
    using VexaImplementation::MiscTensorOperationSupport::dispatchTensorDataType;
    for (const auto &[code, size] : sizes)
        EXPECT_EQ(dispatchTensorDataType(code, []<typename T>() { return sizeof(T); }), size) << static_cast<int>(code);
    // Size alone cannot tell long from long long or double, all 8 bytes wide here, so the type
    // itself is compared.
    EXPECT_TRUE((dispatchTensorDataType(DataType::INT64, []<typename T>() { return std::is_same_v<T, long>; })));
    EXPECT_EQ(thrownText([] { dispatchTensorDataType(DataType::TF32, []<typename T>() {}); }),
              "Unsupported tensor dtype tf32.");
    // Integers cast to the enum that must end in a std::logic_error instead of calling the lambda
    // with some type.
    for (int code : {9, 26})
        EXPECT_THROW(dispatchTensorDataType(static_cast<DataType>(code), []<typename T>() {}), std::logic_error);
}

/// Extracts, or pads, a box of a 3 x 5 x 7 outer tensor for one element width, against host loops.
template <typename T>
void expectBoxCopies(Stream &stream, DataType type, bool pad) {
    // Row-major strides: 5 x 7 = 35, 7 and 1. The region below is packed by the same rule with 4 x
    // 5 = 20, 5 and 1.
    const std::vector<unsigned long> outerDims = {3, 5, 7}, outerStrides = {35, 7, 1};
    // Both bounds are inclusive, so the box measures 2-1+1 = 2, 3-0+1 = 4 and 6-2+1 = 5, which
    // makes the 40 elements of the region.
    const std::vector<unsigned int> start = {1, 0, 2}, last = {2, 3, 6};
    const std::vector<unsigned long> regionDims = {2, 4, 5}, regionStrides = {20, 5, 1};
    const size_t outerCount = 105, regionCount = 40;
    // The launch count is the number of destination elements: 40 for extract, all 105 for pad,
    // since pad also has to write the elements outside the box.
    const size_t sourceCount = pad ? regionCount : outerCount, destCount = pad ? outerCount : regionCount;
    GuardedBytes source(sourceCount * sizeof(T)), dest(destCount * sizeof(T));
    const std::vector<unsigned char> sourceBytes = patternBytes(source.size(), 5);
    source.upload(sourceBytes.data());
    DeviceVector<unsigned long> outerStrides_d(outerStrides), regionStrides_d(regionStrides);
    DeviceVector<unsigned int> start_d(start), last_d(last);
    (pad ? launchPad : launchExtract)(dest.data(), source.data(), destCount, 3, outerStrides_d.data(),
                                      regionStrides_d.data(), start_d.data(), last_d.data(), type, stream);
    stream.synchronize();
    // Zero is what pad must write outside the box. The destination buffer starts out filled with
    // the guard pattern, so an element that was skipped does not pass as zero. For extract the
    // loops overwrite all of it.
    std::vector<unsigned char> expected(dest.size(), 0);
    for (unsigned long a = 0; a < 3; ++a)
        for (unsigned long b = 0; b < 5; ++b)
            for (unsigned long c = 0; c < 7; ++c) {
                const bool inside = a >= start[0] && a <= last[0] && b >= start[1] && b <= last[1] && c >= start[2] &&
                                    c <= last[2];
                if (!inside)
                    continue;
                // Element (2, 3, 6), the last corner of the box, is outer element 70 + 21 + 6 = 97
                // and region element 20 + 15 + 4 = 39, the last of the 40.
                const size_t outer = a * 35 + b * 7 + c;
                const size_t region = (a - start[0]) * 20 + (b - start[1]) * 5 + (c - start[2]);
                const size_t from = pad ? region : outer, to = pad ? outer : region;
                std::memcpy(&expected[to * sizeof(T)], &sourceBytes[from * sizeof(T)], sizeof(T));
            }
    EXPECT_EQ(dest.download(), expected) << (pad ? "pad" : "extract") << " of width " << sizeof(T);
    EXPECT_TRUE(dest.guardsIntact());
}

// One type for each width of 1, 2, 4 and 8 bytes. The sources are arbitrary pattern bytes, so a
// copy that converted values instead of moving bits, for instance BOOLEAN to 0 or 1, would show.
TEST_F(ElementCopy, ExtractAndPadBoxesOfEveryWidth) {
    for (bool pad : {false, true}) {
        expectBoxCopies<uint8_t>(stream, DataType::BOOLEAN, pad);
        expectBoxCopies<uint16_t>(stream, DataType::BF16, pad);
        expectBoxCopies<float>(stream, DataType::FP32, pad);
        expectBoxCopies<double>(stream, DataType::INT64, pad);
    }
}

TEST_F(ElementCopy, ExtractAndPadEdgeCases) {
    // Rank 0: every destination element is source element 0. Pad with start after last: all zeros.
    // More than one block of 2048 elements, with a partial last block.
    const size_t count = 5000;
    GuardedBytes source(count * 4), dest(count * 4);
    std::vector<unsigned char> sourceBytes = patternBytes(source.size(), 9);
    source.upload(sourceBytes.data());
    // With rank 0 there are no dimensions to look up, so the strides and bounds may be null.
    launchExtract(dest.data(), source.data(), count, 0, nullptr, nullptr, nullptr, nullptr, DataType::UINT32, stream);
    stream.synchronize();
    const std::vector<unsigned char> copied = dest.download();
    for (size_t e = 0; e < count; ++e)
        ASSERT_EQ(std::memcmp(&copied[e * 4], sourceBytes.data(), 4), 0) << e;

    DeviceVector<unsigned long> strides(std::vector<unsigned long>{1});
    // Start 10 and last 9 leave no coordinate inside the box. The destination still holds the
    // copies from the rank 0 run, so the zeros must come from this launch.
    DeviceVector<unsigned int> start(std::vector<unsigned int>{10}), last(std::vector<unsigned int>{9});
    launchPad(dest.data(), source.data(), count, 1, strides.data(), strides.data(), start.data(), last.data(),
              DataType::FP32, stream);
    stream.synchronize();
    EXPECT_EQ(dest.download(), std::vector<unsigned char>(count * 4, 0));
    EXPECT_TRUE(dest.guardsIntact());

    // Extract then pad with one geometry: the region in place, zero elsewhere.
    const std::vector<unsigned long> outerStrides = {1}, regionStrides = {1};
    DeviceVector<unsigned long> outerStrides_d(outerStrides), regionStrides_d(regionStrides);
    // 4097 to 4500 inclusive is 404 elements. The range starts one element after the block
    // boundary at 4096 and ends inside the partial last block.
    DeviceVector<unsigned int> from(std::vector<unsigned int>{4097}), to(std::vector<unsigned int>{4500});
    GuardedBytes region(404 * 4);
    // Pad reads the region that extract writes. Both go to the same stream, which runs them in
    // order, so no wait is needed between them.
    launchExtract(region.data(), source.data(), 404, 1, outerStrides_d.data(), regionStrides_d.data(), from.data(),
                  to.data(), DataType::INT32, stream);
    launchPad(dest.data(), region.data(), count, 1, outerStrides_d.data(), regionStrides_d.data(), from.data(),
              to.data(), DataType::INT32, stream);
    stream.synchronize();
    std::vector<unsigned char> expected(count * 4, 0);
    std::memcpy(&expected[4097 * 4], &sourceBytes[4097 * 4], 404 * 4);
    EXPECT_EQ(dest.download(), expected);

    // Equal pointers fail the check; a data type without elements is reported first.
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
        // A count of 0 still fails, so the pointer check does not depend on there being elements
        // to copy.
        launchPad(dest.data(), dest.data(), 0, 0, nullptr, nullptr, nullptr, nullptr, DataType::FP16, stream);
    }), "dest_d != source_d"));
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
        launchExtract(dest.data(), dest.data(), 1, 0, nullptr, nullptr, nullptr, nullptr, DataType::FP16, stream);
    }), "dest_d != source_d"));
    EXPECT_EQ(thrownText([&] {
        // The pointers are equal here as well, yet the data-type message comes out: the dispatch
        // runs before the pointer check.
        launchExtract(dest.data(), dest.data(), 1, 0, nullptr, nullptr, nullptr, nullptr, DataType::TF32, stream);
    }), "Unsupported tensor dtype tf32.");
}

TEST_F(ElementCopy, MapGathersEveryElementBelowTheCount) {
    // Counts just below, at and just above 512, and one past twice 512, so full and partial groups
    // both occur. Reading or writing past the count would reach the guard bands or the comparison.
    for (unsigned long count : {1ul, 511ul, 512ul, 513ul, 1025ul}) {
        std::vector<unsigned int> map(count);
        for (unsigned long e = 0; e < count; ++e)
            map[e] = static_cast<unsigned int>((e * 7) % 300);  // repeats, and sources never named
        DeviceVector<unsigned int> map_d(map);
        // 300 source elements, matching the modulo in the map, which keeps each index below 300.
        GuardedBytes source(300 * 2), dest(count * 2);
        const std::vector<unsigned char> sourceBytes = patternBytes(source.size(), static_cast<uint32_t>(count));
        source.upload(sourceBytes.data());
        launchMap<unsigned int>(dest.data(), source.data(), map_d.data(), static_cast<unsigned int>(count),
                                DataType::FP16, stream);
        stream.synchronize();
        std::vector<unsigned char> expected(count * 2);
        for (unsigned long e = 0; e < count; ++e)
            std::memcpy(&expected[e * 2], &sourceBytes[map[e] * 2], 2);
        EXPECT_EQ(dest.download(), expected) << count;
        EXPECT_TRUE(dest.guardsIntact()) << count;
    }
    // Every index width, and bool bytes other than 0 and 1 arrive unchanged.
    GuardedBytes source(4), dest(4);
    // 2 and 255 are not valid bool values; loading and storing them as bool could turn them into
    // 1.
    const unsigned char bools[4] = {0, 1, 2, 255};
    source.upload(bools);
    DeviceVector<unsigned char> map8(std::vector<unsigned char>{3, 2, 1, 0});
    launchMap<unsigned char>(dest.data(), source.data(), map8.data(), 4, DataType::BOOLEAN, stream);
    stream.synchronize();
    EXPECT_EQ(dest.download(), (std::vector<unsigned char>{255, 2, 1, 0}));
    // Both 16-bit elements take source element 0, the bytes 0 and 1, which makes the destination
    // 0, 1, 0, 1.
    DeviceVector<unsigned long> map64(std::vector<unsigned long>{0, 0});
    launchMap<unsigned long>(dest.data(), source.data(), map64.data(), 2, DataType::UINT16, stream);
    // Runs after the 64-bit map on the same stream and overwrites only byte 0 with source byte 1,
    // hence the expected 1, 1, 0, 1.
    DeviceVector<unsigned short> map16(std::vector<unsigned short>{1});
    launchMap<unsigned short>(dest.data(), source.data(), map16.data(), 1, DataType::INT8, stream);
    stream.synchronize();
    EXPECT_EQ(dest.download(), (std::vector<unsigned char>{1, 1, 0, 1}));

    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
        // Null map and count 0: the pointer check must fire before either of them matters.
        launchMap<unsigned int>(dest.data(), dest.data(), nullptr, 0, DataType::FP32, stream);
    }), "dest_d != source_d"));
    EXPECT_EQ(thrownText([&] { launchMap<unsigned int>(dest.data(), dest.data(), nullptr, 0, DataType::TF32, stream); }),
              "Unsupported tensor dtype tf32.");
}

template <typename T>
T fromBits(uint32_t bits) {
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

// A record names a destination element and then n sources, which may repeat. The cases choose sums
// whose result depends on where rounding takes place, and on how each type treats overflow.
TEST_F(ElementCopy, MapNInto1SumsEachRecordInDoubleAndConvertsOnce) {
    struct Case {
        const char *name;
        DataType type;
        size_t bytes;
        // Bit patterns, of which only the low bytes of the element size are used; this keeps
        // infinities and signed zeros exact.
        std::vector<uint64_t> sourceBits;
        unsigned int n;
        std::vector<unsigned int> map;  // records of n + 1 entries
        std::vector<uint64_t> expectedBits;  // the destination, 4 elements, after the records
    };
    const uint64_t zero = 0;
    // In the fp32 case record {2, 0, 1, 2} sums 1e8, 1 and -1e8 into element 2. A running float
    // sum would lose the 1, since floats near 1e8 are 8 apart, and give 0. Record {0, 1, 1, 1}
    // adds 1 three times into element 0 and gives 3, 0x40400000.
    const Case cases[] = {
        // float: 1e8 + 1 - 1e8 is exact in double, 1 after one rounding at the end.
        {"fp32", DataType::FP32, 4, {0x4CBEBC20, 0x3F800000, 0xCCBEBC20}, 3, {2, 0, 1, 2, 0, 1, 1, 1, 1}, {0x40400000, zero, 0x3F800000, zero}},
        // fp16: 65504 + 16 rounds to infinity, 2 x (-0.0) gives +0.0.
        {"fp16", DataType::FP16, 2, {0x7BFF, 0x4C00, 0x8000}, 2, {0, 0, 1, 3, 2, 2}, {0x7C00, zero, zero, 0x0000}},
        // fp8_e4m3 saturates: 448 + 448 gives 448; e5m2 overflows to infinity.
        {"fp8_e4m3", DataType::FP8_E4M3, 1, {0x7E, 0x38}, 2, {1, 0, 0, 2, 1, 1}, {zero, 0x7E, 0x40, zero}},
        {"fp8_e5m2", DataType::FP8_E5M2, 1, {0x7B, 0x3C}, 2, {3, 0, 0, 0, 1, 1}, {0x40, zero, zero, 0x7C}},
        // int8: -100 + -100 + 100 exact; bool: one true source is enough.
        {"int8", DataType::INT8, 1, {0x9C, 0x64}, 3, {0, 0, 0, 1}, {0x9C, zero, zero, zero}},
        {"bool", DataType::BOOLEAN, 1, {0, 1}, 2, {0, 0, 0, 1, 0, 1, 2, 0, 0}, {0, 1, 0, zero}},
        // n = 0: the named elements become zero and no source is read.
        {"n = 0", DataType::INT64, 8, {7}, 0, {1, 3}, {0xAAAAAAAAAAAAAAAAull, 0, 0xAAAAAAAAAAAAAAAAull, 0}},
    };
    for (const Case &c : cases) {
        // The record stride is n + 1, so with n = 0 each map entry is a record of its own that
        // holds just a destination.
        const unsigned long records = c.map.size() / (c.n + 1);
        std::vector<unsigned char> sourceBytes(c.sourceBits.size() * c.bytes);
        for (size_t i = 0; i < c.sourceBits.size(); ++i)
            std::memcpy(&sourceBytes[i * c.bytes], &c.sourceBits[i], c.bytes);
        GuardedBytes source(sourceBytes.size()), dest(4 * c.bytes);
        source.upload(sourceBytes.data());
        // Known contents for the elements that no record names. 0xAA differs from the guard byte
        // 0xA5 and from the expected results.
        const std::vector<unsigned char> background(dest.size(), 0xAA);
        dest.upload(background.data());
        DeviceVector<unsigned int> map_d(c.map);
        launchMapNInto1<unsigned int>(c.n, dest.data(), source.data(), map_d.data(), static_cast<unsigned int>(records),
                                      c.type, stream);
        stream.synchronize();
        const std::vector<unsigned char> out = dest.download();
        std::vector<unsigned char> expected = background;
        // Only elements named as a destination take their value from expectedBits; the others must
        // keep the background, whatever the table lists for them.
        std::vector<bool> written(4, false);
        // The first entry of each record is the destination index.
        for (unsigned long r = 0; r < records; ++r)
            written[c.map[r * (c.n + 1)]] = true;
        for (size_t e = 0; e < 4; ++e)
            if (written[e])
                std::memcpy(&expected[e * c.bytes], &c.expectedBits[e], c.bytes);
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_TRUE(dest.guardsIntact()) << c.name;
    }
    GuardedBytes dest(8);
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
        // Same pointer check as in the other copies, again with a null map and no records.
        launchMapNInto1<unsigned long>(1, dest.data(), dest.data(), nullptr, 0, DataType::FP64, stream);
    }), "dest_d != source_d"));
}

}  // namespace
