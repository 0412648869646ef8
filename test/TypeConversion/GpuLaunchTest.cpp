// The GPU conversion's launches: size classes, the aligned head and the element-wise fallback of
// out-of-place conversions, the in-place schedules, and on the GPU every size class, tail, view
// offset and in-place pair inside guard bands; argument checks and failed launches.
#include "GpuConversionTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionPlan.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace ConversionTest {
namespace {

using D = DataType;
using VexaImplementation::ConversionKernel;
using VexaImplementation::ConversionLaunch;
using VexaImplementation::ConversionSizeClass;
using VexaImplementation::conversionSizeClass;
using VexaImplementation::GpuTypeConversionPolicy;
using VexaImplementation::Stream;
using VexaImplementation::Tensor;
using VexaImplementation::TypeConverter;
namespace Plan = VexaImplementation::GpuConversionPlan;

constexpr ConversionKernel Vectorized = ConversionKernel::Vectorized;
constexpr ConversionKernel NoOvershoot = ConversionKernel::NoOvershoot;
constexpr ConversionKernel ReadWholeChunk = ConversionKernel::ReadWholeChunk;

std::string describe(const std::vector<ConversionLaunch> &launches) {
    std::string text;
    for (const ConversionLaunch &launch : launches)
        text += std::string(launch.kernel == Vectorized ? "V" : launch.kernel == NoOvershoot ? "N" : "W") + "(" +
                std::to_string(launch.firstElement) + ", " + std::to_string(launch.numElements) + "; " +
                std::to_string(launch.blocks) + ") ";
    return text;
}

TEST(GpuConversionPlan, SizeClasses) {
    struct Row {
        unsigned s, d, perThread, sourceAlignment, destAlignment;
    };
    const Row rows[] = {{1, 1, 16, 16, 16}, {1, 2, 16, 16, 16}, {1, 4, 8, 8, 16}, {1, 8, 4, 4, 16},
                        {2, 1, 16, 16, 16}, {2, 2, 8, 16, 16},  {2, 4, 8, 16, 16}, {2, 8, 4, 8, 16},
                        {4, 1, 8, 16, 8},   {4, 2, 8, 16, 16},  {4, 4, 4, 16, 16}, {4, 8, 4, 16, 16},
                        {8, 1, 4, 16, 4},   {8, 2, 4, 16, 8},   {8, 4, 4, 16, 16}, {8, 8, 4, 16, 16}};
    for (const Row &row : rows) {
        const ConversionSizeClass sizeClass = conversionSizeClass(row.s, row.d);
        EXPECT_EQ(sizeClass.elementsPerThread, row.perThread) << "S" << row.s << "D" << row.d;
        EXPECT_EQ(sizeClass.sourceAlignment, row.sourceAlignment) << "S" << row.s << "D" << row.d;
        EXPECT_EQ(sizeClass.destAlignment, row.destAlignment) << "S" << row.s << "D" << row.d;
    }
}

TEST(GpuConversionPlan, OutOfPlaceBlocksHeadsAndTheElementWiseFallback) {
    struct Row {
        uintptr_t source, dest;
        uint64_t count;
        unsigned s, d;
        ConversionLaunch expected;
    };
    const uintptr_t a = 0x10000, b = 0x80000;
    const Row rows[] = {
        // Aligned arrays: one block per 256 groups.
        {a, b, 4096, 1, 1, {Vectorized, 0, 4096, 1, 0}},
        {a, b, 4097, 1, 1, {Vectorized, 0, 4097, 2, 0}},
        {a, b, 2049, 2, 2, {Vectorized, 0, 2049, 2, 0}},
        {a, b, 1, 8, 8, {Vectorized, 0, 1, 1, 0}},
        {a, b, 1024, 1, 8, {Vectorized, 0, 1024, 1, 0}},
        {a, b, 1025, 1, 8, {Vectorized, 0, 1025, 2, 0}},
        {a, b, 4097, 1, 2, {Vectorized, 0, 4097, 2, 0}},
        {a, b, 2049, 4, 1, {Vectorized, 0, 2049, 2, 0}},
        // The grid stops at maxBlocks; threads then loop.
        {a, b, uint64_t(1) << 32, 1, 1, {Vectorized, 0, uint64_t(1) << 32, GpuTypeConversionPolicy::maxBlocks, 0}},
        // Views at element offsets: a head of h elements aligns both sides.
        {a + 3, b + 3, 100, 1, 1, {Vectorized, 0, 100, 1, 13}},
        {a + 2, b + 8, 100, 2, 8, {Vectorized, 0, 100, 1, 3}},
        {a + 4, b + 1, 10, 4, 1, {Vectorized, 0, 10, 1, 7}},
        // A head longer than the array: every element by the head threads.
        {a + 3, b + 3, 5, 1, 1, {Vectorized, 0, 5, 1, 13}},
        // No head aligns both sides: the element-wise kernel.
        {a + 1, b, 100, 1, 1, {NoOvershoot, 0, 100, 1, 0}},
        {a, b + 4, 5000, 4, 4, {NoOvershoot, 0, 5000, 3, 0}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(describe({Plan::outOfPlace(row.source, row.dest, row.count, row.s, row.d)}), describe({row.expected}))
            << "head " << Plan::outOfPlace(row.source, row.dest, row.count, row.s, row.d).headElements << " for S"
            << row.s << "D" << row.d << ", " << row.count;
}

TEST(GpuConversionPlan, InPlaceSchedules) {
    struct Row {
        uint64_t count;
        unsigned s, d;
        std::vector<ConversionLaunch> expected;
    };
    const Row rows[] = {
        // Widening, from the top down.
        {1, 2, 4, {{ReadWholeChunk, 0, 1, 1}}},
        {2048, 1, 8, {{ReadWholeChunk, 0, 2048, 1}}},
        {2049, 1, 2, {{NoOvershoot, 1025, 1024, 1}, {ReadWholeChunk, 0, 1025, 1}}},
        {2049, 1, 4, {{NoOvershoot, 513, 1536, 1}, {ReadWholeChunk, 0, 513, 1}}},
        {2049, 1, 8, {{NoOvershoot, 257, 1792, 1}, {ReadWholeChunk, 0, 257, 1}}},
        {4097, 2, 4, {{NoOvershoot, 2049, 2048, 1}, {NoOvershoot, 1025, 1024, 1}, {ReadWholeChunk, 0, 1025, 1}}},
        {4099, 1, 4, {{NoOvershoot, 1025, 3074, 2}, {ReadWholeChunk, 0, 1025, 1}}},
        {5000, 2, 4, {{NoOvershoot, 2500, 2500, 2}, {NoOvershoot, 1250, 1250, 1}, {ReadWholeChunk, 0, 1250, 1}}},
        {3000, 1, 8, {{NoOvershoot, 375, 2625, 2}, {ReadWholeChunk, 0, 375, 1}}},
        {10000, 4, 8,
         {{NoOvershoot, 5000, 5000, 3}, {NoOvershoot, 2500, 2500, 2}, {NoOvershoot, 1250, 1250, 1},
          {ReadWholeChunk, 0, 1250, 1}}},
        {10000, 1, 4, {{NoOvershoot, 2500, 7500, 4}, {NoOvershoot, 625, 1875, 1}, {ReadWholeChunk, 0, 625, 1}}},
        {1048576, 1, 8,
         {{NoOvershoot, 131072, 917504, 448}, {NoOvershoot, 16384, 114688, 56}, {NoOvershoot, 2048, 14336, 7},
          {ReadWholeChunk, 0, 2048, 1}}},
        // Narrowing, from the bottom up.
        {1, 8, 1, {{ReadWholeChunk, 0, 1, 1}}},
        {2049, 4, 2, {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 1, 1}}},
        {4097, 2, 1, {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 2048, 1}, {NoOvershoot, 4096, 1, 1}}},
        {8193, 8, 1, {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 6145, 4}}},
        {10000, 4, 2,
         {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 2048, 1}, {NoOvershoot, 4096, 4096, 2},
          {NoOvershoot, 8192, 1808, 1}}},
        {30000, 4, 1, {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 6144, 3}, {NoOvershoot, 8192, 21808, 11}}},
        {20000, 8, 1, {{ReadWholeChunk, 0, 2048, 1}, {NoOvershoot, 2048, 14336, 7}, {NoOvershoot, 16384, 3616, 2}}},
    };
    for (const Row &row : rows) {
        const std::vector<ConversionLaunch> actual =
            row.s < row.d ? Plan::widening(row.count, row.s, row.d) : Plan::narrowing(row.count, row.s, row.d);
        EXPECT_EQ(describe(actual), describe(row.expected)) << row.count << " elements, S" << row.s << "D" << row.d;
    }
    EXPECT_TRUE(Plan::widening(0, 1, 2).empty());

    // The grids of a million elements, one list per ratio.
    const auto grids = [](const std::vector<ConversionLaunch> &launches) {
        std::vector<uint64_t> blocks;
        for (const ConversionLaunch &launch : launches)
            blocks.push_back(launch.kernel == NoOvershoot ? launch.blocks : launch.numElements);
        return blocks;
    };
    EXPECT_EQ(grids(Plan::widening(1000000, 1, 2)), (std::vector<uint64_t>{245, 123, 62, 31, 16, 8, 4, 2, 1, 1954}));
    EXPECT_EQ(grids(Plan::widening(1000000, 2, 8)), (std::vector<uint64_t>{367, 92, 23, 6, 2, 977}));
    EXPECT_EQ(grids(Plan::widening(1000000, 1, 8)), (std::vector<uint64_t>{428, 54, 7, 1954}));
}

// Every schedule converts each element exactly once, and no launch writes a byte that it or a later
// launch still reads (the NoOvershoot launches' ranges are disjoint; ReadWholeChunk is one block).
TEST(GpuConversionPlan, InPlaceSchedulesReadEveryByteBeforeItIsOverwritten) {
    for (auto [s, d] : {std::pair{1u, 2u}, {1u, 4u}, {1u, 8u}, {2u, 4u}, {2u, 8u}, {4u, 8u}, {2u, 1u}, {4u, 1u},
                        {8u, 1u}, {4u, 2u}, {8u, 2u}, {8u, 4u}}) {
        for (uint64_t count : {uint64_t(1), uint64_t(2047), uint64_t(2048), uint64_t(2049), uint64_t(123457),
                               (uint64_t(1) << 33) + 7, (uint64_t(1) << 40) + 3}) {
            const std::vector<ConversionLaunch> launches = s < d ? Plan::widening(count, s, d) : Plan::narrowing(count, s, d);
            const std::string where = std::to_string(count) + " elements, S" + std::to_string(s) + "D" + std::to_string(d);
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            // Bytes read by launches still to run, as [begin, end): widening reads below, narrowing above.
            for (size_t i = 0; i < launches.size(); ++i) {
                const ConversionLaunch &launch = launches[i];
                const uint64_t first = launch.firstElement, end = first + launch.numElements;
                ranges.push_back({first, end});
                EXPECT_GE(launch.blocks, 1u) << where;
                EXPECT_LE(launch.blocks, GpuTypeConversionPolicy::maxBlocks) << where;
                if (launch.kernel == ReadWholeChunk) {
                    EXPECT_EQ(first, 0u) << where;
                    EXPECT_LE(launch.numElements, GpuTypeConversionPolicy::chunkElements) << where;
                    EXPECT_EQ(launch.blocks, 1u) << where;
                    continue;
                }
                ASSERT_EQ(launch.kernel, NoOvershoot) << where;
                // Its own writes and reads are disjoint...
                EXPECT_TRUE(first * d >= end * s || end * d <= first * s) << where;
                // ... and it writes no byte that a later launch reads.
                for (size_t j = i + 1; j < launches.size(); ++j) {
                    const uint64_t laterFirst = launches[j].firstElement;
                    const uint64_t laterEnd = laterFirst + launches[j].numElements;
                    EXPECT_TRUE(end * d <= laterFirst * s || first * d >= laterEnd * s) << where << ", launch " << i;
                }
            }
            std::sort(ranges.begin(), ranges.end());
            uint64_t covered = 0;
            for (const auto &[first, end] : ranges) {
                EXPECT_EQ(first, covered) << where;
                covered = end;
            }
            EXPECT_EQ(covered, count) << where;
        }
    }
}

/// Types of each width used for the size classes on the GPU.
D typeOfWidth(unsigned bytes, bool second) {
    switch (bytes) {
        case 1: return second ? D::UINT8 : D::FP8_E4M3;
        case 2: return second ? D::INT16 : D::BF16;
        case 4: return second ? D::UINT32 : D::FP32;
        default: return second ? D::INT64 : D::FP64;
    }
}

std::vector<uint64_t> randomBits(D type, size_t count, uint64_t seed) {
    std::vector<uint64_t> bits(count);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t &b : bits) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = typeBytes(type) == 8 ? state : state & ((1ull << (8 * typeBytes(type))) - 1);
    }
    return bits;
}

constexpr size_t guardBytes = 64;

/// Converts `count` random elements out of place between views at element offsets `sourceOffset`
/// and `destOffset` inside guarded buffers, and checks the results, the guards and the source.
void checkOutOfPlace(D from, D to, size_t count, size_t sourceOffset, size_t destOffset, Stream stream) {
    const size_t s = typeBytes(from), d = typeBytes(to);
    const std::string where = std::string(typeName(from)) + " -> " + typeName(to) + ", " + std::to_string(count) +
                              " elements at offsets " + std::to_string(sourceOffset) + ", " + std::to_string(destOffset);
    const std::vector<uint64_t> bits = randomBits(from, count, count * 31 + sourceOffset);
    const size_t sourceBytes = guardBytes + (sourceOffset + count) * s + guardBytes;
    const size_t destBytes = guardBytes + (destOffset + count) * d + guardBytes;
    Tensor sourceMemory = gpuBytes(stream.getGpuNum(), sourceBytes, 0x5A);
    Tensor destMemory = gpuBytes(stream.getGpuNum(), destBytes, 0xA5);
    unsigned char *source = sourceMemory.getMemPtr<unsigned char>() + guardBytes + sourceOffset * s;
    unsigned char *dest = destMemory.getMemPtr<unsigned char>() + guardBytes + destOffset * d;
    upload(source, packBits(from, bits));
    const std::vector<unsigned char> sourceBefore = download(sourceMemory.getMemPtr<void>(), sourceBytes);
    TypeConverter::gpuConvertType(source, dest, from, to, static_cast<int64_t>(count), stream);
    stream.synchronize();
    const std::vector<unsigned char> after = download(destMemory.getMemPtr<void>(), destBytes);
    const size_t begin = guardBytes + destOffset * d, end = begin + count * d;
    EXPECT_EQ(std::count(after.begin(), after.begin() + begin, 0xA5), static_cast<long>(begin)) << where;
    EXPECT_EQ(std::count(after.begin() + end, after.end(), 0xA5), static_cast<long>(destBytes - end)) << where;
    EXPECT_EQ(firstGpuRuleMismatch(from, to, bits, unpackBits(to, after.data() + begin, count)), "") << where;
    EXPECT_EQ(download(sourceMemory.getMemPtr<void>(), sourceBytes), sourceBefore) << where;
}

// Every size class, counts around a group and a block, aligned arrays and views whose head aligns
// them or whose offsets never align (the element-wise path); nothing outside the destination changes.
TEST(GpuConversionLaunch, EverySizeClassTailAndViewOffsetStaysInsideTheDestination) {
    Stream stream(0);
    for (unsigned s : {1u, 2u, 4u, 8u}) {
        for (unsigned d : {1u, 2u, 4u, 8u}) {
            const D from = typeOfWidth(s, false), to = typeOfWidth(d, true);
            const size_t perThread = conversionSizeClass(s, d).elementsPerThread, perBlock = 256 * perThread;
            for (size_t count : {size_t(1), perThread - 1, perThread + 1, 2 * perThread + 3, perBlock - 1, perBlock,
                                 perBlock + 1, 3 * perBlock + perThread / 2})
                for (auto [sourceOffset, destOffset] :
                     {std::pair<size_t, size_t>{0, 0}, {1, 1}, {perThread - 1, perThread - 1}, {1, 0}, {0, 3}})
                    checkOutOfPlace(from, to, count, sourceOffset, destOffset, stream);
        }
    }
}

// Past the largest grid the threads loop over further groups and chunks.
TEST(GpuConversionLaunch, CountsBeyondTheLargestGridConvertEveryElement) {
    Stream stream(1);
    const size_t count = GpuTypeConversionPolicy::maxBlocks * 256 * 4 + 5;
    checkOutOfPlace(D::INT32, D::FP32, count, 0, 0, stream);  // vectorised, 4 elements a thread
    checkOutOfPlace(D::INT32, D::FP32, count, 1, 0, stream);  // element-wise
}

/// Converts `count` random elements in place inside a guarded buffer, `offset` elements of the wider
/// type into it, and checks the results, the guards, and (narrowing) that the source bytes behind
/// the result are left as they were.
void checkInPlace(D from, D to, size_t count, Stream stream, size_t offset = 0) {
    const size_t s = typeBytes(from), d = typeBytes(to), span = count * std::max(s, d);
    const std::string where = std::string(typeName(from)) + " -> " + typeName(to) + " in place, " +
                              std::to_string(count) + " elements at offset " + std::to_string(offset);
    const std::vector<uint64_t> bits = randomBits(from, count, count + 7 * s + d);
    const size_t front = guardBytes + offset * std::max(s, d);
    Tensor memory = gpuBytes(stream.getGpuNum(), front + span + guardBytes, 0xA5);
    unsigned char *array = memory.getMemPtr<unsigned char>() + front;
    const std::vector<unsigned char> packed = packBits(from, bits);
    upload(array, packed);
    TypeConverter::gpuConvertType(array, array, from, to, static_cast<int64_t>(count), stream);
    stream.synchronize();
    const std::vector<unsigned char> after = download(memory.getMemPtr<void>(), front + span + guardBytes);
    EXPECT_EQ(std::count(after.begin(), after.begin() + front, 0xA5), static_cast<long>(front)) << where;
    EXPECT_EQ(std::count(after.end() - guardBytes, after.end(), 0xA5), static_cast<long>(guardBytes)) << where;
    EXPECT_EQ(firstGpuRuleMismatch(from, to, bits, unpackBits(to, after.data() + front, count)), "") << where;
    if (d < s)
        EXPECT_TRUE(std::equal(packed.begin() + count * d, packed.end(), after.begin() + front + count * d)) << where;
}

// Every pair of different widths in place, at one chunk, just past it, several launches and (per
// ratio) many; and the pairs of equal widths, which convert over their own bytes in one launch;
// each also in a view one element into its buffer.
TEST(GpuConversionLaunch, InPlaceEveryPairGivesTheOutOfPlaceResult) {
    Stream stream(1);
    for (D from : allTypes()) {
        for (D to : allTypes()) {
            if (from == to)
                continue;
            const std::vector<size_t> counts =
                typeBytes(from) == typeBytes(to) ? std::vector<size_t>{4099} : std::vector<size_t>{1, 2048, 2049, 5003};
            for (size_t count : counts)
                checkInPlace(from, to, count, stream);
            checkInPlace(from, to, 5003, stream, 1);  // a view: not 16-byte aligned
        }
    }
    for (auto [from, to] : {std::pair{D::UINT8, D::FP16}, {D::INT8, D::FP32}, {D::BOOLEAN, D::UINT64}, {D::FP32, D::BF16},
                            {D::FP32, D::FP8_E4M3}, {D::UINT64, D::UINT8}})
        checkInPlace(from, to, 300007, stream);
}

TEST(GpuConversionLaunch, ArgumentChecks) {
    Stream stream(0);
    Tensor memory = gpuBytes(0, 1024);
    unsigned char *base = memory.getMemPtr<unsigned char>();
    const auto convert = [&](const void *source, const void *dest, D from, D to, int64_t count) {
        return VexaTest::thrownText([&] {
            TypeConverter::gpuConvertType(const_cast<void *>(source), const_cast<void *>(dest), from, to, count, stream);
            stream.synchronize();
        });
    };
    const std::string overlap = "sourceEnd < destStart || sourceStart > destEnd";
    // Arrays that touch are accepted; sharing one byte is refused, also inside the last element.
    EXPECT_EQ(convert(base, base + 400, D::FP32, D::INT32, 100), "<no exception>");
    EXPECT_TRUE(VexaTest::isFailedCheck(convert(base, base + 396, D::FP32, D::INT32, 100), overlap));
    EXPECT_EQ(convert(base + 400, base, D::FP32, D::INT32, 100), "<no exception>");
    EXPECT_TRUE(VexaTest::isFailedCheck(convert(base + 396, base, D::FP32, D::INT32, 100), overlap));
    EXPECT_EQ(convert(base, base + 16, D::FP8_E4M3, D::FP32, 16), "<no exception>");
    EXPECT_TRUE(VexaTest::isFailedCheck(convert(base, base + 12, D::FP8_E4M3, D::FP32, 16), overlap));
    EXPECT_EQ(convert(base + 64, base, D::FP8_E4M3, D::FP32, 16), "<no exception>");
    EXPECT_TRUE(VexaTest::isFailedCheck(convert(base + 61, base, D::FP8_E4M3, D::FP32, 16), overlap));
    EXPECT_TRUE(VexaTest::isFailedCheck(convert(base + 60, base, D::FP8_E4M3, D::FP32, 16), overlap));
    // Elements must lie at their natural alignment.
    for (auto [source, dest] : {std::pair{base + 1, base + 512}, {base, base + 514}}) {
        try {
            TypeConverter::gpuConvertType(source, dest, D::FP16, D::FP32, 4, stream);
            ADD_FAILURE() << "a misaligned array was accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_TRUE(VexaTest::contains(error.what(), "aligned")) << error.what();
        }
    }
    // Zero elements: nothing to check and nothing to do, whatever the pointers.
    EXPECT_EQ(convert(nullptr, nullptr, D::INT8, D::UINT8, 0), "<no exception>");
}

TEST(GpuConversionLaunch, AFailedLaunchThrowsItsCudaError) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // A stream whose CUDA stream is gone: every launch on it fails. Static, so its state does not
    // destroy the stream a second time.
    Stream broken(0);
    broken.informIsStatic();
    ASSERT_EQ(cudaStreamDestroy(broken.getStream()), cudaSuccess);
    Tensor memory = gpuBytes(0, 65536);
    unsigned char *base = memory.getMemPtr<unsigned char>();
    for (auto [source, dest, from, to] : {std::tuple{base, base + 32768, D::FP32, D::FP16}, {base, base, D::FP16, D::FP32},
                                          {base, base, D::FP32, D::FP16}, {base + 1, base + 32768, D::UINT8, D::INT8}}) {
        const std::string text =
            VexaTest::thrownText([&] { TypeConverter::gpuConvertType(source, dest, from, to, 4000, broken); });
        EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGetLastError()")) << text;
        EXPECT_TRUE(VexaTest::contains(text, "cudaErrorInvalidResourceHandle")) << text;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

}  // namespace
}  // namespace ConversionTest
