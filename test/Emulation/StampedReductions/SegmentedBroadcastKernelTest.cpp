// The segmented broadcast kernel on its own: each segment's value row copied (or divided by the
// segment's length) over the segment's output rows, offsets past the output or decreasing clamped so
// nothing outside the output is written, and the argument refusals.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/SegmentedBroadcastKernel.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::thrownText;

TensorPlacement gpu(int device) { return TensorPlacement(TensorPlacement::MemDevices::GPU, device); }

/// `v` rounded to nearest even in `dtype` (e4m3 saturating), as the kernel's stores round.
double roundedTo(DataType dtype, float v) {
    switch (dtype) {
        case DataType::FP16:
            return __half2float(__float2half_rn(v));
        case DataType::BF16:
            return __bfloat162float(__float2bfloat16_rn(v));
        case DataType::FP8_E4M3:
            return static_cast<float>(__nv_fp8_e4m3(v));
        default:
            return v;
    }
}

/// Output rows of D values: row r of segment b gets values[b], divided in fp32 by the segment's
/// length when `divide` is set, in the storage type.
std::vector<double> hostBroadcast(DataType dtype, const std::vector<double> &values, const std::vector<uint64_t> &offsets,
                                  uint64_t rows, uint64_t D, bool divide, double untouched) {
    std::vector<double> out(rows * D, untouched);
    for (size_t b = 0; b + 1 < offsets.size(); ++b)
        for (uint64_t r = offsets[b]; r < offsets[b + 1]; ++r)
            for (uint64_t c = 0; c < D; ++c) {
                const float v = static_cast<float>(values[b * D + c]);
                out[r * D + c] =
                    divide ? roundedTo(dtype, v / static_cast<float>(offsets[b + 1] - offsets[b])) : values[b * D + c];
            }
    return out;
}

// Segments of lengths [2, 0, 3] over 6 rows; the last row belongs to no segment and keeps its -1.
TEST(SegmentedBroadcastKernel, CopiesOrDividesEachSegmentsValuesOverItsRows) {
    const std::vector<uint64_t> offsets{0, 2, 2, 5};
    Stream stream(0);
    for (const DataType dtype : {DataType::FP32, DataType::FP16, DataType::BF16, DataType::FP8_E4M3}) {
        for (const DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
            for (const bool divide : {false, true}) {
                SCOPED_TRACE(std::string(TensorDescriptor::getElementTypeName(dtype)) +
                             TensorDescriptor::getElementTypeName(offsetType) + (divide ? " divided" : ""));
                const std::vector<double> values = quantized(dtype, scattered(12, 6.0, 3));
                // [B, 2, 2] values against a [N, 4] output: only the trailing products must agree.
                const Tensor valueTensor = deviceValues(dtype, {3, 2, 2}, values);
                const Tensor offsetTensor =
                    offsetType == DataType::UINT64
                        ? VexaTest::deviceTensor(DataType::UINT64, {4}, offsets)
                        : VexaTest::deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>(offsets.begin(), offsets.end()));
                Tensor output = deviceValues(dtype, {6, 4}, std::vector<double>(24, -1.0));
                launchSegmentedBroadcast(valueTensor, offsetTensor, output, divide, stream);
                const std::vector<double> expected = hostBroadcast(dtype, values, offsets, 6, 4, divide, -1.0);
                EXPECT_EQ(hostValues(output), expected);
            }
        }
    }
}

// The output is the first 6 rows of a 10-row allocation; rows 6..9 are guards.
TEST(SegmentedBroadcastKernel, OffsetsPastTheOutputOrDecreasingWriteNothingOutsideIt) {
    Stream stream(0);
    const std::vector<double> values{1, 2, 3, 4, 5, 6};
    const Tensor valueTensor = deviceValues(DataType::FP32, {3, 2}, values);
    const struct {
        const char *name;
        std::vector<uint32_t> offsets;
        bool divide;
        std::vector<double> rows;
    } cases[] = {
        // Segment 1 claims rows 4..8: rows 4 and 5 get its values over its claimed length 5;
        // segment 2 lies wholly past the output.
        {"past the end", {0, 4, 9, 12}, true, {0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.6, 0.8, 0.6, 0.8}},
        // Segment 1 runs backwards (3 -> 1) and is empty.
        {"decreasing", {0, 3, 1, 1}, false, {1, 2, 1, 2, 1, 2, -1, -1, -1, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tensor storage = deviceValues(DataType::FP32, {10, 2}, std::vector<double>(20, -1.0));
        Tensor output = storage.aliasView({6, 2}, {2, 1}, 0);
        const Tensor offsets = VexaTest::deviceTensor(DataType::UINT32, {4}, c.offsets);
        launchSegmentedBroadcast(valueTensor, offsets, output, c.divide, stream);
        std::vector<double> expected = c.rows;
        expected.resize(20, -1.0);
        EXPECT_EQ(hostValues(storage), quantized(DataType::FP32, expected));
    }
}

TEST(SegmentedBroadcastKernel, Refusals) {
    Stream stream(0);
    const auto tensor = [](DataType dtype, std::vector<uint64_t> dims, int device = 0) {
        return Tensor(gpu(device), TensorDescriptor(dtype, std::move(dims)));
    };
    const Tensor values = tensor(DataType::FP32, {3, 4}), offsets = tensor(DataType::UINT32, {4});
    const struct {
        Tensor values, offsets, output;
        const char *message;
    } cases[] = {
        {values, tensor(DataType::UINT32, {4}, 1), tensor(DataType::FP32, {6, 4}),
         "Segmented broadcast tensors must share one placement."},
        {tensor(DataType::FP32, {3, 4}, 1), tensor(DataType::UINT32, {4}, 1), tensor(DataType::FP32, {6, 4}, 1),
         "Segmented broadcast requires tensors on the execution GPU."},
        {values, tensor(DataType::UINT32, {2, 2}), tensor(DataType::FP32, {6, 4}),
         "Segmented broadcast requires per-segment values [B,D...], offsets [B+1], and output [N,D...]."},
        {values, tensor(DataType::UINT32, {3}), tensor(DataType::FP32, {6, 4}),
         "Segmented broadcast offsets must have shape [batch_size + 1]."},
        {values, offsets, tensor(DataType::FP16, {6, 4}), "Segmented broadcast input and output dtypes must match."},
        {values, offsets, tensor(DataType::FP32, {6, 3}),
         "Segmented broadcast trailing dimensions produce an invalid elements-per-value extent."},
        {tensor(DataType::INT32, {3, 4}), offsets, tensor(DataType::INT32, {6, 4}),
         "Segmented broadcast requires a floating-point expression dtype."},
        {values, tensor(DataType::INT32, {4}), tensor(DataType::FP32, {6, 4}),
         "Segmented broadcast offsets must use UINT32 or UINT64."},
    };
    for (const auto &c : cases) {
        Tensor output = c.output;
        EXPECT_EQ(thrownText([&] { launchSegmentedBroadcast(c.values, c.offsets, output, false, stream); }), c.message);
    }
}

}  // namespace
