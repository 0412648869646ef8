// The element-wise kernels (average, subtraction, exponential, per-item scaling, scaled sums) for
// their instantiations and odd counts against host references, with guard bands; the launch
// geometry of the scaled sums; the refused inputs.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Arithmetic/Average.h"
#include "Utilities/TensorOperations/Arithmetic/ElementwiseSubtract.h"
#include "Utilities/TensorOperations/Arithmetic/Exponentiation.h"
#include "Utilities/TensorOperations/Arithmetic/MultiplyByScalar.h"
#include "Utilities/TensorOperations/Arithmetic/SumScale.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::fromFloat;
using ArithmeticTest::GuardedArray;
using ArithmeticTest::toHalf;
using ArithmeticTest::PointerArray;
using ArithmeticTest::toFloat;
using VexaTest::thrownText;

namespace {

// The inherited stream is passed by reference to the check templates below, which launch on it and
// synchronize it before reading results.
class ElementwiseTest : public ArithmeticTest::StreamOnGpu0 {};

/// Deterministic values in [-4, 4) with fractional parts, as T.
template <typename T>
std::vector<T> values(size_t count, unsigned seed) {
    std::vector<T> out(count);
    // The factor 37 is odd, so 64 consecutive elements take 64 different values. For i = 0 and
    // seed 1: 11 - 32 = -21, / 8 = -2.625, + 0.0625 = -2.5625. The results are odd multiples of
    // 1/16 between -3.9375 and 3.9375, so they are never zero and are exact in fp16. The cast to
    // int comes before the subtraction because size_t would wrap below zero.
    for (size_t i = 0; i < count; ++i)
        out[i] = fromFloat<T>(static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 64) - 32) / 8.0f + 0.0625f);
    return out;
}
// Bytes need their own version: fromFloat has no conversion to them and the general values can be
// negative. The odd factor 97 reaches all 256 byte values once the count is at least 256; i = 3
// with seed 5 gives 296 % 256 = 40.
template <>
std::vector<unsigned char> values<unsigned char>(size_t count, unsigned seed) {
    std::vector<unsigned char> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>((i * 97 + seed) % 256);
    return out;
}

/// a op b as the kernels compute it in D: in fp32 directly; in fp16 from operands rounded to fp16,
/// with the exact result rounded once more.
template <typename D, typename Op>
float expectedInType(float a, float b, Op op) {
    // Op is called with floats in this branch and with doubles in the other, so callers pass
    // generic lambdas. Working in double keeps the fp16 branch from rounding in the operation
    // itself before the result is brought back to fp16.
    if constexpr (std::is_same_v<D, float>)
        return op(a, b);
    else
        return toFloat(toHalf(static_cast<float>(
            op(static_cast<double>(toFloat(toHalf(a))), static_cast<double>(toFloat(toHalf(b)))))));
}

TEST_F(ElementwiseTest, AverageOfOneAndOfSeveralSources) {
    // One element, and counts one above 512 and 1024, so the last stretch of work is a partial
    // one.
    for (int32_t count : {1, 513, 1025}) {
        const std::vector<__half> a = values<__half>(count, 1), b = values<__half>(count, 2), c = values<__half>(count, 3);
        GuardedArray<__half> arrayA(a), arrayB(b), arrayC(c), destination(count);
        PointerArray<__half> one({arrayA.data()});
        launchAverage(destination.data(), one.data(), 1, count, stream);
        stream.synchronize();
        size_t wrong = 0;
        std::vector<__half> result = destination.values();
        // Compares bit patterns, as an average over a single source must hand its value through
        // unchanged.
        for (int32_t i = 0; i < count; ++i)
            wrong += ArithmeticTest::bits(result[i]) != ArithmeticTest::bits(a[i]);
        EXPECT_EQ(wrong, 0u) << "one source copies it, count " << count;

        PointerArray<__half> three({arrayA.data(), arrayB.data(), arrayC.data()});
        // Writes over the copy made by the first launch, so a kernel that left elements untouched
        // would show as wrong values.
        launchAverage(destination.data(), three.data(), 3, count, stream);
        stream.synchronize();
        result = destination.values();
        wrong = 0;
        for (int32_t i = 0; i < count; ++i) {
            // The reference adds in source order in fp32, divides once by the number of sources
            // and rounds to fp16 at the end.
            const float sum = (toFloat(a[i]) + toFloat(b[i])) + toFloat(c[i]);
            wrong += ArithmeticTest::bits(result[i]) != ArithmeticTest::bits(toHalf(sum / 3.0f));
        }
        EXPECT_EQ(wrong, 0u) << "count " << count;
        EXPECT_TRUE(destination.guardsIntact());
    }
    // 1, 2 and 4 average to 7 / 3, which fp16 cannot hold, so the result also depends on the final
    // rounding. Leaving out or repeating a source would change the sum.
    GuardedArray<__half> one(std::vector<__half>{toHalf(1)}), two(std::vector<__half>{toHalf(2)}),
        four(std::vector<__half>{toHalf(4)}), destination(1);
    PointerArray<__half> sources({one.data(), two.data(), four.data()});
    launchAverage(destination.data(), sources.data(), 3, 1, stream);
    stream.synchronize();
    EXPECT_EQ(ArithmeticTest::bits(destination.values()[0]), ArithmeticTest::bits(toHalf(7.0f / 3.0f)));
}

TEST_F(ElementwiseTest, AverageRefusesMissingSourcesAndNegativeCounts) {
    GuardedArray<__half> destination(4);
    // PointerArray allocates room for at least one pointer even when empty, so the launcher gets a
    // real address and has to refuse because of the count of 0.
    PointerArray<__half> none({});
    EXPECT_EQ(thrownText([&] { launchAverage(destination.data(), none.data(), 0, 4, stream); }),
              "launchAverage requires at least one source array, got 0.");
    PointerArray<__half> one({destination.data()});
    EXPECT_EQ(thrownText([&] { launchAverage(destination.data(), one.data(), 1, -1, stream); }),
              "launchAverage requires a non-negative number of elements, got -1.");
    // Zero elements are accepted, unlike a negative count. The destination doubles as the source
    // here, and its guard bands must stay untouched.
    launchAverage(destination.data(), one.data(), 1, 0, stream);
    stream.synchronize();
    EXPECT_TRUE(destination.guardsIntact());
}

// Subtracts B values from A values into D and counts mismatches. The comparison is exact, without
// a tolerance, because expectedInType follows the same conversion and rounding steps. Counting
// first and checking once keeps a broken kernel from printing thousands of failures.
template <typename A, typename B, typename D>
void checkSubtract(Stream &stream) {
    // One element, and counts one above 1024 and 4096, which leave a last block with a single
    // element if a block handles 1024.
    for (uint64_t count : {1u, 1025u, 4097u}) {
        const std::vector<A> a = values<A>(count, 4);
        const std::vector<B> b = values<B>(count, 5);
        GuardedArray<A> minuend(a);
        GuardedArray<B> subtrahend(b);
        GuardedArray<D> destination(count);
        launchElementwiseSubtract<A, B, D>(minuend.data(), subtrahend.data(), destination.data(), count, stream);
        stream.synchronize();
        const std::vector<D> result = destination.values();
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i) {
            const float expected =
                expectedInType<D>(toFloat(a[i]), toFloat(b[i]), [](auto x, auto y) { return x - y; });
            wrong += toFloat(result[i]) != expected;
        }
        // The type names tell the instantiations apart, since many of them run inside one test.
        EXPECT_EQ(wrong, 0u) << typeid(A).name() << typeid(B).name() << typeid(D).name() << " count " << count;
        EXPECT_TRUE(destination.guardsIntact());
    }
}

TEST_F(ElementwiseTest, SubtractionComputesInTheDestinationType) {
    // The template arguments are minuend, subtrahend and destination; bytes occur just as the
    // subtrahend.
    checkSubtract<__half, __half, float>(stream);
    checkSubtract<float, __half, float>(stream);
    checkSubtract<__half, float, float>(stream);
    checkSubtract<float, float, float>(stream);
    checkSubtract<__half, __half, __half>(stream);
    checkSubtract<float, __half, __half>(stream);
    checkSubtract<__half, float, __half>(stream);
    checkSubtract<float, float, __half>(stream);
    checkSubtract<__half, unsigned char, __half>(stream);
    checkSubtract<__half, unsigned char, float>(stream);
    checkSubtract<float, unsigned char, __half>(stream);
    checkSubtract<float, unsigned char, float>(stream);

    // 1 + 2^-12 rounds to 1 in fp16 before the subtraction; in fp32 it is kept.
    const float a = 1.0f + std::ldexp(1.0f, -12), b = std::ldexp(1.0f, -12);
    GuardedArray<float> minuend(std::vector<float>{a}), subtrahend(std::vector<float>{b});
    GuardedArray<__half> halfResult(1);
    GuardedArray<float> floatResult(1);
    launchElementwiseSubtract<float, float, __half>(minuend.data(), subtrahend.data(), halfResult.data(), 1, stream);
    launchElementwiseSubtract<float, float, float>(minuend.data(), subtrahend.data(), floatResult.data(), 1, stream);
    stream.synchronize();
    EXPECT_EQ(toFloat(halfResult.values()[0]), toFloat(toHalf(1.0f - b)));
    EXPECT_EQ(floatResult.values()[0], 1.0f);
    // 0 - 255 must give -255: a byte read as signed would be -1 and give 1, and a result kept in
    // an unsigned type could not be negative.
    GuardedArray<unsigned char> u8(std::vector<unsigned char>{255});
    GuardedArray<__half> zero(std::vector<__half>{toHalf(0)});
    launchElementwiseSubtract<__half, unsigned char, __half>(zero.data(), u8.data(), halfResult.data(), 1, stream);
    stream.synchronize();
    EXPECT_EQ(toFloat(halfResult.values()[0]), -255.0f);
}

// Compares with the double-precision exponential of the same inputs. A tolerance is needed here,
// unlike for the subtraction, because the exponential is not computed exactly.
template <typename S, typename D>
void checkExponentiation(Stream &stream) {
    const uint64_t count = 1025;
    const std::vector<S> source = values<S>(count, 6);
    GuardedArray<S> sourceArray(source);
    GuardedArray<D> destination(count);
    launchExponentiation<S, D>(sourceArray.data(), destination.data(), count, stream);
    stream.synchronize();
    const std::vector<D> result = destination.values();
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) {
        // The inputs lie between -3.9375 and 3.9375, so the results run from about 0.02 to 51.
        // That is within the normal range of fp16, where a relative tolerance is meaningful.
        const double exact = std::exp(static_cast<double>(toFloat(source[i])));
        const double got = toFloat(result[i]);
        // expf is within 2 ulp in fp32; an fp16 result within one fp16 rounding of it.
        const double tolerance = std::is_same_v<D, float> ? exact * 3e-7 : exact * 1e-3;
        wrong += std::fabs(got - exact) > tolerance;
    }
    EXPECT_EQ(wrong, 0u) << typeid(S).name() << typeid(D).name();
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(ElementwiseTest, ExponentiationOfEveryElement) {
    checkExponentiation<__half, float>(stream);
    checkExponentiation<float, float>(stream);
    checkExponentiation<float, __half>(stream);
}

// Scales three items, stored one after the other, by one scalar per item. S is the type of the
// source, C that of the scalars and D that of the destination.
template <typename S, typename C, typename D>
void checkMultiply(Stream &stream) {
    const uint32_t perItem = 1025, batch = 3;
    const std::vector<S> source = values<S>(perItem * batch, 7);
    // The three scalars differ in size and sign, so using a neighbouring item's scalar changes the
    // result. They are exact in fp16, so both scalar types carry the same numbers.
    const std::vector<C> scalars = {fromFloat<C>(0.5f), fromFloat<C>(-3.0f), fromFloat<C>(1.25f)};
    GuardedArray<S> sourceArray(source);
    GuardedArray<C> scalarArray(scalars);
    GuardedArray<D> destination(perItem * batch);
    launchMultiplyByScalar<S, C, D>(sourceArray.data(), scalarArray.data(), destination.data(), perItem, batch, stream);
    stream.synchronize();
    const std::vector<D> result = destination.values();
    size_t wrong = 0;
    for (uint32_t k = 0; k < batch; ++k)
        for (uint32_t j = 0; j < perItem; ++j) {
            // Element 5 of item 2 is at 2 * 1025 + 5 = 2055 and must be scaled by 1.25. The odd
            // item length would expose a kernel that rounds the distance between items up.
            const size_t i = static_cast<size_t>(k) * perItem + j;
            const float expected =
                expectedInType<D>(toFloat(scalars[k]), toFloat(source[i]), [](auto x, auto y) { return x * y; });
            wrong += toFloat(result[i]) != expected;
        }
    EXPECT_EQ(wrong, 0u) << typeid(S).name() << typeid(C).name() << typeid(D).name();
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(ElementwiseTest, MultiplyByScalarUsesEachItemsScalar) {
    checkMultiply<__half, __half, float>(stream);
    checkMultiply<float, __half, float>(stream);
    checkMultiply<__half, float, float>(stream);
    checkMultiply<float, float, float>(stream);
    checkMultiply<__half, __half, __half>(stream);
    checkMultiply<float, __half, __half>(stream);
    checkMultiply<__half, float, __half>(stream);
    checkMultiply<float, float, __half>(stream);
}

TEST_F(ElementwiseTest, MultiplyByScalarRefusesBatchesAboveTheGridLimit) {
    // One element per array is enough: the oversized batch is refused before the arrays are used.
    GuardedArray<float> source(1), scalars(1), destination(1);
    EXPECT_EQ(thrownText([&] {
                  // A batch item takes one block in y, so 65536 items are one more than the grid
                  // allows.
                  launchMultiplyByScalar<float, float, float>(source.data(), scalars.data(), destination.data(), 1, 65536,
                                                              stream);
              }),
              "launchMultiplyByScalar needs 65536 blocks for the batch items, above the CUDA grid limit of 65535 in y.");
    // Zero elements per item are accepted with a batch of 3, although the arrays hold a single
    // element; nothing may be written around the destination.
    launchMultiplyByScalar<float, float, float>(source.data(), scalars.data(), destination.data(), 0, 3, stream);
    stream.synchronize();
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(ElementwiseTest, SubtractionAndExponentiationRefuseCountsAboveTheGridLimit) {
    GuardedArray<float> a(1), b(1), destination(1);
    // At 1024 elements per block this count needs 2^31 blocks, one above the limit of 2^31 - 1.
    // The shift is done in 64 bits because the product, 2^41, does not fit in 32.
    const uint64_t tooMany = (uint64_t{1} << 31) * 1024;
    EXPECT_EQ(thrownText([&] {
                  launchElementwiseSubtract<float, float, float>(a.data(), b.data(), destination.data(), tooMany, stream);
              }),
              "launchElementwiseSubtract needs 2147483648 blocks for the elements, above the CUDA grid limit of "
              "2147483647 in x.");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_THROW((launchExponentiation<float, float>(a.data(), destination.data(), tooMany, stream)), std::invalid_argument);
    launchElementwiseSubtract<float, float, float>(a.data(), b.data(), destination.data(), 0, stream);
    stream.synchronize();
    EXPECT_TRUE(destination.guardsIntact());
}

TEST(SumScaleGeometry, ElementsAndPairsPerThreadFollowTheCount) {
    struct Case {
        uint64_t count;
        uint32_t itemsPerThread, blocks;
    };
    // A block has 256 threads. With one element per thread, 257 elements need 2 blocks, and 522240
    // = 2040 * 256 fills its blocks exactly, so one more element adds a block. 1046529 elements
    // would need 4089 blocks that way; with two per thread a block covers 512, and 2045 blocks
    // suffice.
    for (const Case c : {Case{1, 1, 1}, Case{257, 1, 2}, Case{522240, 1, 2040}, Case{522241, 1, 2041},
                         Case{1046529, 2, 2045}, Case{uint64_t{1} << 32, 8192, 2048}}) {
        const SumScaleGeometry::Launch launch = SumScaleGeometry::forElements(c.count);
        EXPECT_EQ(launch.itemsPerThread, c.itemsPerThread) << c.count;
        EXPECT_EQ(launch.blocks, c.blocks) << c.count;
        // The launch must have room for the whole count. The product starts in 64 bits because the
        // largest case, 2048 * 256 * 8192, is 2^32 and would wrap to 0 in 32 bits.
        EXPECT_GE(uint64_t{launch.blocks} * 256 * launch.itemsPerThread, c.count);
    }
    // Here an item is a pair, so a block covers 512 elements per item of a thread. 1046528 = 2044
    // * 512 fits exactly and one more element adds a block; 2097153 elements at three pairs per
    // thread, 1536 per block, need 1366 blocks.
    for (const Case c : {Case{7, 1, 1}, Case{1046528, 1, 2044}, Case{1046529, 1, 2045}, Case{2097153, 3, 1366}}) {
        const SumScaleGeometry::Launch launch = SumScaleGeometry::forPairs(c.count);
        EXPECT_EQ(launch.itemsPerThread, c.itemsPerThread) << c.count;
        EXPECT_EQ(launch.blocks, c.blocks) << c.count;
        EXPECT_GE(uint64_t{launch.blocks} * 512 * launch.itemsPerThread, c.count);
    }
}

// Checks destination = source + scale * scaled, with D, S and T as the types of destination,
// source and scaled array. The reference is a fused multiply-add in fp32, rounded to D at the end;
// the comparison is exact.
template <typename D, typename S, typename T>
void checkSumScale(Stream &stream, uint64_t count) {
    // Different seeds for the two inputs, so swapping source and scaled array in the kernel gives
    // wrong sums.
    const std::vector<S> source = values<S>(count, 8);
    const std::vector<T> scaled = values<T>(count, 9);
    const float scale = -0.375f;
    GuardedArray<S> sourceArray(source);
    GuardedArray<T> scaledArray(scaled);
    GuardedArray<D> destination(count);
    launchSumScale<D, S, T, float>(destination.data(), sourceArray.data(), scaledArray.data(), scale, count, stream);
    stream.synchronize();
    const std::vector<D> result = destination.values();
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i)
        wrong += toFloat(result[i]) != toFloat(fromFloat<D>(std::fma(scale, toFloat(scaled[i]), toFloat(source[i]))));
    EXPECT_EQ(wrong, 0u) << typeid(D).name() << typeid(S).name() << typeid(T).name() << " count " << count;
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(ElementwiseTest, SumScaleIsOneFusedMultiplyAddPerElement) {
    // 257 is one element more than a block of 256 threads takes at one element each, so a second
    // block runs with a single busy thread.
    for (uint64_t count : {1u, 257u, 4099u}) {
        checkSumScale<__half, float, __half>(stream, count);
        checkSumScale<__half, float, float>(stream, count);
        checkSumScale<float, __half, __half>(stream, count);
        checkSumScale<float, __half, float>(stream, count);
        checkSumScale<float, float, __half>(stream, count);
        checkSumScale<float, float, float>(stream, count);
    }
    // Two elements per thread.
    checkSumScale<float, float, float>(stream, 1046529);
}

// These kernels work on two neighbouring fp16 elements at a time. That explains both halves of the
// test: an odd count leaves a last element without a partner, and the arrays must start on a
// 4-byte boundary.
TEST_F(ElementwiseTest, PairKernelsHandleOddCountsAndRefuseMisalignedArrays) {
    // 7 elements are three pairs and a single one. Storing a full pair at the end would overwrite
    // the first guard element behind the destination, which guardsIntact reports.
    for (uint64_t count : {1u, 7u, 1025u}) {
        const std::vector<__half> source = values<__half>(count, 10), scaledHalf = values<__half>(count, 11);
        // The same seed as scaledHalf, so both arrays hold the same numbers, once in fp16 and once
        // in fp32.
        const std::vector<float> scaledFloat = values<float>(count, 11);
        GuardedArray<__half> sourceArray(source), scaledHalfArray(scaledHalf), destination(count);
        GuardedArray<float> scaledFloatArray(scaledFloat);
        // Waits for the launch just made and compares its output bit by bit with expectedOf(i).
        // The three launches share one destination, so check has to run after each launch and
        // before the next one overwrites the results.
        const auto check = [&](const char *name, auto expectedOf) {
            stream.synchronize();
            const std::vector<__half> result = destination.values();
            size_t wrong = 0;
            for (size_t i = 0; i < count; ++i)
                wrong += ArithmeticTest::bits(result[i]) != ArithmeticTest::bits(expectedOf(i));
            EXPECT_EQ(wrong, 0u) << name << " count " << count;
            EXPECT_TRUE(destination.guardsIntact()) << name << " count " << count;
        };
        launchSumScaleHalfSourceDest(destination.data(), sourceArray.data(), scaledFloatArray.data(), 1.5f, count, stream);
        check("half source/dest", [&](size_t i) { return toHalf(std::fma(1.5f, scaledFloat[i], toFloat(source[i]))); });
        launchSumScaleHalfSourceDestScaleSource(destination.data(), sourceArray.data(), scaledHalfArray.data(), -0.75f,
                                                count, stream);
        check("half arrays", [&](size_t i) {
            return toHalf(std::fma(-0.75f, toFloat(scaledHalf[i]), toFloat(source[i])));
        });
        // Here the scale is an fp16 value as well; 0.25 is exact in it, so the reference can use
        // the plain number.
        launchSumScaleHalfAll(destination.data(), sourceArray.data(), scaledHalfArray.data(), toHalf(0.25f), count, stream);
        // The exact product and sum of fp16 values fit a double: one rounding to fp16.
        check("all half", [&](size_t i) {
            return toHalf(static_cast<float>(0.25 * toFloat(scaledHalf[i]) + toFloat(source[i])));
        });
    }
    GuardedArray<__half> array(8);
    // One fp16 element further is 2 bytes further, so the pointer is aligned for a single element
    // but not for a pair.
    EXPECT_EQ(thrownText([&] { launchSumScaleHalfAll(array.data() + 1, array.data(), array.data(), toHalf(1), 4, stream); }),
              "launchSumScaleHalfAll requires the destination to be aligned to two elements (4 bytes).");
    // The alignment rule also covers the scaled input, not just the destination.
    EXPECT_THROW(launchSumScaleHalfSourceDestScaleSource(array.data(), array.data(), array.data() + 1, 1.0f, 4, stream),
                 std::invalid_argument);
}

}  // namespace
