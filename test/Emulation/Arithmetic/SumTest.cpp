// The element-wise sum of many arrays: every element type and odd counts against a host reference,
// the conversion rules at their limits, aliasing, the count checks and the refused grid sizes.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Arithmetic/Sum.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::GuardedArray;
using ArithmeticTest::PointerArray;
using VexaTest::thrownText;

namespace {

// Widens an element to float so that one comparison serves all the element types. The two 16-bit
// floats go through CUDA's own conversion functions; the others, fp8 included, take a plain cast.
// The sums compared through it are at most 6, so nothing is lost, whereas a long or double beyond
// 2^24 could be rounded.
template <typename T>
float asFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __bfloat162float(value);
    else
        return static_cast<float>(value);
}

// Builds an element from a small integer. The floating types narrower than 32 bits are made from a
// float, the rest by a direct cast from int. The value must be exactly representable in T, as the
// 0, 1 and 2 passed here are.
template <typename T>
T fromSmallInteger(int value) {
    if constexpr (std::is_same_v<T, __half>)
        return __float2half_rn(static_cast<float>(value));
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __float2bfloat16_rn(static_cast<float>(value));
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3> || std::is_same_v<T, __nv_fp8_e5m2>)
        return T(static_cast<float>(value));
    else
        return static_cast<T>(value);
}

/// Runs launchSum over `sources` (each uploaded to its own array) and returns the destination; with
/// `inPlace` the destination is source 0's array.
template <typename T>
std::vector<T> runSum(const std::vector<std::vector<T>> &sources, bool inPlace, Stream &stream, bool *guardsIntact = nullptr) {
    // The first source sets the count for the whole launch, so the sources must be equally long.
    // An empty list throws here.
    const size_t count = sources.at(0).size();
    // The arrays own the memory that the pointers refer to, so they have to stay in scope until
    // the stream has been synchronized.
    std::vector<std::unique_ptr<GuardedArray<T>>> arrays;
    std::vector<T *> pointers;
    for (const std::vector<T> &values : sources) {
        arrays.push_back(std::make_unique<GuardedArray<T>>(values));
        pointers.push_back(arrays.back()->data());
    }
    GuardedArray<T> separate(count);
    // In place, the destination pointer is also the first entry of the source list, so an element
    // has to be read before it is overwritten.
    GuardedArray<T> &destination = inPlace ? *arrays[0] : separate;
    PointerArray<T> sourceList(pointers);
    launchSum<T>(destination.data(), sourceList.data(), static_cast<uint32_t>(sources.size()), count, stream);
    // The launch may still be running when it returns; without this wait the guards and values
    // could be read too early, and the arrays freed under the kernel.
    stream.synchronize();
    if (guardsIntact != nullptr)
        *guardsIntact = destination.guardsIntact();
    return destination.values();
}

template <typename T>
void checkSmallIntegerSums(Stream &stream) {
    // Work is split into blocks of 512 elements: 511, 512 and 513 lie on either side of one full
    // block, and 1025 is two blocks and a single element.
    for (size_t count : {1u, 7u, 511u, 512u, 513u, 1025u}) {
        for (uint32_t instances : {1u, 3u}) {
            std::vector<std::vector<T>> sources(instances, std::vector<T>(count));
            std::vector<int> expected(count, 0);
            for (uint32_t k = 0; k < instances; ++k)
                for (size_t i = 0; i < count; ++i) {
                    // For i = 2 the three sources give 14, 17 and 20, each 2 modulo 3, so the sum
                    // is 6, the largest that occurs. Even fp8 e5m2 with its two fraction bits
                    // holds 6 exactly.
                    const int value = static_cast<int>((i * 7 + k * 3) % 3);  // 0..2: every sum is exact everywhere
                    sources[k][i] = fromSmallInteger<T>(value);
                    expected[i] += value;
                }
            // runSum uploads the host sources afresh, so the in-place run starts from the same
            // inputs as the separate one.
            for (bool inPlace : {false, true}) {
                bool guardsIntact = false;
                const std::vector<T> result = runSum(sources, inPlace, stream, &guardsIntact);
                EXPECT_TRUE(guardsIntact) << "count " << count;
                // Mismatches are counted first, so a broken type reports one failure per run
                // instead of one per element.
                size_t wrong = 0;
                for (size_t i = 0; i < count; ++i)
                    wrong += asFloat(result[i]) != static_cast<float>(expected[i]);
                EXPECT_EQ(wrong, 0u) << typeid(T).name() << " count " << count << " instances " << instances
                                     << (inPlace ? " in place" : "");
            }
        }
    }
}

class SumTest : public ::testing::Test {
   protected:
    // Googletest creates a new fixture for each test, so the tests don't share a stream.
    void SetUp() override { stream = Stream(0); }
    Stream stream;
};

// Each call makes 24 runs: six counts, one or three sources, and a separate or in-place
// destination.
TEST_F(SumTest, EveryElementTypeAddsEveryElementOfOddCounts) {
    checkSmallIntegerSums<__half>(stream);
    checkSmallIntegerSums<__nv_bfloat16>(stream);
    checkSmallIntegerSums<__nv_fp8_e4m3>(stream);
    checkSmallIntegerSums<__nv_fp8_e5m2>(stream);
    checkSmallIntegerSums<float>(stream);
    checkSmallIntegerSums<double>(stream);
    checkSmallIntegerSums<signed char>(stream);
    checkSmallIntegerSums<short>(stream);
    checkSmallIntegerSums<int>(stream);
    checkSmallIntegerSums<long>(stream);
    checkSmallIntegerSums<unsigned char>(stream);
    checkSmallIntegerSums<unsigned short>(stream);
    checkSmallIntegerSums<unsigned int>(stream);
    checkSmallIntegerSums<unsigned long>(stream);
}

TEST_F(SumTest, SourcesAreAddedInFp32InListOrder) {
    // (1e8 + 1) rounds back to 1e8 in fp32, so the list order decides the result.
    EXPECT_EQ(runSum<float>({{1e8f}, {1.0f}, {-1e8f}}, false, stream), std::vector<float>{0.0f});
    // Here the large values cancel to 0 before the 1 is added, so it survives. Near 1e8
    // neighbouring fp32 values are 8 apart, which is why it vanishes in the other order.
    EXPECT_EQ(runSum<float>({{1e8f}, {-1e8f}, {1.0f}}, false, stream), std::vector<float>{1.0f});
    // One source copies it through fp32.
    EXPECT_EQ(runSum<double>({{1.0 + std::ldexp(1.0, -40)}}, false, stream), std::vector<double>{1.0});
    // 16777217 is 2^24 + 1, halfway between two fp32 values, and rounds to the even one, 16777216.
    EXPECT_EQ(runSum<long>({{16777217L}}, false, stream), std::vector<long>{16777216L});
}

// Out-of-range sums wrap in 8-bit and 16-bit integers but clamp in 32-bit and 64-bit ones. The
// floating types differ too: e4m3 clamps, while e5m2 and fp16 overflow to infinity.
TEST_F(SumTest, ConversionsIntoTheElementTypeAtTheirLimits) {
    // 200 - 256 = -56; the unsigned case below is 300 - 256 = 44.
    EXPECT_EQ(runSum<signed char>({{100}, {100}}, false, stream), std::vector<signed char>{-56});
    EXPECT_EQ(runSum<unsigned char>({{200}, {100}}, false, stream), std::vector<unsigned char>{44});
    // 60000 - 65536 = -5536, and below 70000 - 65536 = 4464.
    EXPECT_EQ(runSum<short>({{30000}, {30000}}, false, stream), std::vector<short>{-5536});
    EXPECT_EQ(runSum<unsigned short>({{60000}, {10000}}, false, stream), std::vector<unsigned short>{4464});
    EXPECT_EQ(runSum<int>({{2000000000}, {2000000000}}, false, stream), std::vector<int>{2147483647});
    EXPECT_EQ(runSum<int>({{-2000000000}, {-2000000000}}, false, stream), std::vector<int>{-2147483647 - 1});
    EXPECT_EQ(runSum<unsigned int>({{4000000000u}, {4000000000u}}, false, stream), std::vector<unsigned int>{4294967295u});
    // The maximum becomes 2^63 in fp32, so the sum is 2^64 and is clamped back to the maximum.
    EXPECT_EQ(runSum<long>({{std::numeric_limits<long>::max()}, {std::numeric_limits<long>::max()}}, false, stream),
              std::vector<long>{std::numeric_limits<long>::max()});
    EXPECT_EQ(runSum<unsigned long>({{std::numeric_limits<unsigned long>::max()}, {1}}, false, stream),
              std::vector<unsigned long>{std::numeric_limits<unsigned long>::max()});

    // 448 is the largest finite e4m3 value, so the sums of 896 and -896 have to stay at the
    // limits.
    const std::vector<__nv_fp8_e4m3> e4m3 = runSum<__nv_fp8_e4m3>(
        {{__nv_fp8_e4m3(448.0f), __nv_fp8_e4m3(-448.0f)}, {__nv_fp8_e4m3(448.0f), __nv_fp8_e4m3(-448.0f)}}, false, stream);
    EXPECT_EQ(static_cast<float>(e4m3[0]), 448.0f);
    EXPECT_EQ(static_cast<float>(e4m3[1]), -448.0f);
    const std::vector<__nv_fp8_e5m2> e5m2 =
        runSum<__nv_fp8_e5m2>({{__nv_fp8_e5m2(32768.0f)}, {__nv_fp8_e5m2(32768.0f)}}, false, stream);
    EXPECT_TRUE(std::isinf(static_cast<float>(e5m2[0]))) << "fp8 e5m2 does not saturate: 65536 is infinity";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN never compares equal to itself, so the raw byte is checked, which also pins the exact
    // encoding.
    EXPECT_EQ(runSum<__nv_fp8_e5m2>({{__nv_fp8_e5m2(nan)}}, false, stream)[0].__x, 0x7F);
    EXPECT_TRUE(std::isnan(static_cast<float>(runSum<__nv_fp8_e4m3>({{__nv_fp8_e4m3(nan)}}, false, stream)[0])));
    // 65504 is the largest finite fp16 value, and twice that becomes infinity.
    const std::vector<__half> fp16 =
        runSum<__half>({{__float2half_rn(65504.0f)}, {__float2half_rn(65504.0f)}}, false, stream);
    EXPECT_TRUE(std::isinf(__half2float(fp16[0])));
}

TEST_F(SumTest, CountsAreCheckedBeforeAnyLaunch) {
    // One element is enough because none of the calls may reach a launch; the guards are examined
    // at the end to confirm that nothing was written around it.
    GuardedArray<float> destination(1);
    PointerArray<float> sources({destination.data()});
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { launchSum<float>(destination.data(), sources.data(), 1, 0, stream); }),
                                        "numElements > 0"));
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { launchSum<float>(destination.data(), sources.data(), 0, 1, stream); }),
                                        "numInstances > 0"));
    // Beyond 2^31 - 1 blocks of 512 elements the grid cannot hold the count: refused, not wrapped.
    const uint64_t tooMany = (uint64_t{1} << 31) * 512;
    const std::string text = thrownText([&] { launchSum<float>(destination.data(), sources.data(), 1, tooMany, stream); });
    // 2^40 elements in blocks of 512 make 2^31 blocks, exactly one more than the limit.
    EXPECT_EQ(text, "launchSum needs 2147483648 blocks for the elements, above the CUDA grid limit of 2147483647 in x.");
    EXPECT_TRUE(destination.guardsIntact());
}

}  // namespace
