// The min/max backward kernels on their own: the dense scatter of one upstream gradient per
// reduction group to its winner (geometry, squeezes, every type pair, a grid smaller than the work,
// the refusals), and the segmented pair that zeroes the active prefix and scatters to flat winners.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/ReduceMinMaxBackwardKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <limits>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::thrownText;

// As a squeeze entry this value asks for every singleton axis to be squeezed instead of naming
// one. The scatter cases pass it twice, so a repeated entry is covered too.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

TensorPlacement gpu(int device) { return TensorPlacement(TensorPlacement::MemDevices::GPU, device); }

/// The input position of winner `local` of group `group`: groups run row-major over the kept axes,
/// winners row-major over the reduced ones.
uint64_t winnerPosition(const std::vector<uint64_t> &dims, const std::vector<bool> &reduced, uint64_t group,
                        uint64_t local) {
    // Both indices are peeled from the last axis backwards, each axis taking its digit from local
    // if it is reduced and from group otherwise. With dims {3, 4, 5}, axes 0 and 2 reduced, group
    // 2 and local 7, the digits are 7 % 5 = 2, 2 % 4 = 2 and 1 % 3 = 1, which gives coordinate {1,
    // 2, 2}.
    std::vector<uint64_t> coordinate(dims.size(), 0);
    for (size_t k = dims.size(); k-- > 0;) {
        if (reduced[k]) {
            coordinate[k] = local % dims[k];
            local /= dims[k];
        } else {
            coordinate[k] = group % dims[k];
            group /= dims[k];
        }
    }
    // The coordinate folds into a row-major offset, so {1, 2, 2} in dims {3, 4, 5} becomes (1 * 4
    // + 2) * 5 + 2 = 32.
    uint64_t flat = 0;
    for (size_t k = 0; k < dims.size(); ++k)
        flat = flat * dims[k] + coordinate[k];
    return flat;
}

// One dense geometry with its type pair. The axes may repeat and come in any order; gradType is
// the element type of the upstream gradient, inputType that of the tensor scattered into.
struct ScatterCase {
    const char *name;
    std::vector<uint64_t> dims;
    std::vector<uint64_t> axes;
    std::vector<uint64_t> squeeze;
    DataType gradType;
    DataType inputType;
};

TEST(MinMaxBackwardKernels, DenseScatterSendsEachGroupsGradientToItsWinner) {
    const std::vector<ScatterCase> cases = {
        {"repeated axes, nothing squeezed", {3, 4, 5}, {2, 0, 2}, {}, DataType::FP32, DataType::FP32},
        {"squeeze every singleton", {3, 1, 4}, {2}, {kAll, kAll}, DataType::FP16, DataType::FP32},
        {"every axis, one group", {6, 7}, {0, 1}, {}, DataType::BF16, DataType::BF16},
        {"first axis squeezed", {5, 3}, {0}, {0}, DataType::FP32, DataType::FP8_E4M3},
        {"middle axis", {2, 9, 3}, {1}, {1}, DataType::FP8_E4M3, DataType::FP16},
        {"more groups than the grid has threads", {1100000, 2}, {1}, {1}, DataType::FP32, DataType::FP32},
    };
    Stream stream(0);
    for (const ScatterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Flags rather than a list make a repeated axis count once, so axes {2, 0, 2} mark just 0
        // and 2 and the group size below is not multiplied twice by the same dimension.
        std::vector<bool> reduced(c.dims.size(), false);
        for (const uint64_t axis : c.axes)
            reduced[axis] = true;
        // Reduced dimensions multiply into groupSize and kept ones into groups, so groups *
        // groupSize equals count. Dims {3, 4, 5} over axes 0 and 2 give 4 groups of 15 in 60
        // elements.
        uint64_t groups = 1, groupSize = 1, count = 1;
        for (size_t k = 0; k < c.dims.size(); ++k) {
            (reduced[k] ? groupSize : groups) *= c.dims[k];
            count *= c.dims[k];
        }
        const ReduceMinMaxBackwardScatterPlan plan =
            prepareReduceMinMaxBackwardScatter(c.dims, c.axes, c.squeeze, gpu(0), stream);
        EXPECT_EQ(plan.numOutputElements, groups);
        // The winners are made up rather than found by a reduction, and the modulo keeps each one
        // inside its group. With groupSize 15 the first four are 3, 10, 2 and 9, so neighbouring
        // groups pick different places.
        std::vector<uint32_t> winners(groups);
        for (uint64_t g = 0; g < groups; ++g)
            winners[g] = static_cast<uint32_t>((g * 7 + 3) % groupSize);
        // The same quantized values feed the device tensor and the expectation, so rounding into
        // gradType cannot show up as a mismatch in the exact comparison at the end.
        const std::vector<double> grads = quantized(c.gradType, scattered(groups, 8.0, 5));
        const Tensor gradTensor = deviceValues(c.gradType, {groups}, grads);
        const Tensor winnerTensor = VexaTest::deviceTensor(DataType::UINT32, {groups}, winners);
        Tensor output(gpu(0), TensorDescriptor(c.inputType, {count}));
        // The expectation is zero everywhere except at the winners, so the output has to be
        // cleared first. The clear is queued on the stream that also runs the scatter, and stream
        // order puts it before the writes.
        output.memsetAsync(stream, 0);
        launchReduceMinMaxBackwardScatter(gradTensor.getMemPtr<void>(), winnerTensor.getMemPtr<uint32_t>(),
                                          output.getMemPtr<void>(), plan, c.gradType, c.inputType, stream.getStream());
        // The host builds its own answer through winnerPosition, independently of the plan's
        // metadata, then rounds it to inputType because the scatter may narrow, as from FP32 to
        // FP8_E4M3.
        std::vector<double> expected(count, 0.0);
        for (uint64_t g = 0; g < groups; ++g)
            expected[winnerPosition(c.dims, reduced, g, winners[g])] = grads[g];
        expected = quantized(c.inputType, expected);
        const std::vector<double> actual = hostValues(output);
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(actual[i], expected[i]) << "element " << i;
    }
}

TEST(MinMaxBackwardKernels, DenseScatterNarrowsAsTheStoreRulesSay) {
    Stream stream(0);
    // Two groups of three over the last axis. Winners 1 and 2 land at flat positions 0 * 3 + 1 = 1
    // and 1 * 3 + 2 = 5, the two nonzero bytes expected below.
    const ReduceMinMaxBackwardScatterPlan plan = prepareReduceMinMaxBackwardScatter({2, 3}, {1}, {}, gpu(0), stream);
    const Tensor grads = deviceValues(DataType::FP32, {2}, {500.0, -70000.0});
    const Tensor winners = VexaTest::deviceTensor(DataType::UINT32, {2}, std::vector<uint32_t>{1, 2});
    // e4m3 saturates at 448; e5m2 rounds 500 to 512 (0x60) and overflows -70000 to -infinity (0xFC).
    for (const auto &[type, first, second] : {std::tuple{DataType::FP8_E4M3, uint8_t{0x7E}, uint8_t{0xFE}},
                                              std::tuple{DataType::FP8_E5M2, uint8_t{0x60}, uint8_t{0xFC}}}) {
        Tensor output(gpu(0), TensorDescriptor(type, {6}));
        output.memsetAsync(stream, 0);
        launchReduceMinMaxBackwardScatter(grads.getMemPtr<void>(), winners.getMemPtr<uint32_t>(), output.getMemPtr<void>(),
                                          plan, DataType::FP32, type, stream.getStream());
        // Comparing raw bytes pins the exact encoding, so a saturated value and an infinity cannot
        // be confused, and the zeros show that the other four elements stay untouched.
        EXPECT_EQ(VexaTest::readTensor<uint8_t>(output), (std::vector<uint8_t>{0, first, 0, 0, 0, second}));
    }
}

TEST(MinMaxBackwardKernels, DenseScatterRefusals) {
    Stream stream(0);
    const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);
    // Each row breaks a rule of the prepare step and names the exact text it must throw. Rows that
    // break two rules also pin which check comes first: {3, 0} with axis 7 must report the
    // zero-sized dimension, not the axis.
    const struct {
        std::vector<uint64_t> dims, axes, squeeze;
        TensorPlacement placement;
        const char *message;
    } cases[] = {
        {{}, {0}, {}, gpu(0), "Reduce-min/max backward scatter requires a non-empty input rank."},
        {{3, 5}, {0}, {}, host, "Reduce-min/max backward scatter metadata must be stamped on the execution GPU."},
        {{3, 5}, {0}, {}, gpu(1), "Reduce-min/max backward scatter metadata must be stamped on the execution GPU."},
        {{3, 5}, {}, {}, gpu(0), "Reduce-min/max backward scatter requires at least one reduction axis."},
        {{3, 0}, {7}, {}, gpu(0), "Reduce-min/max backward scatter does not support zero-sized dimensions."},
        {{2, 1ull << 33, 1ull << 33}, {0}, {}, gpu(0), "Reduce-min/max backward scatter input strides overflow uint64_t."},
        {{3, 5}, {2}, {}, gpu(0), "Reduction axis out of range in prepareReduceMinMaxBackwardScatter."},
        {{3, 5}, {0}, {1}, gpu(0), "Squeezed axis must be singleton in computeVisibleOutputDims."},
        {{3, 5}, {0}, {0, 7}, gpu(0), "Squeeze axis out of range in computeVisibleOutputDims."},
    };
    // The stream belongs to GPU 0, so both host placement and GPU 1 are refused as not being the
    // execution GPU. In the overflow row the stride of axis 0 would be 2^33 * 2^33 = 2^66, beyond
    // uint64_t.
    for (const auto &c : cases)
        EXPECT_EQ(thrownText([&] { prepareReduceMinMaxBackwardScatter(c.dims, c.axes, c.squeeze, c.placement, stream); }),
                  c.message);

    // A valid plan is the baseline, so each launch refusal below comes from the one argument that
    // was changed.
    const ReduceMinMaxBackwardScatterPlan plan = prepareReduceMinMaxBackwardScatter({2, 3}, {1}, {}, gpu(0), stream);
    // One buffer stands in for both the gradient and the output, and neither it nor the winners
    // are filled, because every launch here is expected to throw before its data matters.
    Tensor buffer(gpu(0), TensorDescriptor(DataType::FP32, {6}));
    const Tensor winners(gpu(0), TensorDescriptor(DataType::UINT32, {2}));
    const auto launch = [&](const ReduceMinMaxBackwardScatterPlan &p, DataType gradType, DataType inputType) {
        return thrownText([&] {
            launchReduceMinMaxBackwardScatter(buffer.getMemPtr<void>(), winners.getMemPtr<uint32_t>(),
                                              buffer.getMemPtr<void>(), p, gradType, inputType, stream.getStream());
        });
    };
    // The copy keeps the good plan's other fields and replaces only the metadata tensor with one
    // in host memory, which separates a wrong placement from the wholly default plan tested next
    // to it.
    ReduceMinMaxBackwardScatterPlan hostMetadata = plan;
    hostMetadata.metadata = Tensor(host, TensorDescriptor(DataType::UINT64, {10}));
    EXPECT_EQ(launch(ReduceMinMaxBackwardScatterPlan{}, DataType::FP32, DataType::FP32),
              "Reduce-min/max backward scatter received invalid stamped metadata.");
    EXPECT_EQ(launch(hostMetadata, DataType::FP32, DataType::FP32),
              "Reduce-min/max backward scatter received invalid stamped metadata.");
    EXPECT_EQ(launch(plan, DataType::FP64, DataType::FP32),
              "launchReduceMinMaxBackwardScatter received unsupported grad-output dtype.");
    EXPECT_EQ(launch(plan, DataType::FP32, DataType::INT32),
              "launchReduceMinMaxBackwardScatter received unsupported grad-input dtype.");
}

// Packed rows of D = 3 behind offsets; the buffer starts filled with 9s so untouched elements show.
TEST(MinMaxBackwardKernels, SegmentedZeroingCoversOnlyTheActivePrefix) {
    Stream stream(0);
    // The expected count is min(activeRows, numElements / 3) * 3 with whole-number division. Forty
    // active rows over 20 elements clamp to 6 full rows, so 18 elements are zeroed and the last
    // two keep their 9s.
    const struct {
        const char *name;
        uint64_t activeRows;
        uint64_t numElements;
        uint64_t zeroed;
    } cases[] = {
        {"two batch rows over five of seven rows", 5, 21, 15},
        {"an all-empty batch", 0, 21, 0},
        {"active rows past the capacity, a partial row at the end", 40, 20, 18},
        {"more elements than the grid has threads", 400000, 1200000, 1200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
            // Two batch rows need three offsets, and the last one sets the active prefix. The
            // middle 2 does not enter the expected count. Both offset widths must give the same
            // result.
            const Tensor offsets =
                offsetType == DataType::UINT32
                    ? VexaTest::deviceTensor(DataType::UINT32, {3}, std::vector<uint32_t>{0, 2, uint32_t(c.activeRows)})
                    : VexaTest::deviceTensor(DataType::UINT64, {3}, std::vector<uint64_t>{0, 2, c.activeRows});
            Tensor gradient = VexaTest::deviceTensor(DataType::FP32, {c.numElements}, std::vector<float>(c.numElements, 9.0f));
            launchSegmentedReduceMinMaxBackwardActivePrefixZero(offsets.getMemPtr<void>(), offsetType, 2,
                                                                gradient.getMemPtr<void>(), c.numElements, 3,
                                                                DataType::FP32, stream.getStream());
            const std::vector<float> values = VexaTest::readTensor<float>(gradient);
            // The check runs past the prefix to the end of the buffer, so writing too far fails
            // just as zeroing too little does.
            for (uint64_t i = 0; i < c.numElements; ++i)
                ASSERT_EQ(values[i], i < c.zeroed ? 0.0f : 9.0f) << i;
        }
    }
}

TEST(MinMaxBackwardKernels, SegmentedScatterCopiesBitsAndSkipsMarkers) {
    Stream stream(0);
    // fp64 with a NaN payload, copied bit for bit; winner 0xFFFFFFFF and a winner past the end skipped.
    uint64_t payload = 0x7FF0000000001234ull;
    // The bits are copied in with memcpy, not converted. The pattern is a signalling NaN, and
    // arithmetic or a conversion on the way would typically set its quiet bit and change the
    // payload.
    double nan;
    std::memcpy(&nan, &payload, sizeof nan);
    const std::vector<double> grads{1.5, nan, -2.0, 4.0};
    const Tensor gradTensor = VexaTest::deviceTensor(DataType::FP64, {4}, grads);
    const Tensor winners32 = VexaTest::deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>{5, 0, 0xFFFFFFFFu, 6});
    const Tensor winners64 = VexaTest::deviceTensor(DataType::UINT64, {4}, std::vector<uint64_t>{5, 0, ~0ull, 6});
    // Both index widths carry the same winners, with the marker being all ones in each. Gradient 0
    // goes to element 5 and gradient 1 to element 0, while the last two gradients have no
    // destination.
    for (const Tensor &winners : {winners32, winners64}) {
        Tensor output = VexaTest::deviceTensor(DataType::FP64, {6}, std::vector<double>(6, 0.0));
        launchSegmentedReduceMinMaxBackwardScatter(gradTensor.getMemPtr<void>(), winners.getMemPtr<void>(),
                                                   winners.getDataType(), output.getMemPtr<void>(), 4, 6, DataType::FP64,
                                                   DataType::FP64, stream.getStream());
        // The output is read as integers because a NaN never compares equal to itself as a double,
        // and only the bits can show that the payload survived.
        const std::vector<uint64_t> bits = VexaTest::readTensor<uint64_t>(output);
        EXPECT_EQ(bits[0], payload);
        double value;
        std::memcpy(&value, &bits[5], sizeof value);
        EXPECT_EQ(value, 1.5);
        for (const size_t untouched : {1, 2, 3, 4})
            EXPECT_EQ(bits[untouched], 0u) << untouched;
    }
}

TEST(MinMaxBackwardKernels, SegmentedLaunchRefusals) {
    Stream stream(0);
    Tensor buffer(gpu(0), TensorDescriptor(DataType::FP32, {8}));
    // This one pointer serves as gradient, offsets, winners and output alike, since the launches
    // below are expected to be refused and only its being non-null matters.
    void *p = buffer.getMemPtr<void>();
    const auto zero = [&](const void *offsets, DataType offsetType, uint64_t perValue, DataType type) {
        return thrownText([&] {
            launchSegmentedReduceMinMaxBackwardActivePrefixZero(offsets, offsetType, 0, p, 8, perValue, type,
                                                                stream.getStream());
        });
    };
    EXPECT_EQ(zero(nullptr, DataType::UINT32, 1, DataType::FP32),
              "Segmented reduce-min/max backward active-prefix zero received a null tensor pointer.");
    EXPECT_EQ(zero(p, DataType::UINT32, 0, DataType::FP32),
              "Segmented reduce-min/max backward active-prefix zero requires elements_per_value > 0.");
    // FP16 is paired with the signed offsets here, and the refusal must still name the offset
    // type. The next check swaps the roles, with valid UINT64 offsets and an unsupported value
    // type.
    EXPECT_EQ(zero(p, DataType::INT32, 1, DataType::FP16), "Segmented reduce-min/max backward offsets must be UINT32 or UINT64.");
    EXPECT_EQ(zero(p, DataType::UINT64, 1, DataType::INT32),
              "Segmented reduce-min/max backward active-prefix zero received unsupported dtype.");
    const auto scatter = [&](const void *winners, DataType winnerType, DataType gradType, DataType inputType) {
        return thrownText([&] {
            launchSegmentedReduceMinMaxBackwardScatter(p, winners, winnerType, p, 1, 8, gradType, inputType,
                                                       stream.getStream());
        });
    };
    EXPECT_EQ(scatter(nullptr, DataType::UINT32, DataType::FP32, DataType::FP32),
              "Segmented reduce-min/max backward scatter received a null tensor pointer.");
    EXPECT_EQ(scatter(p, DataType::UINT32, DataType::FP16, DataType::FP32),
              "Segmented reduce-min/max backward scatter requires matching gradient dtypes.");
    // The two gradient types match here, so the refusal has to come from INT32 itself and not from
    // the matching rule tested just above.
    EXPECT_EQ(scatter(p, DataType::UINT32, DataType::INT32, DataType::INT32),
              "Segmented reduce-min/max backward scatter received unsupported gradient dtype.");
    // Width alone is not enough: INT64 is as wide as the accepted UINT64 but is refused for being
    // signed.
    EXPECT_EQ(scatter(p, DataType::INT64, DataType::FP32, DataType::FP32),
              "Segmented reduce-min/max backward winner indices must be UINT32 or UINT64.");
}

}  // namespace
