// Windowed fields on the emulated GPU: the pad word of every element type, value and mask rows for
// leading, trailing and whole-row padding and odd source offsets, plans outside their window or
// source, and the entry's checks.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowMaterializationKernel.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace VexaImplementation;
using namespace VexaImplementation::DeviceResidentWindowPadding;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;

TEST(DeviceResidentWindowPadding, PadBitsOfEveryType) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The floating cases pin rounding to nearest, ties to even. For fp16, 1 + 2^-11 lies halfway
    // between 0x3C00 and 0x3C01 and goes to the even 0x3C00, while 1 + 3 * 2^-11 goes up to
    // 0x3C02. Adding 2^-30 breaks the tie and gives 0x3C01; a detour through float would drop that
    // term, so the conversion has to start from the double.
    const struct {
        DataType type;
        // Overflow depends on the type. From 65520 on, fp16 becomes infinity, and FP8_E5M2 does so
        // from 61440, but FP8_E4M3 stops at 0x7E even for infinity. Tiny negative values keep
        // their sign, so -2^-25 gives 0x8000 in fp16, while -0.0 gives plain 0.
        double value;
        // Integers drop the fraction and keep the low bits: for INT8, 255.7 becomes 255 or 0xFF,
        // and -129.2 becomes -129, whose low byte is 0x7F. INT16 holds the same -129 as 0xFF7F.
        // UINT64 wraps 2^64 to 0 and -1 to all ones, and NaN gives only the top bit.
        uint64_t bits;
    } cases[] = {
        {DataType::FP16, 1.0, 0x3C00},       {DataType::FP16, -1.5, 0xBE00},
        {DataType::FP16, 0.1, 0x2E66},       {DataType::FP16, 1 + std::ldexp(1, -11), 0x3C00},
        {DataType::FP16, 1 + 3 * std::ldexp(1, -11), 0x3C02},
        {DataType::FP16, 1 + std::ldexp(1, -11) + std::ldexp(1, -30), 0x3C01},
        {DataType::FP16, 65519.99, 0x7BFF},  {DataType::FP16, 65520, 0x7C00},
        {DataType::FP16, -65520, 0xFC00},    {DataType::FP16, std::ldexp(1, -24), 0x0001},
        {DataType::FP16, std::ldexp(1, -25), 0x0000}, {DataType::FP16, -std::ldexp(1, -25), 0x8000},
        {DataType::FP16, nan, 0x7FFF},       {DataType::FP16, -0.0, 0},
        {DataType::BF16, 1.0, 0x3F80},       {DataType::BF16, 0.1, 0x3DCD},
        {DataType::BF16, 1 + std::ldexp(1, -8) + std::ldexp(1, -30), 0x3F81},
        {DataType::BF16, 1e39, 0x7F80},      {DataType::BF16, -inf, 0xFF80},
        {DataType::BF16, 1e-40, 0x0001},     {DataType::BF16, -1e-50, 0x8000},
        {DataType::FP8_E4M3, 1.0, 0x38},     {DataType::FP8_E4M3, 0.1, 0x1D},
        {DataType::FP8_E4M3, -0.1, 0x9D},    {DataType::FP8_E4M3, 480, 0x7E},
        {DataType::FP8_E4M3, inf, 0x7E},     {DataType::FP8_E4M3, -inf, 0xFE},
        {DataType::FP8_E4M3, std::ldexp(1, -9), 0x01}, {DataType::FP8_E4M3, std::ldexp(1, -10), 0x00},
        {DataType::FP8_E4M3, nan, 0x7F},     {DataType::FP8_E5M2, 1.0, 0x3C},
        {DataType::FP8_E5M2, 0.1, 0x2E},     {DataType::FP8_E5M2, 61439.99, 0x7B},
        {DataType::FP8_E5M2, 61440, 0x7C},   {DataType::FP8_E5M2, -inf, 0xFC},
        {DataType::FP8_E5M2, std::ldexp(1, -16), 0x01}, {DataType::FP8_E5M2, nan, 0x7E},
        {DataType::FP32, 1e39, 0x7F800000},  {DataType::FP32, 1e-46, 0},
        {DataType::INT8, 2.5, 0x02},         {DataType::INT8, -1.5, 0xFF},
        {DataType::INT8, 255.7, 0xFF},       {DataType::INT8, -129.2, 0x7F},
        {DataType::UINT8, 200, 0xC8},        {DataType::INT8, 1e10, 0x00},
        {DataType::INT16, -129.2, 0xFF7F},   {DataType::INT32, -1.0, 0xFFFFFFFF},
        {DataType::INT32, 2147483648.0, 0x80000000}, {DataType::UINT32, -1.0, 0xFFFFFFFF},
        {DataType::UINT32, 4294967296.0, 0}, {DataType::UINT64, 9223372036854775808.0, 1ull << 63},
        {DataType::UINT64, 18446744073709551616.0, 0}, {DataType::UINT64, -1.0, ~0ull},
        {DataType::UINT64, nan, 1ull << 63}, {DataType::BOOLEAN, nan, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(padBits(c.type, c.value), c.bits) << "type " << static_cast<int>(c.type) << " value " << c.value;
    // A zero pad works even for a type without a pad conversion, since its bits are zero in any
    // case; a non-zero pad of that type throws.
    EXPECT_EQ(padBits(DataType::TF32, 0.0), 0u);
    EXPECT_EQ(thrownText([] { padBits(DataType::TF32, 1.0); }),
              "Unsupported compact resident non-zero window padding data type.");
    EXPECT_EQ(thrownText([] { dataTypeBytes(DataType::TF32); }), "Unsupported compact resident window data type.");
    // The element's bits are repeated until they fill 64 bits, four times for a 2-byte element.
    EXPECT_EQ(repeatedPadWord(0x3C00, 2), 0x3C003C003C003C00ull);
    // Only the low elementBytes of the pattern count. The high bits set here must be masked off,
    // or they would spoil the neighbouring copies.
    EXPECT_EQ(repeatedPadWord(0xFFFFFFFFFFFFFF7Full, 1), 0x7F7F7F7F7F7F7F7Full);
}

/// A plan tensor of 16-byte records.
Tensor plansOf(const std::vector<DeviceResidentWindowRowPlan32> &plans) {
    // The plans go to the device as raw bytes, and the kernel's entry compares the tensor's byte
    // size with the row count, so the tensor must hold exactly one record per logical row.
    std::vector<uint8_t> bytes(plans.size() * sizeof(DeviceResidentWindowRowPlan32));
    std::memcpy(bytes.data(), plans.data(), bytes.size());
    return deviceTensor(DataType::UINT8, {bytes.size()}, bytes);
}

TEST(DeviceResidentWindow, ValueAndMaskRows) {
    // fp16 steps of three elements (6 bytes), windows of 5 steps, pad value -2 (0xC000).
    const uint64_t window = 5, stepElements = 3, stepBytes = 6, sourceSteps = 12;
    std::vector<uint16_t> source(sourceSteps * stepElements);
    // The elements run from 0x1000 to 0x1023, so none equals the pad 0xC000 or the untouched fill
    // 0x7777.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint16_t>(0x1000 + i);
    // A plan holds a source offset in bytes, then the first valid step of the window and the
    // number of valid steps. {0, 3, 2} pads steps 0 to 2 and puts source steps 0 and 1 at window
    // steps 3 and 4.
    const std::vector<DeviceResidentWindowRowPlan32> plans = {
        {0, 0, 0},               // the window misses its sequence: all padding
        {2 * stepBytes, 0, 5},   // wholly inside
        {0, 3, 2},               // starts 3 steps before the sequence
        {7 * stepBytes, 0, 2},   // runs past the sequence's end
        {11 * stepBytes, 1, 2},  // its second step lies past the source: padding, reported
        {0, 4, 2},               // leaves its window: padding, reported
        {1, 1, 1},               // an odd source offset: copied byte by byte
    };
    // One destination row beyond the plans shows that nothing is written past the logical rows.
    const uint64_t rows = plans.size(), capacity = rows + 1;
    const uint16_t pad = 0xC000;
    for (uint32_t rowsPerCta : {0u, 1u, 4u, 256u}) {
        SCOPED_TRACE(rowsPerCta);
        Stream stream(0);
        const Tensor sourceStorage = deviceTensor(DataType::FP16, {sourceSteps, stepElements}, source);
        Tensor destination = deviceTensor(DataType::FP16, {capacity, window, stepElements},
                                          std::vector<uint16_t>(capacity * window * stepElements, 0x7777));
        Tensor word = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{0});
        // The last member selects the output: false writes the values, true writes the validity
        // mask. The step size is given in bytes, three fp16 elements making 6.
        const DeviceResidentWindowMaterializationSpec spec{DataType::FP16, window, stepBytes, -2.0, false};
        launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(sourceStorage, plansOf(plans), rows,
                                                                                 spec, destination, rowsPerCta, stream,
                                                                                 &word);
        std::vector<uint16_t> expected(capacity * window * stepElements, 0x7777);
        const auto *sourceBytes = reinterpret_cast<const uint8_t *>(source.data());
        for (uint64_t r = 0; r < rows; ++r) {
            // Row 4 would read bytes 66 to 77 of a 72-byte source, and row 5 would fill steps 4
            // and 5 of a 5-step window. Such a row is padded as a whole, even where its first step
            // would have fitted.
            const bool valid = r != 4 && r != 5;
            for (uint64_t step = 0; step < window; ++step) {
                const bool inside = valid && step >= plans[r].validStepBegin &&
                                    step < plans[r].validStepBegin + plans[r].validStepCount;
                for (uint64_t e = 0; e < stepElements; ++e) {
                    uint16_t value = pad;
                    // memcpy is required for the last plan, whose offset of 1 straddles elements:
                    // its first value takes the high byte of 0x1000 and the low byte of 0x1001,
                    // which is 0x0110 on a little-endian host.
                    if (inside)
                        std::memcpy(&value,
                                    sourceBytes + plans[r].sourceByteOffset +
                                        (step - plans[r].validStepBegin) * stepBytes + 2 * e,
                                    2);
                    expected[(r * window + step) * stepElements + e] = value;
                }
            }
        }
        EXPECT_EQ(readTensor<uint16_t>(destination), expected);
        // Rows 4 and 5 share one bit, so the word tells that a run was refused but not which one
        // or how many.
        EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{DeviceResidentRowCopy::ValueRunOutsideSource});

        // The mask of the same plans; the source is not needed.
        Tensor mask = deviceTensor(DataType::UINT8, {capacity, window}, std::vector<uint8_t>(capacity * window, 9));
        // The data type stays FP16 although the mask tensor is UINT8: it describes the field, not
        // the mask's elements.
        const DeviceResidentWindowMaterializationSpec maskSpec{DataType::FP16, window, stepBytes, -2.0, true};
        launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(Tensor(), plansOf(plans), rows,
                                                                                 maskSpec, mask, rowsPerCta, stream);
        std::vector<uint8_t> expectedMask(capacity * window, 9);
        // Row 4 differs from the value pass. With no source there is nothing to compare its run
        // with, so its mask is 0, 1, 1, 0, 0 although its values were all padding. Row 5 is still
        // all zeros, since leaving the window can be seen from the plan alone.
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t step = 0; step < window; ++step)
                expectedMask[r * window + step] = r != 5 && step >= plans[r].validStepBegin &&
                                                  step < plans[r].validStepBegin + plans[r].validStepCount;
        EXPECT_EQ(readTensor<uint8_t>(mask), expectedMask);
    }
}

TEST(DeviceResidentWindow, EightBytePadsStayWholeAcrossOddRegions) {
    // fp64 steps of one element with a pad of 1.5: lead and trail regions of 1 to 4 elements.
    const uint64_t window = 6;
    const std::vector<double> source = {10, 11, 12};
    // The offset of 8 bytes in the second plan skips one fp64, so its four leading pads are
    // followed by 11 and 12. An 8-byte pad written in smaller pieces has to start at its first
    // byte wherever the region begins, or 1.5 would come out scrambled.
    const std::vector<DeviceResidentWindowRowPlan32> plans = {{0, 1, 3}, {8, 4, 2}, {0, 0, 1}};
    Stream stream(0);
    // Zero is neither a source value nor the pad, so an element left unwritten would show.
    Tensor destination = deviceTensor(DataType::FP64, {3, window}, std::vector<double>(18, 0));
    launchDeviceResidentWindowMaterializationKernel(deviceTensor(DataType::FP64, {3}, source), plansOf(plans), 3,
                                                    {DataType::FP64, window, 8, 1.5, false}, destination, stream);
    EXPECT_EQ(readTensor<double>(destination),
              (std::vector<double>{1.5, 10, 11, 12, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 11, 12, 10, 1.5, 1.5, 1.5, 1.5, 1.5}));
}

TEST(DeviceResidentWindow, EntryChecks) {
    Stream stream(0);
    // The source, the 4-row destination and the 4 plans agree with the spec below; each refused
    // call then departs from this setting.
    const Tensor source = deviceTensor(DataType::FP32, {8}, std::vector<float>(8));
    Tensor destination(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {4, 2}));
    const Tensor plans = plansOf(std::vector<DeviceResidentWindowRowPlan32>(4, {0, 0, 0}));
    // Returns the text of what the launch throws. The destination is fixed, so the type checks are
    // provoked through the spec instead.
    auto entry = [&](const DeviceResidentWindowMaterializationSpec &spec, uint64_t rows, uint32_t rowsPerCta,
                     const Tensor &src, const Tensor &rowPlans) {
        return thrownText([&] {
            launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(src, rowPlans, rows, spec,
                                                                                     destination, rowsPerCta, stream);
        });
    };
    const DeviceResidentWindowMaterializationSpec spec{DataType::FP32, 2, 4, 0.0, false};
    // The unchanged setting must be accepted first; otherwise a refusal below could come from the
    // setting and not from the argument under test.
    EXPECT_EQ(entry(spec, 4, 0, source, plans), "<no exception>");
    // Value rows need a source, while a mask launch accepts an empty tensor in its place.
    EXPECT_EQ(entry(spec, 4, 0, Tensor(), plans), "Invalid compact resident source storage tensor.");
    // Five rows exceed the capacity of 4 and also the 4 plans. The capacity failure is the one
    // expected, so it is checked before the plan size.
    EXPECT_TRUE(VexaTest::isFailedCheck(entry(spec, 5, 0, source, plans), "logicalRows <= batchCapacity"));
    EXPECT_TRUE(VexaTest::isFailedCheck(entry(spec, 4, 3, source, plans),
                                        "rowsPerCta == 0 || (rowsPerCta <= 256 && (rowsPerCta & (rowsPerCta - 1)) == 0)"));
    // The plan tensor must match exactly: 4 plans for 3 rows are refused though there are enough
    // of them.
    EXPECT_TRUE(VexaTest::isFailedCheck(entry(spec, 3, 0, source, plans),
                                        "rowPlans.getArraySizeInBytes() == logicalRows * planBytes"));
    // A 4-byte step is valid for FP16 too, as two elements, so the mismatch with the FP32
    // destination is what fails.
    EXPECT_TRUE(VexaTest::isFailedCheck(entry({DataType::FP16, 2, 4, 0.0, false}, 4, 0, source, plans),
                                        "destination.getDataType() == spec.dataType"));
    // A mask is written as one byte per step, so asking for one makes the FP32 destination wrong.
    EXPECT_TRUE(VexaTest::isFailedCheck(entry({DataType::FP32, 2, 4, 0.0, true}, 4, 0, source, plans),
                                        "destination.getDataType() == DataType::UINT8"));
    // Its 64 bytes are the right size for 4 plans, which leaves the CPU placement as the reason
    // for the refusal.
    const Tensor hostPlans(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT8, {64}));
    EXPECT_EQ(entry(spec, 4, 0, source, hostPlans), "Invalid compact resident window row-plan tensor.");
}

}  // namespace
