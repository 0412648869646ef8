// Dropout, gradient scaling, parameter clamping and finite checks against host references: the
// Philox mask against the toolkit's own generator, tails, storage rounding, refusals.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOutKernel.h"
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckKernel.h"
#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientKernel.h"
#include "DeepLearning/Implementation/Parameter/ParameterConstraintKernels.h"
#include "Support/DeviceBuffer.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include "PhiloxReference.h"

#include <cmath>
#include <cstring>
#include <set>

namespace {

using namespace VexaImplementation;
using VexaTest::DeviceBuffer;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Selects device 0 before each test and lets the queued host cleanup finish after it, so tests do
// not overlap. The tests put inputs in device buffers, launch a kernel on the shared stream and
// read the buffers back; some also check that the guard behind the output is untouched.
class SupportKernelsTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

// Derives the expected keep decisions on the host from the reference generator, then holds three
// launches to them: FP32 forward, FP64 backward and BF16 forward on an offset view. All use the
// same seed, sequence and probability.
TEST_F(SupportKernelsTest, DropOutMaskIsTheGeneratorsAndTheSameForEveryTypeAndDirection) {
    constexpr uint64_t n = 4099, seed = 0x1234567890ABCDEFull, sequence = 77;
    constexpr float p = 0.3f;
    // One group yields four words, so the group count is rounded up: 4099 elements need 1025
    // groups, the last of which is used for 3 elements.
    const std::vector<uint4> reference = philoxReferenceWords(seed, sequence, (n + 3) / 4, stream);
    std::vector<bool> kept(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Element i uses word i % 4 of group i / 4; element 4098, the last, takes word 2 of group
        // 1024.
        const uint4 w = reference[i / 4];
        const unsigned int word[4] = {w.x, w.y, w.z, w.w};
        // Adding 1 and scaling by 2^-32 maps a word into (0, 1]: word 0 gives 2^-32 and the
        // largest word rounds to 1. An element is kept when this is strictly above p, so with p =
        // 1 nothing is kept. The float arithmetic matters near the threshold, so it should not be
        // changed to double.
        kept[i] = (float(word[i % 4]) + 1.0f) * 2.3283064365386963e-10f > p;
    }
    // Inputs run from 1 to 50 and are never zero, so a zero in an output can only mean that the
    // element was dropped.
    std::vector<float> input(n);
    for (uint64_t i = 0; i < n; ++i)
        input[i] = float(i % 50) + 1.0f;
    // Kept elements are scaled by 1 / (1 - p), about 1.43 here, which preserves the expected
    // value. It is computed in float because the FP32 results are compared exactly.
    const float scale = 1.0f / (1.0f - p);
    DeviceBuffer<float> in(input), out(n);
    launchDropOutForward(in.get(), out.get(), DataType::FP32, n, p, seed, sequence, stream);
    std::vector<float> forward = out.read();
    for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(forward[i], kept[i] ? input[i] * scale : 0.0f) << i;
    EXPECT_TRUE(out.guardIntact());
    // fp64 and bf16 drop the same elements; backward reproduces the forward mask; a misaligned view
    // (one element in) takes the element path with the same decisions.
    std::vector<double> doubles(input.begin(), input.end());
    DeviceBuffer<double> inDouble(doubles), outDouble(n);
    launchDropOutBackward(inDouble.get(), outDouble.get(), DataType::FP64, n, p, seed, sequence, stream);
    std::vector<__nv_bfloat16> bf(n);
    for (uint64_t i = 0; i < n; ++i)
        bf[i] = __float2bfloat16(input[i]);
    // The output has one extra slot because the launch below starts at slot 1 and covers n - 1
    // elements, filling slots 1 to n - 1.
    DeviceBuffer<__nv_bfloat16> inBf(bf), outBf(n + 1);
    launchBfloat16DropOutForward(inBf.get(), outBf.get() + 1, n - 1, p, seed, sequence, stream);
    const std::vector<double> backward = outDouble.read();
    const std::vector<__nv_bfloat16> bfOut = outBf.read();
    // The mask position counts from the start of the view, not from the buffer, so output slot i +
    // 1 is compared with decision i. The bound i + 1 < n stops at the last slot that was written.
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(backward[i] != 0.0, kept[i]) << i;
        if (i + 1 < n)
            ASSERT_EQ(__bfloat162float(bfOut[i + 1]) != 0.0f, kept[i]) << i;
    }
    // p = 1 drops everything, NaN inputs included.
    DeviceBuffer<float> nans(std::vector<float>(7, std::nanf(""))), zeros(7);
    // Multiplying by a zero mask would leave NaN in place, and the scale 1 / (1 - p) divides by
    // zero here. Dropped elements therefore have to be written as zero rather than computed.
    launchDropOutForward(nans.get(), zeros.get(), DataType::FP32, 7, 1.0f, seed, sequence, stream);
    EXPECT_EQ(zeros.read(), std::vector<float>(7, 0.0f));
}

TEST_F(SupportKernelsTest, DropOutRefusesBadArguments) {
    // These are host variables, which is enough because the calls are expected to be refused
    // before a kernel touches the pointers.
    float a = 0, b = 0;
    // Pairs a call with the condition its failed check must report. NaN compares false with
    // everything, so it is caught by the lower bound on the probability; 1.5 passes that one and
    // fails the upper bound.
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[&] { launchDropOutForward(nullptr, &b, DataType::FP32, 1, 0.5f, 0, 0, stream); }, "input != nullptr"},
        {[&] { launchDropOutBackward(&a, nullptr, DataType::FP32, 1, 0.5f, 0, 0, stream); }, "errorOutput != nullptr"},
        {[&] { launchDropOutForward(&a, &b, DataType::FP32, 0, 0.5f, 0, 0, stream); }, "numElements > 0"},
        {[&] { launchDropOutForward(&a, &b, DataType::FP32, 1, std::nanf(""), 0, 0, stream); },
         "probabilityOfDroppingOut > 0.0f"},
        {[&] { launchDropOutForward(&a, &b, DataType::FP32, 1, 1.5f, 0, 0, stream); },
         "probabilityOfDroppingOut <= 1.0f"},
    };
    for (const auto &[call, condition] : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << condition;
    // The arguments are otherwise valid, so the call gets as far as the choice of a kernel by
    // dtype, which reports a plain message rather than a failed condition.
    EXPECT_EQ(thrownText([&] { launchDropOutForward(&a, &b, DataType::INT32, 1, 0.5f, 0, 0, stream); }),
              "Native DropOut kernel supports only FP16, FP32, FP64, and BF16 tensors.");
}

// Builds an fp8 value from its bit pattern without a conversion from float, so a NaN or infinity
// encoding arrives exactly as given.
template <typename T>
T fp8From(unsigned char bits) {
    T value;
    value.__x = bits;
    return value;
}

TEST_F(SupportKernelsTest, ScaleGradientRoundsEachStorageType) {
    // fp8 e4m3 saturates (288 * 2 -> 448), e5m2 does not (32768 * 2 -> infinity, 28672 * 2 stays 57344).
    const std::vector<__nv_fp8_e4m3> e4m3{__nv_fp8_e4m3(288.0f), __nv_fp8_e4m3(-288.0f), __nv_fp8_e4m3(1.5f)};
    DeviceBuffer<__nv_fp8_e4m3> e4m3Buffer(e4m3);
    // Source and destination are the same buffer, so this also covers scaling in place. The values
    // become 576, -576 and 3; the first two exceed the largest e4m3 value and stop at 448 with
    // their sign kept.
    launchScaleGradient(e4m3Buffer.get(), e4m3Buffer.get(), DataType::FP8_E4M3, 2.0f, 3, stream);
    const std::vector<__nv_fp8_e4m3> e4m3Out = e4m3Buffer.read();
    EXPECT_EQ(float(e4m3Out[0]), 448.0f);
    EXPECT_EQ(float(e4m3Out[1]), -448.0f);
    EXPECT_EQ(float(e4m3Out[2]), 3.0f);
    DeviceBuffer<__nv_fp8_e5m2> e5m2Buffer(std::vector<__nv_fp8_e5m2>{__nv_fp8_e5m2(32768.0f), __nv_fp8_e5m2(28672.0f)});
    launchScaleGradient(e5m2Buffer.get(), e5m2Buffer.get(), DataType::FP8_E5M2, 2.0f, 2, stream);
    const std::vector<__nv_fp8_e5m2> e5m2Out = e5m2Buffer.read();
    EXPECT_TRUE(std::isinf(float(e5m2Out[0])));
    EXPECT_EQ(float(e5m2Out[1]), 57344.0f);
    // fp16 over a multi-block count with a tail; the guard after it stays.
    std::vector<__half> halves(1000);
    // The inputs are the integers from -500 to 499, and their halves are multiples of 0.5 up to
    // 250. FP16 holds both exactly, so the results can be compared without a tolerance.
    for (size_t i = 0; i < halves.size(); ++i)
        halves[i] = __float2half(float(i) - 500.0f);
    DeviceBuffer<__half> source(halves), destination(halves.size());
    launchScaleGradient(source.get(), destination.get(), DataType::FP16, 0.5f, halves.size(), stream);
    const std::vector<__half> scaled = destination.read();
    for (size_t i = 0; i < halves.size(); ++i)
        ASSERT_EQ(__half2float(scaled[i]), (float(i) - 500.0f) * 0.5f);
    EXPECT_TRUE(destination.guardIntact());
    // With zero elements nothing is read or written, so null pointers are accepted.
    EXPECT_NO_THROW(launchScaleGradient(nullptr, nullptr, DataType::FP32, 1.0f, 0, stream));
    // Only the beginning of the message is compared, so whatever text follows it is left open.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] { launchScaleGradient(source.get(), source.get(), DataType::INT8, 1.0f, 1, stream); }),
        "Vexa error: ScaleGradient requires a floating-point tensor storage type."));
}

// Each bound comes with a flag that switches it on, and the value of a disabled bound is passed as
// 0. The cases cover a single bound, both bounds in conflict, and bounds that the storage type
// cannot represent.
TEST_F(SupportKernelsTest, ClampParameterAppliesTheLowerBoundThenTheUpperBound) {
    DeviceBuffer<float> data(std::vector<float>{-1.0f, 0.0f, 2.0f, std::nanf(""), -0.0f});
    // Only the lower bound of 0 is active. NaN is not below anything, so it passes through
    // unchanged instead of being replaced by the bound.
    launchClampParameter(data.get(), DataType::FP32, 5, true, 0.0, false, 0.0, 0, stream);
    const std::vector<float> clamped = data.read();
    EXPECT_EQ(clamped[0], 0.0f);
    EXPECT_EQ(clamped[2], 2.0f);
    EXPECT_TRUE(std::isnan(clamped[3]));
    EXPECT_TRUE(std::signbit(clamped[4]));  // -0.0 is not below 0.0
    DeviceBuffer<double> inverted(std::vector<double>(1025, 5.0));
    // The bounds are inverted on purpose to expose the order. Lower first: 5 stays 5 against 1,
    // then drops to -1. Upper first would give -1 and then 1. The count of 1025 is one more than a
    // power of two, leaving an odd element at the end.
    launchClampParameter(inverted.get(), DataType::FP64, 1025, true, 1.0, true, -1.0, 0, stream);
    EXPECT_EQ(inverted.read(), std::vector<double>(1025, -1.0));
    EXPECT_TRUE(inverted.guardIntact());
    DeviceBuffer<__nv_bfloat16> bf(std::vector<__nv_bfloat16>{__float2bfloat16(0.0f)});
    launchClampParameter(bf.get(), DataType::BF16, 1, true, 0.1, false, 0, 0, stream);
    // The bound is rounded to BF16 when stored: 0.1 is 1.6 * 2^-4, and with 7 fraction bits 1.6
    // becomes 205 / 128 = 1.6015625, which gives 0.10009765625.
    EXPECT_EQ(__bfloat162float(bf.read()[0]), 0.10009765625f);
    DeviceBuffer<__nv_fp8_e5m2> e5m2(std::vector<__nv_fp8_e5m2>{fp8From<__nv_fp8_e5m2>(0x7C)});
    // The upper bound lies far above 57344, the largest finite e5m2 value, so the stored result
    // has to remain infinite instead of saturating.
    launchClampParameter(e5m2.get(), DataType::FP8_E5M2, 1, false, 0, true, 100000.0, 0, stream);
    EXPECT_TRUE(std::isinf(float(e5m2.read()[0])));
}

TEST_F(SupportKernelsTest, FiniteCheckCountsAndSamplesEveryKind) {
    // 40 NaNs (of both signs), two infinities, finite extremes, in fp32 over several blocks.
    std::vector<float> values(5000, 1.0f);
    // Places NaNs at 7, 107, and so on up to 3907, with negative ones at even i, so the sign bit
    // must not affect whether they are counted.
    for (int i = 0; i < 40; ++i)
        values[100 * i + 7] = i % 2 ? std::nanf("") : -std::nanf("");
    values[4500] = INFINITY;
    values[4501] = -INFINITY;
    // The largest float and the smallest denormal are finite and must add nothing to the counts.
    values[4502] = std::numeric_limits<float>::max();
    values[4503] = std::numeric_limits<float>::denorm_min();
    DeviceBuffer<float> data(values);
    DeviceBuffer<FiniteCheckResult> result(std::vector<FiniteCheckResult>(1, FiniteCheckResult{}));
    // Up to 32 samples are requested while 42 elements are not finite, so the counts must go on
    // after the sample slots are full.
    launchFiniteCheck(data.get(), DataType::FP32, values.size(), 32, result.get(), stream);
    const FiniteCheckResult r = result.read()[0];
    EXPECT_EQ(r.checkedElements, 5000u);
    EXPECT_EQ(r.nonFiniteCount, 42u);
    EXPECT_EQ(r.nanCount, 40u);
    EXPECT_EQ(r.positiveInfinityCount, 1u);
    EXPECT_EQ(r.negativeInfinityCount, 1u);
    // A set drops repeated indices, so a size of 32 proves that no element was sampled twice.
    std::set<uint64_t> sampled(r.sampleFlatIndices, r.sampleFlatIndices + 32);
    EXPECT_EQ(sampled.size(), 32u);
    for (int slot = 0; slot < 32; ++slot) {
        const uint64_t index = r.sampleFlatIndices[slot];
        // Which 32 of the 42 elements get sampled is left open, so the expected kind is worked out
        // from the reported index: 1 for NaN, 2 for positive and 3 for negative infinity.
        const uint32_t expectedKind = index == 4500 ? 2u : index == 4501 ? 3u : 1u;
        EXPECT_EQ(r.sampleKinds[slot], expectedKind) << index;
    }
    // fp8 e4m3 has no infinity and 0x7F is NaN; e5m2 0x7C / 0xFC are the infinities.
    DeviceBuffer<__nv_fp8_e4m3> e4m3(std::vector<__nv_fp8_e4m3>{fp8From<__nv_fp8_e4m3>(0x7F), fp8From<__nv_fp8_e4m3>(0x7E)});
    DeviceBuffer<FiniteCheckResult> r8(std::vector<FiniteCheckResult>(1, FiniteCheckResult{}));
    launchFiniteCheck(e4m3.get(), DataType::FP8_E4M3, 2, 0, r8.get(), stream);
    EXPECT_EQ(r8.read()[0].nanCount, 1u);
    EXPECT_EQ(r8.read()[0].sampleKinds[0], 0u);  // no sample slot with maxReportedIndices 0
}

// The buffer holds 6 rows of 2 elements, and the number of live rows is read from a device buffer.
// Only the live rows may be checked.
TEST_F(SupportKernelsTest, RaggedFiniteCheckReadsOnlyTheLivePrefix) {
    std::vector<__half> values(12, __float2half(1.0f));
    values[10] = __float2half(INFINITY);  // beyond the live values of the first run
    DeviceBuffer<__half> data(values);
    // With 4 live rows, 8 elements are checked and the infinity at index 10 is not seen. A count
    // of 99 is limited to the capacity of 6 rows, so all 12 elements are checked and it is found.
    for (auto [count, checked, found] : {std::tuple{uint64_t{4}, uint64_t{8}, uint64_t{0}},
                                          std::tuple{uint64_t{99}, uint64_t{12}, uint64_t{1}}}) {
        DeviceBuffer<uint64_t> active(std::vector<uint64_t>{count});
        DeviceBuffer<FiniteCheckResult> result(std::vector<FiniteCheckResult>(1, FiniteCheckResult{}));
        launchRaggedFiniteCheck(data.get(), DataType::FP16, active.get(), DataType::UINT64, 6, 2, 32, result.get(),
                                stream);
        EXPECT_EQ(result.read()[0].checkedElements, checked);
        EXPECT_EQ(result.read()[0].positiveInfinityCount, found);
    }
    float value = 0;
    FiniteCheckResult *record = nullptr;
    // The first test asks for 32 samples and gets them; 33 is the first request over the limit.
    // The pointers refer to a host float, which works because the call is refused before using
    // them.
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { launchFiniteCheck(&value, DataType::FP32, 1, 33, reinterpret_cast<FiniteCheckResult *>(&value), stream); }),
        "maxReportedIndices <= FINITE_CHECK_MAX_REPORTED_INDICES"));
    // 2^32 rows of 2^32 elements make 2^64, which wraps to 0 in 64 bits. The condition divides
    // instead of multiplying, so the overflow is detected rather than taken for an empty input.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  launchRaggedFiniteCheck(&value, DataType::FP32, &value, DataType::UINT32,
                                                          uint64_t{1} << 32, uint64_t{1} << 32, 1,
                                                          reinterpret_cast<FiniteCheckResult *>(&value), stream);
                              }),
                              "maxTotalValues <= std::numeric_limits<uint64_t>::max() / elementsPerValue"));
    // Sizes and sample count are valid here, so the signed count type is what gets refused.
    EXPECT_EQ(thrownText([&] {
                  launchRaggedFiniteCheck(&value, DataType::FP32, &value, DataType::INT32, 1, 1, 1,
                                          reinterpret_cast<FiniteCheckResult *>(&value), stream);
              }),
              "Ragged FiniteCheck active count must use UINT32 or UINT64 storage.");
    (void)record;
}

}  // namespace
