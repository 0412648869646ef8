// The host conversion loop: its checks, the in-place orders, byte-level overlap, guard bytes around
// outputs, and parallel chunks giving the serial result.
#include "ConversionTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace ConversionTest {
namespace {

using D = DataType;
using VexaImplementation::TypeConverter;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

constexpr unsigned char guardByte = 0xA5;
constexpr size_t guardBytesHostLoop = 32;

/// Patterns 0, 1, ... of `type` with a varied spread (every pattern differs in its low byte).
std::vector<uint64_t> patterns(D type, size_t count) {
    std::vector<uint64_t> bits(count);
    for (size_t i = 0; i < count; ++i)
        bits[i] = (i * 0x9E3779B97F4A7C15ull) >> (64 - 8 * typeBytes(type));
    if (type == D::BOOLEAN)
        for (uint64_t &b : bits)
            b &= 1;
    return bits;
}

TEST(HostConversionLoop, RefusesNegativeCountsAndSameTypesBeforeTouchingMemory) {
    std::vector<float> source(4, 1.0f);
    std::vector<int32_t> dest(4, 7);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::cpuConvertTypeImpl(source.data(), dest.data(), -1); }),
                              "numElements >= 0"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::cpuConvertTypeImpl(source.data(), source.data(), 4); }),
                              "!(is_same<FROM_TYPE, TO_TYPE>::value)"));
    // The same-type instance fails before it looks at the count.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::cpuConvertTypeImpl(source.data(), source.data(), -1); }),
                              "!(is_same<FROM_TYPE, TO_TYPE>::value)"));
    // Zero elements touch nothing, even for overlapping pointers.
    TypeConverter::cpuConvertTypeImpl(source.data(), reinterpret_cast<int32_t *>(source.data()) + 1, 0);
    EXPECT_EQ(dest, std::vector<int32_t>(4, 7));
    EXPECT_EQ(source, std::vector<float>(4, 1.0f));
}

TEST(HostConversionLoop, RefusesEveryByteOverlapOfDistinctBuffers) {
    // fp32 source [0, 16) bytes; int16 destinations around it.
    alignas(16) unsigned char memory[64] = {};
    float *source = reinterpret_cast<float *>(memory + 16);
    struct Case {
        ptrdiff_t destOffset;  // bytes from memory
        bool accepted;
    };
    // 4 int16 elements are 8 bytes: [destOffset, destOffset + 8).
    const Case cases[] = {{8, true}, {9, false}, {15, false}, {16 + 2, false}, {31, false}, {32, true}, {6, true}};
    for (const Case &c : cases) {
        int16_t *dest = reinterpret_cast<int16_t *>(memory + c.destOffset);
        const std::string text = thrownText([&] { TypeConverter::cpuConvertTypeImpl(source, dest, 4); });
        if (c.accepted)
            EXPECT_EQ(text, "<no exception>") << c.destOffset;
        else
            EXPECT_TRUE(isFailedCheck(text, "sourceEnd < destStart || sourceStart > destEnd")) << c.destOffset << text;
    }
    // A destination sharing only the last byte of the last element is refused too: the last element
    // test alone would let this through.
    alignas(16) unsigned char wide[32] = {};
    double *doubles = reinterpret_cast<double *>(wide);  // [0, 16)
    int8_t *bytes = reinterpret_cast<int8_t *>(wide + 15);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::cpuConvertTypeImpl(doubles, bytes, 2); }),
                              "sourceEnd < destStart || sourceStart > destEnd"));
}

/// Converts `count` elements between buffers with guard bytes around the destination; returns the
/// destination patterns and checks that the guards are intact.
std::vector<uint64_t> convertGuarded(D from, D to, const std::vector<uint64_t> &bits) {
    std::vector<unsigned char> source = packBits(from, bits);
    const size_t destBytes = bits.size() * typeBytes(to);
    std::vector<unsigned char> dest(destBytes + 2 * guardBytesHostLoop, guardByte);
    runHostFunction(source.data(), dest.data() + guardBytesHostLoop, from, to, static_cast<int64_t>(bits.size()));
    for (size_t i = 0; i < guardBytesHostLoop; ++i) {
        EXPECT_EQ(dest[i], guardByte) << "guard before the output, byte " << i;
        EXPECT_EQ(dest[guardBytesHostLoop + destBytes + i], guardByte) << "guard after the output, byte " << i;
    }
    return unpackBits(to, dest.data() + guardBytesHostLoop, bits.size());
}

// In place: a wider destination walks down, a narrower up, equal widths element by element; every
// pair and several sizes give the out-of-place result.
TEST(HostConversionLoop, InPlaceGivesTheOutOfPlaceResultForEveryPair) {
    for (size_t count : {size_t(1), size_t(3), size_t(7), size_t(65), size_t(257)}) {
        for (D from : allTypes()) {
            const std::vector<uint64_t> bits = patterns(from, count);
            for (D to : allTypes()) {
                if (from == to)
                    continue;
                const std::vector<uint64_t> expected = convertGuarded(from, to, bits);
                const size_t bytes = count * std::max(typeBytes(from), typeBytes(to));
                std::vector<unsigned char> memory(bytes + guardBytesHostLoop, guardByte);
                const std::vector<unsigned char> packed = packBits(from, bits);
                std::memcpy(memory.data(), packed.data(), packed.size());
                runHostFunction(memory.data(), memory.data(), from, to, static_cast<int64_t>(count));
                EXPECT_EQ(unpackBits(to, memory.data(), count), expected)
                    << typeName(from) << " -> " << typeName(to) << " in place, " << count << " elements";
                EXPECT_EQ(memory[bytes], guardByte) << typeName(from) << " -> " << typeName(to);
            }
        }
    }
}

TEST(HostConversionLoop, OutputsStayInsideTheirBytesAtOddSizes) {
    for (size_t count : {size_t(1), size_t(7), size_t(65), size_t(1023), size_t(1025)})
        for (D from : {D::FP32, D::INT8, D::BF16, D::UINT64})
            for (D to : {D::FP16, D::FP64, D::BOOLEAN, D::FP8_E5M2}) {
                const std::vector<uint64_t> bits = patterns(from, count);
                const std::vector<uint64_t> actual = convertGuarded(from, to, bits);
                for (size_t i = 0; i < count; i += 97)
                    EXPECT_EQ(actual[i], referenceConvert(from, to, bits[i])) << typeName(from) << " -> " << typeName(to);
            }
}

// From 1,000,000 elements on a conversion runs in parallel chunks (when there are processors to
// share it); the result is the serial one, also in place at equal widths.
TEST(HostConversionLoop, ParallelChunksGiveTheSerialResult) {
    constexpr size_t count = 1500001;
    for (auto [from, to] : {std::pair{D::FP32, D::BF16}, std::pair{D::INT16, D::FP16}, std::pair{D::FP64, D::INT64},
                            std::pair{D::UINT8, D::FP8_E4M3}}) {
        const std::vector<uint64_t> bits = patterns(from, count);
        const std::vector<uint64_t> parallel = convertGuarded(from, to, bits);
        // The serial result, converted in pieces below the parallel threshold.
        std::vector<uint64_t> serial;
        serial.reserve(count);
        for (size_t begin = 0; begin < count; begin += 400000) {
            const std::vector<uint64_t> piece(bits.begin() + begin, bits.begin() + std::min(count, begin + 400000));
            const std::vector<uint64_t> converted = hostConvert(from, to, piece);
            serial.insert(serial.end(), converted.begin(), converted.end());
        }
        EXPECT_EQ(parallel, serial) << typeName(from) << " -> " << typeName(to);
        if (typeBytes(from) == typeBytes(to)) {
            std::vector<unsigned char> memory = packBits(from, bits);
            runHostFunction(memory.data(), memory.data(), from, to, static_cast<int64_t>(count));
            EXPECT_EQ(unpackBits(to, memory.data(), count), serial) << "in place";
        }
    }
}

TEST(HostConversionDispatch, RefusesCodesOutsideTheStorageTypes) {
    float value = 1.0f;
    int32_t out = 0;
    for (auto [from, to] : {std::pair{D::TF32, D::FP32}, std::pair{D::FP32, D::TF32}, std::pair{D(9), D::INT8}}) {
        const std::string text = thrownText([&] { runHostFunction(&value, &out, from, to, 1); });
        EXPECT_TRUE(VexaTest::startsWith(text, "Vexa reached code that should be unreachable")) << text;
        EXPECT_TRUE(VexaTest::contains(text, "cpuConvertType")) << text;
    }
    EXPECT_TRUE(isFailedCheck(thrownText([&] { runHostFunction(&value, &value, D::FP32, D::FP32, 1); }),
                              "!(is_same<FROM_TYPE, TO_TYPE>::value)"));
    EXPECT_EQ(out, 0);
}

}  // namespace
}  // namespace ConversionTest
