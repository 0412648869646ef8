// The offset-segmented value reductions through each of their three paths (the scalar CUB path, the
// narrow warp kernel at every lane width, the wide kernel), against a double reference; identities
// of empty segments in every output type, NaN, offsets clamped to the input, grids past their caps,
// and the refusals of the entry.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubSegmentedReductionLaunch.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace ReductionTest;
using Op = CubReductionOp;
using Dims = std::vector<uint64_t>;

namespace {

/// Each element's bits, widened: what a one- or two-byte output holds exactly.
std::vector<uint64_t> rawBits(const Tensor &onGpu, Stream &stream) {
    Tensor h(host(), onGpu.getDescriptor());
    h.copyFromAsync(onGpu, stream);
    stream.synchronize();
    // The element size is derived from the tensor, so one helper serves both the one-byte and the
    // two-byte types. It must not exceed 8, the size of the word each element is copied into.
    const size_t elementBytes = h.getArraySizeInBytes() / h.getTotalNumElements();
    // The words start at zero because the copy fills only their first bytes. On a little-endian
    // host those are the low ones, so an FP8 result of 0x7E reads back as the number 0x7E.
    std::vector<uint64_t> bits(h.getTotalNumElements(), 0);
    for (size_t i = 0; i < bits.size(); ++i)
        std::memcpy(&bits[i], static_cast<const char *>(h.getMemPtr<void>()) + i * elementBytes, elementBytes);
    return bits;
}

/// Runs one reduction the way a stamped stage does: query, a workspace of that size, launch.
void reduce(Op op, const Tensor &input, const Tensor &output, const Tensor &offsets, uint64_t numSegments,
            Stream &stream) {
    using namespace CubReductionInternal;
    const uint64_t bytes = queryOffsetSegmentedReductionBytes(op, input, output, offsets, input.getTotalNumElements(),
                                                              numSegments, stream);
    // The scalar path and both kernels are all expected to get by with the one-byte minimum, so a
    // path that starts to need scratch memory shows up here.
    EXPECT_EQ(bytes, 1u);
    Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
    launchOffsetSegmentedReduction(op, workspace.getMemPtr<void>(), bytes, input, output, offsets,
                                   input.getTotalNumElements(), numSegments, stream);
}

/// The reference of segment [begin, end) of component c, over the values as stored.
double reference(Op op, const std::vector<double> &stored, uint64_t width, uint64_t begin, uint64_t end, uint64_t c) {
    // Starts from the identity of the operation, which is also the result for an empty segment:
    // infinity for Min, minus infinity for Max, 0 for Sum and Mean.
    double r = op == Op::Min ? std::numeric_limits<double>::infinity()
               : op == Op::Max ? -std::numeric_limits<double>::infinity()
                               : 0.0;
    for (uint64_t row = begin; row < end; ++row) {
        const double x = stored[row * width + c];
        // NaN is handled apart because std::min and std::max can drop it, depending on the
        // argument order. Once r is NaN it stays so: {1, NaN, 3} turns NaN at the second row and
        // the 3 no longer matters.
        if (std::isnan(r) || std::isnan(x))
            r = std::isnan(r) ? r : (op == Op::Min || op == Op::Max ? x : r + x);
        else
            r = op == Op::Min ? std::min(r, x) : op == Op::Max ? std::max(r, x) : r + x;
    }
    // Dividing by the row count would give 0 / 0, a NaN, for an empty segment, so its mean is
    // defined as 0.
    if (op == Op::Mean) r = end == begin ? 0.0 : r / static_cast<double>(end - begin);
    return r;
}

// `rows` widens the tolerance, since the rounding error of a sum grows with its length. For an
// expected value of 100 over 700 rows the bound is 1e-5 * 101 + 1e-6 * 700 = 0.00171.
void expectMatches(const std::vector<float> &got, double expected, uint64_t at, double rows) {
    // Infinities and NaN need their own check: the difference of two equal infinities is NaN, so
    // EXPECT_NEAR would reject a correct result.
    if (std::isinf(expected) || std::isnan(expected))
        EXPECT_TRUE(std::isnan(expected) ? std::isnan(got[at]) : got[at] == expected) << "element " << at;
    else
        EXPECT_NEAR(got[at], expected, 1e-5 * (1.0 + std::fabs(expected)) + 1e-6 * rows) << "element " << at;
}

TEST_F(ReductionFixture, EveryPathMatchesTheReference) {
    // Segments: empty, one row, five rows, 700 rows, then rows no segment covers.
    const std::vector<uint64_t> offsets = {0, 0, 1, 6, 706};
    // The last offset is 706, so rows 706 to 709 belong to no segment and would spoil the fourth
    // result if a kernel ran on to the end of the input.
    const uint64_t rows = 710;
    // Scalar, the narrow widths 32 (twice), 16, 8 (twice), 2 at their boundaries, and the wide kernel
    // with one and with two tiles.
    const std::vector<Dims> trailing = {{}, {1}, {2}, {3}, {2, 2}, {16}, {17}, {257}};
    // The empty list and {1} both give width 1 but differ in rank: the first makes a rank-1 input
    // for the scalar path, the second a matrix for the narrow kernel.
    for (const Dims &valueDims : trailing)
        for (DataType valueType : {DataType::FP32, DataType::BF16, DataType::FP8_E4M3})
            for (DataType offsetType : {DataType::UINT32, DataType::UINT64})
                for (Op op : {Op::Sum, Op::Mean, Op::Min, Op::Max}) {
                    uint64_t width = 1;
                    for (uint64_t d : valueDims) width *= d;
                    SCOPED_TRACE(::testing::Message() << "width " << width << " rank " << valueDims.size() + 1
                                                      << " type " << static_cast<int>(valueType) << " op "
                                                      << static_cast<int>(op));
                    Dims inputDims{rows};
                    inputDims.insert(inputDims.end(), valueDims.begin(), valueDims.end());
                    const std::vector<float> values = gridValues(rows * width, width + 3);
                    const Tensor input = uploadAs(values, valueType, inputDims, stream);
                    // The reference starts from the values after rounding to the input type;
                    // otherwise the FP8 and BF16 runs would differ by the storage error and not by
                    // the reduction.
                    const std::vector<double> stored = storedValues(values, valueType, stream);
                    // The output is flat, with the components of a segment side by side: for width
                    // 3, component 1 of segment 2 is element 2 * 3 + 1 = 7.
                    const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {4 * width}));
                    reduce(op, input, output, offsetsTensor(offsets, offsetType, stream), 4, stream);
                    const std::vector<float> got = download(output, stream);
                    for (uint64_t s = 0; s < 4; ++s)
                        for (uint64_t c = 0; c < width; ++c)
                            expectMatches(got, reference(op, stored, width, offsets[s], offsets[s + 1], c),
                                          s * width + c, offsets[s + 1] - offsets[s]);
                }
}

TEST_F(ReductionFixture, EmptySegmentsNaNAndOverflowInEveryOutputType) {
    // Segment 0 is empty, segment 1 holds a NaN, segment 2 sums to 70000.
    const std::vector<float> values = {1, NAN, 3, 30000, 40000};
    const std::vector<uint64_t> offsets = {0, 0, 3, 5};
    // Results are compared as bits because the point is the exact encoding after conversion, such
    // as the largest finite value in one type against infinity in another.
    struct Expected {
        DataType type;
        uint64_t emptyMin, emptyMax, bigSum;  // raw bits
    };
    // The input is FP32 throughout, so the differences between rows come from the output type. In
    // BF16 the values from 65536 on are 512 apart: 70000 / 512 = 136.7 rounds to 137, and 137 *
    // 512 = 70144.
    const Expected expected[] = {
        {DataType::FP8_E4M3, 0x7E, 0xFE, 0x7E},     // saturates to +-448
        {DataType::FP8_E5M2, 0x7C, 0xFC, 0x7C},     // no saturation: infinities
        {DataType::FP16, 0x7C00, 0xFC00, 0x7C00},  // 70000 is beyond fp16
        {DataType::BF16, 0x7F80, 0xFF80, 0x4789},  // 70000 rounds to 70144 in bf16
    };
    for (const Dims &inputDims : {Dims{5}, Dims{5, 1}})  // the scalar path and the narrow kernel
        for (const Expected &e : expected) {
            SCOPED_TRACE(::testing::Message() << "rank " << inputDims.size() << " type " << static_cast<int>(e.type));
            const Tensor input = uploadAs(values, DataType::FP32, inputDims, stream);
            const Tensor segments = offsetsTensor(offsets, DataType::UINT32, stream);
            // Each call reduces into a fresh output, so no result of an earlier operation can be
            // mistaken for the current one.
            auto bitsOf = [&](Op op) {
                const Tensor output(gpu(), TensorDescriptor(e.type, {3}));
                reduce(op, input, output, segments, 3, stream);
                return rawBits(output, stream);
            };
            EXPECT_EQ(bitsOf(Op::Min)[0], e.emptyMin);
            EXPECT_EQ(bitsOf(Op::Max)[0], e.emptyMax);
            EXPECT_EQ(bitsOf(Op::Sum)[2], e.bigSum);
            // Zero is all zero bits in each of the four types, so this check needs no column in
            // the table.
            EXPECT_EQ(bitsOf(Op::Mean)[0], 0u);
            // The NaN segment is tested by isnan on an FP32 output and not by bits, since NaN has
            // many encodings. The NaN stands between 1 and 3, so it has to survive a later
            // ordinary number.
            const Tensor fp32(gpu(), TensorDescriptor(DataType::FP32, {3}));
            for (Op op : {Op::Min, Op::Max}) {
                reduce(op, input, fp32, segments, 3, stream);
                EXPECT_TRUE(std::isnan(download(fp32, stream)[1]));
            }
        }
}

TEST_F(ReductionFixture, OffsetsOutsideTheInputAreClampedToIt) {
    // Ten rows; segments [0, 5), a decreasing pair, [3, 100) and [100, 2): clamped to [0, 5),
    // [5, 5), [3, 10) and [10, 10).
    const std::vector<uint64_t> offsets = {0, 5, 3, 100, 2};
    // Written out by hand and passed to the reference already clamped, since reference() does no
    // clamping and would read past `stored` for an end of 100.
    const std::vector<std::pair<uint64_t, uint64_t>> clamped = {{0, 5}, {5, 5}, {3, 10}, {10, 10}};
    for (const Dims &inputDims : {Dims{10}, Dims{10, 3}, Dims{10, 20}}) {
        const uint64_t width = inputDims.size() == 1 ? 1 : inputDims[1];
        const std::vector<float> values = gridValues(10 * width, 5);
        const Tensor input = uploadAs(values, DataType::FP32, inputDims, stream);
        // FP32 stores the generated floats unchanged, so no round trip through storedValues is
        // needed.
        const std::vector<double> stored(values.begin(), values.end());
        // Mean shows whether the divisor is clamped along with the range: segment [3, 100) must be
        // divided by its 7 real rows and not by 97. The two empty segments must give 0 for Sum and
        // Mean and minus infinity for Max.
        for (Op op : {Op::Sum, Op::Mean, Op::Max}) {
            const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {4 * width}));
            reduce(op, input, output, offsetsTensor(offsets, DataType::UINT64, stream), 4, stream);
            const std::vector<float> got = download(output, stream);
            for (uint64_t s = 0; s < 4; ++s)
                for (uint64_t c = 0; c < width; ++c)
                    expectMatches(got, reference(op, stored, width, clamped[s].first, clamped[s].second, c),
                                  s * width + c, 10);
        }
    }
}

TEST_F(ReductionFixture, SegmentsBeyondTheGridCapAreAllReduced) {
    // 524281 one-row segments exceed 8 segments x 65535 blocks of the narrow kernel; 70000 segments
    // of 20 components exceed the wide kernel's 65535 blocks.
    for (const auto &[segments, width] : {std::pair<uint64_t, uint64_t>{524281, 1}, {70000, 20}}) {
        // Segment s holds just row s, so each sum is its own input. The first shape has 8 * 65535
        // + 1 segments, which leaves a single one beyond the cap; the second has 70000 - 65535 =
        // 4465 beyond it.
        std::vector<uint64_t> offsets(segments + 1);
        for (uint64_t s = 0; s <= segments; ++s) offsets[s] = s;
        std::vector<float> values(segments * width);
        // Small whole numbers are exact in FP32, which allows the exact comparison below, and the
        // repeat after 1000 keeps neighbouring segments distinct.
        for (uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000);
        const Tensor input = uploadAs(values, DataType::FP32, {segments, width}, stream);
        const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {segments * width}));
        reduce(Op::Sum, input, output, offsetsTensor(offsets, DataType::UINT32, stream), segments, stream);
        // A launch that stopped at the cap would leave the tail of the output unwritten, and
        // comparing the whole vector covers that tail.
        EXPECT_EQ(download(output, stream), values);
    }
}

TEST_F(ReductionFixture, OffsetSegmentedEntryRefusals) {
    using IA = std::invalid_argument;
    using namespace CubReductionInternal;
    const Tensor offsets = offsetsTensor({0, 2}, DataType::UINT32, stream);
    const Tensor vector(gpu(), TensorDescriptor(DataType::FP32, {2, 3}));
    const Tensor scalar(gpu(), TensorDescriptor(DataType::FP32, {2}));
    const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {3}));
    Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
    // The element count is passed as 0 and the tensors are not filled, except for the valid
    // offsets: each launch is expected to throw on its operation or a type before any data counts.
    auto launch = [&](Op op, const Tensor &input, const Tensor &segments) {
        launchOffsetSegmentedReduction(op, workspace.getMemPtr<void>(), 1, input, output, segments, 0, 1, stream);
    };
    // Product is refused on both routes, but in different words, so the message also tells whether
    // the vector kernels or the scalar CUB path received the input.
    expectThrowWith<IA>([&] { launch(Op::Product, vector, offsets); },
                        "Vector offset-segmented reduction supports sum, mean, min, and max.");
    expectThrowWith<IA>([&] { launch(Op::Product, scalar, offsets); },
                        "Offset-segmented CUB reduction supports sum, mean, min, and max.");
    expectThrowWith<IA>([&] { launch(Op::Sum, Tensor(gpu(), TensorDescriptor(DataType::FP64, {2, 3})), offsets); },
                        "Unsupported CUB tensor reduction input dtype value 12.");
    // INT32 is as wide as UINT32, yet it must be refused: offsets are accepted by type and not by
    // size.
    expectThrowWith<IA>([&] { launch(Op::Sum, vector, Tensor(gpu(), TensorDescriptor(DataType::INT32, {2}))); },
                        "Unsupported CUB segmented-reduction offset dtype value 15.");
    // With valid arguments, both the vector and the scalar route answer the query with the
    // one-byte minimum, the same size that reduce() expects.
    EXPECT_EQ(queryOffsetSegmentedReductionBytes(Op::Max, vector, output, offsets, 6, 1, stream), 1u);
    EXPECT_EQ(queryOffsetSegmentedReductionBytes(Op::Max, scalar, output, offsets, 2, 1, stream), 1u);
}

}  // namespace
