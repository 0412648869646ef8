// Offset-segmented value reductions: results per segment (empty ones too) for vector and scalar
// values, and the offsets and output refusals.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubSegmentedReduction.h"

#include <cmath>
#include <limits>

using namespace ReductionTest;
using Op = CubReductionOp;
using Dims = std::vector<uint64_t>;

// Each segment is folded again on the host in double and compared with the device result, for
// every pairing of three value types, two offset types and four operations.
TEST_F(ReductionFixture, SegmentedReductionsPerSegment) {
    // 70 rows of 3 values: segments [0,3), [3,3) (empty), [3,67); rows 67.. belong to none.
    const std::vector<uint64_t> offsets = {0, 3, 3, 67};
    // Row `row`, column `j` sits at `row * 3 + j` of the 210 values, and the three columns are
    // reduced independently.
    const uint64_t rows = 70, d = 3;
    const std::vector<float> values = gridValues(rows * d, 11);
    for (DataType valueType : {DataType::FP32, DataType::FP16, DataType::BF16})
        for (DataType offsetType : {DataType::UINT32, DataType::UINT64})
            for (Op op : {Op::Sum, Op::Mean, Op::Min, Op::Max}) {
                // Failures are labelled with the operation's number only; the value and offset
                // types are not in the trace.
                SCOPED_TRACE(static_cast<int>(op));
                const Tensor input = uploadAs(values, valueType, {rows, d}, stream);
                // The expectation folds the values as `valueType` stores them, so narrowing on
                // upload cannot count as a reduction error.
                const std::vector<double> stored = storedValues(values, valueType, stream);
                const auto stamped = CubSegmentedReduction(op, DataType::FP32)
                                         .stamp(input, offsetsTensor(offsets, offsetType, stream), stream);
                // Four offsets bound three segments. This is an ASSERT because the loops below
                // index `got` by this shape.
                ASSERT_EQ(stamped->getOutputTensor().getDimensions(), (Dims{3, d}));
                stamped->run();
                const std::vector<float> got = download(stamped->getOutputTensor(), stream);
                for (uint64_t s = 0; s + 1 < offsets.size(); ++s)
                    for (uint64_t j = 0; j < d; ++j) {
                        // The fold starts from the operation's identity, which is also the
                        // expected result of an empty segment: +infinity for min, -infinity for
                        // max, 0 for sum.
                        double r = op == Op::Min   ? std::numeric_limits<double>::infinity()
                                   : op == Op::Max ? -std::numeric_limits<double>::infinity()
                                                   : 0.0;
                        // The end offset is exclusive, so [3,3) runs no iteration and `r` keeps
                        // its identity.
                        for (uint64_t row = offsets[s]; row < offsets[s + 1]; ++row) {
                            const double x = stored[row * d + j];
                            r = op == Op::Min ? std::min(r, x) : op == Op::Max ? std::max(r, x) : r + x;
                        }
                        const uint64_t length = offsets[s + 1] - offsets[s];
                        // An empty segment's mean is expected to be 0; dividing 0 by a length of 0
                        // would give NaN.
                        if (op == Op::Mean)
                            r = length == 0 ? 0.0 : r / static_cast<double>(length);
                        // Equal infinities differ by NaN, so they are compared by equality instead
                        // of by distance. The tolerance serves results such as a mean over 3 rows,
                        // which need not be exact in fp32.
                        if (std::isinf(r))
                            EXPECT_EQ(got[s * d + j], r) << "segment " << s;
                        else
                            EXPECT_NEAR(got[s * d + j], r, 1e-4) << "segment " << s << " column " << j;
                    }
            }
}

TEST_F(ReductionFixture, SegmentedScalarValuesAndRuntimeOffsets) {
    const Tensor input = uploadAs({1, 2, 3, 4, 5, 6, 7}, DataType::FP32, {7}, stream);
    const Tensor offsets = offsetsTensor({0, 3, 3, 7}, DataType::UINT32, stream);
    // Rank-1 values accept a trailing dimension of 1 in the output: [3,1] serves three segments.
    const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {3, 1}));
    const auto stamped = CubSegmentedReduction(Op::Sum, std::nullopt).stamp(input, output, offsets, stream);
    stamped->run();
    // 1+2+3 = 6, the empty segment gives 0, and 4+5+6+7 = 22.
    EXPECT_EQ(download(output, stream), (std::vector<float>{6, 0, 22}));

    // Offsets written later: nothing is read at stamping, so garbage contents are accepted.
    Tensor later = offsetsTensor({5, 1, 99, 0}, DataType::UINT32, stream);
    // The placeholder offsets start at 5, decrease, and exceed the 7 rows, all of which `stamp`
    // refuses in the next test.
    const auto deferred =
        CubSegmentedReduction(Op::Max, std::nullopt).stampRuntimeOffsets(input, output, later, stream);
    // The real offsets must be queued before `run`; using the stamping stream orders the copy
    // ahead of the reduction without a host wait.
    later.copyFromAsync(offsets, stream);
    deferred->run();
    // The same output tensor is overwritten, so the sums from the first run must be gone.
    EXPECT_EQ(download(output, stream), (std::vector<float>{3, -std::numeric_limits<float>::infinity(), 7}));
}

TEST_F(ReductionFixture, SegmentedRefusals) {
    using IA = std::invalid_argument;
    // The refusal comes from the constructor, before any tensor is involved.
    for (Op op : {Op::Product, Op::L2Norm, Op::L1Norm, Op::SumSquares})
        expectThrowWith<IA>([&] { CubSegmentedReduction(op, std::nullopt); },
                            "Offset-segmented CUB reduction supports sum, mean, min, and max.");
    EXPECT_TRUE(CubSegmentedReduction::isOffsetDataTypeSupported(DataType::UINT64));
    EXPECT_FALSE(CubSegmentedReduction::isOffsetDataTypeSupported(DataType::INT64));
    EXPECT_FALSE(CubSegmentedReduction::isInputDataTypeSupported(DataType::FP64));

    const CubSegmentedReduction sum(Op::Sum, std::nullopt);
    // The contents stay unset, since every `stamp` below is expected to throw.
    const Tensor input(gpu(), TensorDescriptor(DataType::FP32, {7, 2}));
    struct Case {
        std::vector<uint64_t> offsets;
        const char *message;
    };
    // Each list breaks a single rule, so the expected message is unambiguous: {0, 8} starts at
    // zero and rises but passes the 7 rows, while {0} bounds no segment.
    for (const Case &c : std::vector<Case>{
             {{1, 3, 7}, "CUB segmented-reduction offsets must begin at zero."},
             {{0, 4, 2}, "CUB segmented-reduction offsets must be nondecreasing."},
             {{0, 8}, "CUB segmented-reduction offset exceeds the values tensor row capacity."},
             {{0}, "CUB segmented-reduction offsets must be rank 1 with shape [num_segments + 1] and at least one "
                   "segment."},
         })
        expectThrowWith<IA>([&] { sum.stamp(input, offsetsTensor(c.offsets, DataType::UINT64, stream), stream); },
                            c.message);
    // Valid offsets for two segments over 7 rows, so the output cases that use them fail on the
    // output alone; a fitting output here is fp32 [2,2].
    const Tensor offsets = offsetsTensor({0, 3, 7}, DataType::UINT32, stream);
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::INT32, {3})), stream); },
                        "CUB segmented-reduction offsets must use UINT32 or an enabled UINT64 dtype.");
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP32, {2, 3})), offsets, stream); },
                        "CUB segmented-reduction vector output must have shape [num_segments,D...].");
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP16, {2, 2})), offsets, stream); },
                        "CUB segmented-reduction preallocated output dtype does not match the configured output dtype.");
    expectThrowWith<IA>([&] { sum.stamp(input, input.aliasView({2, 2}, {2, 1}, 0), offsets, stream); },
                        "output must be dense contiguous.");
    const Tensor scalarValues(gpu(), TensorDescriptor(DataType::FP32, {7}));
    expectThrowWith<IA>(
        [&] { sum.stamp(scalarValues, Tensor(gpu(), TensorDescriptor(DataType::FP32, {4})), offsets, stream); },
        "CUB segmented-reduction scalar output must preserve the [num_segments] non-singleton layout.");
    // Two values in two segments of one make `pair` fit as input and as output in shape and dtype,
    // leaving the shared storage as the reason to refuse.
    const Tensor pair(gpu(), TensorDescriptor(DataType::FP32, {2}));
    expectThrowWith<IA>([&] { sum.stamp(pair, pair, offsetsTensor({0, 1, 2}, DataType::UINT32, stream), stream); },
                        "CUB segmented-reduction output storage must not overlap input or offsets storage.");
}
